/*
 * Shows a tray icon and, beside it, a popup panel with the zones, the controller's status and a
 * few commands. The tray object owns the panel, opens and closes it and works out its position;
 * the panel builds its fixed parts once and then follows signals from the controller, the zone
 * store and the hot key centre. A click on a zone row only asks the controller to activate that
 * zone, and the check mark moves when the controller's signals come back. A new zone list replaces
 * the rows, while other signals update the existing ones. The rows and the copy of the zones
 * beside them share one index, so they must change together.
 */
#include "ui/TrayIcon.h"

#include "audio/MultiOutputController.h"
#include "hotkeys/HotKeyCenter.h"
#include "ports/ApplicationResources.h"
#include "ui/HotKeySheet.h"
#include "ui/Icons.h"
#include "ui/Styles.h"
#include "zones/ZoneStore.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcUi, "orvalune.ui", QtInfoMsg)

QFont hotKeyFont()
{
    // Both sizeHint() and paintEvent() of the row take the font from here, so the width measured
    // is the width drawn.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(ui::textsize::caption);
    return font;
}

// A line one pixel high. The palette is read on each paint, so no colour is stored that could go
// stale.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), ui::withAlpha(palette().color(QPalette::WindowText), 0.14));
    }
};

// Installs the layout on `owner`, which then owns it. The side margins are zero, so dividers and
// rows reach both edges and bring their own insets.
QVBoxLayout *column(QWidget *owner, int spacing, int top, int bottom)
{
    auto *layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, top, 0, bottom);
    return layout;
}

} // namespace

TrayButton::TrayButton(QWidget *parent) : QAbstractButton(parent)
{
    setFont(ui::bodyFont());
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab, so the panel works from the keyboard; a click does not leave a focus frame.
    setFocusPolicy(Qt::TabFocus);
    // The row takes the full width of its column and keeps the height that sizeHint() gives.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A repaint is enough here: sizeHint() reserves the symbol's place whether or not a symbol is set.
void TrayButton::setSymbol(const QString &name, SymbolTint tint)
{
    if (name == m_symbol && tint == m_tint)
        return;
    m_symbol = name;
    m_tint = tint;
    update();
}

void TrayButton::setDetail(const QString &detail)
{
    if (detail == m_detail)
        return;
    m_detail = detail;
    // The detail counts towards sizeHint(), so the layout has to ask for the size again.
    updateGeometry();
    update();
}

QSize TrayButton::sizeHint() const
{
    // The taller of text line and symbol sets the height, so neither is clipped.
    const int line = std::max(fontMetrics().height(), kSymbolSize);
    int width = 2 * kHorizontalMargin + kSymbolSize + kSpacing + fontMetrics().horizontalAdvance(text());
    if (!m_detail.isEmpty())
        width += kSpacing + QFontMetrics(hotKeyFont()).horizontalAdvance(m_detail);
    return {width, line + 2 * kVerticalMargin};
}

// The base class already presses the button on Space; Return and Enter are added here. Returning
// without the base call leaves the event accepted, so it does not travel on to the panel.
void TrayButton::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void TrayButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TrayButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Paints from back to front: the plate, the symbol at the left, the detail at the right, then the
// label in the space left between them. A disabled row gets no plate, and the opacity set after
// the plate fades all that follows.
void TrayButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    if (isEnabled() && (m_hovered || isDown() || hasFocus())) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 5, 5);
        // Pressed wins over hovered and focused, which look alike.
        painter.fillPath(path, ui::withAlpha(ui::accentColor(pal), isDown() ? 0.28 : 0.16));
    }
    if (!isEnabled())
        painter.setOpacity(0.4);

    const QRect content = rect().adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin, -kVerticalMargin);
    QColor symbolColor = pal.color(QPalette::WindowText);
    if (m_tint == SymbolTint::Accent)
        symbolColor = ui::accentColor(pal);
    else if (m_tint == SymbolTint::Secondary)
        symbolColor = ui::secondaryColor(pal);
    if (!m_symbol.isEmpty()) {
        // QRect::center() rounds down for an even height, which the + 1 makes up for. With a
        // symbol of 16 in a content area from y 4 to 19, the centre is 11, and 11 - 8 + 1 puts the
        // top at 4.
        const QRect symbolRect(content.left(), content.center().y() - kSymbolSize / 2 + 1, kSymbolSize, kSymbolSize);
        painter.drawPixmap(symbolRect, ui::symbolPixmap(m_symbol, kSymbolSize, symbolColor, devicePixelRatioF()));
    }

    // The last free pixel column, inclusive as QRect::right() is; the detail moves it to the left.
    int right = content.right();
    if (!m_detail.isEmpty()) {
        painter.setFont(hotKeyFont());
        painter.setPen(ui::secondaryColor(pal));
        const int width = painter.fontMetrics().horizontalAdvance(m_detail);
        // The + 1 follows from the inclusive edge: with `right` at 287 and a width of 40, the text
        // starts at 248 and covers 248 to 287.
        painter.drawText(QRect(right - width + 1, content.top(), width, content.height()),
                         Qt::AlignVCenter | Qt::AlignRight, m_detail);
        right -= width + kSpacing;
    }
    painter.setFont(font());
    painter.setPen(pal.color(QPalette::WindowText));
    const int left = content.left() + kSymbolSize + kSpacing;
    // A wide detail can leave no room at all, and the width then stays at 0 instead of going
    // negative.
    const QRect textRect(left, content.top(), std::max(0, right - left + 1), content.height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
}

// The controller and the store are held by reference and must outlive the panel.
TrayPanel::TrayPanel(MultiOutputController &controller, ZoneStore &zones, QWidget *parent)
    : QWidget(parent),
      m_controller(controller),
      m_zones(zones)
{
    setObjectName(QStringLiteral("trayPanel"));
    // With the width fixed, adjustSize() changes only the height as rows and messages come and go.
    setFixedWidth(kWidth);
    setAutoFillBackground(true);

    auto *layout = column(this, 0, 0, 0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setSpacing(8);
    headerRow->setContentsMargins(12, 10, 12, 8);
    m_logo = new QLabel(header);
    m_logo->setObjectName(QStringLiteral("appLogo"));
    m_logo->setFixedSize(22, 22);
    m_logo->setScaledContents(true);
    auto *title = new QLabel(QStringLiteral("Orvalune"), header);
    title->setObjectName(QStringLiteral("panelTitle"));
    title->setFont(ui::headlineFont());
    m_activeDot = new QLabel(header);
    m_activeDot->setObjectName(QStringLiteral("activeDot"));
    m_activeDot->setAccessibleName(QStringLiteral("Aktiv"));
    m_activeDot->setFixedSize(7, 7);
    headerRow->addWidget(m_logo, 0, Qt::AlignVCenter);
    headerRow->addWidget(title, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    headerRow->addWidget(m_activeDot, 0, Qt::AlignVCenter);
    layout->addWidget(header);

    // A sound server that cannot be reached, else what the last action came to, until the next.
    auto *status = new QWidget(this);
    status->setObjectName(QStringLiteral("panelStatus"));
    auto *statusRow = new QHBoxLayout(status);
    statusRow->setSpacing(6);
    statusRow->setContentsMargins(12, 0, 12, 8);
    auto *statusIcon = new QLabel(status);
    statusIcon->setObjectName(QStringLiteral("panelStatusIcon"));
    statusIcon->setFixedSize(12, 12);
    auto *statusText = new QLabel(status);
    statusText->setObjectName(QStringLiteral("panelStatusText"));
    statusText->setTextFormat(Qt::PlainText);
    statusText->setWordWrap(true);
    statusText->setFont(ui::captionFont());
    statusRow->addWidget(statusIcon, 0, Qt::AlignTop);
    statusRow->addWidget(statusText, 1);
    layout->addWidget(status);
    // An unreachable server takes precedence over a message. The message is dereferenced only when
    // the server is reachable, and the enclosing condition then guarantees that there is one.
    auto showStatus = [this, status, statusIcon, statusText] {
        const bool reachable = m_controller.serverReachable();
        const OptionalText &message = m_controller.statusMessage();
        status->setVisible(!reachable || message);
        if (!reachable || message) {
            const bool problem = !reachable || m_controller.statusIsProblem();
            const QString symbol =
                problem ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.circle.fill");
            statusText->setText(reachable ? ui::displayMessage(*message)
                                          : QStringLiteral("Kein Soundserver erreichbar"));
            // The properties name the state that the pixmap only shows as an image.
            status->setProperty("problem", problem);
            statusIcon->setProperty("symbol", symbol);
            statusIcon->setPixmap(
                ui::symbolPixmap(symbol, 12, problem ? ui::orangeColor() : ui::greenColor(), devicePixelRatioF()));
        }
        // Only as a top-level window does the panel size itself; inside another widget its size is
        // left to the parent.
        if (isWindow())
            adjustSize();
    };
    connect(&m_controller, &MultiOutputController::statusMessageChanged, this, showStatus);
    connect(&m_controller, &MultiOutputController::serverReachableChanged, this, showStatus);
    // The signals report changes only, so the state at construction has to be read once by hand.
    showStatus();

    layout->addWidget(new Divider(this));

    m_zoneSection = new QWidget(this);
    auto *zoneSectionLayout = column(m_zoneSection, 0, 0, 0);
    m_emptyText = new QLabel(QStringLiteral("Noch keine Zonen. Lege sie im Fenster an."), m_zoneSection);
    m_emptyText->setObjectName(QStringLiteral("noZonesText"));
    m_emptyText->setFont(ui::captionFont());
    m_emptyText->setWordWrap(true);
    m_emptyText->setContentsMargins(12, 12, 12, 12);
    ui::setTextColor(m_emptyText, ui::secondaryColor);
    zoneSectionLayout->addWidget(m_emptyText);
    // The rows have a holder of their own so that they can be hidden together with their margins
    // when there are no zones.
    auto *rowsHolder = new QWidget(m_zoneSection);
    rowsHolder->setObjectName(QStringLiteral("zoneRows"));
    m_zoneColumn = column(rowsHolder, 2, 4, 4);
    zoneSectionLayout->addWidget(rowsHolder);
    layout->addWidget(m_zoneSection);

    layout->addWidget(new Divider(this));

    auto *commands = new QWidget(this);
    auto *commandColumn = column(commands, 2, 4, 4);
    // This lambda captures by reference and runs only during construction. The click handler
    // outlives it and therefore owns its action by move.
    auto menuButton = [&](const QString &name, const QString &label, const QString &symbol,
                          std::function<void()> action) {
        auto *button = new TrayButton(commands);
        button->setObjectName(name);
        button->setText(label);
        button->setSymbol(symbol, TrayButton::SymbolTint::Text);
        // The signal comes before the action: in the tray this hides the popup first, so a window
        // opened by the action does not appear while the popup is still up.
        connect(button, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
            emit commandTriggered();
            action();
        });
        commandColumn->addWidget(button);
        return button;
    };
    m_deactivate = menuButton(QStringLiteral("deactivateCommand"), QStringLiteral("Deaktivieren"),
                              QStringLiteral("stop.circle"), [this] { m_controller.deactivate(); });
    // The callback is tested at each click, so it may be set after construction or not at all.
    menuButton(QStringLiteral("openWindowCommand"), QStringLiteral("Fenster öffnen"), QStringLiteral("macwindow"),
               [this] {
                   if (m_openWindow)
                       m_openWindow();
               });
    menuButton(QStringLiteral("quitCommand"), QStringLiteral("Orvalune beenden"), QStringLiteral("power"),
               [this] { quit(); });
    layout->addWidget(commands);

    layout->addWidget(new Divider(this));

    auto *footerHolder = new QWidget(this);
    auto *footerLayout = column(footerHolder, 0, 8, 8);
    footerLayout->addWidget(new ui::CopyrightFooter(footerHolder));
    layout->addWidget(footerHolder);

    connect(&m_zones, &ZoneStore::zonesChanged, this, &TrayPanel::rebuildZoneRows);
    // What fires a zone is the desktop's to decide where it binds the keys.
    if (HotKeyCenter *hotKeys = HotKeyCenter::applicationCenter())
        connect(hotKeys, &HotKeyCenter::bindingsChanged, this, [this] {
            // Only the texts change, so the rows themselves stay, and with them the focus and the
            // hover state.
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                m_rows[i]->setDetail(ui::zoneHotKeyText(m_rowZones[i]));
            if (isWindow())
                adjustSize();
        });
    connect(&m_controller, &MultiOutputController::isActiveChanged, this, &TrayPanel::refreshState);
    connect(&m_controller, &MultiOutputController::activeZoneIDChanged, this, &TrayPanel::refreshState);
    connect(&m_controller, &MultiOutputController::devicesChanged, this, &TrayPanel::refreshState);

    restyle();
    // Ends in refreshState(), which also sets the dot and the deactivate command for the first
    // time.
    rebuildZoneRows(m_zones.zones());
}

// The controller is shut down before the program ends, whichever way of ending is used; a set
// `m_terminate` takes the place of the normal quit.
void TrayPanel::quit()
{
    m_controller.shutDown();
    if (m_terminate)
        m_terminate();
    else
        QCoreApplication::quit();
}

void TrayPanel::rebuildZoneRows(const QList<Zone> &zones)
{
    // A row may be the sender of the click that led here; it goes once that click is done, or
    // with the panel, should the panel go first.
    for (TrayButton *row : std::as_const(m_rows)) {
        // Deletion waits for the event loop, so the old row leaves the layout and is hidden at
        // once; otherwise it would stand among the new ones until then.
        m_zoneColumn->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    m_rows.clear();
    m_rowZones = zones;

    QWidget *holder = m_zoneColumn->parentWidget();
    for (const Zone &zone : zones) {
        auto *row = new TrayButton(holder);
        row->setObjectName(QStringLiteral("zoneRow"));
        row->setText(ui::displayName(zone.name));
        row->setDetail(ui::zoneHotKeyText(zone));
        // Taken before the append, so the first row gets 0. The click looks the zone up by this
        // index, and an index past the end of the list does nothing.
        const qsizetype index = m_rows.size();
        connect(row, &QAbstractButton::clicked, this, [this, index] {
            if (index < m_rowZones.size())
                m_controller.beginActivateZone(m_rowZones[index]);
        });
        m_zoneColumn->addWidget(row);
        m_rows.append(row);
    }
    // Exactly one of the hint and the rows is visible.
    m_emptyText->setVisible(zones.isEmpty());
    holder->setVisible(!zones.isEmpty());
    refreshState();
}

// Derives the whole display from the controller's current state rather than from what changed, so
// it can serve several signals and run repeatedly in any order. Without an active zone no row
// carries the check mark.
void TrayPanel::refreshState()
{
    const bool active = m_controller.isActive();
    m_activeDot->setVisible(active);
    m_deactivate->setVisible(active);
    const OptionalUuid &activeZone = m_controller.activeZoneID();
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const Zone &zone = m_rowZones[i];
        TrayButton *row = m_rows[i];
        if (activeZone && *activeZone == zone.id)
            row->setSymbol(QStringLiteral("checkmark.circle.fill"), TrayButton::SymbolTint::Accent);
        else
            row->setSymbol(QStringLiteral("square.stack.3d.up.fill"), TrayButton::SymbolTint::Secondary);
        // A disabled row is painted faint and takes no clicks.
        row->setEnabled(m_controller.zoneIsAvailable(zone));
    }
    if (isWindow())
        adjustSize();
}

void TrayPanel::restyle()
{
    // The logo is scaled to device pixels and then told its ratio: at a ratio of 2 it holds up to
    // 44 pixels a side and still measures 22. If the logo cannot be loaded, the pixmap stays null
    // and the label empty.
    const qreal ratio = devicePixelRatioF();
    const QString logoPath = resources::resourcePath(QStringLiteral("AppLogo"));
    QPixmap logo(logoPath);
    if (!logo.isNull()) {
        logo = logo.scaled(QSize(22, 22) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        logo.setDevicePixelRatio(ratio);
    }
    m_logo->setPixmap(logo);
    m_activeDot->setPixmap(ui::symbolPixmap(QStringLiteral("circle.fill"), 7, ui::greenColor(), ratio));
}

void TrayPanel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

void TrayPanel::keyPressEvent(QKeyEvent *event)
{
    // Escape closes the panel only as a window of its own; embedded, the key goes on to the base
    // class.
    if (isWindow() && event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
        focusNextPrevChild(event->key() == Qt::Key_Down);
        return;
    }
    QWidget::keyPressEvent(event);
}

void TrayPanel::paintEvent(QPaintEvent *)
{
    if (!isWindow())
        return;
    // A frameless window needs an edge of its own against whatever lies behind it.
    QPainter painter(this);
    painter.setPen(ui::withAlpha(palette().color(QPalette::WindowText), 0.22));
    // A one-pixel outline extends one pixel beyond the rectangle's size, so without the reduction
    // the right and bottom edges would fall outside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

TrayIcon::TrayIcon(MultiOutputController &controller, ZoneStore &zones, QObject *parent) : QObject(parent)
{
    // The panel gets no parent, because this object is not a widget; the destructor deletes it.
    m_panel = new TrayPanel(controller, zones);
    m_panel->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // A click on the tray icon while the panel is open only closes the panel.
    m_panel->setAttribute(Qt::WA_NoMouseReplay);
    m_panel->setWindowTitle(QStringLiteral("Orvalune"));
    // Zone rows do not emit this signal, so the panel stays open when a zone is chosen.
    connect(m_panel, &TrayPanel::commandTriggered, m_panel, &QWidget::hide);
    m_panel->installEventFilter(this);

    // The tray's background belongs to the desktop, not to our palette: a one-colour symbol can
    // vanish against it, the coloured logo cannot.
    const QString logo = resources::resourcePath(QStringLiteral("AppLogo"));
    m_tray =
        new QSystemTrayIcon(logo.isEmpty() ? ui::symbolIcon(QStringLiteral("hifispeaker.2.fill")) : QIcon(logo), this);
    m_tray->setToolTip(QStringLiteral("Orvalune"));
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCWarning(lcUi, "no system tray is running; the tray icon appears once one starts");
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The panel is the icon's only menu, so a right click (a StatusNotifier host's
        // ContextMenu) opens it as a left click (Activate) does; a middle click does nothing.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
            togglePanel();
    });
    m_tray->show();
}

TrayIcon::~TrayIcon()
{
    delete m_panel;
}

void TrayIcon::togglePanel()
{
    if (m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    showPanel();
}

// The order matters: the position depends on the adjusted size and possibly on the pointer. The
// pointer is stored once, so a later resize places the panel at the same anchor even if the
// pointer has moved on.
void TrayIcon::showPanel()
{
    m_panel->adjustSize();
    m_cursorAtOpen = QCursor::pos();
    place();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
}

void TrayIcon::place()
{
    // A tray may not report where its icon is; the pointer at opening then stands in for it. If no
    // screen contains that point, the primary screen is used, and without any screen the panel
    // goes to the origin.
    const QRect icon = m_tray->geometry();
    QScreen *screen = QGuiApplication::screenAt(icon.isValid() ? icon.center() : m_cursorAtOpen);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), m_panel->size());
    m_panel->move(panelPosition(icon, m_cursorAtOpen, m_panel->size(), area));
}

bool TrayIcon::eventFilter(QObject *watched, QEvent *event)
{
    // Rows come and go while the panel is open; it stays beside the icon, also above it.
    if (watched == m_panel && event->type() == QEvent::Resize && m_panel->isVisible())
        place();
    return QObject::eventFilter(watched, event);
}

// Centres the panel on the anchor, then pushes it inside `screen`. For an icon at (1800, 1050) of
// 24 by 24, a panel of 300 by 400 and an area of 1920 by 1040 from the origin, x is 1811 - 150 =
// 1661, cut to 1620. The icon lies in the lower half, so y is 1050 - 4 - 400 = 646, cut to 640.
QPoint TrayIcon::panelPosition(const QRect &icon, const QPoint &cursor, const QSize &size, const QRect &screen)
{
    constexpr int gap = 4;
    const QRect anchor = icon.isValid() && !icon.isEmpty() ? icon : QRect(cursor, QSize(1, 1));
    int x = anchor.center().x() - size.width() / 2;
    // Below an anchor in the upper half of the screen, above one in the lower half.
    int y = anchor.center().y() < screen.center().y() ? anchor.bottom() + 1 + gap : anchor.top() - gap - size.height();
    // std::clamp() needs an upper bound no smaller than the lower one. The inner maximum ensures
    // that, and a panel larger than the area is aligned to its left or top edge.
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}
