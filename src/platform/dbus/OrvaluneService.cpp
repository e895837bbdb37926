/*
 * Turns incoming D-Bus calls into calls on a remote::Control and sends the outcomes back as
 * replies or named errors. The adaptor made in the constructor forwards bus calls to the methods
 * here; those that need the control pass ready() first, and zone texts go through find(). Outcomes
 * that arrive after a method has returned are answered from a saved copy of the request. Changes
 * in the control take the opposite path: they are gathered for one turn of the event loop,
 * compared with the last announced state and sent as PropertiesChanged. publish() puts the object
 * on the bus, while attach() and detach() decide whether calls find a control.
 */
#include "platform/dbus/OrvaluneService.h"

#include "OrvaluneAdaptor.h"

#include <QDBusMessage>
#include <QLoggingCategory>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace {

Q_LOGGING_CATEGORY(lcBus, "orvalune.dbus", QtInfoMsg)

// As the zone list stores it.
QString idText(const QUuid &id)
{
    // ListZones, ActiveZone and the ambiguity message share this form, so a client can compare
    // their IDs as plain text.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString errorName(remote::Error error)
{
    // Without a default label, compilers can warn when a new enumerator has no bus name here.
    switch (error) {
    case remote::Error::noSuchZone:
        return orvalunebus::error::noSuchZone;
    case remote::Error::ambiguousZone:
        return orvalunebus::error::ambiguousZone;
    case remote::Error::zoneNotAvailable:
        return orvalunebus::error::zoneNotAvailable;
    case remote::Error::switchFailed:
        return orvalunebus::error::switchFailed;
    case remote::Error::starting:
        return orvalunebus::error::starting;
    case remote::Error::calibrationFailed:
        return orvalunebus::error::calibrationFailed;
    case remote::Error::invalidAddress:
        return orvalunebus::error::invalidAddress;
    case remote::Error::noSuchNetworkSpeaker:
        return orvalunebus::error::noSuchNetworkSpeaker;
    case remote::Error::networkSpeakerFailed:
        return orvalunebus::error::networkSpeakerFailed;
    }
    return orvalunebus::error::switchFailed;
}

} // namespace

OrvaluneService::OrvaluneService(QObject *parent) : QObject(parent)
{
    orvalunebus::registerTypes();
    // Owned through its parent; ExportAdaptors in publish() exposes it as a child of this object.
    new OrvaluneAdaptor(this);
}

OrvaluneService::~OrvaluneService()
{
    // Set only after a successful registration, so an object that never got onto the bus is not
    // unregistered.
    if (m_bus)
        m_bus->unregisterObject(orvalunebus::path);
}

bool OrvaluneService::publish(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return false;
    // registerObject() is not const; the copy still refers to the same connection.
    QDBusConnection connection = bus;
    if (!connection.registerObject(orvalunebus::path, this, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcBus, "cannot register %s on the session bus", qPrintable(orvalunebus::path));
        return false;
    }
    m_bus = connection;
    return true;
}

void OrvaluneService::attach(remote::Control &control)
{
    m_control = &control;
    // A switch changes both properties, one after the other and sometimes through the off
    // state; listeners hear of the result once.
    control.observe(this, [this] { queueChanges(); });
    // The state at attach is the baseline for later comparisons. m_control must already be set,
    // because both getters read it.
    m_announcedActive = active();
    m_announcedZone = activeZone();
}

void OrvaluneService::detach()
{
    m_control = nullptr;
}

bool OrvaluneService::active() const
{
    return m_control && m_control->active();
}

// Empty both without a control and while no zone is active; Active and ActiveZone therefore need
// no error path.
QString OrvaluneService::activeZone() const
{
    if (!m_control)
        return {};
    const std::optional<QUuid> zone = m_control->activeZone();
    return zone ? idText(*zone) : QString();
}

RemoteZoneList OrvaluneService::ListZones()
{
    RemoteZoneList list;
    if (!ready())
        return list;
    const QList<remote::Zone> zones = m_control->zones();
    list.reserve(zones.size());
    for (const remote::Zone &zone : zones)
        list.append({idText(zone.id), zone.name, zone.available, zone.active});
    return list;
}

void OrvaluneService::ToggleZone(const QString &zone)
{
    switchZone(zone, remote::Switch::toggle);
}

void OrvaluneService::ZoneOn(const QString &zone)
{
    switchZone(zone, remote::Switch::on);
}

void OrvaluneService::ZoneOff(const QString &zone)
{
    switchZone(zone, remote::Switch::off);
}

void OrvaluneService::SwitchOff()
{
    if (!ready())
        return;
    // The reply waits until the server has the output from before back.
    replyWhenDone([this](const Outcome &done) { m_control->switchOff([done] { done(std::nullopt); }); });
}

void OrvaluneService::ShowWindow()
{
    // Before the model is attached the window is on its way anyway.
    Q_EMIT showWindowRequested();
}

RemoteDelayList OrvaluneService::CalibrateZone(const QString &zoneText, const QString &microphone)
{
    if (!ready())
        return {};
    const std::optional<remote::Zone> zone = find(zoneText);
    if (!zone)
        return {};
    // Qt's call context is valid only during this call, so the callback takes copies of the
    // message and the connection. It captures nothing of this object and can answer without it.
    const QDBusMessage request = message();
    const QDBusConnection bus = connection();
    const std::optional<remote::Failure> refused =
        m_control->calibrateZone(zone->id, microphone, [request, bus](const remote::Calibrated &result) {
            if (result.failure) {
                bus.send(request.createErrorReply(errorName(result.failure->error), result.failure->message));
                return;
            }
            RemoteDelayList delays;
            for (const remote::Delay &delay : result.delays)
                delays.append({delay.device, delay.delayMs});
            bus.send(request.createReply(QVariant::fromValue(delays)));
        });
    // A refusal is answered here at once. Otherwise the automatic reply is held back, since it
    // would reach the caller as an empty list before the measurement ends.
    if (refused)
        fail(*refused);
    else
        setDelayedReply(true);
    return {};
}

RemoteNetworkSpeakerList OrvaluneService::ListNetworkSpeakers()
{
    RemoteNetworkSpeakerList list;
    if (!ready())
        return list;
    for (const remote::NetworkSpeaker &speaker : m_control->networkSpeakers())
        list.append({speaker.address, speaker.sink, speaker.description, speaker.device, speaker.present});
    return list;
}

QString OrvaluneService::AddNetworkSpeaker(const QString &address, const QString &sink)
{
    if (!ready())
        return {};
    const QDBusMessage request = message();
    const QDBusConnection bus = connection();
    const std::optional<remote::Failure> refused = m_control->addNetworkSpeaker(
        address, sink,
        [request, bus](const std::optional<remote::NetworkSpeaker> &added,
                       const std::optional<remote::Failure> &failure) {
            if (!added) {
                // A missing speaker counts as failure even when no reason came along; the caller
                // then gets the general error with an empty text.
                const remote::Failure why = failure.value_or(remote::Failure{remote::Error::networkSpeakerFailed, {}});
                bus.send(request.createErrorReply(errorName(why.error), why.message));
                return;
            }
            bus.send(request.createReply(added->device));
        });
    if (refused)
        fail(*refused);
    else
        setDelayedReply(true);
    return {};
}

void OrvaluneService::RemoveNetworkSpeaker(const QString &address, const QString &sink)
{
    if (!ready())
        return;
    // Settled within the call: without a failure, Qt sends the empty reply itself.
    if (const std::optional<remote::Failure> failure = m_control->removeNetworkSpeaker(address, sink))
        fail(*failure);
}

bool OrvaluneService::ready()
{
    // On false the error has already been sent, so callers just return, and Qt ignores their
    // return value.
    if (m_control)
        return true;
    fail(orvalunebus::error::starting, QStringLiteral("Orvalune startet gerade noch."));
    return false;
}

void OrvaluneService::switchZone(const QString &name, remote::Switch how)
{
    if (!ready())
        return;
    const std::optional<remote::Zone> zone = find(name);
    if (!zone)
        return;
    // The reply waits for the outcome, which may come after this call while the output is built.
    replyWhenDone([&](Outcome done) { m_control->switchZone(zone->id, how, std::move(done)); });
}

void OrvaluneService::replyWhenDone(const std::function<void(Outcome)> &start)
{
    // Shared by this call and the callback, which may outlive it. While inCall holds, the callback
    // only records the outcome; afterwards it has to send the reply itself.
    struct Answer {
        bool inCall = true;
        bool given = false;
        std::optional<remote::Failure> failure;
    };
    auto answer = std::make_shared<Answer>();
    const bool fromBus = calledFromDBus();
    const QDBusMessage request = fromBus ? message() : QDBusMessage();
    const QDBusConnection bus = fromBus ? connection() : QDBusConnection(QString());
    start([answer, request, bus, fromBus](const std::optional<remote::Failure> &failure) {
        if (answer->inCall) {
            answer->given = true;
            answer->failure = failure;
            return;
        }
        if (!fromBus)
            return;
        bus.send(failure ? request.createErrorReply(errorName(failure->error), failure->message)
                         : request.createReply());
    });
    answer->inCall = false;
    // No outcome yet, so Qt's automatic reply is suppressed and the callback answers later. With
    // an outcome recorded inside the call, success falls through to the automatic reply and a
    // failure goes out through fail().
    if (!answer->given) {
        if (fromBus)
            setDelayedReply(true);
        return;
    }
    if (answer->failure)
        fail(*answer->failure);
}

// Tries the ID first, then the name, and sends the error itself when it returns nothing. Needs
// m_control, so callers check ready() beforehand.
std::optional<remote::Zone> OrvaluneService::find(const QString &text)
{
    const QList<remote::Zone> zones = m_control->zones();
    QString id = text.trimmed();
    // Accepts the braced form too: "{AB}" has four characters, and mid(1, 2) leaves "AB".
    if (id.startsWith(QLatin1Char('{')) && id.endsWith(QLatin1Char('}')))
        id = id.mid(1, id.size() - 2);
    for (const remote::Zone &zone : zones)
        if (idText(zone.id).compare(id, Qt::CaseInsensitive) == 0)
            return zone;

    // An exact match wins over one that differs in case. With zones "Bad" and "bad", the text
    // "bad" finds one in the first pass; "BAD" finds none there and two in the second, which is
    // ambiguous. Names are compared with the text as given, not trimmed.
    for (const Qt::CaseSensitivity sensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        QList<remote::Zone> matches;
        for (const remote::Zone &zone : zones)
            if (zone.name.compare(text, sensitivity) == 0)
                matches.append(zone);
        if (matches.size() == 1)
            return matches.front();
        if (matches.size() > 1) {
            QStringList which;
            for (const remote::Zone &zone : std::as_const(matches))
                which << QStringLiteral("„%1“ (ID %2)").arg(zone.name, idText(zone.id));
            fail(orvalunebus::error::ambiguousZone,
                 QStringLiteral("Der Name „%1“ passt auf mehrere Zonen: %2.")
                     .arg(text, which.join(QStringLiteral(", "))));
            return std::nullopt;
        }
    }
    fail(orvalunebus::error::noSuchZone, QStringLiteral("Keine Zone mit dem Namen „%1“.").arg(text));
    return std::nullopt;
}

void OrvaluneService::fail(const QString &name, const QString &message)
{
    // sendErrorReply() needs a bus call to answer; in a direct C++ call the failure is dropped.
    if (calledFromDBus())
        sendErrorReply(name, message);
}

void OrvaluneService::fail(const remote::Failure &failure)
{
    fail(errorName(failure.error), failure.message);
}

void OrvaluneService::queueChanges()
{
    if (m_changesQueued)
        return;
    m_changesQueued = true;
    // Runs once control returns to the event loop, after the notifications of the current turn.
    // With this object as context, the timer does not fire after its destruction.
    QTimer::singleShot(0, this, &OrvaluneService::announceChanges);
}

void OrvaluneService::announceChanges()
{
    // Cleared first, so that a later change can queue the next announcement.
    m_changesQueued = false;
    QVariantMap changed;
    // Going from zone A through off to B within one turn leaves Active true as announced, so only
    // ActiveZone is sent.
    if (const bool now = active(); now != m_announcedActive) {
        m_announcedActive = now;
        changed.insert(QStringLiteral("Active"), now);
    }
    if (const QString now = activeZone(); now != m_announcedZone) {
        m_announcedZone = now;
        changed.insert(QStringLiteral("ActiveZone"), now);
    }
    if (changed.isEmpty() || !m_bus)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        orvalunebus::path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The signal's standard arguments: the interface, the changed values, and the names of
    // properties invalidated without a value, of which there are none here.
    signal << orvalunebus::interface << changed << QStringList();
    m_bus->send(signal);
}
