#pragma once

#include "platform/dbus/OrvaluneBus.h"
#include "platform/dbus/RemoteZone.h"

#include <QDBusConnection>
#include <QString>
#include <QVariantList>

#include <optional>

class QDBusMessage;

// The running application as another process reaches it over the session bus. Every call
// waits for the answer; what went wrong comes back as one German sentence for the user.
class RemoteOrvalune {
public:
    // Why a call failed; none when it succeeded.
    using Failure = std::optional<QString>;

    struct Status {
        bool active = false;
        QString zoneID; // empty when no zone plays
    };

    explicit RemoteOrvalune(const QDBusConnection &bus);

    Failure toggleZone(const QString &zone) const;
    Failure zoneOn(const QString &zone) const;
    Failure zoneOff(const QString &zone) const;
    Failure switchOff() const;
    Failure listZones(RemoteZoneList &zones) const;
    Failure status(Status &status) const;
    // Measures and applies the delays of a zone's devices; an empty microphone is the default.
    Failure calibrateZone(const QString &zone, const QString &microphone, RemoteDelayList &delays) const;
    // The added network speakers; adding one answers the local device's UID.
    Failure listNetworkSpeakers(RemoteNetworkSpeakerList &speakers) const;
    Failure addNetworkSpeaker(const QString &address, const QString &sink, QString &device) const;
    Failure removeNetworkSpeaker(const QString &address, const QString &sink) const;

private:
    // Switching waits on the sound server, each step bounded by a few seconds.
    static constexpr int kAnswerMs = 30000;
    // A calibration plays and records every member in turn, several seconds each.
    static constexpr int kCalibrationAnswerMs = 600000;
    Failure call(const QString &method, const QVariantList &arguments = {}, QDBusMessage *reply = nullptr,
                 const QString &interface = orvalunebus::interface, int timeoutMs = kAnswerMs) const;

    QDBusConnection m_bus;
};
