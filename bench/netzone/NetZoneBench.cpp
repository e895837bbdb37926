// A speaker on another machine from a clean start to the sound, in one run of the real program:
// on a private local server with a local output ("desk") and a second private server of the
// same kind on a loopback TCP port holding "fern", with a fresh home, a private X server and a
// private session bus, the program is started, the speaker is added by host through its command
// line, a zone of both gets a hot key, and the hot key switches the zone on by XTEST presses from
// this process. Then a train of chirps goes into the multi-output, and the local member's monitor
// (local server) and the remote sink's monitor (remote server) are recorded by the tests' probe
// in this one process, so both carry times of CLOCK_MONOTONIC. Each chirp gives one offset
// (remote minus local) against the wanted one, the network member's delay held back from the
// local member. Between trials the hot key switches the zone off again. Quitting must leave no
// tunnel sink on the local server, and the next start must make the speaker again.
//
// The zone and the network member's delay are written into the preferences while the program
// is not running, in the form the program keeps a saved zone and a chosen delay in; the window
// is not driven.
#include "audio/DeviceMemory.h"
#include "audio/NetworkAddress.h"
#include "audio/OutputDevices.h"
#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "ChirpTiming.h"
#include "EventPump.h"
#include "InjectedKeys.h"
#include "PrivateBus.h"
#include "ProgramEnvironment.h"
#include "PulseFixture.h"
#include "RemoteServer.h"
#include "StreamProbe.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

int trials = 4;              // --trials N
double listenSeconds = 20.0; // --listen S: how long after switching on the chirps go on
QList<double> delays{0, 40}; // --delays 0,40: the network member's delay, one phase each
constexpr double period = 0.5;
constexpr double targetMs = 5.0;
const QString desk = QStringLiteral("desk");
const QString fern = QStringLiteral("fern");
const QString zoneName = QStringLiteral("Wohnzimmer");

// Control+Alt+Space, as the key code and modifier mask the program keeps.
constexpr quint32 kSpaceKey = 49;
constexpr quint32 kControlOption = 0x1800;

PulseFixture::Device sink(const QString &name)
{
    PulseFixture::Device d;
    d.name = name;
    d.description = name;
    d.bus = QStringLiteral("usb");
    return d;
}

using Outcome = ProgramOutcome;

// The user's machine: both servers, the X server, the session bus, the home, and the program.
class Desktop {
public:
    explicit Desktop(SoundServer kind)
        : m_local(kind, {sink(desk)}, {QStringLiteral("set-default-sink desk")}),
          m_remote(kind, {sink(fern)})
    {
    }
    ~Desktop()
    {
        if (m_app && m_app->state() != QProcess::NotRunning) {
            m_app->kill();
            m_app->waitForFinished(10000);
        }
    }
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    bool start(QString *error)
    {
        for (const auto &[ok, why] : {std::pair{m_local.ok(), m_local.error()},
                                      std::pair{m_remote.ok(), m_remote.error()}, std::pair{m_bus.ok(), m_bus.error()}})
            if (!ok) {
                *error = why;
                return false;
            }
        if (!m_x.start(error))
            return false;
        QDir(m_home.path()).mkpath(QStringLiteral("config/Orvalune"));
        QDir(m_home.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return true;
    }

    PulseFixture &local() { return m_local; }
    RemoteServer &remote() { return m_remote; }
    QString display() const { return m_x.display(); }
    QString preferencesFile() const { return m_home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")); }

    Outcome command(const QStringList &arguments) const
    {
        Outcome outcome = runToEnd(QStringLiteral(ORVALUNE_BINARY), arguments, environment(false));
        outcome.out = outcome.out.trimmed();
        outcome.err = outcome.err.trimmed();
        return outcome;
    }

    // Started, answering on the bus, and its window shown, which comes once the model is built
    // and the zones' hot keys are grabbed.
    bool startProgram(QString *error)
    {
        m_app = std::make_unique<QProcess>();
        m_app->setProcessEnvironment(environment(true));
        m_app->setStandardOutputFile(m_home.filePath(QStringLiteral("program.log")), QIODevice::Append);
        m_app->setStandardErrorFile(m_home.filePath(QStringLiteral("program.log")), QIODevice::Append);
        m_app->start(QStringLiteral(ORVALUNE_BINARY), {});
        if (!m_app->waitForStarted(5000)) {
            *error = QStringLiteral("the program did not start");
            return false;
        }
        const bool up = pumpUntil(30000, [&] { return command({QStringLiteral("--status")}).exitCode == 0; })
            && pumpUntil(10000, [&] { return windowShown(); });
        if (!up)
            *error = QStringLiteral("the program did not come up: ") + programLog();
        return up;
    }

    // As the session ends it; true when it ended by itself and cleanly.
    bool quitProgram()
    {
        if (!m_app || m_app->state() == QProcess::NotRunning)
            return false;
        ::kill(pid_t(m_app->processId()), SIGTERM);
        return m_app->waitForFinished(30000) && m_app->exitStatus() == QProcess::NormalExit;
    }

    QString programLog() const
    {
        QFile file(m_home.filePath(QStringLiteral("program.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(2000)) : QString();
    }

    QStringList sinks() const
    {
        QStringList names;
        const QStringList lines =
            m_local.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                .split(QLatin1Char('\n'));
        for (const QString &line : lines)
            if (const QString name = line.section(QLatin1Char('\t'), 1, 1); !name.isEmpty())
                names << name;
        return names;
    }
    // Tunnels on the local server: Orvalune's sinks and any tunnel module, whoever loaded it.
    QStringList tunnelsLeft() const
    {
        QStringList left;
        for (const QString &name : sinks())
            if (name.startsWith(QLatin1String("orvalune_net.")))
                left << name;
        for (const auto &module : m_local.modules())
            if (module.name.startsWith(QLatin1String("module-tunnel")))
                left << QStringLiteral("%1 #%2").arg(module.name).arg(module.index);
        return left;
    }

private:
    bool windowShown() const
    {
        QProcess tool;
        tool.setProcessEnvironment(environment(true));
        tool.start(QStringLiteral("xdotool"),
                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QStringLiteral("^Orvalune$")});
        return tool.waitForFinished(5000) && tool.exitCode() == 0;
    }

    QProcessEnvironment environment(bool display) const
    {
        return programEnvironment(display ? m_x.display() : QString(), m_local.server(), m_home.path(),
                                  m_bus.address());
    }

    PulseFixture m_local;
    RemoteServer m_remote;
    XvfbServer m_x;
    PrivateBus m_bus;
    QTemporaryDir m_home;
    std::unique_ptr<QProcess> m_app;
};

// One chirp's offset; none when it was missed on either monitor.
struct Chirp {
    double localUs = 0;
    std::optional<double> offsetMs;
};

struct Trial {
    double defaultAfterMs = 0; // press to the multi-output being the local server's default
    std::vector<Chirp> chirps;
    double pressUs = 0;
};

struct Phase {
    QString server;
    double delayMs = 0;
    int attempts = 0;
    std::vector<Trial> trials;
    QString note;
};

// Every chirp of the train on both monitors: the local one is looked for in a window around
// where the train's spacing puts it, the remote one within half a period of the local one.
std::vector<Chirp> chirpsOf(const StreamProbe::Recording &near, const StreamProbe::Recording &far, double sentUs,
                            int count)
{
    std::vector<Chirp> out;
    const auto first = chirpTime(near, sentUs);
    if (!first)
        return out;
    double expected = *first;
    for (int i = 0; i < count; ++i) {
        const auto a = chirpTime(near, expected - period * 0.4e6, expected + period * 0.6e6);
        Chirp c;
        c.localUs = a.value_or(expected);
        if (a)
            if (const auto b = chirpTime(far, *a - period * 0.45e6, *a + period * 0.45e6))
                c.offsetMs = (*b - *a) / 1000.0;
        out.push_back(c);
        expected = c.localUs + period * 1e6;
    }
    return out;
}

bool aggregateIsDefault(const PulseFixture &local)
{
    return local.defaultSink() == OutputDevices::aggregateUID;
}

bool aggregateGone(const Desktop &desktop)
{
    return !desktop.sinks().contains(OutputDevices::aggregateUID);
}

void pressHotKey(InjectedKeys &keys, double *pressedUs)
{
    keys.press(InjectedKeys::controlLeft);
    keys.press(InjectedKeys::altLeft);
    const auto at = keys.press(InjectedKeys::space);
    keys.release(InjectedKeys::space);
    keys.release(InjectedKeys::altLeft);
    keys.release(InjectedKeys::controlLeft);
    keys.sync();
    if (pressedUs)
        *pressedUs = double(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

// Switched on by the hot key, played to and recorded, switched off by the hot key.
std::optional<Trial> runTrial(Desktop &desktop, InjectedKeys &keys, QString *why)
{
    Trial trial;
    pressHotKey(keys, &trial.pressUs);
    if (!pumpUntil(10000, [&] { return aggregateIsDefault(desktop.local()); })) {
        *why = QStringLiteral("the hot key did not make the multi-output the default (default: %1)")
                   .arg(desktop.local().defaultSink());
        return std::nullopt;
    }
    trial.defaultAfterMs = (nowUs() - trial.pressUs) / 1000.0;

    const int count = int(listenSeconds / period);
    {
        StreamProbe near(desktop.local().server());
        StreamProbe far(desktop.remote().fixture().server());
        if (!near.ok() || !far.ok() || !near.record({desk}) || !far.record({fern})) {
            *why = QStringLiteral("the probe did not record");
            return std::nullopt;
        }
        const double sent = nowUs();
        if (!near.play(OutputDevices::aggregateUID, chirpTrain(0.05, count, period))) {
            *why = QStringLiteral("the probe did not play into the multi-output");
            return std::nullopt;
        }
        pump(int((0.05 + count * period) * 1000) + 2500);
        const auto a = near.finish();
        const auto b = far.finish();
        if (!a.empty() && !b.empty())
            trial.chirps = chirpsOf(a.front(), b.front(), sent, count);
    }

    pressHotKey(keys, nullptr);
    if (!pumpUntil(10000, [&] { return aggregateGone(desktop) && desktop.local().defaultSink() == desk; })) {
        *why =
            QStringLiteral("the hot key did not switch the zone off (default: %1)").arg(desktop.local().defaultSink());
        return std::nullopt;
    }
    pump(1000);
    return trial;
}

// The zone of both members on the hot key, and the network member's delay, as the program keeps
// them.
bool writeZone(const Desktop &desktop, const QString &speaker, double delayMs)
{
    SettingsPreferences preferences(desktop.preferencesFile());
    Zone zone(zoneName, {desk, speaker});
    zone.hotKey = HotKeyCombo{kSpaceKey, kControlOption, QStringLiteral("⌃⌥Space")};
    DeviceMemory memory(preferences);
    memory.rememberDelayMs(desk, 0);
    memory.rememberDelayMs(speaker, delayMs);
    return preferences.setData(QStringLiteral("orvalune.zones.v1"), encodeZones({zone}))
        && memory.delayMs(speaker) == delayMs;
}

struct Checks {
    QString server;
    QStringList lines; // "ok ..." or "FAILED ..."
    bool failed = false;
    void add(bool ok, const QString &what)
    {
        lines << (ok ? QStringLiteral("ok      ") : QStringLiteral("FAILED  ")) + what;
        failed = failed || !ok;
    }
};

// Quit as the session does, nothing of the speaker left; started again, the speaker back.
bool quitAndRestart(Desktop &desktop, const QString &speaker, Checks &checks, bool startAgain,
                    const std::function<bool()> &whileStopped)
{
    const bool quit = desktop.quitProgram();
    checks.add(quit, QStringLiteral("quit by SIGTERM ends the program cleanly"));
    const QStringList left = desktop.tunnelsLeft();
    checks.add(left.isEmpty(),
               left.isEmpty() ? QStringLiteral("no tunnel sink left on the local server")
                              : QStringLiteral("left behind: ") + left.join(QStringLiteral(", ")));
    if (!quit || !left.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(desktop.programLog()));
    if (whileStopped && !whileStopped())
        return false;
    if (!startAgain)
        return quit;
    QString error;
    if (!desktop.startProgram(&error)) {
        checks.add(false, error);
        return false;
    }
    const double from = nowUs();
    const bool back = pumpUntil(15000, [&] { return desktop.sinks().contains(speaker); });
    checks.add(back,
               back ? QStringLiteral("the next start made the speaker again, %1 ms after the program answered")
                          .arg((nowUs() - from) / 1000.0, 0, 'f', 0)
                    : QStringLiteral("the next start did not make the speaker again"));
    return back;
}

// The zone listed as available: the program lists the speaker as a device.
bool zoneAvailable(const Desktop &desktop)
{
    const Outcome listed = desktop.command({QStringLiteral("--list-zones")});
    for (const QString &line : listed.out.split(QLatin1Char('\n')))
        if (line.startsWith(zoneName) && line.contains(QStringLiteral("\tverfügbar")))
            return true;
    return false;
}

bool benchServer(SoundServer kind, std::vector<Phase> &phases, std::vector<Checks> &allChecks)
{
    const QString server = QLatin1String(soundServerName(kind));
    Checks checks;
    checks.server = server;
    const auto broken = [&](const QString &why) {
        checks.add(false, why);
        allChecks.push_back(checks);
        std::fprintf(stderr, "%s: %s\n", qPrintable(server), qPrintable(why));
        return false;
    };

    Desktop desktop(kind);
    QString error;
    if (!desktop.start(&error))
        return broken(QStringLiteral("the desktop did not start: ") + error);
    InjectedKeys keys(desktop.display());
    keys.sync();
    if (!keys.ok())
        return broken(QStringLiteral("no XTEST on the private X server"));

    // 1. A clean start: no preferences, nothing but "desk" on the local server.
    const bool clean = !QFile::exists(desktop.preferencesFile()) && desktop.sinks() == QStringList{desk};
    checks.add(clean, QStringLiteral("clean start: no preferences, only desk on the local server"));
    if (!desktop.startProgram(&error))
        return broken(error);

    // 2. Added by host, as the user types it.
    const QString host = QStringLiteral("127.0.0.1:%1").arg(desktop.remote().port());
    const double addedFrom = nowUs();
    const Outcome added = desktop.command({QStringLiteral("--add-network-speaker"), host, fern});
    if (added.exitCode != 0)
        return broken(QStringLiteral("--add-network-speaker %1 %2: exit %3, %4")
                          .arg(host, fern)
                          .arg(added.exitCode)
                          .arg(added.err));
    const QString speaker = added.out;
    const bool expectedName =
        speaker == network::localSinkName({desktop.remote().host(), desktop.remote().port()}, fern);
    checks.add(expectedName && pumpUntil(5000, [&] { return desktop.sinks().contains(speaker); }),
               QStringLiteral("orvalune --add-network-speaker %1 %2 added %3 in %4 ms")
                   .arg(host, fern, speaker)
                   .arg((nowUs() - addedFrom) / 1000.0, 0, 'f', 0));

    // 3. and 4. For each delay: the zone written while the program is stopped, then switched by
    // its hot key.
    for (qsizetype i = 0; i < delays.size(); ++i) {
        const double delayMs = delays[i];
        const bool written =
            quitAndRestart(desktop, speaker, checks, true, [&] { return writeZone(desktop, speaker, delayMs); });
        if (!written)
            return broken(QStringLiteral("the zone was not set up with delay %1 ms").arg(delayMs));
        if (!pumpUntil(10000, [&] { return zoneAvailable(desktop); }))
            return broken(QStringLiteral("the zone of desk and the speaker is not available: %1")
                              .arg(desktop.command({QStringLiteral("--list-zones")}).out));
        Phase phase;
        phase.server = server;
        phase.delayMs = delayMs;
        std::fprintf(stderr, "%s, network delay %.0f ms\n", qPrintable(server), delayMs);
        for (int t = 0; t < trials; ++t) {
            ++phase.attempts;
            QString why;
            if (auto trial = runTrial(desktop, keys, &why)) {
                phase.trials.push_back(std::move(*trial));
            } else {
                phase.note = why;
                std::fprintf(stderr, "  trial %d: %s\n", t + 1, qPrintable(why));
                // Back to off for the next trial, whichever way the miss left it.
                if (!aggregateGone(desktop))
                    desktop.command({QStringLiteral("--zone-off")});
                pumpUntil(5000, [&] { return aggregateGone(desktop); });
            }
        }
        phases.push_back(std::move(phase));
        if (phases.back().trials.empty())
            return broken(QStringLiteral("no trial switched on by the hot key: ") + phases.back().note);
    }

    // 5. Quit, nothing left; the next start makes the speaker again.
    quitAndRestart(desktop, speaker, checks, true, {});
    quitAndRestart(desktop, speaker, checks, false, {});
    allChecks.push_back(checks);
    return !checks.failed;
}

// ---------------------------------------------------------------------------------------------

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

QByteArray number(double v, int decimals = 2)
{
    return std::isnan(v) ? QByteArray("-") : QByteArray::number(v, 'f', decimals);
}

// The offset error of the first chirp at or after `seconds` after the press.
std::optional<double> errorAt(const Trial &t, double wanted, double seconds)
{
    for (const Chirp &c : t.chirps)
        if (c.localUs - t.pressUs >= seconds * 1e6)
            return c.offsetMs ? std::optional<double>(std::abs(*c.offsetMs - wanted)) : std::nullopt;
    return std::nullopt;
}

// Seconds from the press to the chirp from which on every chirp timed on both monitors is within
// the target; none when the last one is not.
std::optional<double> settledAfter(const Trial &t, double wanted)
{
    std::optional<double> since;
    for (const Chirp &c : t.chirps) {
        // A chirp missed on a monitor says nothing about the sync.
        if (!c.offsetMs)
            continue;
        const bool within = std::abs(*c.offsetMs - wanted) <= targetMs;
        if (!within)
            since.reset();
        else if (!since)
            since = (c.localUs - t.pressUs) / 1e6;
    }
    return since;
}

void print(const std::vector<Phase> &phases, const std::vector<Checks> &allChecks, bool everyOffset)
{
    const double steadyFrom = listenSeconds / 2;
    std::printf("\nA network speaker added by host, in a zone with a local output, switched on by the zone's hot "
                "key (the zone and the delay written into the preferences while the program was stopped; the window "
                "was not driven). One chirp every %.1f s for %.0f s after the press. Offset = remote monitor minus "
                "local monitor; error = |offset - wanted|, wanted = minus the network member's delay. Steady: every "
                "chirp from %.0f s after the press on, of all trials.\n\n",
                period, listenSeconds, steadyFrom);
    const char *const format = "%-10s  %6s  %6s  %9s  %8s  %8s  %8s  %8s  %8s  %9s\n";
    std::printf(format, "server", "wanted", "trials", "press to", "steady", "steady", "steady", "at 1 s", "at 5 s",
                "±5 ms");
    std::printf(format, "", "ms", "ok/all", "default", "offset", "error", "error", "error", "error", "from s");
    std::printf(format, "", "", "", "ms", "median", "median", "worst", "median", "median", "med,worst");
    for (const Phase &p : phases) {
        const double wanted = -p.delayMs;
        std::vector<double> toDefault, steady, steadyError, at1, at5, settled;
        int neverSettled = 0;
        for (const Trial &t : p.trials) {
            toDefault.push_back(t.defaultAfterMs);
            for (const Chirp &c : t.chirps)
                if (c.offsetMs && c.localUs - t.pressUs >= steadyFrom * 1e6) {
                    steady.push_back(*c.offsetMs);
                    steadyError.push_back(std::abs(*c.offsetMs - wanted));
                }
            if (const auto e = errorAt(t, wanted, 1.0))
                at1.push_back(*e);
            if (const auto e = errorAt(t, wanted, 5.0))
                at5.push_back(*e);
            if (const auto s = settledAfter(t, wanted))
                settled.push_back(*s);
            else
                ++neverSettled;
        }
        const QByteArray count = QByteArray::number(qsizetype(p.trials.size())) + '/' + QByteArray::number(p.attempts);
        QByteArray within = settled.empty()
            ? QByteArray("never")
            : number(median(settled), 1) + ", " + number(*std::max_element(settled.begin(), settled.end()), 1);
        if (neverSettled > 0 && !settled.empty())
            within += " (" + QByteArray::number(neverSettled) + " never)";
        std::printf(
            format, qPrintable(p.server), number(wanted, 0).constData(), count.constData(),
            number(median(toDefault), 0).constData(), number(median(steady)).constData(),
            number(median(steadyError)).constData(),
            number(steadyError.empty() ? NAN : *std::max_element(steadyError.begin(), steadyError.end())).constData(),
            number(median(at1)).constData(), number(median(at5)).constData(), within.constData());
        if (everyOffset)
            for (const Trial &t : p.trials) {
                std::printf("            offsets:");
                for (const Chirp &c : t.chirps)
                    std::printf(" %s", c.offsetMs ? number(*c.offsetMs, 1).constData() : "-");
                std::printf("\n");
            }
        int lost = 0, lostFirst = 0, chirpCount = 0;
        for (const Trial &t : p.trials)
            for (std::size_t i = 0; i < t.chirps.size(); ++i) {
                ++chirpCount;
                lost += !t.chirps[i].offsetMs;
                lostFirst += i == 0 && !t.chirps[i].offsetMs;
            }
        if (lost > 0)
            std::printf("            chirps not timed on both monitors: %d of %d, %d of them a trial's first\n", lost,
                        chirpCount, lostFirst);
        if (!p.note.isEmpty())
            std::printf("            a trial failed: %s\n", qPrintable(p.note));
    }
    for (const Checks &c : allChecks) {
        std::printf("\n%s:\n", qPrintable(c.server));
        for (const QString &line : c.lines)
            std::printf("  %s\n", qPrintable(line));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Arguments: "PulseAudio" and/or "PipeWire" for one local server only (default both);
    // "--trials N" per delay (default 4); "--delays A,B" for the network member's delays in ms
    // (default 0,40); "--listen S" for how long the chirps go on after switching on (default 20);
    // "--offsets" for every chirp's offset. Exits with 1 when the run broke: a server, the
    // program or a step did not come up, or quitting left a tunnel or the next start did not
    // make the speaker again. A missed sync target is a figure, not a failure.
    QStringList arguments = app.arguments().mid(1);
    const bool everyOffset = arguments.removeAll(QStringLiteral("--offsets")) > 0;
    for (const char *option : {"--trials", "--delays", "--listen"}) {
        const qsizetype at = arguments.indexOf(QLatin1String(option));
        if (at < 0 || at + 1 >= arguments.size())
            continue;
        const QString value = arguments[at + 1];
        if (QLatin1String(option) == QLatin1String("--trials")) {
            trials = std::max(1, value.toInt());
        } else if (QLatin1String(option) == QLatin1String("--listen")) {
            listenSeconds = std::max(4.0, value.toDouble());
        } else {
            delays.clear();
            for (const QString &d : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                delays << std::max(0.0, d.toDouble());
            if (delays.isEmpty())
                delays << 0;
        }
        arguments.remove(at, 2);
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        std::fprintf(stderr, "needs xdotool and dbus-daemon\n");
        return 1;
    }
    std::vector<Phase> phases;
    std::vector<Checks> checks;
    bool ok = true;
    for (const SoundServer server : {SoundServer::PulseAudio, SoundServer::PipeWire}) {
        if (!arguments.isEmpty() && !arguments.contains(QLatin1String(soundServerName(server)), Qt::CaseInsensitive))
            continue;
        ok = benchServer(server, phases, checks) && ok;
    }
    print(phases, checks, everyOffset);
    return ok ? 0 : 1;
}
