#pragma once

#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A private PulseAudio daemon in a fresh temporary directory, with null sinks shaped like
// real devices. Each fixture has its own daemon, so tests can run in parallel. The daemon ends
// with the thread that started it, also when the test process dies without clean-up.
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

    // Starts the daemon and waits (bounded) until it answers. Check ok() afterwards.
    explicit PulseFixture(QList<Device> devices = {}, QStringList extraScriptLines = {});
    ~PulseFixture();
    PulseFixture(const PulseFixture &) = delete;
    PulseFixture &operator=(const PulseFixture &) = delete;

    bool ok() const { return m_ok; }
    // What went wrong when the daemon did not come up, with the tail of its log.
    QString error() const { return m_error; }

    // "unix:<runtime dir>/native": the address for PULSE_SERVER or pa_context_connect.
    QString server() const;
    QString directory() const { return m_dir.path(); }
    qint64 pid() const;
    // Sets PULSE_SERVER in this process, for code that connects to the default server.
    void exportServer() const;

    // Runs pactl against this daemon (bounded to a few seconds); stdout, or empty on failure.
    QString pactl(const QStringList &arguments, int *exitCode = nullptr) const;
    QList<Module> modules() const;
    QString defaultSink() const;
    // The value of one line ("Volume:", "Mute:", a property name ...) of `pactl list sinks`
    // for the named sink; empty when absent.
    QString sinkField(const QString &sink, const QString &field) const;

    // The server goes away at once (SIGKILL) and is reaped.
    void kill();
    // Starts the same daemon afresh (after kill(), or stops the running one first).
    bool restart();
    // Starts afresh with other devices, as a server that comes back with its sinks in another order.
    bool restart(const QList<Device> &devices, const QStringList &extraScriptLines = {});
    // SIGSTOP / SIGCONT: a server that accepts connections but never answers.
    void freeze();
    void thaw();

    QString log() const;

private:
    bool writeScript(const QList<Device> &devices, const QStringList &extraScriptLines);
    bool start();
    void stopDaemon();
    QProcessEnvironment environment() const;

    QTemporaryDir m_dir;
    QString m_runtimeDir;
    std::unique_ptr<QProcess> m_daemon;
    bool m_ok = false;
    bool m_frozen = false;
    QString m_error;
};
