#pragma once

#include "PulseFixture.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// Another machine's sound server, played on this one: a private server (PulseFixture) that also
// accepts network clients, without authentication, on a loopback TCP port that nothing else
// uses. A tunnel sink on a test's local server reaches it as it would reach a box in the living
// room. The port stays the same over kill() and restart(), as a machine's address does.
class RemoteServer {
public:
    RemoteServer(SoundServer server, QList<PulseFixture::Device> devices, QStringList extraScriptLines = {});
    ~RemoteServer();
    RemoteServer(const RemoteServer &) = delete;
    RemoteServer &operator=(const RemoteServer &) = delete;

    bool ok() const;
    QString error() const;

    quint16 port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    // "tcp:127.0.0.1:PORT": the server argument of a tunnel sink, or PULSE_SERVER for a client.
    QString address() const;
    // "load-module module-tunnel-sink server=... sink=REMOTESINK sink_name=LOCALNAME": the line
    // that puts one of this server's sinks on a local server (PulseFixture's extra lines, or
    // pactl arguments through tunnelArguments()).
    QString tunnelLine(const QString &remoteSink, const QString &localSinkName) const;
    QStringList tunnelArguments(const QString &remoteSink, const QString &localSinkName) const;

    PulseFixture &fixture() { return *m_fixture; }
    const PulseFixture &fixture() const { return *m_fixture; }

    // The remote machine's server dies (SIGKILL), and comes back on the same port with the same
    // sinks.
    void kill();
    bool restart();

    // A TCP port on 127.0.0.1 that was free a moment ago.
    static quint16 freeLoopbackPort();

private:
    QStringList scriptLines() const;

    SoundServer m_server;
    QList<PulseFixture::Device> m_devices;
    QStringList m_extraLines;
    quint16 m_port = 0;
    std::unique_ptr<PulseFixture> m_fixture;
};
