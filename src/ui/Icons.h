#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// Icons by the symbol names the views use ("play.fill", "speaker.slash", ...). Every symbol is
// bundled as a monochrome SVG and drawn in the colour asked for, so the application looks the
// same with or without an icon theme.
namespace ui {

// True when a bundled drawing exists for the symbol.
bool hasSymbol(const QString &name);
// All symbols that are bundled.
QStringList symbolNames();

// The symbol in a fixed colour. Disabled icons are drawn fainter. icon.name() is the symbol
// name. An unknown name gives a null icon.
QIcon symbolIcon(const QString &name, const QColor &color);
// The same, drawn in `selectedColor` where the entry it marks is highlighted (a menu entry under
// the pointer, on the accent colour).
QIcon symbolIcon(const QString &name, const QColor &color, const QColor &selectedColor);
// Without a colour: the desktop theme's icon where a standard freedesktop name fits and the
// theme has it, else the bundled drawing in the application palette's text colour at the time
// of painting.
QIcon symbolIcon(const QString &name);

// The symbol rendered into a square pixmap of `pixelSize` logical pixels.
QPixmap symbolPixmap(const QString &name, int pixelSize, const QColor &color, qreal devicePixelRatio = 1.0);

} // namespace ui
