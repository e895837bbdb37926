#pragma once

#include "ports/Preferences.h"
#include "zones/Zone.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The user's zones, in display order, kept in the preferences. Edits find their zone by `id`
// alone, so a stale copy held by a view still reaches the stored zone.
class ZoneStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Zone> zones READ zones NOTIFY zonesChanged)

public:
    explicit ZoneStore(Preferences &preferences, QObject *parent = nullptr);

    const QList<Zone> &zones() const { return zones_; }

    void add(const QString &name, const QStringList &deviceUIDs);
    void remove(const Zone &zone);
    void rename(const Zone &zone, const QString &name);
    void setDevices(const QStringList &deviceUIDs, const Zone &zone);
    void setHotKey(const std::optional<HotKeyCombo> &hotKey, const Zone &zone);

signals:
    void zonesChanged(const QList<Zone> &zones);

private:
    void load();
    void persist();
    void replace(QList<Zone> zones);
    qsizetype indexOf(const Zone &zone) const;
    // Changes the first zone with the same id, then notifies and persists; nothing if none.
    void editFirst(const Zone &zone, const std::function<void(Zone &)> &change);

    QList<Zone> zones_;
    const QString key = QStringLiteral("orvalune.zones.v1");
    // Where a stored value that could not be read is kept when the first edit replaces it.
    const QString unreadableKey = QStringLiteral("orvalune.zones.v1.unreadable");
    Preferences &defaults;
    std::optional<QByteArray> unreadableData;
    std::optional<QString> unreadableText;
};
