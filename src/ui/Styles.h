#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QWidget>

class QAbstractButton;
class QPainter;
class QToolButton;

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

// Contrast as the Web Content Accessibility Guidelines measure it: (L1 + 0.05) / (L2 + 0.05) of the
// two colours' relative luminances. A translucent foreground is first laid over the background.
constexpr double kTextContrast = 4.5;    // the least for text
constexpr double kGraphicContrast = 3.0; // the least for focus rings and meaningful icons
double relativeLuminance(const QColor &color);
double contrastRatio(const QColor &foreground, const QColor &background);
// `top` laid over the opaque `bottom`.
QColor composite(const QColor &top, const QColor &bottom);
// `color`, darkened or lightened just as far as it takes to stand out from `background` by `ratio`.
QColor withContrast(const QColor &color, const QColor &background, double ratio);

// Colours derived from a palette, so they follow the appearance. Secondary and tertiary text are
// opaque shades of the text colour on the window, as faint as they are meant to be but never
// fainter than readable text may be, with room left for the faint tints of rows and plates.
QColor secondaryColor(const QPalette &palette); // text at ~55 %
QColor tertiaryColor(const QPalette &palette);  // text at ~30 %
QColor accentColor(const QPalette &palette);
// The accent, made to stand out from the window: rings around the control that has the focus.
QColor focusRingColor(const QPalette &palette);
// Red as desktops mark destructive actions, readable on the window and on menus.
QColor destructiveColor(const QPalette &palette);
QColor greenColor();
QColor yellowColor();
QColor orangeColor();
QColor redColor();
QColor withAlpha(QColor color, qreal opacity);

// Gives the label's text the colour `role(palette)` and keeps it so when the palette changes.
using ColorRole = QColor (*)(const QPalette &);
void setTextColor(QWidget *widget, ColorRole role);
// A fixed colour, darkened or lightened where the window would leave it hard to read.
void setTextColor(QWidget *widget, const QColor &color);

// Buttons, drawn by these helpers rather than by the desktop's style, so that their colours are
// known, readable and the same everywhere. `large` is the large control size (taller, more
// padding). Each shows a focus ring while it has the keyboard focus.
void glassButton(QAbstractButton *button, bool large = false);
void glassProminentButton(QAbstractButton *button, bool large = false);
// A bordered button whose text is drawn in `tint` (the red "Deaktivieren", for example), made
// readable on the button's face.
void setButtonTint(QAbstractButton *button, const QColor &tint);
// An icon-only button without a border that shows a faint plate under the pointer. Its tooltip
// becomes its accessible name when it has none. A menu of the button, once closed, leaves no
// hover plate behind.
void borderlessButton(QToolButton *button);

// Keyboard focus: whether `widget` has the focus and the user moves it with the keyboard in its
// window (a click alone shows no ring, as the desktop's own styles do).
bool showsFocus(const QWidget *widget);
// A 2-pixel ring along the inside of `rect`.
void paintFocusRing(QPainter &painter, const QRectF &rect, qreal radius, const QPalette &palette);

// Moves the focus to the next (or previous) control inside `root` in the order its layouts show
// them, top to bottom and left to right, wherever and whenever the controls were created; scroll
// areas on the way are scrolled to it. False when the focus is not on such a control, so the
// caller can leave it to Qt's own chain. For focusNextPrevChild().
bool moveFocusInLayoutOrder(QWidget *root, bool next);

// The pointer may have left `control` while a menu or a modal dialog held it, and then no leave
// event comes. Call this when the menu or dialog has closed: the control is told the pointer is
// gone if it is.
void refreshHover(QWidget *control);
// Calls refreshHover(control) whenever `popup` (a menu or dialog) is hidden.
void refreshHoverAfter(QWidget *control, QWidget *popup);

// Names that come from outside (a device's description, a stored zone name) can be of any length.
// They are cut to this many characters for display before any layout sees them, and line breaks
// and control characters become spaces, so no name can stall the window.
constexpr qsizetype kDisplayNameLimit = 256;
QString displayName(const QString &name);
// A message that may quote such names, cut to a few times that bound; its line breaks stay.
constexpr qsizetype kDisplayMessageLimit = 4 * kDisplayNameLimit;
QString displayMessage(const QString &message);

// One line of plain text that keeps to the width it is given: the text is elided in the middle
// to fit, and while it is elided the tooltip shows it whole. The accessible name is the whole
// name as well. Its minimum width is that of a few characters, so a long name never pushes its
// neighbours out of a row.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    // Shows displayName(name).
    void setName(const QString &name);
    // What is drawn: text() elided to the current width.
    QString shownText() const { return m_shown; }
    bool isElided() const { return m_shown != text(); }
    // The text is painted at this opacity, 0 to 1.
    void setOpacity(qreal opacity);
    qreal opacity() const { return m_opacity; }

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateShown();
    QString m_shown;
    qreal m_opacity = 1.0;
};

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
    void paintEvent(QPaintEvent *event) override;

private:
    void restyle();
    QLabel *m_copyright;
    QLabel *m_link;
};

} // namespace ui
