/*
 * Runs a PulseFixture whose start-up script opens a TCP listener, so a second local server can
 * reach it through a tunnel sink. The constructor picks a port and starts the fixture. The
 * address, the tunnel arguments and the script are all built from that stored port, which is why a
 * restart comes back at the same address.
 */
#include "RemoteServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Another test may take the port between the look-up and the server's bind.
constexpr int startAttempts = 3;

} // namespace

RemoteServer::RemoteServer(SoundServer server, QList<PulseFixture::Device> devices, QStringList extraScriptLines)
    : m_server(server),
      m_devices(std::move(devices)),
      m_extraLines(std::move(extraScriptLines))
{
    // Each try takes a new port and a new fixture. After the last failure the fixture is kept, so
    // error() can still report what went wrong.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        m_fixture = std::make_unique<PulseFixture>(m_server, m_devices, scriptLines());
        if (m_fixture->ok())
            break;
    }
}

RemoteServer::~RemoteServer() = default;

bool RemoteServer::ok() const
{
    return m_port != 0 && m_fixture && m_fixture->ok();
}

QString RemoteServer::error() const
{
    if (m_port == 0)
        return QStringLiteral("no free loopback port");
    return m_fixture ? m_fixture->error() : QString();
}

QString RemoteServer::address() const
{
    return QStringLiteral("tcp:%1:%2").arg(host()).arg(m_port);
}

QStringList RemoteServer::tunnelArguments(const QString &remoteSink, const QString &localSinkName) const
{
    return {QStringLiteral("load-module"), QStringLiteral("module-tunnel-sink"),
            QStringLiteral("server=%1 sink=%2 sink_name=%3").arg(address(), remoteSink, localSinkName)};
}

QString RemoteServer::tunnelLine(const QString &remoteSink, const QString &localSinkName) const
{
    return tunnelArguments(remoteSink, localSinkName).join(QLatin1Char(' '));
}

void RemoteServer::kill()
{
    m_fixture->kill();
}

bool RemoteServer::restart()
{
    return m_fixture->restart(m_devices, scriptLines());
}

QStringList RemoteServer::scriptLines() const
{
    // The listener line precedes the caller's lines and reads m_port, so the port must be chosen
    // before this runs.
    return QStringList{QStringLiteral("load-module module-native-protocol-tcp port=%1 listen=%2 auth-anonymous=1")
                           .arg(m_port)
                           .arg(host())}
    + m_extraLines;
}

quint16 RemoteServer::freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    quint16 port = 0;
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads it back.
    // Closing the socket frees the port for the server, so nothing reserves it in between.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}
