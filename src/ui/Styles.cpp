/*
 * Supplies the look shared by the window's widgets: fonts, colours checked for readable contrast,
 * button faces, pills, focus rings and shortened texts. Colours are computed from the inherited
 * palette, and PaletteHook computes them again when that palette changes. Much of the styling is
 * attached from outside as event filters that are children of the widget they serve, found again
 * by object name, so that styling a widget twice changes the existing helper instead of stacking a
 * second. The rest handles keyboard focus in layout order, hover left over after popups, and
 * labels that elide long names.
 */
#include "ui/Styles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

namespace ui {

// Starts from the application's font, so the family follows the desktop while size and weight are
// fixed here. The size is in pixels and replaces any point size.
QFont systemFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont headlineFont()
{
    return systemFont(textsize::headline, QFont::DemiBold);
}
QFont subheadlineFont()
{
    return systemFont(textsize::subheadline);
}
QFont captionFont(QFont::Weight weight)
{
    return systemFont(textsize::caption, weight);
}
QFont caption2Font()
{
    return systemFont(textsize::caption2);
}
QFont bodyFont()
{
    return systemFont(textsize::body);
}

QFont monospacedDigitFont(int pixelSize, QFont::Weight weight)
{
    // The common sans faces (DejaVu, Noto, Cantarell) already have tabular digits; a face
    // without them would only make the number jitter, so the system face is kept.
    QFont font = systemFont(pixelSize, weight);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 given an
// opacity of 0.5 ends at 0.25.
QColor withAlpha(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

// Follows the WCAG definition: each sRGB channel is made linear, then weighted by how bright the
// eye finds it. The result runs from 0 for black to 1 for white; alpha is ignored, so translucent
// colours must go through composite first.
double relativeLuminance(const QColor &color)
{
    const auto linear = [](float channel) {
        const double c = channel;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// Lays top over bottom and returns an opaque colour; the alpha of bottom is not considered. Black
// at 0.25 over white gives a grey of 0.75 in each channel.
QColor composite(const QColor &top, const QColor &bottom)
{
    const QColor t = top.toRgb();
    const QColor b = bottom.toRgb();
    const float a = t.alphaF();
    return QColor::fromRgbF(t.redF() * a + b.redF() * (1 - a), t.greenF() * a + b.greenF() * (1 - a),
                            t.blueF() * a + b.blueF() * (1 - a));
}

// Blends the foreground first, so a translucent text colour is judged as it will be seen. Equal
// colours give 1, and black on white gives 1.05 / 0.05 = 21.
double contrastRatio(const QColor &foreground, const QColor &background)
{
    const double a = relativeLuminance(composite(foreground, background));
    const double b = relativeLuminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

namespace {

// A straight blend for opaque colours: t = 0 gives from, t = 1 gives to.
QColor mix(const QColor &from, const QColor &to, double t)
{
    return composite(withAlpha(to, t), from);
}

// The smallest step from `from` towards `to` that reaches `ratio` against `background`; `to`
// itself when none does. Contrast grows steadily along the way, so halving finds it.
QColor firstWithContrast(const QColor &from, const QColor &to, const QColor &background, double ratio)
{
    // Even a colour that already passes is returned blended onto the background, so what comes
    // back is opaque.
    if (contrastRatio(from, background) >= ratio)
        return composite(from, background);
    if (contrastRatio(to, background) < ratio)
        return to;
    // high holds a step that passed and low one that failed; the test just above vouches for high
    // = 1. Twelve halvings narrow the gap to 1/4096, and returning high rather than the middle
    // keeps the result on the passing side.
    double low = 0.0, high = 1.0;
    for (int i = 0; i < 12; ++i) {
        const double middle = (low + high) / 2;
        (contrastRatio(mix(composite(from, background), to, middle), background) >= ratio ? high : low) = middle;
    }
    return mix(composite(from, background), to, high);
}

// Secondary text is meant to look fainter, not to be harder to read than it must be. These leave
// room for the tints that rows, plates and the footer lay under it.
constexpr double kSecondaryContrast = 5.6;
constexpr double kTertiaryContrast = 5.2;
// The ratio for coloured text, whose hue should survive: it is asked of fixed text colours, button
// tints and the destructive red.
constexpr double kTintedTextContrast = 4.8;
constexpr double kFocusRingContrast = 4.0;

// Tries the window text at the given opacity and strengthens it only as far as the ratio demands.
// For black on white, 0.55 gives a contrast of about 4.8, short of the 5.6 for secondary text, so
// the grey is darkened a little.
QColor textShade(const QPalette &palette, qreal opacity, double ratio)
{
    const QColor background = palette.color(QPalette::Window);
    return firstWithContrast(withAlpha(palette.color(QPalette::WindowText), opacity),
                             palette.color(QPalette::WindowText), background, ratio);
}

} // namespace

QColor withContrast(const QColor &color, const QColor &background, double ratio)
{
    // Towards black on a light background, towards white on a dark one; whichever goes further.
    const QColor black(Qt::black), white(Qt::white);
    // The two contrasts are equal at a background luminance of about 0.18; darker backgrounds send
    // the colour towards white, lighter ones towards black.
    const bool darken = contrastRatio(black, background) >= contrastRatio(white, background);
    return firstWithContrast(color, darken ? black : white, background, ratio);
}

QColor secondaryColor(const QPalette &palette)
{
    return textShade(palette, 0.55, kSecondaryContrast);
}
QColor tertiaryColor(const QPalette &palette)
{
    // At 0.30 black on white reaches only about 2.1, so there the required ratio decides the shade
    // and not the opacity.
    return textShade(palette, 0.30, kTertiaryContrast);
}
QColor accentColor(const QPalette &palette)
{
    return palette.color(QPalette::Highlight);
}
QColor focusRingColor(const QPalette &palette)
{
    return withContrast(accentColor(palette), palette.color(QPalette::Window), kFocusRingContrast);
}
QColor destructiveColor(const QPalette &palette)
{
    // The red has to be readable on both the window and the base colour. On white it reaches about
    // 4.2 and is darkened to 4.8. The second step changes it only if it is still too faint on the
    // base, and where both backgrounds are light, or both dark, it moves the same way as the
    // first.
    const QColor onWindow = withContrast(redColor(), palette.color(QPalette::Window), kTintedTextContrast);
    return withContrast(onWindow, palette.color(QPalette::Base), kTintedTextContrast);
}
QColor greenColor()
{
    return QColor(0x34, 0xc7, 0x59);
}
QColor yellowColor()
{
    return QColor(0xf5, 0xc4, 0x00);
}
QColor orangeColor()
{
    return QColor(0xff, 0x8c, 0x1a);
}
QColor redColor()
{
    return QColor(0xe5, 0x39, 0x35);
}

namespace {

// Keeps colours that are derived from the inherited palette up to date: a widget's own palette
// roles no longer follow the application's palette once set, so they are set again whenever
// the inherited palette changes.
class PaletteHook : public QObject {
public:
    using Apply = std::function<void(QPalette &own, const QPalette &inherited)>;

    // The widget owns the hook. The purpose becomes the object name under which find looks it up,
    // so a widget can carry one hook for each purpose. The colours are applied at once, without
    // waiting for the first palette event.
    PaletteHook(QWidget *widget, const QString &purpose, Apply apply)
        : QObject(widget),
          m_widget(widget),
          m_apply(std::move(apply))
    {
        setObjectName(purpose);
        widget->installEventFilter(this);
        reapply();
    }

    void setApply(Apply apply)
    {
        m_apply = std::move(apply);
        reapply();
    }

    // Looks at direct children only. The cast is dynamic_cast because the class has no Q_OBJECT
    // macro, which qobject_cast would need.
    static PaletteHook *find(QWidget *widget, const QString &purpose)
    {
        for (QObject *child : widget->children()) {
            if (child->objectName() == purpose)
                if (auto *hook = dynamic_cast<PaletteHook *>(child))
                    return hook;
        }
        return nullptr;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // setPalette in reapply sends a PaletteChange to this same widget; without the flag that
        // event would start reapply again from within itself.
        if (watched == m_widget && !m_applying) {
            switch (event->type()) {
            case QEvent::PaletteChange:
            case QEvent::ApplicationPaletteChange:
            // A new parent brings another inherited palette, so moving a widget counts as a
            // palette change.
            case QEvent::ParentChange:
            case QEvent::StyleChange:
                reapply();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    void reapply()
    {
        // The colours are derived from the parent's palette, not the widget's own, which already
        // holds what an earlier run set. A window has no parent palette to follow and takes the
        // application's.
        const QWidget *parent = m_widget->parentWidget();
        const QPalette inherited =
            parent && !m_widget->isWindow() ? parent->palette() : QApplication::palette(m_widget);
        QPalette own = m_widget->palette();
        m_apply(own, inherited);
        // Equal colours are not enough to stop: the resolve mask records which roles were set
        // explicitly. A role that merely happens to match at the moment would otherwise stay unset
        // and drift with the next inherited change.
        if (own == m_widget->palette() && own.resolveMask() == m_widget->palette().resolveMask())
            return;
        m_applying = true;
        m_widget->setPalette(own);
        m_applying = false;
    }

    QWidget *m_widget;
    Apply m_apply;
    bool m_applying = false;
};

// A second call for the same purpose replaces the rule and applies it at once, so the last call
// wins. A new hook needs no owner here, as it makes itself a child of the widget.
void hook(QWidget *widget, const QString &purpose, PaletteHook::Apply apply)
{
    if (PaletteHook *existing = PaletteHook::find(widget, purpose))
        existing->setApply(std::move(apply));
    else
        new PaletteHook(widget, purpose, std::move(apply));
}

// Sets three roles because labels, text fields and buttons each draw their text from a different
// one. Disabled text gets half the colour's alpha.
void setForeground(QPalette &palette, const QColor &color, bool includeDisabled)
{
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::Text, color);
        palette.setColor(group, QPalette::ButtonText, color);
    }
    if (includeDisabled) {
        const QColor faint = withAlpha(color, 0.5);
        palette.setColor(QPalette::Disabled, QPalette::WindowText, faint);
        palette.setColor(QPalette::Disabled, QPalette::Text, faint);
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, faint);
    }
}

// Room around a button's face for its focus ring: the ring, then a pixel of gap.
constexpr int kRingInset = 3;
constexpr qreal kFaceRadius = 6;

// The desktop's style measures a push button for its own frame, which leaves the text of the
// face drawn here, inside the room kept for the focus ring, touching the edges.
class FaceRoom : public QProxyStyle {
public:
    // Widens push buttons only, by 2 * 3 + 10 = 16 pixels: a button measured at 80 becomes 96
    // wide. The height is left to the minimum that sizeButton sets.
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override
    {
        QSize measured = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_PushButton)
            measured.rwidth() += 2 * kRingInset + 10;
        return measured;
    }
};

void sizeButton(QAbstractButton *button, bool large)
{
    // One for every button, kept for the whole run: a widget does not own the style it is given.
    static QStyle *const room = new FaceRoom;
    if (qobject_cast<QPushButton *>(button))
        button->setStyle(room);
    button->setFont(systemFont(large ? textsize::body : 12));
    // The ring's room is added to the height of the face: 24 + 6 = 30 pixels for a regular button,
    // 30 + 6 = 36 for a large one.
    button->setMinimumHeight((large ? 30 : 24) + 2 * kRingInset);
    button->setProperty("controlSize", large ? QStringLiteral("large") : QStringLiteral("regular"));
}

// Bordered has an outline and a plain fill, prominent a filled face in the accent colour, and
// borderless shows a face only while hovered or pressed.
enum class Face { bordered, prominent, borderless };

// Moves `color` away from `text`, so a hovered or pressed face keeps its text readable.
QColor awayFrom(const QColor &color, const QColor &text, int percent)
{
    return relativeLuminance(text) > relativeLuminance(color) ? color.darker(100 + percent)
                                                              : color.lighter(100 + percent);
}

// Draws a button in place of the style: a rounded face, its icon and text centred, the focus
// ring around it. The colours come from the button's palette alone.
class ButtonFace : public QObject {
public:
    // The button owns its painter. WA_Hover makes Qt send the hover events on which the filter
    // below repaints.
    ButtonFace(QAbstractButton *button, Face face) : QObject(button), m_face(face)
    {
        setObjectName(QStringLiteral("ui.buttonFace"));
        button->setAttribute(Qt::WA_Hover);
        button->installEventFilter(this);
        button->update();
    }

    static ButtonFace *find(QAbstractButton *button)
    {
        for (QObject *child : button->children())
            if (child->objectName() == QLatin1String("ui.buttonFace"))
                if (auto *face = dynamic_cast<ButtonFace *>(child))
                    return face;
        return nullptr;
    }

    void setFace(Face face) { m_face = face; }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *button = static_cast<QAbstractButton *>(watched);
        switch (event->type()) {
        case QEvent::Paint:
            // Returning true keeps the button's own paintEvent from running, which would draw the
            // style's button over this face. The other events go on to the button, so clicks and
            // keys work as usual.
            paint(button);
            return true;
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
            button->update();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Draws from back to front: face, focus ring, then icon and text. The state is read from the
    // button at each paint, and hover and press count only while it is enabled.
    void paint(QAbstractButton *button) const
    {
        QPainter painter(button);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette &pal = button->palette();
        const bool enabled = button->isEnabled();
        const bool hovered = enabled && button->underMouse();
        const bool down = enabled && button->isDown();
        // The button's rectangle includes the room for the ring, so the face is 3 pixels smaller
        // on each side.
        const QRectF face = QRectF(button->rect()).adjusted(kRingInset, kRingInset, -kRingInset, -kRingInset);
        const QColor text = pal.color(QPalette::ButtonText);

        if (m_face == Face::prominent && enabled) {
            QColor fill = pal.color(QPalette::Button);
            if (down || hovered)
                fill = awayFrom(fill, text, down ? 18 : 8);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(face, kFaceRadius, kFaceRadius);
        } else if (m_face != Face::borderless) {
            // A disabled prominent button looks like any disabled button.
            QColor fill = pal.color(QPalette::Button);
            if (down)
                fill = mix(fill, pal.color(QPalette::WindowText), 0.10);
            const QColor border =
                mix(pal.color(QPalette::Window), pal.color(QPalette::WindowText), hovered ? 0.45 : 0.25);
            painter.setPen(QPen(border, 1));
            painter.setBrush(fill);
            // A pen one pixel wide is centred on its path; moving the path in by half a pixel puts
            // the line on whole pixels instead of smearing it over two.
            painter.drawRoundedRect(face.adjusted(0.5, 0.5, -0.5, -0.5), kFaceRadius, kFaceRadius);
        } else if (hovered || down) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(pal.color(QPalette::WindowText), down ? 0.16 : 0.08));
            painter.drawRoundedRect(face, kFaceRadius, kFaceRadius);
        }
        if (showsFocus(button))
            paintFocusRing(painter, QRectF(button->rect()), kFaceRadius + 2, pal);

        // Content: icon, then text, centred together on the face.
        const auto *tool = qobject_cast<const QToolButton *>(button);
        // A tool button set to icons only may still have a text, which must neither be drawn nor
        // take part in the centring.
        const bool iconOnly = tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly;
        const QString label = iconOnly ? QString() : button->text();
        const QIcon icon = button->icon();
        const QSize iconSize = icon.isNull() ? QSize() : button->iconSize();
        const QFontMetrics metrics = button->fontMetrics();
        const int textWidth = label.isEmpty() ? 0 : metrics.horizontalAdvance(label);
        const int spacing = !label.isEmpty() && !iconSize.isEmpty() ? 5 : 0;
        // Icon, gap and text are centred as one block. With an icon of 16, a gap of 5 and a text
        // of 60 the block is 81 wide, so on a face centred at 60 it starts at 19.5.
        const qreal total = iconSize.width() + spacing + textWidth;
        qreal x = face.center().x() - total / 2;
        if (!iconSize.isEmpty()) {
            const QIcon::Mode mode = enabled ? QIcon::Normal : QIcon::Disabled;
            const QRect at(qRound(x), qRound(face.center().y() - iconSize.height() / 2.0), iconSize.width(),
                           iconSize.height());
            icon.paint(&painter, at, Qt::AlignCenter, mode, QIcon::Off);
            x += iconSize.width() + spacing;
        }
        if (!label.isEmpty()) {
            const QRect at(qRound(x), face.toRect().top(), textWidth + 1, face.toRect().height());
            // The style draws the text so that an ampersand in the label becomes the underlined
            // shortcut letter.
            button->style()->drawItemText(&painter, at, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, pal,
                                          enabled, label, QPalette::ButtonText);
        }
    }

    Face m_face;
};

// Switches the face already installed or adds one. The repaint is requested here because
// ButtonFace::setFace only stores the value.
void setFace(QAbstractButton *button, Face face)
{
    if (ButtonFace *existing = ButtonFace::find(button))
        existing->setFace(face);
    else
        new ButtonFace(button, face);
    button->update();
}

// Watches a menu or dialog and refreshes the hover of a control once it is hidden.
class HoverRefresh : public QObject {
public:
    // Belongs to the popup, which may outlive the control; hence the guarded pointer to the
    // control.
    HoverRefresh(QWidget *control, QWidget *popup) : QObject(popup), m_control(control)
    {
        setObjectName(QStringLiteral("ui.hoverRefresh"));
        popup->installEventFilter(this);
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide) {
            // Once the popup's own handling of the close is done and the pointer is ours again.
            QTimer::singleShot(0, m_control, [control = m_control] {
                if (control)
                    refreshHover(control);
            });
        }
        return false;
    }

private:
    QPointer<QWidget> m_control;
};

// Paints the pill's background and lets the event pass, so the widget draws its own content on
// top. The fill is read from the pillFill property at each paint, which lets glassPill change the
// colour without a new painter. The corner radius is half the height, making the ends round.
class PillPainter : public QObject {
public:
    PillPainter(QWidget *view) : QObject(view) { setObjectName(QStringLiteral("ui.pill")); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *view = static_cast<QWidget *>(watched);
            QPainter painter(view);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(view->property("pillFill").value<QColor>());
            const QRectF rect = QRectF(view->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            const qreal radius = rect.height() / 2;
            painter.drawRoundedRect(rect, radius, radius);
        }
        return false;
    }
};

} // namespace

// Keeps the function and calls it with the inherited palette each time that changes. Both
// overloads use one hook name, so whichever is called last decides the colour.
void setTextColor(QWidget *widget, ColorRole role)
{
    hook(widget, QStringLiteral("ui.textColor"),
         [role](QPalette &own, const QPalette &inherited) { setForeground(own, role(inherited), true); });
}

// A fixed colour may be too faint on some windows, so it is shifted to the required contrast for
// each inherited palette. Yellow on white, for example, reaches only about 1.6 and comes out much
// darker.
void setTextColor(QWidget *widget, const QColor &color)
{
    hook(widget, QStringLiteral("ui.textColor"), [color](QPalette &own, const QPalette &inherited) {
        setForeground(own, withContrast(color, inherited.color(QPalette::Window), kTintedTextContrast), true);
    });
}

void glassButton(QAbstractButton *button, bool large)
{
    if (auto *push = qobject_cast<QPushButton *>(button))
        push->setFlat(false);
    sizeButton(button, large);
    button->setProperty("buttonStyle", QStringLiteral("bordered"));
    setFace(button, Face::bordered);
}

void glassProminentButton(QAbstractButton *button, bool large)
{
    if (auto *push = qobject_cast<QPushButton *>(button)) {
        // The face is drawn here, but the dialog behaviour remains Qt's: an auto-default button
        // would become the dialog's default on taking the focus, so that is switched off.
        push->setFlat(false);
        push->setAutoDefault(false);
    }
    sizeButton(button, large);
    button->setProperty("buttonStyle", QStringLiteral("borderedProminent"));
    hook(button, QStringLiteral("ui.buttonFill"), [](QPalette &own, const QPalette &inherited) {
        // The disabled colours are left alone, because a disabled prominent button is painted like
        // a bordered one.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            // The accent as it is where the palette allows; darker or lighter where its text
            // would be hard to read on it.
            const QColor text = inherited.color(group, QPalette::HighlightedText);
            // The text colour is passed as the background and the accent as the colour to adjust,
            // so the fill moves while the text stays. With white text a pale accent is darkened
            // until the text can be read.
            own.setColor(group, QPalette::Button,
                         withContrast(inherited.color(group, QPalette::Highlight), text, kTextContrast));
            own.setColor(group, QPalette::ButtonText, text);
        }
    });
    setFace(button, Face::prominent);
}

// Measured against the button's fill, not the window, since that is where the text stands. It
// shares its hook with setTextColor, so each of the two replaces the other.
void setButtonTint(QAbstractButton *button, const QColor &tint)
{
    hook(button, QStringLiteral("ui.textColor"), [tint](QPalette &own, const QPalette &inherited) {
        setForeground(own, withContrast(tint, inherited.color(QPalette::Button), kTintedTextContrast), true);
    });
    button->setProperty("buttonTint", tint);
}

// Tooltip and menu must be set before this call: the accessible name is taken from the tooltip,
// and the hover is tied to the menu, as they are at this moment.
void borderlessButton(QToolButton *button)
{
    button->setAutoRaise(true);
    button->setMinimumSize(22 + 2 * kRingInset, 22 + 2 * kRingInset);
    if (button->accessibleName().isEmpty())
        button->setAccessibleName(button->toolTip());
    if (QMenu *menu = button->menu())
        refreshHoverAfter(button, menu);
    setFace(button, Face::borderless);
}

// Qt sets this window attribute when the focus is moved by keyboard, so a control that was merely
// clicked shows no ring.
bool showsFocus(const QWidget *widget)
{
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

// The line is 2 pixels wide and its path lies 1 pixel inside, so the ring stays within the
// rectangle and covers its outer 2 pixels. The painter's state is restored because ButtonFace goes
// on to draw its content with it.
void paintFocusRing(QPainter &painter, const QRectF &rect, qreal radius, const QPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(focusRingColor(palette), 2));
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

namespace {

// Declared ahead because the two overloads call each other: a widget leads to its layout, a layout
// to its widgets.
void collectTabStops(QLayout *layout, QList<QWidget *> &stops);

void collectTabStops(QWidget *widget, QList<QWidget *> &stops)
{
    if (auto *scroll = qobject_cast<QScrollArea *>(widget)) {
        // The area is only the frame of its content, whose controls are the stops.
        if (scroll->widget())
            collectTabStops(scroll->widget(), stops);
        return;
    }
    // A widget can be a stop itself and also hold further stops, which then follow it. Children
    // that are not in a layout are not found.
    if (widget->focusPolicy() & Qt::TabFocus)
        stops << widget;
    if (widget->layout())
        collectTabStops(widget->layout(), stops);
}

void collectTabStops(QLayout *layout, QList<QWidget *> &stops)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *widget = item->widget())
            collectTabStops(widget, stops);
        else if (QLayout *inner = item->layout())
            collectTabStops(inner, stops);
    }
}

} // namespace

// Moves the focus to the next or previous usable stop in the order of the layouts, not that of
// creation. False means the focus was not moved: there is no layout, the focused widget is not
// among the stops, or no other stop is visible and enabled.
bool moveFocusInLayoutOrder(QWidget *root, bool next)
{
    if (!root->layout())
        return false;
    QList<QWidget *> stops;
    collectTabStops(root->layout(), stops);
    const qsizetype at = stops.indexOf(QApplication::focusWidget());
    if (at < 0)
        return false;
    for (qsizetype step = 1; step < stops.size(); ++step) {
        // Adding the size before the remainder keeps the index from going negative: with 4 stops,
        // one step back from 0 gives (0 - 1 + 4) % 4 = 3. The steps end before coming round to the
        // starting widget.
        const qsizetype index = (at + (next ? step : -step) + stops.size()) % stops.size();
        QWidget *candidate = stops[index];
        if (!candidate->isVisible() || !candidate->isEnabled())
            continue;
        candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        // The climb does not stop at the first scroll area, so with nested ones each is scrolled
        // to show the new focus.
        for (QWidget *up = candidate->parentWidget(); up && up != root; up = up->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(up))
                scroll->ensureWidgetVisible(candidate);
        return true;
    }
    return false;
}

// Corrects a control that Qt still counts as under the mouse although the pointer is elsewhere, as
// can happen when a popup held the mouse. A control really under the pointer is left alone.
void refreshHover(QWidget *control)
{
    if (!control->underMouse())
        return;
    const bool inside = control->isVisible() && control->rect().contains(control->mapFromGlobal(QCursor::pos()));
    if (inside)
        return;
    // Cleared before the event is sent, so that handlers asking underMouse during the Leave
    // already get the new answer.
    control->setAttribute(Qt::WA_UnderMouse, false);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(control, &leave);
    control->update();
}

void refreshHoverAfter(QWidget *control, QWidget *popup)
{
    // One watcher for each popup: a repeated call changes nothing, so a button can be styled again
    // without piling up filters.
    for (QObject *child : popup->children())
        if (child->objectName() == QLatin1String("ui.hoverRefresh"))
            return;
    new HoverRefresh(control, popup);
}

// Makes a name fit for a single line: it is cut first, so the loop below handles only what will be
// shown, and line breaks and control characters become spaces. The ellipsis comes on top of the
// limit.
QString displayName(const QString &name)
{
    const bool cut = name.size() > kDisplayNameLimit;
    QString shown = cut ? name.left(kDisplayNameLimit) : name;
    // The cut may fall between the two halves of a character stored as a surrogate pair; the lone
    // first half is dropped, as it cannot be displayed.
    if (cut && shown.back().isHighSurrogate())
        shown.chop(1);
    for (QChar &c : shown) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = u' ';
    }
    if (cut)
        shown += u'…';
    return shown;
}

// Unlike displayName this leaves line breaks alone, since a message may span several lines.
QString displayMessage(const QString &message)
{
    if (message.size() <= kDisplayMessageLimit)
        return message;
    QString shown = message.left(kDisplayMessageLimit);
    if (shown.back().isHighSurrogate())
        shown.chop(1);
    return shown + u'…';
}

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    // Device names are shown as they are, so one containing markup is not rendered as rich text.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setName(const QString &name)
{
    const QString shown = displayName(name);
    // An unchanged name costs nothing, which suits frequent refreshes. An empty one still goes
    // through: the label starts out empty, and the comparison alone would skip its first setup.
    if (shown == text() && !shown.isEmpty())
        return;
    setText(shown);
    setAccessibleName(shown);
    updateShown();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A few characters and the ellipsis; the rest of the name gives way to the row's controls.
    const QMargins margins = contentsMargins();
    const int width = fontMetrics().horizontalAdvance(QStringLiteral("Abc…"));
    return {width + margins.left() + margins.right(), QLabel::minimumSizeHint().height()};
}

// Affects the label's painting only; size, tooltip and text stay as they are.
void ElidedLabel::setOpacity(qreal opacity)
{
    if (opacity == m_opacity)
        return;
    m_opacity = opacity;
    update();
}

// Replaces QLabel's painting, because text() keeps the whole name while m_shown holds what fits.
// The alignment is mirrored for right-to-left layouts.
void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    style()->drawItemText(&painter, contentsRect(), int(QStyle::visualAlignment(layoutDirection(), alignment())),
                          palette(), isEnabled(), m_shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateShown();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    // Another font changes how much fits, without any resize to trigger a new measurement.
    if (event->type() == QEvent::FontChange)
        updateShown();
}

// Recomputes the visible text from the full one, so a label that grows again gets its whole name
// back. The middle gives way because names of similar devices often differ only at the end.
void ElidedLabel::updateShown()
{
    const QString full = text();
    const int width = contentsRect().width();
    m_shown =
        fontMetrics().horizontalAdvance(full) <= width ? full : fontMetrics().elidedText(full, Qt::ElideMiddle, width);
    // The tooltip would say the same as the label where nothing is left out, and it would cover
    // the tooltip of the row the label sits in.
    setToolTip(isElided() ? full : QString());
    update();
}

// A repeated call only changes the colour: the property is replaced, and the painter is installed
// just once.
void glassPill(QWidget *view, const QColor &tint)
{
    view->setProperty("pillFill", withAlpha(tint, 0.18));
    bool installed = false;
    for (QObject *child : view->children())
        installed = installed || child->objectName() == QLatin1String("ui.pill");
    if (!installed)
        view->installEventFilter(new PillPainter(view));
    view->update();
}

GlassContainer::GlassContainer(qreal spacing, QWidget *content, QWidget *parent)
    : QWidget(parent),
      m_spacing(spacing),
      m_content(content)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout makes the content a child of the container, which then owns it; null leaves the
    // container empty.
    if (content)
        layout->addWidget(content);
}

// Contains a character outside ASCII, which is why the constructor decodes it as UTF-8.
const char *const CopyrightFooter::kCopyright = "© 2026 Orvalune";
const char *const CopyrightFooter::kLinkText = "orvalune.org";
const char *const CopyrightFooter::kLinkURL = "https://orvalune.org";

CopyrightFooter::CopyrightFooter(QWidget *parent)
    : QWidget(parent),
      m_copyright(new QLabel(QString::fromUtf8(kCopyright), this)),
      m_link(new QLabel(this))
{
    setObjectName(QStringLiteral("copyrightFooter"));
    m_copyright->setObjectName(QStringLiteral("copyrightLine"));
    m_link->setObjectName(QStringLiteral("copyrightLink"));
    auto *layout = new QHBoxLayout(this);
    // Room above and below for the focus ring around the link.
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(4);
    layout->addStretch(1);
    layout->addWidget(m_copyright);
    layout->addWidget(m_link);
    layout->addStretch(1);
    m_copyright->setFont(caption2Font());
    m_link->setFont(caption2Font());
    setTextColor(m_copyright, &tertiaryColor);
    m_link->setTextFormat(Qt::RichText);
    m_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // QLabel opens the address through QDesktopServices, i.e. the user's default browser.
    m_link->setOpenExternalLinks(true);
    m_link->setCursor(Qt::PointingHandCursor);
    m_link->setToolTip(QString::fromLatin1(kLinkURL));
    // The label's own dotted frame around a focused link is hard to see: the footer rings it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        // The ring is painted by the footer around the link, so a focus change on the link must
        // repaint the footer too.
        if (old == m_link || now == m_link)
            update();
    });
    restyle();
}

void CopyrightFooter::paintEvent(QPaintEvent *)
{
    if (!showsFocus(m_link))
        return;
    QPainter painter(this);
    // The ring lies 3 pixels out at the sides and 2 above and below, which just fits the margins
    // set in the constructor.
    const QRectF around = QRectF(m_link->geometry()).adjusted(-3, -2, 3, 2);
    paintFocusRing(painter, around, 4, palette());
}

void CopyrightFooter::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

// A rich-text link does not take the label's text colour, so the colour is written into the markup
// and the text is rebuilt when the palette changes.
void CopyrightFooter::restyle()
{
    const QColor color = secondaryColor(palette());
    const QString css = QStringLiteral("color: %1; text-decoration: none;").arg(color.name(QColor::HexRgb));
    m_link->setText(QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>")
                        .arg(QString::fromLatin1(kLinkURL), css, QString::fromLatin1(kLinkText)));
}

} // namespace ui
