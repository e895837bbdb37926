#include "ui/Styles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace ui {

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

QColor withAlpha(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor secondaryColor(const QPalette &palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.55);
}
QColor tertiaryColor(const QPalette &palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.30);
}
QColor accentColor(const QPalette &palette)
{
    return palette.color(QPalette::Highlight);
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
        if (watched == m_widget && !m_applying) {
            switch (event->type()) {
            case QEvent::PaletteChange:
            case QEvent::ApplicationPaletteChange:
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
        const QWidget *parent = m_widget->parentWidget();
        const QPalette inherited =
            parent && !m_widget->isWindow() ? parent->palette() : QApplication::palette(m_widget);
        QPalette own = m_widget->palette();
        m_apply(own, inherited);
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

void hook(QWidget *widget, const QString &purpose, PaletteHook::Apply apply)
{
    if (PaletteHook *existing = PaletteHook::find(widget, purpose))
        existing->setApply(std::move(apply));
    else
        new PaletteHook(widget, purpose, std::move(apply));
}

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

void sizeButton(QAbstractButton *button, bool large)
{
    button->setFont(systemFont(large ? textsize::body : 12));
    button->setMinimumHeight(large ? 30 : 24);
    button->setProperty("controlSize", large ? QStringLiteral("large") : QStringLiteral("regular"));
}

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

void setTextColor(QWidget *widget, ColorRole role)
{
    hook(widget, QStringLiteral("ui.textColor"),
         [role](QPalette &own, const QPalette &inherited) { setForeground(own, role(inherited), true); });
}

void setTextColor(QWidget *widget, const QColor &color)
{
    hook(widget, QStringLiteral("ui.textColor"),
         [color](QPalette &own, const QPalette &) { setForeground(own, color, true); });
}

void glassButton(QAbstractButton *button, bool large)
{
    if (auto *push = qobject_cast<QPushButton *>(button))
        push->setFlat(false);
    sizeButton(button, large);
    button->setProperty("buttonStyle", QStringLiteral("bordered"));
}

void glassProminentButton(QAbstractButton *button, bool large)
{
    if (auto *push = qobject_cast<QPushButton *>(button)) {
        push->setFlat(false);
        push->setAutoDefault(false);
    }
    sizeButton(button, large);
    button->setProperty("buttonStyle", QStringLiteral("borderedProminent"));
    hook(button, QStringLiteral("ui.buttonFill"), [](QPalette &own, const QPalette &inherited) {
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            own.setColor(group, QPalette::Button, inherited.color(group, QPalette::Highlight));
            own.setColor(group, QPalette::ButtonText, inherited.color(group, QPalette::HighlightedText));
        }
    });
}

void setButtonTint(QAbstractButton *button, const QColor &tint)
{
    hook(button, QStringLiteral("ui.textColor"),
         [tint](QPalette &own, const QPalette &) { setForeground(own, tint, true); });
    button->setProperty("buttonTint", tint);
}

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
    if (content)
        layout->addWidget(content);
}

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
    layout->setContentsMargins(0, 0, 0, 0);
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
    restyle();
}

void CopyrightFooter::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

void CopyrightFooter::restyle()
{
    const QColor color = secondaryColor(palette());
    const QString css = QStringLiteral("color: rgba(%1, %2, %3, %4); text-decoration: none;")
                            .arg(color.red())
                            .arg(color.green())
                            .arg(color.blue())
                            .arg(color.alphaF(), 0, 'f', 2);
    m_link->setText(QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>")
                        .arg(QString::fromLatin1(kLinkURL), css, QString::fromLatin1(kLinkText)));
}

} // namespace ui
