#include "platform/network/AvahiBrowser.h"

#include "audio/NetworkAddress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

#include <algorithm>
#include <utility>

namespace {

Q_LOGGING_CATEGORY(lcAvahi, "orvalune.avahi", QtInfoMsg)

const QString service = QStringLiteral("org.freedesktop.Avahi");
const QString serverInterface = QStringLiteral("org.freedesktop.Avahi.Server");
const QString browserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString serviceType = QStringLiteral("_pulse-server._tcp");
constexpr int anyInterface = -1;
constexpr int anyProtocol = -1;

} // namespace

AvahiBrowser::AvahiBrowser(QObject *parent) : QObject(parent) {}

AvahiBrowser::~AvahiBrowser()
{
    if (!m_browserPath.isEmpty())
        QDBusConnection::systemBus().asyncCall(
            QDBusMessage::createMethodCall(service, m_browserPath, browserInterface, QStringLiteral("Free")));
}

void AvahiBrowser::start()
{
    if (std::exchange(m_started, true))
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    // Avahi may announce items before a browser's path is known, so every browser's signals are
    // taken: items of other types are left out, and one seen twice is kept once.
    bus.connect(service, {}, browserInterface, QStringLiteral("ItemNew"), this,
                SLOT(itemNew(int, int, QString, QString, QString, uint)));
    bus.connect(service, {}, browserInterface, QStringLiteral("ItemRemove"), this,
                SLOT(itemRemove(int, int, QString, QString, QString, uint)));
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/"), serverInterface,
                                                       QStringLiteral("ServiceBrowserNew"));
    call << anyInterface << anyProtocol << serviceType << QString() << uint(0);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            qCDebug(lcAvahi, "no server discovery: %s", qUtf8Printable(reply.error().message()));
            return;
        }
        browserCreated(reply.value());
    });
}

void AvahiBrowser::browserCreated(const QDBusObjectPath &path)
{
    m_browserPath = path.path();
}

void AvahiBrowser::itemNew(int interface, int protocol, const QString &name, const QString &type, const QString &domain,
                           uint)
{
    if (type != serviceType)
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, QStringLiteral("/"), serverInterface, QStringLiteral("ResolveService"));
    call << interface << protocol << name << type << domain << anyProtocol << uint(0);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, interface, protocol, name, domain](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                // (i interface, i protocol, s name, s type, s domain, s host, i aprotocol, s address, q port, ...)
                const QList<QVariant> args = reply.arguments();
                if (reply.type() != QDBusMessage::ReplyMessage || args.size() < 9)
                    return;
                const QString host = args.at(5).toString();
                const QString address = args.at(7).toString();
                const int port = int(args.at(8).toUInt());
                // What the network announces is not trusted either: only a name or address that
                // passes the same checks as a typed one is offered.
                network::Address where{address, port};
                if (!network::isAcceptableHost(address) || !network::isAcceptablePort(port))
                    return;
                const QString shown = name.left(200);
                // The address reaches the server without a resolver for .local names; a link-local
                // IPv6 one does not (its interface is not part of it), and there the name has to.
                const QString hostName = host.endsWith(QLatin1Char('.')) ? host.chopped(1) : host;
                if (address.startsWith(QLatin1String("fe80:"), Qt::CaseInsensitive)
                    && network::isAcceptableHost(hostName))
                    where.host = hostName;
                for (const Found &f : std::as_const(m_found))
                    if (f.interface == interface && f.protocol == protocol && f.name == name && f.domain == domain)
                        return;
                m_found.append({interface, protocol, name, domain, {shown, where}});
                listChanged();
            });
}

void AvahiBrowser::itemRemove(int interface, int protocol, const QString &name, const QString &, const QString &domain,
                              uint)
{
    const auto before = m_found.size();
    m_found.removeIf([&](const Found &f) {
        return f.interface == interface && f.protocol == protocol && f.name == name && f.domain == domain;
    });
    if (m_found.size() == before)
        return;
    listChanged();
}

void AvahiBrowser::listChanged()
{
    // One entry per address: a server announced on several interfaces is one server.
    m_servers.clear();
    for (const Found &f : std::as_const(m_found))
        if (!std::any_of(m_servers.begin(), m_servers.end(),
                         [&](const network::DiscoveredServer &s) { return s.address == f.server.address; }))
            m_servers.append(f.server);
    emit serversChanged();
}
