/*
 * Writes and reads the three structs as D-Bus structures and registers them with Qt's type system.
 * A D-Bus structure carries the types of its fields but not their names, so both operators of a
 * pair must handle the same fields in the same order.
 */
#include "platform/dbus/RemoteZone.h"

#include <QDBusMetaType>

QDBusArgument &operator<<(QDBusArgument &argument, const RemoteZone &zone)
{
    argument.beginStructure();
    // Gives the signature (ssbb), which RemoteOrvalune::listZones() compares; a change here has to
    // be made there too.
    argument << zone.id << zone.name << zone.available << zone.active;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, RemoteZone &zone)
{
    argument.beginStructure();
    argument >> zone.id >> zone.name >> zone.available >> zone.active;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const RemoteDelay &delay)
{
    argument.beginStructure();
    argument << delay.device << delay.delayMs;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, RemoteDelay &delay)
{
    argument.beginStructure();
    // Swapping two fields of different type would no longer fit the (sd) structure.
    argument >> delay.device >> delay.delayMs;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const RemoteNetworkSpeaker &speaker)
{
    argument.beginStructure();
    argument << speaker.address << speaker.sink << speaker.description << speaker.device << speaker.present;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, RemoteNetworkSpeaker &speaker)
{
    argument.beginStructure();
    // The first four fields are all strings, so a mixed-up order would go unnoticed by the
    // signature check.
    argument >> speaker.address >> speaker.sink >> speaker.description >> speaker.device >> speaker.present;
    argument.endStructure();
    return argument;
}

namespace orvalunebus {

void registerTypes()
{
    qDBusRegisterMetaType<RemoteZone>();
    // Registering an element does not cover its list, so each list type is registered as well.
    qDBusRegisterMetaType<RemoteZoneList>();
    qDBusRegisterMetaType<RemoteDelay>();
    qDBusRegisterMetaType<RemoteDelayList>();
    qDBusRegisterMetaType<RemoteNetworkSpeaker>();
    qDBusRegisterMetaType<RemoteNetworkSpeakerList>();
}

} // namespace orvalunebus
