#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>
#include <vector>

class QDBusConnection;
class QProcess;

// What a Wayland desktop offers for global shortcuts, reduced to what tests can run: a private
// session bus, the real xdg-desktop-portal front end on it, and the test back end
// (portal_backend.py) that the front end picks through a .portal file of its own, as a
// compositor's back end would be picked. Every process ends with the fixture, by its id, and
// with the test process should it die.
class PortalDesktop {
public:
    PortalDesktop();
    ~PortalDesktop();
    PortalDesktop(const PortalDesktop &) = delete;
    PortalDesktop &operator=(const PortalDesktop &) = delete;

    // Whether the portal and python's D-Bus bindings are installed; else why not.
    static QString missing();

    // Starts all three and waits (bounded) until the portal offers global shortcuts.
    bool start(QString *error);

    QString busAddress() const { return m_busAddress; }
    // A connection of its own to the desktop's bus, under `name` in this process.
    QDBusConnection connect(const QString &name) const;
    // The environment of a program of this desktop.
    QProcessEnvironment environment() const;

    // Tells the back end something (see portal_backend.py); false when it did not answer.
    bool tell(const QString &method, const QVariantList &arguments = {}) const;
    // What the back end was asked: {"binds": [{"session", "shortcuts": [{"id", "description",
    // "preferred_trigger"}]}], "lists": n, "closes": [session]}.
    QJsonObject record() const;
    // The logs of the bus, the portal and the back end.
    QString log() const;

private:
    QProcess *spawn(const QString &program, const QStringList &arguments, const QString &logName,
                    const QProcessEnvironment &env);
    bool nameOwned(const QString &name) const;

    QTemporaryDir m_dir;
    QString m_busAddress;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};
