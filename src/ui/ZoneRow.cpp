/*
 * Shows one zone as a clickable row and passes what the user does with it on to the controller and
 * the store. The row works on its own copy of the zone, which setZone() replaces. redraw() derives
 * the whole look from that copy and the controller's state, and runs again when the active zone,
 * the devices, the hot key bindings or the palette change. A click only asks the controller to
 * switch; the look follows once the controller signals the change. Saving the selection, renaming
 * and deleting go from the context menu to the store.
 */
#include "ui/ZoneRow.h"

#include "audio/MultiOutputController.h"
#include "hotkeys/HotKeyCenter.h"
#include "ui/HotKeySheet.h"
#include "ui/Icons.h"
#include "ui/Styles.h"
#include "ui/ZoneNameDialog.h"
#include "zones/ZoneStore.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>

namespace {

// Shared by the label and the pixmap drawn for it, since the label does not scale its pixmap.
constexpr int kIconSize = 16;
constexpr qreal kUnavailableOpacity = 0.45;

// Translucent, so the tint of an active row shows through the plate.
QColor plateColor(const QPalette &palette)
{
    return ui::withAlpha(ui::secondaryColor(palette), 0.15);
}

// Secondary text, made readable on the plate it sits on, also where the active row tints it.
QColor plateTextColor(const QPalette &palette)
{
    // Contrast is measured against an opaque colour, so the translucent plate is first laid over
    // the window colour. The accent tint of an active row is not part of that sum.
    return ui::withContrast(ui::secondaryColor(palette),
                            ui::composite(plateColor(palette), palette.color(QPalette::Window)), 5.6);
}

// The hot key's text on a faint rounded plate.
class HotKeyCapsule : public QLabel {
public:
    explicit HotKeyCapsule(QWidget *parent) : QLabel(parent)
    {
        setContentsMargins(6, 2, 6, 2);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setStyleHint(QFont::Monospace);
        font.setPixelSize(ui::textsize::caption);
        setFont(font);
        // By default a label guesses whether its text is markup; a key name containing an angle
        // bracket must be shown as it is.
        setTextFormat(Qt::PlainText);
        ui::setTextColor(this, &plateTextColor);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(plateColor(parentWidget() ? parentWidget()->palette() : palette()));
        painter.drawRoundedRect(QRectF(rect()), 5, 5);
        // QLabel opens a painter of its own on the same widget, and only one may be active at a
        // time. The plate has to come first, as the text is drawn over it.
        painter.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

ZoneRow::ZoneRow(MultiOutputController &controller, ZoneStore &zones, const Zone &zone, keys::KeyMonitor *monitor,
                 QWidget *parent)
    : QAbstractButton(parent),
      m_controller(controller),
      m_zones(zones),
      m_zone(zone),
      m_monitor(monitor),
      m_face(new QWidget(this)),
      m_icon(new QLabel(m_face)),
      m_name(new ui::ElidedLabel(m_face)),
      m_count(new QLabel(m_face)),
      m_hotKeyLabel(new HotKeyCapsule(m_face)),
      m_dimming(new QGraphicsOpacityEffect(this)),
      m_menu(new QMenu(this))
{
    setObjectName(QStringLiteral("zoneRow"));
    // Tab reaches the row, but a mouse click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCheckable(true);

    // The face holds what is dimmed while the zone's devices are away; the row itself draws its
    // background and the focus ring, which stays plain to see.
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_face);
    auto *layout = new QHBoxLayout(m_face);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(10);
    m_icon->setObjectName(QStringLiteral("zoneIcon"));
    m_icon->setFixedSize(kIconSize, kIconSize);
    m_name->setObjectName(QStringLiteral("zoneName"));
    m_name->setFont(ui::systemFont(14, QFont::Medium));
    m_count->setObjectName(QStringLiteral("zoneDeviceCount"));
    m_count->setFont(ui::captionFont());
    ui::setTextColor(m_count, &ui::secondaryColor);
    m_hotKeyLabel->setObjectName(QStringLiteral("zoneHotKey"));
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_name, 0, Qt::AlignVCenter);
    layout->addWidget(m_count, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(m_hotKeyLabel, 0, Qt::AlignVCenter);

    // The strength is set once; from here on redraw() only switches the effect on and off.
    m_dimming->setOpacity(kUnavailableOpacity);
    m_face->setGraphicsEffect(m_dimming);

    m_menu->setObjectName(QStringLiteral("zoneMenu"));
    m_saveSelection = m_menu->addAction(tr("Auswahl in diese Zone speichern"));
    m_saveSelection->setObjectName(QStringLiteral("saveSelectionAction"));
    m_rename = m_menu->addAction(tr("Umbenennen…"));
    m_rename->setObjectName(QStringLiteral("renameAction"));
    m_hotKey = m_menu->addAction(tr("Tastenkürzel…"));
    m_hotKey->setObjectName(QStringLiteral("hotKeyAction"));
    m_menu->addSeparator();
    m_delete = m_menu->addAction(tr("Löschen"));
    m_delete->setObjectName(QStringLiteral("deleteAction"));
    m_delete->setProperty("destructive", true);

    // The handlers read m_zone when they run, so after setZone() they act on the newer copy.
    connect(m_saveSelection, &QAction::triggered, this,
            [this] { m_zones.setDevices(m_controller.selectedUIDs(), m_zone); });
    connect(m_rename, &QAction::triggered, this, &ZoneRow::openRenameDialog);
    connect(m_hotKey, &QAction::triggered, this, &ZoneRow::openHotKeySheet);
    connect(m_delete, &QAction::triggered, this, [this] { m_zones.remove(m_zone); });

    connect(this, &QAbstractButton::clicked, this, [this] { m_controller.beginActivateZone(m_zone); });
    // A screen reader's toggle action sets the check state without a click; whether the zone is
    // on decides it, so the state goes back and the zone is switched as for a click.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
        // Also ends the calls that setChecked() sets off in redraw() and just below: there the new
        // state already matches the active zone, so nothing is switched.
        if (checked == isActiveZone())
            return;
        // If a reader checks a row that is off, this unchecks it again, and the nested
        // toggled(false) returns at the test above. The zone is therefore asked for once, and the
        // check mark returns when the controller reports it active.
        setChecked(isActiveZone());
        m_controller.beginActivateZone(m_zone);
    });
    connect(&m_controller, &MultiOutputController::activeZoneIDChanged, this, &ZoneRow::redraw);
    connect(&m_controller, &MultiOutputController::devicesChanged, this, &ZoneRow::redraw);
    // The selection affects only the menu, so the row need not be drawn anew.
    connect(&m_controller, &MultiOutputController::selectedChanged, this, &ZoneRow::updateMenu);
    // The desktop may bind another trigger than the one recorded, or change it later.
    if (HotKeyCenter *hotKeys = HotKeyCenter::applicationCenter())
        connect(hotKeys, &HotKeyCenter::bindingsChanged, this, &ZoneRow::redraw);

    redraw();
    updateMenu();
}

ZoneRow::~ZoneRow() = default;

void ZoneRow::setZone(const Zone &zone)
{
    if (zone == m_zone)
        return;
    m_zone = zone;
    redraw();
}

bool ZoneRow::isActiveZone() const
{
    // Goes by the id alone, so a copy with another name or other devices still counts as the same
    // zone.
    return m_controller.activeZoneID() == m_zone.id;
}

bool ZoneRow::isAvailable() const
{
    return m_controller.zoneIsAvailable(m_zone);
}

qreal ZoneRow::faceOpacity() const
{
    // A disabled effect keeps its opacity of 0.45, so the value counts only while the effect is
    // enabled.
    return m_dimming->isEnabled() ? m_dimming->opacity() : 1.0;
}

// Safe to call at any time, as each part is set afresh from the zone and the controller. The order
// matters further down: the accessible description reads back the hot key text and the tool tip,
// which must be set by then.
void ZoneRow::redraw()
{
    const bool active = isActiveZone();
    const bool available = isAvailable();

    const QColor iconColor = active ? ui::accentColor(palette()) : ui::secondaryColor(palette());
    // Colour and pixel density are fixed in the pixmap, which is why a palette change has to come
    // through here again.
    m_icon->setPixmap(
        ui::symbolPixmap(active ? QStringLiteral("play.circle.fill") : QStringLiteral("square.stack.3d.up.fill"),
                         kIconSize, iconColor, devicePixelRatioF()));
    m_icon->setProperty("symbol",
                        active ? QStringLiteral("play.circle.fill") : QStringLiteral("square.stack.3d.up.fill"));
    m_name->setName(m_zone.name);
    m_count->setText(QStringLiteral("· %1").arg(m_zone.deviceUIDs.size()));
    m_hotKeyLabel->setVisible(m_zone.hotKey.has_value());
    m_hotKeyLabel->setText(ui::zoneHotKeyText(m_zone));

    m_dimming->setEnabled(!available);
    setToolTip(available ? tr("Zone aktivieren") : tr("Keine Geräte dieser Zone verbunden"));
    setChecked(active);
    setAccessibleName(ui::displayName(m_zone.name));
    // An available zone with one device and no hot key is described as "1 Gerät, Zone aktivieren".
    const qsizetype count = m_zone.deviceUIDs.size();
    QStringList about{count == 1 ? tr("1 Gerät") : tr("%1 Geräte").arg(count)};
    if (m_zone.hotKey)
        about << tr("Tastenkürzel %1").arg(m_hotKeyLabel->text());
    about << toolTip();
    setAccessibleDescription(about.join(QStringLiteral(", ")));

    // Red, as desktops mark what cannot be undone; on the highlighted entry in its text colour.
    m_delete->setIcon(ui::symbolIcon(QStringLiteral("trash"), ui::destructiveColor(m_menu->palette()),
                                     m_menu->palette().color(QPalette::HighlightedText)));
    update();
}

void ZoneRow::updateMenu()
{
    // An empty selection leaves nothing to save in the zone; the other entries do not depend on
    // it.
    m_saveSelection->setEnabled(!m_controller.selected().isEmpty());
}

void ZoneRow::openRenameDialog()
{
    // One dialog per row: asking again brings the open one to the front and keeps what was typed.
    if (m_renameDialog) {
        m_renameDialog->raise();
        return;
    }
    // The field gets the name as the row shows it: a line edit lays out all of its text at every
    // paint, and a stored name may be of any length.
    const QString shown = ui::displayName(m_zone.name);
    auto *dialog = new ZoneNameDialog(tr("Zone umbenennen"), QString(), shown, this);
    dialog->setObjectName(QStringLiteral("renameDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog, shown] {
        const QString name = ZoneNameDialog::trimmedName(dialog->name());
        // A name that was cut for the field and saved unedited keeps its whole stored self.
        if (name.isEmpty() || (shown != m_zone.name && dialog->name() == shown))
            return;
        m_zones.rename(m_zone, name);
    });
    m_renameDialog = dialog;
    // Returns at once, so the outcome arrives through the accepted handler above; cancelling
    // reaches no handler.
    dialog->open();
}

void ZoneRow::openHotKeySheet()
{
    if (m_hotKeySheet) {
        m_hotKeySheet->raise();
        return;
    }
    // A monitor given to the constructor takes precedence over the application's own.
    auto *sheet = new HotKeySheet(m_zones, m_zone, m_monitor ? m_monitor : keys::applicationKeyMonitor(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_hotKeySheet = sheet;
    sheet->open();
}

QSize ZoneRow::sizeHint() const
{
    // Relies on the layout installed by the constructor; its margins are zero, so this is the size
    // of the face.
    return layout()->sizeHint();
}

QSize ZoneRow::minimumSizeHint() const
{
    return layout()->minimumSize();
}

void ZoneRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isActiveZone()) {
        painter.save();
        // The background belongs to the row and lies outside the effect on the face, so it is
        // dimmed by hand. For an active zone whose devices are away, the tint's alpha of 0.12
        // drops to 0.054.
        painter.setOpacity(faceOpacity());
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::withAlpha(ui::accentColor(palette()), 0.12));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        // Brings back full opacity before the focus ring is drawn.
        painter.restore();
    }
    if (ui::showsFocus(this))
        ui::paintFocusRing(painter, QRectF(rect()), 8, palette());
}

void ZoneRow::keyPressEvent(QKeyEvent *event)
{
    // Return and the keypad's Enter take the same path as a mouse click; other keys, such as
    // Space, are left to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ZoneRow::contextMenuEvent(QContextMenuEvent *event)
{
    updateMenu();
    // Unlike exec(), popup() does not wait for a choice; the entries' triggered handlers do the
    // work.
    m_menu->popup(event->globalPos());
    event->accept();
}

void ZoneRow::changeEvent(QEvent *event)
{
    // The icons carry colours from the old palette and would keep them without being drawn anew.
    if (event->type() == QEvent::PaletteChange)
        redraw();
    QAbstractButton::changeEvent(event);
}
