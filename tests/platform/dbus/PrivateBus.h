#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A session bus of a test's own: a dbus-daemon in a temporary directory that starts no services,
// so that only what the test runs is on it. It ends with the object, and with the test process
// should that die first. Check ok() after creation.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool ok() const { return !m_address.isEmpty(); }
    QString error() const { return m_error; }
    // For DBUS_SESSION_BUS_ADDRESS or QDBusConnection::connectToBus.
    QString address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};
