#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>

// One entry of ListZones, (ssbb) on the bus.
struct RemoteZone {
    QString id;
    QString name;
    bool available = false;
    bool active = false;

    friend bool operator==(const RemoteZone &, const RemoteZone &) = default;
};
using RemoteZoneList = QList<RemoteZone>;

QDBusArgument &operator<<(QDBusArgument &argument, const RemoteZone &zone);
const QDBusArgument &operator>>(const QDBusArgument &argument, RemoteZone &zone);

Q_DECLARE_METATYPE(RemoteZone)
Q_DECLARE_METATYPE(RemoteZoneList)

namespace orvalunebus {
// Makes RemoteZone known to Qt's D-Bus marshalling; safe to call more than once.
void registerTypes();
} // namespace orvalunebus
