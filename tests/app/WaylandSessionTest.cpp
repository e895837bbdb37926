// The real program in a Wayland session with no X server at all: a headless compositor of the
// test's own. The program runs on the compositor itself, shows its window, switches a zone from
// the command line and puts the output back when it is ended.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "PrivateBus.h"
#include "ProgramTestSupport.h"
#include "PulseFixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <utility>

namespace {

using programtest::device;
using programtest::kAggregate;
using programtest::waitFor;

const QString kSocket = QStringLiteral("wayland-orvalune");

// A headless compositor that lets the test take screenshots of what it shows.
class HeadlessCompositor {
public:
    explicit HeadlessCompositor(const QString &runtimeDir) : m_runtimeDir(runtimeDir) {}
    ~HeadlessCompositor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    HeadlessCompositor(const HeadlessCompositor &) = delete;
    HeadlessCompositor &operator=(const HeadlessCompositor &) = delete;

    bool start(QString *error)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // --debug offers the screenshot protocol; pixman needs no GPU.
        m_process.start(QStringLiteral("weston"),
                        {QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--use-pixman"),
                         QStringLiteral("--socket=") + kSocket, QStringLiteral("--debug"),
                         QStringLiteral("--width=1024"), QStringLiteral("--height=768")});
        if (!m_process.waitForStarted(5000)) {
            *error = QStringLiteral("weston did not start");
            return false;
        }
        if (!waitFor([&] { return QFile::exists(m_runtimeDir + QLatin1Char('/') + kSocket); }, 10000)) {
            *error = QStringLiteral("weston did not open its socket: ") + QString::fromLocal8Bit(m_process.readAll());
            return false;
        }
        return true;
    }

    // What the compositor shows now; a null image when it cannot be taken.
    QImage screenshot() const
    {
        QTemporaryDir into;
        QProcess shooter;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), kSocket);
        shooter.setProcessEnvironment(env);
        shooter.setWorkingDirectory(into.path());
        shooter.start(QStringLiteral("weston-screenshooter"), {});
        if (!shooter.waitForFinished(10000)) {
            shooter.kill();
            shooter.waitForFinished(5000);
            return {};
        }
        const QStringList files = QDir(into.path()).entryList({QStringLiteral("*.png")}, QDir::Files);
        return files.isEmpty() ? QImage() : QImage(into.filePath(files.first()));
    }

private:
    QString m_runtimeDir;
    QProcess m_process;
};

int differingPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += a.pixel(x, y) != b.pixel(x, y);
    return count;
}

class WaylandSession : public ::testing::TestWithParam<SoundServer> {
protected:
    void SetUp() override
    {
        for (const char *program : {"weston", "weston-screenshooter", "dbus-daemon"})
            if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
                GTEST_SKIP() << program << " is not installed";
    }
};

TEST_P(WaylandSession, RunsOnTheCompositorShowsItsWindowSwitchesAZoneAndRestoresAtTheEnd)
{
    PulseFixture pulse(GetParam(),
                       {device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb")),
                        device(QStringLiteral("tv"), QStringLiteral("Fernseher"), QStringLiteral("pci"))});
    ASSERT_TRUE(pulse.ok()) << qPrintable(pulse.error());
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << qPrintable(bus.error());
    QTemporaryDir home;
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("config/Orvalune")));
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("run")));
    const QString runtimeDir = home.filePath(QStringLiteral("run"));
    QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        SettingsPreferences preferences(home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")));
        ASSERT_TRUE(preferences.setData(
            QStringLiteral("orvalune.zones.v1"),
            encodeZones({Zone(QStringLiteral("Alle"), {QStringLiteral("speaker"), QStringLiteral("tv")})})));
    }
    pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")});

    HeadlessCompositor compositor(runtimeDir);
    QString error;
    ASSERT_TRUE(compositor.start(&error)) << qPrintable(error);
    // The desktop once its shell has drawn it: two screenshots in a row alike.
    QImage before = compositor.screenshot();
    ASSERT_FALSE(before.isNull()) << "the compositor gives no screenshot";
    ASSERT_TRUE(waitFor(
        [&] {
            const QImage next = compositor.screenshot();
            return differingPixels(std::exchange(before, next), next) == 0;
        },
        10000))
        << "the desktop does not settle";

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), kSocket);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("PULSE_SERVER"), pulse.server());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    // Under the sanitizers: the Wayland client libraries leave allocations behind at exit, some
    // in a library already unloaded that no suppression can name. The program's own leaks are
    // checked where it runs on X.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    const auto command = [&](const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ORVALUNE_BINARY), arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };

    auto app = std::make_unique<QProcess>();
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::MergedChannels);
    app->start(QStringLiteral(ORVALUNE_BINARY), {});
    ASSERT_TRUE(app->waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return command({QStringLiteral("--status")}) == 0; }))
        << "the program did not come up: " << qPrintable(QString::fromLocal8Bit(app->readAll()));

    // The window is on the compositor's screen: a good part of it differs from the bare desktop.
    // The compositor draws no frames of its own, so the program's decoration is part of it.
    int changed = 0;
    waitFor(
        [&] {
            changed = differingPixels(before, compositor.screenshot());
            return changed > 300 * 300;
        },
        10000);
    EXPECT_GT(changed, 300 * 300) << "no window on the screen";

    EXPECT_EQ(command({QStringLiteral("--zone-on"), QStringLiteral("Alle")}), 0);
    EXPECT_TRUE(waitFor([&] { return pulse.defaultSink() == kAggregate; }, 10000)) << qPrintable(pulse.defaultSink());
    EXPECT_EQ(command({QStringLiteral("--zone-off")}), 0);
    EXPECT_TRUE(waitFor([&] { return pulse.defaultSink() == QLatin1String("speaker"); }, 10000))
        << qPrintable(pulse.defaultSink());

    // Ended while the zone plays, as a session's end does: the output comes back.
    EXPECT_EQ(command({QStringLiteral("--zone-on"), QStringLiteral("Alle")}), 0);
    ASSERT_TRUE(waitFor([&] { return pulse.defaultSink() == kAggregate; }, 10000));
    ::kill(pid_t(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(30000));
    const QString output = QString::fromLocal8Bit(app->readAll());
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << qPrintable(output);
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("speaker"));
    EXPECT_FALSE(output.contains(QLatin1String("xcb"))) << qPrintable(output);
}

INSTANTIATE_TEST_SUITE_P(Servers, WaylandSession, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());

} // namespace
