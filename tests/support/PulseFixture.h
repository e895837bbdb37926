#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The two servers a desktop may run behind libpulse.
enum class SoundServer { PulseAudio, PipeWire };

// "PulseAudio" / "PipeWire".
const char *soundServerName(SoundServer server);
inline void PrintTo(SoundServer server, std::ostream *out)
{
    *out << soundServerName(server);
}
// Names parameterised tests after their server; takes GoogleTest's TestParamInfo.
struct SoundServerName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const
    {
        return soundServerName(info.param);
    }
};

// A private sound server in a fresh temporary directory, with null sinks shaped like real
// devices. Each fixture has its own server, so tests can run in parallel. Its processes end with
// the thread that started them, also when the test process dies without clean-up.
//
// PulseAudio: one daemon. PipeWire: a session bus, pipewire, WirePlumber (without device
// monitors, so the machine's own cards never show up) and pipewire-pulse. On both, the devices
// and extra lines go in through pactl one by one, and a line that fails fails the start. Both
// servers start with exactly the sinks asked for: PipeWire's placeholder sink
// (module-always-sink) is unloaded first. WirePlumber's state directory lives as long as the
// fixture, as a user's does across server restarts.
class PulseFixture {
public:
    struct Device {
        QString name;        // sink name; must be a plain token
        QString description; // shown name; may hold spaces but no quotes
        QString bus;         // device.bus, e.g. "bluetooth", "usb"; empty = not set
        QString formFactor;  // device.form_factor, e.g. "speaker", "headphone"; empty = not set
        int rate = 48000;
        int channels = 2;
        // Further sink properties; values may hold spaces but no quotes.
        QMap<QString, QString> properties;
    };

    struct Module {
        int index = -1;
        QString name;
        QString arguments;
    };

    // Starts the server and waits (bounded) until it answers, holds the devices and has carried
    // out the extra lines ("load-module NAME ARGS", "set-default-sink NAME", "set-sink-volume ...",
    // as in a PulseAudio start-up script). Check ok() afterwards.
    PulseFixture(SoundServer server, QList<Device> devices = {}, QStringList extraScriptLines = {});
    // On PulseAudio.
    explicit PulseFixture(QList<Device> devices = {}, QStringList extraScriptLines = {});
    ~PulseFixture();
    PulseFixture(const PulseFixture &) = delete;
    PulseFixture &operator=(const PulseFixture &) = delete;

    SoundServer soundServer() const { return m_server; }
    bool ok() const { return m_ok; }
    // What went wrong when the server did not come up, with the tail of its log.
    QString error() const { return m_error; }

    // "unix:<runtime dir>/pulse/native": the address for PULSE_SERVER or pa_context_connect.
    QString server() const;
    QString directory() const { return m_dir.path(); }
    // The process serving the pulse socket: its death is the server's death.
    qint64 pid() const;
    // Every process of the server that runs now.
    QList<qint64> processIds() const;
    // Sets PULSE_SERVER in this process, for code that connects to the default server.
    void exportServer() const;

    // Runs pactl against this server (bounded to a few seconds); stdout, or empty on failure.
    QString pactl(const QStringList &arguments, int *exitCode = nullptr) const;
    QList<Module> modules() const;
    QString defaultSink() const;
    // The value of one line ("Volume:", "Mute:", a property name ...) of `pactl list sinks`
    // for the named sink; empty when absent.
    QString sinkField(const QString &sink, const QString &field) const;

    // The server goes away at once (SIGKILL) and is reaped. On PipeWire all three processes go,
    // as in a crash of the user's sound service; the session bus stays.
    void kill();
    // Starts the same server afresh (after kill(), or stops the running one first).
    bool restart();
    // Starts afresh with other devices, as a server that comes back with its sinks in another order.
    bool restart(const QList<Device> &devices, const QStringList &extraScriptLines = {});
    // SIGSTOP / SIGCONT: a server that accepts connections but never answers.
    void freeze();
    void thaw();

    // The logs of the server's processes, each under a "== name ==" heading on PipeWire.
    QString log() const;

private:
    struct Child {
        QString name;
        std::unique_ptr<QProcess> process;
    };

    bool start();
    bool startPulseAudio();
    bool startSessionBus();
    bool startPipeWire();
    void writeWirePlumberConfig();
    bool waitForPulse(const QDeadlineTimer &deadline);
    bool runScript();
    bool settle(const QDeadlineTimer &deadline);
    std::unique_ptr<QProcess> spawn(const QString &program, const QStringList &arguments, const QString &logName,
                                    const QString &logLevel = {}) const;
    QProcess *launch(const QString &program, const QStringList &arguments, const QString &logName,
                     const QString &logLevel = {});
    void stopServer();
    static void stopChildren(std::vector<Child> &children);
    void signalServer(int signal);
    QProcessEnvironment environment() const;
    QString run(const QString &program, const QStringList &arguments, int *exitCode, QString *errors) const;

    SoundServer m_server = SoundServer::PulseAudio;
    QList<Device> m_devices;
    QStringList m_extraLines;
    QTemporaryDir m_dir;
    QString m_runtimeDir;
    QString m_pulseDir;
    QString m_busAddress;
    std::vector<Child> m_bus;      // outlives server restarts, as a login session's bus does
    std::vector<Child> m_children; // the server; the pulse socket's owner last
    bool m_ok = false;
    bool m_frozen = false;
    QString m_error;
};
