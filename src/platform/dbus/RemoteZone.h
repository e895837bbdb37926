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

// One device of a calibration's answer, (sd) on the bus: its name and the delay it now has.
struct RemoteDelay {
    QString device;
    double delayMs = 0;

    friend bool operator==(const RemoteDelay &, const RemoteDelay &) = default;
};
using RemoteDelayList = QList<RemoteDelay>;

QDBusArgument &operator<<(QDBusArgument &argument, const RemoteDelay &delay);
const QDBusArgument &operator>>(const QDBusArgument &argument, RemoteDelay &delay);

// One entry of ListNetworkSpeakers, (ssssb) on the bus: address, the output's name there, its
// description, the local device's UID, whether it is on the local server now.
struct RemoteNetworkSpeaker {
    QString address;
    QString sink;
    QString description;
    QString device;
    bool present = false;

    friend bool operator==(const RemoteNetworkSpeaker &, const RemoteNetworkSpeaker &) = default;
};
using RemoteNetworkSpeakerList = QList<RemoteNetworkSpeaker>;

QDBusArgument &operator<<(QDBusArgument &argument, const RemoteNetworkSpeaker &speaker);
const QDBusArgument &operator>>(const QDBusArgument &argument, RemoteNetworkSpeaker &speaker);

Q_DECLARE_METATYPE(RemoteNetworkSpeaker)
Q_DECLARE_METATYPE(RemoteNetworkSpeakerList)
Q_DECLARE_METATYPE(RemoteZone)
Q_DECLARE_METATYPE(RemoteZoneList)
Q_DECLARE_METATYPE(RemoteDelay)
Q_DECLARE_METATYPE(RemoteDelayList)

namespace orvalunebus {
// Makes RemoteZone known to Qt's D-Bus marshalling; safe to call more than once.
void registerTypes();
} // namespace orvalunebus
