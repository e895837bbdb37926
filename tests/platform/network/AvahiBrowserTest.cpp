// Servers found on the network, from an Avahi daemon on the system bus. This machine has no
// daemon to run, so the system bus is a private one and the daemon's two calls and its
// announcements are played by the test, as Avahi's D-Bus interface defines them: what the
// browser offers, what it refuses of what the network says, and that without a daemon it says
// nothing.
#include "platform/network/AvahiBrowser.h"

#include "PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

namespace {

bool waitFor(const std::function<bool()> &done, int timeoutMs = 3000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return done();
}

// org.freedesktop.Avahi.Server as far as the browser uses it.
class AvahiServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Avahi.Server")
public:
    struct Service {
        QString name;
        QString host;
        QString address;
        quint16 port = 0;
    };
    QList<Service> services;

    explicit AvahiServer(QDBusConnection bus) : m_bus(std::move(bus)) { qDBusRegisterMetaType<QList<QByteArray>>(); }

public Q_SLOTS:
    QDBusObjectPath ServiceBrowserNew(int, int, const QString &type, const QString &, uint)
    {
        m_type = type;
        // Items come after the browser's path is known, as a later daemon sends them.
        QMetaObject::invokeMethod(this, &AvahiServer::announce, Qt::QueuedConnection);
        return QDBusObjectPath(QStringLiteral("/Client1/ServiceBrowser1"));
    }
    void ResolveService(int interface, int protocol, const QString &name, const QString &type, const QString &domain,
                        int, uint)
    {
        for (const Service &s : std::as_const(services))
            if (s.name == name) {
                QDBusMessage reply = message().createReply();
                reply << interface << protocol << name << type << domain << s.host << 0 << s.address
                      << QVariant::fromValue(s.port) << QVariant::fromValue(QList<QByteArray>()) << uint(0);
                m_bus.send(reply);
                setDelayedReply(true);
                return;
            }
        sendErrorReply(QStringLiteral("org.freedesktop.Avahi.TimeoutError"), QStringLiteral("Timeout reached"));
    }

public:
    void item(const char *signal, const QString &name, const QString &type)
    {
        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/Client1/ServiceBrowser1"),
                                                          QStringLiteral("org.freedesktop.Avahi.ServiceBrowser"),
                                                          QString::fromLatin1(signal));
        message << 2 << 0 << name << type << QStringLiteral("local") << uint(0);
        m_bus.send(message);
    }

private:
    void announce()
    {
        for (const Service &s : std::as_const(services))
            item("ItemNew", s.name, m_type);
        // Another kind of service announced to the same browser's signals is none of ours.
        item("ItemNew", QStringLiteral("Drucker"), QStringLiteral("_ipp._tcp"));
    }

    QDBusConnection m_bus;
    QString m_type;
};

QStringList shown(const AvahiBrowser &browser)
{
    QStringList out;
    for (const network::DiscoveredServer &s : browser.servers())
        out << QStringLiteral("%1 %2:%3").arg(s.name, s.address.host).arg(s.address.port);
    out.sort();
    return out;
}

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus;
        // Before the first use of the system bus in this process.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }
    static PrivateBus *bus;
};
PrivateBus *Discovery::bus = nullptr;

TEST_F(Discovery, WithoutADaemonNothingIsFoundAndNothingIsSaid)
{
    ASSERT_TRUE(bus->ok()) << qPrintable(bus->error());
    AvahiBrowser browser;
    QSignalSpy changed(&browser, &AvahiBrowser::serversChanged);
    browser.start();
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(browser.servers().isEmpty());
    EXPECT_EQ(changed.size(), 0);
}

TEST_F(Discovery, AnnouncedServersAreOfferedOnlyWithAddressesThatPassTheChecks)
{
    ASSERT_TRUE(bus->ok()) << qPrintable(bus->error());
    // The daemon on a connection of its own, as another process.
    QDBusConnection system = QDBusConnection::connectToBus(bus->address(), QStringLiteral("avahi-daemon"));
    ASSERT_TRUE(system.isConnected());
    AvahiServer server(system);
    server.services = {
        {QStringLiteral("Wohnzimmer-Pi"), QStringLiteral("wohnzimmer-pi.local"), QStringLiteral("192.168.1.20"), 4713},
        {QStringLiteral("Laptop"), QStringLiteral("laptop.local."), QStringLiteral("fe80::1"), 4714},
        // What a hostile announcement could put into a module argument.
        {QStringLiteral("Böse"), QStringLiteral("evil sink=x"), QStringLiteral("1.2.3.4 sink=x"), 4713},
        {QStringLiteral("Kein Port"), QStringLiteral("box.local"), QStringLiteral("192.168.1.21"), 0},
    };
    ASSERT_TRUE(system.registerObject(QStringLiteral("/"), &server, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(system.registerService(QStringLiteral("org.freedesktop.Avahi")));

    AvahiBrowser browser;
    browser.start();
    ASSERT_TRUE(waitFor([&] { return browser.servers().size() == 2; }));
    // By address where it works without a name resolver; a link-local IPv6 one needs the name.
    waitFor([] { return false; }, 200); // the refused ones and the printer had their chance
    EXPECT_EQ(
        shown(browser),
        (QStringList{QStringLiteral("Laptop laptop.local:4714"), QStringLiteral("Wohnzimmer-Pi 192.168.1.20:4713")}));

    server.item("ItemRemove", QStringLiteral("Laptop"), QStringLiteral("_pulse-server._tcp"));
    ASSERT_TRUE(waitFor([&] { return browser.servers().size() == 1; }));
    EXPECT_EQ(shown(browser), QStringList{QStringLiteral("Wohnzimmer-Pi 192.168.1.20:4713")});

    system.unregisterService(QStringLiteral("org.freedesktop.Avahi"));
    system.unregisterObject(QStringLiteral("/"));
    QDBusConnection::disconnectFromBus(QStringLiteral("avahi-daemon"));
}

} // namespace

#include "AvahiBrowserTest.moc"
