#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

class QAbstractButton;
class QLabel;

// Presentation shared by the views. Linux has no glass look, so every helper draws the plain
// form: bordered buttons, a prominent button in the accent colour, a pill as a faint capsule.
namespace ui {

// Text styles, as pixel sizes.
namespace textsize {
constexpr int headline = 13;
constexpr int subheadline = 11;
constexpr int caption = 10;
constexpr int caption2 = 10;
constexpr int body = 13;
} // namespace textsize

QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont headlineFont();                                    // 13, semibold
QFont subheadlineFont();                                 // 11
QFont captionFont(QFont::Weight weight = QFont::Normal); // 10
QFont caption2Font();                                    // 10
QFont bodyFont();                                        // 13
// Digits of equal width, so that a changing number does not make its neighbours move.
QFont monospacedDigitFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// Colours derived from a palette, so they follow the appearance.
QColor secondaryColor(const QPalette &palette); // text at ~55 %
QColor tertiaryColor(const QPalette &palette);  // text at ~30 %
QColor accentColor(const QPalette &palette);
QColor greenColor();
QColor yellowColor();
QColor orangeColor();
QColor redColor();
QColor withAlpha(QColor color, qreal opacity);

// Gives the label's text the colour `role(palette)` and keeps it so when the palette changes.
using ColorRole = QColor (*)(const QPalette &);
void setTextColor(QWidget *widget, ColorRole role);
void setTextColor(QWidget *widget, const QColor &color);

// Buttons. `large` is the large control size (taller, more padding).
void glassButton(QAbstractButton *button, bool large = false);
void glassProminentButton(QAbstractButton *button, bool large = false);
// A bordered button whose text is drawn in `tint` (the red "Deaktivieren", for example).
void setButtonTint(QAbstractButton *button, const QColor &tint);

// Paints a capsule filled with `tint` at 18 % opacity behind `view`. The capsule's colour is
// kept in the view's property "pillFill" so it can be checked.
void glassPill(QWidget *view, const QColor &tint);

// Holds its content unchanged; the spacing only matters where a glass look exists.
class GlassContainer : public QWidget {
    Q_OBJECT
public:
    GlassContainer(qreal spacing, QWidget *content, QWidget *parent = nullptr);
    qreal spacing() const { return m_spacing; }
    QWidget *content() const { return m_content; }

private:
    qreal m_spacing;
    QWidget *m_content;
};

// The closing line of the main window and the panel: the copyright and a link to the web site,
// centred over the full width.
class CopyrightFooter : public QWidget {
    Q_OBJECT
public:
    static const char *const kCopyright; // "© 2026 Orvalune"
    static const char *const kLinkText;  // "orvalune.org"
    static const char *const kLinkURL;   // "https://orvalune.org"

    explicit CopyrightFooter(QWidget *parent = nullptr);

    QLabel *copyrightLabel() const { return m_copyright; }
    QLabel *linkLabel() const { return m_link; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();
    QLabel *m_copyright;
    QLabel *m_link;
};

} // namespace ui
