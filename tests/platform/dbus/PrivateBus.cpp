/*
 * Writes a bus configuration into the temporary directory, starts dbus-daemon on it and takes the
 * bus address from the first line the daemon prints. The constructor blocks until that line is
 * there or a step fails; on failure it returns with the reason in the error text and the address
 * still empty, which is what ok() tests. The destructor ends the daemon before the members, and
 * with them the directory, are destroyed.
 */
#include "PrivateBus.h"

#include <QFile>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

PrivateBus::PrivateBus()
{
    QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
    if (!m_dir.isValid() || !config.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return;
    }
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>\n"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .arg(m_dir.filePath(QStringLiteral("bus")))
                     .toUtf8());
    config.close();
    const pid_t parent = ::getpid();
    m_daemon.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may die between the fork and the prctl, and then no death signal would ever
        // come. A changed parent id shows that, so the child exits before it becomes a daemon.
        if (::getppid() != parent)
            ::_exit(1);
    });
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address")});
    // The address comes once the bus listens.
    while (!m_daemon.canReadLine()) {
        // Output can arrive in pieces, so the wait repeats until a whole line is buffered; an exit
        // of the daemon or ten seconds of silence ends it.
        if (!m_daemon.waitForReadyRead(10000)) {
            m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString() + QLatin1Char(' ')
                + QString::fromLocal8Bit(m_daemon.readAllStandardError());
            return;
        }
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }
}
