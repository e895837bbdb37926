// The real program on a simulated Wayland session: the real xdg-desktop-portal front end with the
// test back end on a private session bus, a private sound server, and Xvfb for Qt's windows. The
// program binds its zone's hot key through the portal, and the portal's activation switches the
// zone on and off with the server's default output following.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "PortalDesktop.h"
#include "ProgramTestSupport.h"
#include "PulseFixture.h"
#include "XvfbServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace {

using programtest::device;
using programtest::kAggregate;
using programtest::waitFor;

class PortalProcess : public ::testing::TestWithParam<SoundServer> {};

} // namespace

TEST_P(PortalProcess, ThePortalsActivationSwitchesTheZoneOnAndOff)
{
    if (const QString why = PortalDesktop::missing(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    PulseFixture pulse(GetParam(),
                       {device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb")),
                        device(QStringLiteral("tv"), QStringLiteral("Living Room TV"), {})});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    XvfbServer x;
    QString error;
    ASSERT_TRUE(x.start(&error)) << error.toStdString();
    PortalDesktop desktop;
    ASSERT_TRUE(desktop.start(&error)) << error.toStdString();

    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("config/Orvalune"));
    pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")});
    Zone zone(QStringLiteral("Alle"), {QStringLiteral("speaker"), QStringLiteral("tv")});
    zone.hotKey = HotKeyCombo{49, 0x1800, QStringLiteral("Strg+Alt+Leertaste")};
    const QString id = zone.id.toString(QUuid::WithoutBraces);
    ASSERT_TRUE(SettingsPreferences(home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")))
                    .setData(QStringLiteral("orvalune.zones.v1"), encodeZones({zone})));

    // A Wayland session as far as the program can tell, while Qt draws on the X server.
    QProcessEnvironment env = desktop.environment();
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("PULSE_SERVER"), pulse.server());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(ORVALUNE_BINARY), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    const auto output = [&] { return (app.readAll() + "\n" + desktop.log().toUtf8()).toStdString(); };

    // The zone's combination, bound under the zone's id and name.
    const QJsonObject expected{{QStringLiteral("id"), id},
                               {QStringLiteral("description"), QStringLiteral("Alle")},
                               {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+ALT+space")}};
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray binds = desktop.record().value(QStringLiteral("binds")).toArray();
        return !binds.isEmpty()
            && binds.last().toObject().value(QStringLiteral("shortcuts")).toArray() == QJsonArray{expected};
    })) << output();

    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {id}));
    ASSERT_TRUE(waitFor([&] { return pulse.defaultSink() == kAggregate; }))
        << "default: " << pulse.defaultSink().toStdString() << "\n"
        << output();
    ASSERT_TRUE(desktop.tell(QStringLiteral("Deactivate"), {id}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {id}));
    ASSERT_TRUE(waitFor([&] { return pulse.defaultSink() == QStringLiteral("speaker"); }))
        << "default: " << pulse.defaultSink().toStdString() << "\n"
        << output();
    // One bind for the whole run: switching the zone changes nothing the desktop holds.
    EXPECT_EQ(desktop.record().value(QStringLiteral("binds")).toArray().size(), 1);

    ASSERT_TRUE(desktop.tell(QStringLiteral("Deactivate"), {id}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {id}));
    ASSERT_TRUE(waitFor([&] { return pulse.defaultSink() == kAggregate; })) << output();
    ::kill(pid_t(app.processId()), SIGTERM);
    // Generous: a sanitizer build checks the whole heap on the way out.
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output();
    EXPECT_EQ(pulse.defaultSink().toStdString(), "speaker");
}

INSTANTIATE_TEST_SUITE_P(Servers, PortalProcess, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
