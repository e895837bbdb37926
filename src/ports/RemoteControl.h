#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

// What another process may ask of the running application. Bringing the window forward is not
// here: it is answered before the application behind this exists.
namespace remote {

struct Zone {
    QUuid id;
    QString name;
    // One of its devices is plugged in.
    bool available = false;
    // It is what the output plays now.
    bool active = false;
};

enum class Error {
    noSuchZone,
    ambiguousZone,
    zoneNotAvailable,
    switchFailed,
    starting,
    calibrationFailed,
    invalidAddress,
    noSuchNetworkSpeaker,
    networkSpeakerFailed
};

// Why a request was refused, in words for the user.
struct Failure {
    Error error = Error::switchFailed;
    QString message;
};

enum class Switch { toggle, on, off };

struct Delay {
    QString device;
    double delayMs = 0;
};

// A calibration's outcome: the delays it applied, or why it gave none.
struct Calibrated {
    QList<Delay> delays;
    std::optional<Failure> failure;
};

// A speaker on another machine that the user added.
struct NetworkSpeaker {
    QString address;     // "host" or "host:port", as it is typed
    QString sink;        // the output's name on that machine's server
    QString description; // the output's own name there
    QString device;      // the local device's UID (its sink name)
    bool present = false;
};

class Control {
public:
    virtual ~Control() = default;

    virtual QList<Zone> zones() const = 0;
    virtual bool active() const = 0;
    // Only while the output is active.
    virtual std::optional<QUuid> activeZone() const = 0;

    // As the zone's hot key switches it; `on` for a zone that plays and `off` for one that does
    // not change nothing. `done` gets the outcome, none when the zone ended as asked, exactly
    // once on the main thread: inside this call when nothing waits for the sound server,
    // otherwise once the output is built.
    virtual void switchZone(const QUuid &zone, Switch how,
                            std::function<void(const std::optional<Failure> &)> done) = 0;
    // Ends whatever plays. `done` runs exactly once on the main thread: inside this call when
    // nothing waits for the sound server, otherwise once the server has the output from before
    // back and the multi-output gone.
    virtual void switchOff(std::function<void()> done) = 0;

    // Measures the zone's plugged-in devices through `microphone` (empty: the default one) and
    // applies their delays. A refusal comes back at once; otherwise `done` runs later, on the
    // main thread, exactly once.
    virtual std::optional<Failure> calibrateZone(const QUuid &zone, const QString &microphone,
                                                 std::function<void(const Calibrated &)> done) = 0;

    virtual QList<NetworkSpeaker> networkSpeakers() const = 0;
    // Adds the output `sink` (empty: that server's default output) of the server at `address`
    // ("HOST[:PORT]") as the window does. A refusal (an address that does not pass the checks)
    // comes back at once; otherwise `done` runs later, on the main thread, exactly once, with the
    // speaker or the failure.
    virtual std::optional<Failure> addNetworkSpeaker(
        const QString &address, const QString &sink,
        std::function<void(const std::optional<NetworkSpeaker> &, const std::optional<Failure> &)> done) = 0;
    // Removes the added speaker, or with an empty `sink` every one at that address.
    virtual std::optional<Failure> removeNetworkSpeaker(const QString &address, const QString &sink) = 0;

    // The handler runs, for as long as `context` lives, whenever active() or activeZone() may
    // have changed.
    virtual void observe(QObject *context, std::function<void()> changed) = 0;
};

} // namespace remote
