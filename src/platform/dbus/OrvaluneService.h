#pragma once

#include "platform/dbus/OrvaluneBus.h"
#include "platform/dbus/RemoteZone.h"
#include "ports/RemoteControl.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The running application on the session bus, as org.orvalune.Orvalune.xml describes it:
// zones listed and switched as their hot keys switch them, the output switched off, the main
// window brought forward, and the output's state as properties that announce their changes.
class OrvaluneService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_PROPERTY(bool Active READ active)
    Q_PROPERTY(QString ActiveZone READ activeZone)
    Q_PROPERTY(uint InterfaceVersion READ interfaceVersion CONSTANT)

public:
    explicit OrvaluneService(QObject *parent = nullptr);
    ~OrvaluneService() override;

    // Puts the object on `bus`. Done before the name is owned, so that whoever finds the name
    // finds the object too; false when the bus refuses it.
    bool publish(const QDBusConnection &bus);
    // From now on the calls reach `control`; before, only ShowWindow is answered. Until
    // detach(), `control` must live.
    void attach(remote::Control &control);
    void detach();

    bool active() const;
    QString activeZone() const;
    uint interfaceVersion() const { return orvalunebus::interfaceVersion; }

    // The interface's methods, called by its adaptor. A failure goes back to the caller as a
    // D-Bus error.
    RemoteZoneList ListZones();
    void ToggleZone(const QString &zone);
    void ZoneOn(const QString &zone);
    void ZoneOff(const QString &zone);
    void SwitchOff();
    void ShowWindow();
    // Answers later, when the measurement is done.
    RemoteDelayList CalibrateZone(const QString &zone, const QString &microphone);
    RemoteNetworkSpeakerList ListNetworkSpeakers();
    // Answers later, once the other machine's server was read and the device made.
    QString AddNetworkSpeaker(const QString &address, const QString &sink);
    void RemoveNetworkSpeaker(const QString &address, const QString &sink);

Q_SIGNALS:
    void showWindowRequested();

private:
    bool ready();
    void switchZone(const QString &zone, remote::Switch how);
    using Outcome = std::function<void(const std::optional<remote::Failure> &)>;
    // Runs `start`, which hands the outcome to its argument once, inside the call or later; the
    // reply to the bus call waits for it.
    void replyWhenDone(const std::function<void(Outcome)> &start);
    std::optional<remote::Zone> find(const QString &zone);
    void fail(const QString &name, const QString &message);
    void fail(const remote::Failure &failure);
    void queueChanges();
    void announceChanges();

    remote::Control *m_control = nullptr;
    std::optional<QDBusConnection> m_bus;
    // What the last PropertiesChanged told, so that only real changes are announced.
    bool m_announcedActive = false;
    QString m_announcedZone;
    bool m_changesQueued = false;
};
