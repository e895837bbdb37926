/*
 * Carries out requests to list and switch zones, calibrate them and manage network speakers, by
 * driving the application model and turning its state and refusals into plain remote values with
 * German messages. Switching and calibrating need the device list, so before the first listing
 * they park themselves through once() and then run again from the start. Switching also waits, in
 * the same way, until the controller has settled. An answer can therefore come inside the call or
 * later from a controller signal, and the waiting closures carry ids and copies, not references
 * into the zone list.
 */
#include "model/RemoteCommands.h"

#include "audio/NetworkAddress.h"
#include "audio/NetworkSpeakerList.h"
#include "calibration/ApplyDelays.h"
#include "calibration/Calibration.h"
#include "model/AppModel.h"
#include "zones/Zone.h"

#include <QPointer>

namespace {

// The zone id counts only while the output is active; an id that remains set with the output off
// does not make its zone playing.
bool plays(const MultiOutputController &controller, const Zone &zone)
{
    return controller.isActive() && controller.activeZoneID() == zone.id;
}

// Returns a copy, so a caller may keep the zone in a closure while the stored list changes.
std::optional<Zone> stored(const AppModel &model, const QUuid &id)
{
    for (const Zone &zone : model.zones().zones())
        if (zone.id == id)
            return zone;
    return std::nullopt;
}

remote::Failure noSuchZone(const QUuid &id)
{
    return {remote::Error::noSuchZone,
            QStringLiteral("Keine Zone mit der ID %1.").arg(id.toString(QUuid::WithoutBraces).toUpper())};
}

// Presence is read from the list at the moment of the call, so the result is a snapshot that does
// not follow the speaker.
remote::NetworkSpeaker told(const NetworkSpeakerList &list, const NetworkSpeaker &speaker)
{
    return {network::addressText(speaker.address), speaker.remoteSink, speaker.description, speaker.localSink,
            list.isPresent(speaker)};
}

const remote::Failure notOffered{remote::Error::networkSpeakerFailed,
                                 QStringLiteral("Dieses Orvalune bietet keine Netzwerk-Lautsprecher an.")};

} // namespace

// The model is held by reference and must outlive this object.
RemoteCommands::RemoteCommands(AppModel &model, QObject *parent) : QObject(parent), m_model(model) {}

RemoteCommands::~RemoteCommands() = default;

QList<remote::Zone> RemoteCommands::zones() const
{
    const MultiOutputController &controller = m_model.controller();
    const QList<Zone> &zones = m_model.zones().zones();
    QList<remote::Zone> list;
    list.reserve(zones.size());
    for (const Zone &zone : zones)
        list.append({zone.id, zone.name, controller.zoneIsAvailable(zone), plays(controller, zone)});
    return list;
}

bool RemoteCommands::active() const
{
    return m_model.controller().isActive();
}

// Follows the same rule as plays(): no zone is reported while the output is off, whatever id the
// controller holds.
std::optional<QUuid> RemoteCommands::activeZone() const
{
    if (!m_model.controller().isActive())
        return std::nullopt;
    return m_model.controller().activeZoneID();
}

// Runs next at the first emission of the signal and not again. The closure must know its own
// connection, which exists only after connect() returns, so both share a handle that is filled in
// afterwards. With this object as the context, nothing runs once it is destroyed.
void RemoteCommands::once(void (MultiOutputController::*signal)(), std::function<void()> next)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&m_model.controller(), signal, this, [connection, next = std::move(next)] {
        // Disconnected before next() runs, since next may wait on the same signal again or cause
        // it to be emitted.
        disconnect(*connection);
        next();
    });
}

void RemoteCommands::switchZone(const QUuid &id, remote::Switch how,
                                std::function<void(const std::optional<remote::Failure> &)> done)
{
    // Whether the zone plays or can play is known only once its devices are listed.
    if (!m_model.controller().hasListed()) {
        // The whole request is repeated by id, so a zone deleted during the wait ends in
        // noSuchZone. Moving done out of the closure is fine because once() runs it a single time.
        once(&MultiOutputController::firstListingDone,
             [this, id, how, done = std::move(done)]() mutable { switchZone(id, how, std::move(done)); });
        return;
    }
    const std::optional<Zone> zone = stored(m_model, id);
    if (!zone) {
        done(noSuchZone(id));
        return;
    }
    const MultiOutputController &controller = m_model.controller();
    // Taken before the switch: the model's switchZone() toggles, so both the decision to call it
    // and the later verdict depend on the state beforehand.
    const bool wasPlaying = plays(controller, *zone);
    // Asking for the state that already holds succeeds without a toggle; switching on a playing
    // zone would otherwise turn it off.
    if ((how == remote::Switch::on && wasPlaying) || (how == remote::Switch::off && !wasPlaying)) {
        done(std::nullopt);
        return;
    }
    m_model.switchZone(zone->id);
    // Success means that the playing state flipped: with wasPlaying false, a zone that plays
    // afterwards gives true != false and no failure. The zone is captured by value because this
    // may run after the function has returned and the zone was edited or removed.
    const auto outcome = [&controller, zone = *zone, wasPlaying]() -> std::optional<remote::Failure> {
        if (plays(controller, zone) != wasPlaying)
            return std::nullopt;
        if (wasPlaying)
            return remote::Failure{remote::Error::switchFailed,
                                   QStringLiteral("Die Zone „%1“ ließ sich nicht ausschalten.").arg(zone.name)};
        // Checked before the general failure, so that missing devices get their own error code
        // instead of switchFailed.
        if (!controller.zoneIsAvailable(zone))
            return remote::Failure{
                remote::Error::zoneNotAvailable,
                QStringLiteral("Die Zone „%1“ ist gerade nicht verfügbar: keines ihrer Geräte ist angeschlossen.")
                    .arg(zone.name)};
        // The controller says why, as the window shows it.
        return remote::Failure{remote::Error::switchFailed,
                               controller.statusMessage().value_or(
                                   QStringLiteral("Die Zone „%1“ ließ sich nicht einschalten.").arg(zone.name))};
    };
    // Asked after the switch, which may itself have started the work. With nothing pending the
    // result is already final, and waiting for settled would tie the answer to some later change.
    if (!controller.isSettling()) {
        done(outcome());
        return;
    }
    // Told once the output is built, whatever was asked before this switch has run, and the
    // server has what switching off began.
    once(&MultiOutputController::settled, [outcome, done = std::move(done)] { done(outcome()); });
}

void RemoteCommands::switchOff(std::function<void()> done)
{
    MultiOutputController &controller = m_model.controller();
    // A zone still being switched on is ended too: the caller asked for silence.
    if (controller.isActive() || controller.isActivating())
        controller.deactivate();
    // Also waits when nothing was playing but earlier work is still under way, so done follows the
    // end of that work.
    if (!controller.isSettling()) {
        done();
        return;
    }
    once(&MultiOutputController::settled, std::move(done));
}

// Refusals known at once are returned and done is then not called; an empty return means the
// outcome goes to done.
std::optional<remote::Failure> RemoteCommands::calibrateZone(const QUuid &id, const QString &microphone,
                                                             std::function<void(const remote::Calibrated &)> done)
{
    const std::optional<Zone> zone = stored(m_model, id);
    if (!zone)
        return noSuchZone(id);
    auto refuse = [](const QString &message) { return remote::Failure{remote::Error::calibrationFailed, message}; };
    if (!m_model.controller().hasListed()) {
        // The members are the zone's listed devices: asked again once there is a list.
        once(&MultiOutputController::firstListingDone, [this, id, microphone, done = std::move(done)] {
            // The original call has already returned, so a refusal found now can reach the caller
            // only through done. That is why done is passed on as a copy here and not moved.
            if (const std::optional<remote::Failure> refused = calibrateZone(id, microphone, done))
                done({{}, refused});
        });
        return std::nullopt;
    }
    // Must come before m_calibration is replaced below, which destroys the previous run.
    if (m_calibration && m_calibration->isRunning())
        return refuse(QStringLiteral("Es wird gerade schon eingemessen."));
    // Walks the controller's devices, not the zone's UIDs, so unplugged devices drop out: a zone
    // of three with two connected is measured with two, and with one connected it is refused.
    QList<calibration::Member> members;
    for (const AudioOutputDevice &device : m_model.controller().devices())
        if (zone->deviceUIDs.contains(device.uid))
            members.append({device.id, device.uid, device.name});
    if (members.size() < 2)
        return refuse(QStringLiteral("Zum Einmessen braucht die Zone „%1“ mindestens zwei angeschlossene Geräte.")
                          .arg(zone->name));
    // Created at the first calibration that gets this far and kept for later ones. If none could
    // be made, the next request tries again.
    if (!m_measurement)
        m_measurement = calibration::makeMeasurement();
    if (!m_measurement)
        return refuse(QStringLiteral("Einmessen ist hier nicht möglich."));
    QString source = microphone;
    if (source.isEmpty())
        source = m_measurement->defaultMicrophone();
    // The default microphone is checked against the list too, so an empty or vanished default is
    // refused here and not during the run.
    bool known = false;
    for (const measurement::Microphone &m : m_measurement->microphones())
        known = known || m.name == source;
    if (!known)
        return refuse(source.isEmpty() ? QStringLiteral("Kein Mikrofon gefunden.")
                                       : QStringLiteral("Kein Mikrofon mit dem Namen „%1“.").arg(source));

    // The run keeps a reference to the measurement, so m_measurement has to outlive it.
    m_calibration = std::make_unique<calibration::CalibrationRun>(*m_measurement);
    calibration::CalibrationRun *run = m_calibration.get();
    connect(run, &calibration::CalibrationRun::succeeded, this,
            [this, done](const QList<calibration::Measured> &measured) {
                // Applied before done is called, so the caller hears of success after the delays
                // have been handed to the controller.
                calibration::applyDelays(m_model.controller(), measured);
                remote::Calibrated result;
                for (const calibration::Measured &m : measured)
                    result.delays.append({m.name, m.delayMs});
                done(result);
            });
    // A failed run leaves the delays as they were and reports an empty list with the reason.
    connect(run, &calibration::CalibrationRun::failed, this, [refuse, done](const QString &why) {
        done({{}, refuse(why)});
    });
    // Started after both connections are made. start() never reports from within itself, so done
    // cannot run before this function returns.
    run->start(members, source);
    return std::nullopt;
}

// The callback carries no state, and a single switch can change both watched properties and so
// call it twice; listeners should read the current state each time.
void RemoteCommands::observe(QObject *context, std::function<void()> changed)
{
    // Through this object, so that nothing is told once it is gone, and only while the listener lives.
    auto tell = [listener = QPointer<QObject>(context), changed = std::move(changed)] {
        if (listener)
            changed();
    };
    MultiOutputController &controller = m_model.controller();
    connect(&controller, &MultiOutputController::isActiveChanged, this, tell);
    connect(&controller, &MultiOutputController::activeZoneIDChanged, this, tell);
}

// Without an attached speaker list the result is simply empty, whereas adding and removing answer
// with notOffered.
QList<remote::NetworkSpeaker> RemoteCommands::networkSpeakers() const
{
    QList<remote::NetworkSpeaker> list;
    if (const NetworkSpeakerList *speakers = m_model.networkSpeakers())
        for (const NetworkSpeaker &speaker : speakers->speakers())
            list.append(told(*speakers, speaker));
    return list;
}

// As in calibrateZone(), a returned failure means that nothing was begun and done is not called.
std::optional<remote::Failure> RemoteCommands::addNetworkSpeaker(
    const QString &address, const QString &sink,
    std::function<void(const std::optional<remote::NetworkSpeaker> &, const std::optional<remote::Failure> &)> done)
{
    NetworkSpeakerList *speakers = m_model.networkSpeakers();
    if (!speakers)
        return notOffered;
    const network::ParsedAddress parsed = network::parseAddress(address);
    if (!parsed.address)
        return remote::Failure{remote::Error::invalidAddress, parsed.problem};
    if (!sink.isEmpty() && !network::isPlainName(sink))
        return remote::Failure{remote::Error::invalidAddress,
                               QStringLiteral("„%1“ ist kein gültiger Name eines Ausgabegeräts.").arg(sink)};
    // The list may be gone by the time the answer comes, and told() needs it to look up the
    // speaker's presence.
    QPointer<NetworkSpeakerList> weak(speakers);
    speakers->add(*parsed.address, sink, [weak, done](const std::optional<NetworkSpeaker> &added, const QString &why) {
        if (!added || !weak) {
            done(std::nullopt, remote::Failure{remote::Error::networkSpeakerFailed, why});
            return;
        }
        done(told(*weak, *added), std::nullopt);
    });
    return std::nullopt;
}

std::optional<remote::Failure> RemoteCommands::removeNetworkSpeaker(const QString &address, const QString &sink)
{
    NetworkSpeakerList *speakers = m_model.networkSpeakers();
    if (!speakers)
        return notOffered;
    const network::ParsedAddress parsed = network::parseAddress(address);
    if (!parsed.address)
        return remote::Failure{remote::Error::invalidAddress, parsed.problem};
    const QList<NetworkSpeaker> found = speakers->find(*parsed.address, sink);
    if (found.isEmpty())
        return remote::Failure{remote::Error::noSuchNetworkSpeaker,
                               sink.isEmpty()
                                   ? QStringLiteral("Von %1 ist kein Netzwerk-Lautsprecher hinzugefügt.")
                                         .arg(network::addressText(*parsed.address))
                                   : QStringLiteral("Der Netzwerk-Lautsprecher „%1“ von %2 ist nicht hinzugefügt.")
                                         .arg(sink, network::addressText(*parsed.address))};
    // One request can remove several speakers. The loop runs over the separate list that find()
    // returned, so remove() may change the stored one meanwhile.
    for (const NetworkSpeaker &speaker : found)
        speakers->remove(speaker.localSink);
    return std::nullopt;
}
