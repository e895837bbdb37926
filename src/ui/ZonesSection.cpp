#include "ui/ZonesSection.h"

#include "audio/MultiOutputController.h"
#include "ui/Icons.h"
#include "ui/Styles.h"
#include "ui/ZoneNameDialog.h"
#include "ui/ZoneRow.h"
#include "zones/ZoneStore.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

ZonesSection::ZonesSection(MultiOutputController &controller, ZoneStore &zones, QWidget *parent)
    : QWidget(parent),
      m_controller(controller),
      m_zones(zones),
      m_add(new QToolButton(this)),
      m_hint(new QLabel(tr("Geräte wählen und mit + als Zone sichern."), this)),
      m_rowsLayout(new QVBoxLayout)
{
    setObjectName(QStringLiteral("zonesSection"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 0);
    layout->setSpacing(4);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(tr("Zonen"), this);
    title->setObjectName(QStringLiteral("zonesTitle"));
    title->setFont(ui::systemFont(12, QFont::DemiBold));
    ui::setTextColor(title, &ui::secondaryColor);
    header->addWidget(title);
    header->addStretch(1);
    m_add->setObjectName(QStringLiteral("addZoneButton"));
    m_add->setToolTip(tr("Aktuelle Auswahl als Zone sichern"));
    m_add->setIconSize(QSize(16, 16));
    ui::borderlessButton(m_add);
    header->addWidget(m_add);
    layout->addLayout(header);

    m_hint->setObjectName(QStringLiteral("zonesHint"));
    m_hint->setFont(ui::captionFont());
    m_hint->setContentsMargins(0, 2, 0, 2);
    ui::setTextColor(m_hint, &ui::tertiaryColor);
    layout->addWidget(m_hint);

    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(4);
    layout->addLayout(m_rowsLayout);

    connect(m_add, &QToolButton::clicked, this, &ZonesSection::openNewZoneDialog);
    connect(&m_controller, &MultiOutputController::selectedChanged, this,
            [this] { m_add->setEnabled(!m_controller.selected().isEmpty()); });
    connect(&m_zones, &ZoneStore::zonesChanged, this, &ZonesSection::rebuild);

    m_add->setEnabled(!m_controller.selected().isEmpty());
    restyle();
    rebuild(m_zones.zones());
}

void ZonesSection::setKeyMonitor(keys::KeyMonitor *monitor)
{
    m_keyMonitor = monitor;
    for (ZoneRow *row : std::as_const(m_order))
        row->setKeyMonitor(monitor);
}

QList<ZoneRow *> ZonesSection::rows() const
{
    return m_order;
}

void ZonesSection::rebuild(const QList<Zone> &zones)
{
    // Rows are kept by id, so a row whose zone is edited keeps its open dialog or sheet.
    QHash<QUuid, ZoneRow *> kept;
    QList<ZoneRow *> order;
    for (const Zone &zone : zones) {
        if (kept.contains(zone.id))
            continue; // one row per id
        ZoneRow *row = m_rows.take(zone.id);
        if (row)
            row->setZone(zone);
        else
            row = new ZoneRow(m_controller, m_zones, zone, m_keyMonitor, this);
        kept.insert(zone.id, row);
        order.append(row);
    }
    // What is left belongs to removed zones; a row may be the sender of this change, so it goes
    // once control has left it. Its dialogs go with it.
    for (ZoneRow *row : std::as_const(m_rows)) {
        m_rowsLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    m_rows = kept;
    m_order = order;
    for (ZoneRow *row : std::as_const(order))
        m_rowsLayout->removeWidget(row);
    for (ZoneRow *row : std::as_const(order))
        m_rowsLayout->addWidget(row);
    m_hint->setVisible(zones.isEmpty());
}

void ZonesSection::openNewZoneDialog()
{
    if (m_newZoneDialog) {
        m_newZoneDialog->raise();
        return;
    }
    // The count plus one, not a running number: the fourth zone is proposed as "Zone 4" even
    // after deletions or when a zone of that name exists.
    const QString proposed = tr("Zone %1").arg(m_zones.zones().size() + 1);
    auto *dialog =
        new ZoneNameDialog(tr("Neue Zone"), tr("Sichert die aktuell gewählten Geräte als Zone."), proposed, this);
    dialog->setObjectName(QStringLiteral("newZoneDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const QString name = ZoneNameDialog::trimmedName(dialog->name());
        if (!name.isEmpty())
            m_zones.add(name, m_controller.selectedUIDs());
    });
    m_newZoneDialog = dialog;
    // The pointer has likely left the button for the dialog's buttons, unseen by it.
    ui::refreshHoverAfter(m_add, dialog);
    dialog->open();
}

void ZonesSection::restyle()
{
    m_add->setIcon(ui::symbolIcon(QStringLiteral("plus"), ui::secondaryColor(palette())));
}

void ZonesSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}
