#include "zones/ZoneStore.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcZones, "orvalune.zones", QtInfoMsg)

// Two zones under one id would share a hot key and go together when one is removed. The first
// keeps the id; each later one gets a fresh id, which the next edit writes with the rest.
QList<Zone> withUniqueIDs(QList<Zone> zones)
{
    QSet<QUuid> taken;
    for (const Zone &zone : std::as_const(zones))
        taken.insert(zone.id);
    if (taken.size() == zones.size())
        return zones;
    QSet<QUuid> seen;
    for (Zone &zone : zones) {
        if (!seen.contains(zone.id)) {
            seen.insert(zone.id);
            continue;
        }
        QUuid fresh;
        do
            fresh = QUuid::createUuid();
        while (taken.contains(fresh));
        taken.insert(fresh);
        zone.id = fresh;
    }
    return zones;
}

} // namespace

ZoneStore::ZoneStore(Preferences &preferences, QObject *parent) : QObject(parent), defaults(preferences)
{
    load();
}

// An unreadable stored value is left as it is: the store starts empty and writes nothing
// until the user edits the zones. It may still hold zones worth recovering by hand, so it is
// remembered for the first edit to set aside.
void ZoneStore::load()
{
    const auto stored = defaults.data(key);
    if (!stored) {
        unreadableText = defaults.string(key);
        if (unreadableText)
            qCWarning(lcZones, "the stored zones cannot be read; they are set aside at the first edit");
        return;
    }
    auto decoded = decodeZones(*stored);
    if (!decoded) {
        qCWarning(lcZones, "the stored zones cannot be read; they are set aside at the first edit");
        unreadableData = stored;
        return;
    }
    replace(withUniqueIDs(std::move(*decoded)));
}

void ZoneStore::persist()
{
    if (unreadableData || unreadableText) {
        const bool kept = unreadableData ? defaults.setData(unreadableKey, *unreadableData)
                                         : defaults.setString(unreadableKey, *unreadableText);
        if (kept) {
            qCWarning(lcZones, "the unreadable zones were set aside under %s", qUtf8Printable(unreadableKey));
            unreadableData.reset();
            unreadableText.reset();
        }
    }
    if (!defaults.setData(key, encodeZones(zones_)))
        qCWarning(lcZones, "the zones could not be saved");
}

void ZoneStore::replace(QList<Zone> zones)
{
    zones_ = std::move(zones);
    emit zonesChanged(zones_);
}

qsizetype ZoneStore::indexOf(const Zone &zone) const
{
    const auto it = std::find_if(zones_.cbegin(), zones_.cend(), [&](const Zone &z) { return z.id == zone.id; });
    return it == zones_.cend() ? -1 : it - zones_.cbegin();
}

void ZoneStore::editFirst(const Zone &zone, const std::function<void(Zone &)> &change)
{
    const qsizetype index = indexOf(zone);
    if (index < 0)
        return;
    QList<Zone> next = zones_;
    change(next[index]);
    replace(std::move(next));
    persist();
}

void ZoneStore::add(const QString &name, const QStringList &deviceUIDs)
{
    QList<Zone> next = zones_;
    next.append(Zone(name, deviceUIDs));
    replace(std::move(next));
    persist();
}

// Removing a zone that is not in the list is no edit: it neither notifies nor writes, so it
// cannot overwrite a stored value that failed to load.
void ZoneStore::remove(const Zone &zone)
{
    QList<Zone> next = zones_;
    if (next.removeIf([&](const Zone &z) { return z.id == zone.id; }) == 0)
        return;
    replace(std::move(next));
    persist();
}

void ZoneStore::rename(const Zone &zone, const QString &name)
{
    editFirst(zone, [&](Zone &z) { z.name = name; });
}

void ZoneStore::setDevices(const QStringList &deviceUIDs, const Zone &zone)
{
    editFirst(zone, [&](Zone &z) { z.deviceUIDs = deviceUIDs; });
}

void ZoneStore::setHotKey(const std::optional<HotKeyCombo> &hotKey, const Zone &zone)
{
    editFirst(zone, [&](Zone &z) { z.hotKey = hotKey; });
}
