#pragma once

#include "ports/KeyMonitor.h"
#include "zones/Zone.h"

#include <QDialog>

#include <optional>

class HotKeyRecorder;
class QLabel;
class QPushButton;
class ZoneStore;

namespace ui {
// What views show for a zone's hot key: the trigger that fires it as the application's hot-key
// center reports it, else the stored combination; empty for a zone without one.
QString zoneHotKeyText(const Zone &zone);
// The command that switches the zone from a shell, with its name quoted where a shell needs it.
// A name that views cut or reshape for display is given by the zone's id instead, so that what
// is shown is what works.
QString toggleZoneCommand(const Zone &zone);
} // namespace ui

// The sheet in which a zone gets its global key combination or loses it. Every change is saved
// in the store at once; "Fertig" only closes the sheet, and closing never reverts anything.
class HotKeySheet : public QDialog {
    Q_OBJECT

public:
    // The store and the monitor must outlive the sheet; `zone` is the copy it edits by id.
    HotKeySheet(ZoneStore &zones, const Zone &zone, keys::KeyMonitor *monitor, QWidget *parent);

    const Zone &zone() const { return m_zone; }
    const std::optional<HotKeyCombo> &combo() const { return m_combo; }
    HotKeyRecorder *recorder() const { return m_recorder; }
    QPushButton *doneButton() const { return m_done; }

private:
    void comboEdited(const std::optional<HotKeyCombo> &combo);
    // What the desktop makes of hot keys, and of this zone's.
    void showBinding();

    ZoneStore &m_zones;
    Zone m_zone;
    std::optional<HotKeyCombo> m_combo;
    HotKeyRecorder *m_recorder;
    QPushButton *m_done;
    QLabel *m_desktopNote;
    QLabel *m_command;
    QLabel *m_boundTrigger;
};
