/*
 * Turns each command into a blocking D-Bus method call to the running application and its outcome
 * into an optional error text. All of them go through call(), which builds the message, waits and
 * translates bus errors into sentences. Methods that return data check the type of the reply
 * before decoding it, and write to the caller's output parameter only after that check has passed.
 */
#include "platform/dbus/RemoteOrvalune.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QVariantMap>

namespace {

const QString kNotRunning = QStringLiteral("Orvalune läuft nicht.");

} // namespace

RemoteOrvalune::RemoteOrvalune(const QDBusConnection &bus) : m_bus(bus)
{
    orvalunebus::registerTypes();
}

RemoteOrvalune::Failure RemoteOrvalune::toggleZone(const QString &zone) const
{
    return call(QStringLiteral("ToggleZone"), {zone});
}

RemoteOrvalune::Failure RemoteOrvalune::zoneOn(const QString &zone) const
{
    return call(QStringLiteral("ZoneOn"), {zone});
}

RemoteOrvalune::Failure RemoteOrvalune::zoneOff(const QString &zone) const
{
    return call(QStringLiteral("ZoneOff"), {zone});
}

RemoteOrvalune::Failure RemoteOrvalune::switchOff() const
{
    return call(QStringLiteral("SwitchOff"));
}

RemoteOrvalune::Failure RemoteOrvalune::listZones(RemoteZoneList &zones) const
{
    QDBusMessage reply;
    if (Failure failure = call(QStringLiteral("ListZones"), {}, &reply))
        return failure;
    const QVariantList values = reply.arguments();
    // Structured values arrive as an undecoded QDBusArgument, whose signature can be read without
    // consuming it. Checking it first keeps a reply of another layout from being decoded into
    // wrong fields; an empty list carries the same signature and passes.
    if (values.size() != 1 || !values.front().canConvert<QDBusArgument>()
        || values.front().value<QDBusArgument>().currentSignature() != QLatin1String("a(ssbb)"))
        return QStringLiteral("Orvalune hat eine unerwartete Antwort gegeben.");
    zones = qdbus_cast<RemoteZoneList>(values.front());
    return std::nullopt;
}

RemoteOrvalune::Failure RemoteOrvalune::status(Status &status) const
{
    QDBusMessage reply;
    // Properties are read through the standard interface, which takes the name of the wanted
    // interface as its argument. One GetAll fetches both values in a single reply.
    if (Failure failure = call(QStringLiteral("GetAll"), {orvalunebus::interface}, &reply,
                               QStringLiteral("org.freedesktop.DBus.Properties")))
        return failure;
    const QVariantMap properties =
        reply.arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(reply.arguments().front());
    const QVariant active = properties.value(QStringLiteral("Active"));
    const QVariant zone = properties.value(QStringLiteral("ActiveZone"));
    // A missing property gives an invalid QVariant, which toBool() would turn into false. The type
    // check reports it as an unexpected reply instead of as an output that is off.
    if (active.metaType() != QMetaType::fromType<bool>() || zone.metaType() != QMetaType::fromType<QString>())
        return QStringLiteral("Orvalune hat eine unerwartete Antwort gegeben.");
    status = {active.toBool(), zone.toString()};
    return std::nullopt;
}

RemoteOrvalune::Failure RemoteOrvalune::calibrateZone(const QString &zone, const QString &microphone,
                                                      RemoteDelayList &delays) const
{
    QDBusMessage reply;
    // Waits up to kCalibrationAnswerMs, 600000 ms or ten minutes, as the reply comes only after
    // the measurement. The interface is spelled out just to reach the timeout parameter behind it.
    if (Failure failure = call(QStringLiteral("CalibrateZone"), {zone, microphone}, &reply, orvalunebus::interface,
                               kCalibrationAnswerMs))
        return failure;
    const QVariantList values = reply.arguments();
    // Expects one array of structures, each a string and a double.
    if (values.size() != 1 || !values.front().canConvert<QDBusArgument>()
        || values.front().value<QDBusArgument>().currentSignature() != QLatin1String("a(sd)"))
        return QStringLiteral("Orvalune hat eine unerwartete Antwort gegeben.");
    delays = qdbus_cast<RemoteDelayList>(values.front());
    return std::nullopt;
}

RemoteOrvalune::Failure RemoteOrvalune::listNetworkSpeakers(RemoteNetworkSpeakerList &speakers) const
{
    QDBusMessage reply;
    if (Failure failure = call(QStringLiteral("ListNetworkSpeakers"), {}, &reply))
        return failure;
    const QVariantList values = reply.arguments();
    // The signature has to follow the field order of RemoteNetworkSpeaker: four strings and a
    // boolean.
    if (values.size() != 1 || !values.front().canConvert<QDBusArgument>()
        || values.front().value<QDBusArgument>().currentSignature() != QLatin1String("a(ssssb)"))
        return QStringLiteral("Orvalune hat eine unerwartete Antwort gegeben.");
    speakers = qdbus_cast<RemoteNetworkSpeakerList>(values.front());
    return std::nullopt;
}

RemoteOrvalune::Failure RemoteOrvalune::addNetworkSpeaker(const QString &address, const QString &sink,
                                                          QString &device) const
{
    QDBusMessage reply;
    if (Failure failure = call(QStringLiteral("AddNetworkSpeaker"), {address, sink}, &reply))
        return failure;
    const QVariantList values = reply.arguments();
    // A plain string arrives already decoded as a QString, so its type is compared directly and no
    // signature is needed.
    if (values.size() != 1 || values.front().metaType() != QMetaType::fromType<QString>())
        return QStringLiteral("Orvalune hat eine unerwartete Antwort gegeben.");
    device = values.front().toString();
    return std::nullopt;
}

RemoteOrvalune::Failure RemoteOrvalune::removeNetworkSpeaker(const QString &address, const QString &sink) const
{
    return call(QStringLiteral("RemoveNetworkSpeaker"), {address, sink});
}

// Sends one method call and blocks the calling thread until the answer or the timeout, 30 seconds
// unless the caller gives another. `reply` may be null and is filled only on success, so callers
// must look at the failure first.
RemoteOrvalune::Failure RemoteOrvalune::call(const QString &method, const QVariantList &arguments, QDBusMessage *reply,
                                             const QString &interface, int timeoutMs) const
{
    if (!m_bus.isConnected())
        return QStringLiteral("Orvalune läuft nicht: Es ist kein D-Bus-Sitzungsbus erreichbar.");
    QDBusMessage message = QDBusMessage::createMethodCall(orvalunebus::service, orvalunebus::path, interface, method);
    // Only a running instance counts: the bus is never to start one.
    message.setAutoStartService(false);
    message.setArguments(arguments);
    const QDBusMessage answer = m_bus.call(message, QDBus::Block, timeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage) {
        if (reply)
            *reply = answer;
        return std::nullopt;
    }
    const QString name = answer.errorName();
    // Errors the application raises itself already carry a text meant for the user, which is
    // passed on unchanged.
    if (name.startsWith(QStringLiteral("org.orvalune.Orvalune.Error.")))
        return answer.errorMessage();
    // QDBusError has no type of its own for this name, so it is compared as text before the
    // switch.
    if (name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return kNotRunning;
    switch (QDBusError(answer).type()) {
    case QDBusError::ServiceUnknown:
        return kNotRunning;
    case QDBusError::NoReply:
    // An answer that never came can be reported under any of these three types.
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("Orvalune antwortet nicht.");
    case QDBusError::Disconnected:
        return QStringLiteral("Orvalune läuft nicht: Die Verbindung zum D-Bus-Sitzungsbus ist abgerissen.");
    // Something owns the service name but does not offer this object, interface or method.
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
        return QStringLiteral("Das laufende Orvalune kennt diesen Befehl nicht (%1).").arg(method);
    default:
        // The remaining errors keep the bus's own text and error name, so that the cause is not
        // lost.
        return QStringLiteral("Orvalune hat den Befehl nicht ausgeführt: %1 (%2)").arg(answer.errorMessage(), name);
    }
}
