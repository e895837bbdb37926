// The portal port and the hot-key center against the real xdg-desktop-portal front end, with the
// test back end in place of a compositor's, on a private session bus.

#include "platform/keyboard/PortalHotKeyPort.h"
#include "hotkeys/HotKeyCenter.h"
#include "ui/HotKeySheet.h"
#include "ui/ZoneRow.h"
#include "zones/ZoneStore.h"

#include "ModelRig.h"
#include "PortalDesktop.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr std::uint32_t ctrl = hotkey::controlKey, alt = hotkey::optionKey, shift = hotkey::shiftKey,
                        logo = hotkey::cmdKey;

// Captures the center's warnings about refused hot keys.
class RefusalLog {
public:
    RefusalLog()
    {
        lines().clear();
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (type == QtWarningMsg && QByteArray(context.category) == "orvalune.hotkeys")
                lines() << text;
        });
    }
    ~RefusalLog() { qInstallMessageHandler(m_previous); }
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }

private:
    QtMessageHandler m_previous = nullptr;
};

// The portal desktop, with a port and a center on a connection of this test's own.
class PortalHotKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString why = PortalDesktop::missing(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString error;
        ASSERT_TRUE(desktop.start(&error)) << error.toStdString();
        connectionName = QStringLiteral("portal-port-test-%1").arg(++connections());
        port = std::make_unique<keyboard::PortalHotKeyPort>(desktop.connect(connectionName), QString());
        center = std::make_unique<HotKeyCenter>(port.get());
    }

    void TearDown() override
    {
        center.reset();
        port.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }

    static int &connections()
    {
        static int count = 0;
        return count;
    }

    QJsonArray binds() const { return desktop.record().value(QStringLiteral("binds")).toArray(); }

    // Waits (bounded) for the desktop's answer to reach the center.
    bool waitForTrigger(const QString &identifier, const QString &trigger)
    {
        return QTest::qWaitFor([&] { return center->boundTrigger(identifier) == trigger; }, 10000);
    }

    bool waitForBinds(qsizetype count)
    {
        return QTest::qWaitFor([&] { return binds().size() >= count; }, 10000);
    }

    PortalDesktop desktop;
    QString connectionName;
    std::unique_ptr<keyboard::PortalHotKeyPort> port;
    std::unique_ptr<HotKeyCenter> center;
};

QJsonObject shortcut(const QString &id, const QString &description, const QString &trigger)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("description"), description},
            {QStringLiteral("preferred_trigger"), trigger}};
}

} // namespace

TEST_F(PortalHotKeys, EachZoneIsOneShortcutAndOnlyTheActivatedOneRuns)
{
    EXPECT_TRUE(keyboard::PortalHotKeyPort::isOffered(desktop.connect(connectionName)));
    EXPECT_EQ(center->binding(), hotkey::HotKeyBinding::desktopDecides);
    int kitchen = 0, livingRoom = 0;
    center->registerHotKey(40, ctrl | alt, [&] { ++kitchen; }, {QStringLiteral("zone-a"), QStringLiteral("Küche"), {}});
    center->registerHotKey(126, shift | logo, [&] { ++livingRoom; },
                           {QStringLiteral("zone-b"), QStringLiteral("Wohnzimmer"), {}});
    ASSERT_TRUE(waitForBinds(1)) << desktop.log().toStdString();

    // One bind with both, each under its zone's id and name, the combination preferred.
    const QJsonArray sent = binds().at(0).toObject().value(QStringLiteral("shortcuts")).toArray();
    EXPECT_EQ(sent,
              (QJsonArray{
                  shortcut(QStringLiteral("zone-a"), QStringLiteral("Küche"), QStringLiteral("CTRL+ALT+k")),
                  shortcut(QStringLiteral("zone-b"), QStringLiteral("Wohnzimmer"), QStringLiteral("SHIFT+LOGO+Up"))}));
    // What the desktop bound is what the center reports, not what was asked for.
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+ALT+k")));
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-b"), QStringLiteral("Desktop: SHIFT+LOGO+Up")));

    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return livingRoom == 1; }, 10000));
    EXPECT_EQ(kitchen, 0);

    // Where the desktop reports releases, an activation without one in between is the key
    // held down, not a second press. A later press after a release runs again.
    ASSERT_TRUE(desktop.tell(QStringLiteral("Deactivate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Deactivate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return livingRoom >= 3; }, 10000));
    // A desktop that never reports a release has every activation count.
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-a")}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-a")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return kitchen == 2; }, 10000));
    EXPECT_EQ(livingRoom, 3);
}

TEST_F(PortalHotKeys, TheSameSetKeepsItsSessionAndAChangedSetIsBoundInANewOne)
{
    int runs = 0;
    const auto registerZone = [&](const QString &name) {
        center->registerHotKey(49, ctrl | alt, [&] { ++runs; }, {QStringLiteral("zone-a"), name, {}});
    };
    registerZone(QStringLiteral("Alle"));
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+ALT+space")))
        << desktop.log().toStdString();

    // Cleared and registered again as the model does after any change of the zones: nothing
    // new for the desktop, and the trigger it bound still fires.
    center->unregisterAll();
    EXPECT_TRUE(center->boundTrigger(QStringLiteral("zone-a")).isEmpty());
    registerZone(QStringLiteral("Alle"));
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+ALT+space")));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-a")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, 10000));

    // A renamed zone: a session binds only once, so the new set goes to a new session and the
    // old one is closed.
    center->unregisterAll();
    registerZone(QStringLiteral("Überall"));
    ASSERT_TRUE(waitForBinds(2));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !desktop.record().value(QStringLiteral("closes")).toArray().isEmpty(); }, 10000));
    const QJsonArray all = binds();
    EXPECT_EQ(all.size(), 2);
    EXPECT_NE(all.at(0).toObject().value(QStringLiteral("session")),
              all.at(1).toObject().value(QStringLiteral("session")));
    EXPECT_EQ(desktop.record().value(QStringLiteral("closes")).toArray(),
              QJsonArray{all.at(0).toObject().value(QStringLiteral("session"))});
    EXPECT_EQ(
        all.at(1).toObject().value(QStringLiteral("shortcuts")).toArray(),
        QJsonArray{shortcut(QStringLiteral("zone-a"), QStringLiteral("Überall"), QStringLiteral("CTRL+ALT+space"))});
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+ALT+space")));

    // No zone with a hot key left: the session goes.
    center->unregisterAll();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return desktop.record().value(QStringLiteral("closes")).toArray().size() == 2; }, 10000));
}

TEST_F(PortalHotKeys, ARefusedBindRefusesEveryZoneOfItAndIsNotAskedAgain)
{
    struct Refusal {
        uint response;
        int status;
    };
    for (const Refusal refusal : {Refusal{1, hotkey::userCanceledErr}, Refusal{2, hotkey::eventHotKeyExistsErr}}) {
        SCOPED_TRACE(refusal.response);
        RefusalLog log;
        ASSERT_TRUE(desktop.tell(QStringLiteral("SetBindResponse"), {refusal.response}));
        const qsizetype before = binds().size();
        int runs = 0;
        const QString name = QStringLiteral("Zone %1").arg(refusal.response);
        const auto registerBoth = [&] {
            center->unregisterAll();
            center->registerHotKey(40, ctrl | alt, [&] { ++runs; }, {QStringLiteral("zone-a"), name, {}});
            center->registerHotKey(126, ctrl, [&] { ++runs; }, {QStringLiteral("zone-b"), name, {}});
        };
        const QStringList refused{
            QStringLiteral("the hot key with key code 40 and modifiers 0x1800 was refused (status %1)")
                .arg(refusal.status),
            QStringLiteral("the hot key with key code 126 and modifiers 0x1000 was refused (status %1)")
                .arg(refusal.status)};
        registerBoth();
        ASSERT_TRUE(QTest::qWaitFor([&] { return RefusalLog::lines().size() == 2; }, 10000))
            << desktop.log().toStdString();
        EXPECT_EQ(RefusalLog::lines(), refused);
        EXPECT_EQ(binds().size(), before + 1);
        EXPECT_TRUE(center->boundTrigger(QStringLiteral("zone-a")).isEmpty());
        EXPECT_TRUE(center->boundTrigger(QStringLiteral("zone-b")).isEmpty());

        // The same zones again, as after any change of the zones: the desktop's answer stands,
        // and the user is not asked again.
        registerBoth();
        ASSERT_TRUE(QTest::qWaitFor([&] { return RefusalLog::lines().size() == 4; }, 10000));
        EXPECT_EQ(RefusalLog::lines().mid(2), refused);
        EXPECT_EQ(binds().size(), before + 1);
    }
}

TEST_F(PortalHotKeys, AZoneTheDesktopLeavesWithoutATriggerIsRefusedAlone)
{
    RefusalLog log;
    ASSERT_TRUE(desktop.tell(QStringLiteral("SetUntriggered"), {QStringList{QStringLiteral("zone-b")}}));
    int a = 0, b = 0;
    center->registerHotKey(40, ctrl | alt, [&] { ++a; }, {QStringLiteral("zone-a"), QStringLiteral("A"), {}});
    center->registerHotKey(126, ctrl, [&] { ++b; }, {QStringLiteral("zone-b"), QStringLiteral("B"), {}});
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+ALT+k")))
        << desktop.log().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return RefusalLog::lines().size() == 1; }, 10000));
    EXPECT_EQ(RefusalLog::lines().first(),
              QStringLiteral("the hot key with key code 126 and modifiers 0x1000 was refused (status -9878)"));
    EXPECT_TRUE(center->boundTrigger(QStringLiteral("zone-b")).isEmpty());

    // The desktop still lists it, but nothing runs for it; the other one does, after it.
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-b")}));
    ASSERT_TRUE(desktop.tell(QStringLiteral("Activate"), {QStringLiteral("zone-a")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a == 1; }, 10000));
    EXPECT_EQ(b, 0);
}

TEST_F(PortalHotKeys, ABindThatListsNothingIsAskedForTheList)
{
    ASSERT_TRUE(desktop.tell(QStringLiteral("SetListOnly"), {true}));
    center->registerHotKey(40, ctrl, [] {}, {QStringLiteral("zone-a"), QStringLiteral("A"), {}});
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+k")))
        << desktop.log().toStdString();
    EXPECT_EQ(desktop.record().value(QStringLiteral("lists")).toInt(), 1);
}

TEST_F(PortalHotKeys, ASessionTheDesktopClosesRefusesItsZonesAndTheNextChangeBindsAgain)
{
    RefusalLog log;
    center->registerHotKey(40, ctrl, [] {}, {QStringLiteral("zone-a"), QStringLiteral("A"), {}});
    ASSERT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+k")))
        << desktop.log().toStdString();
    ASSERT_TRUE(desktop.tell(QStringLiteral("CloseSessionHolding"), {QStringLiteral("zone-a")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return RefusalLog::lines().size() == 1; }, 10000));
    EXPECT_TRUE(center->boundTrigger(QStringLiteral("zone-a")).isEmpty());

    center->unregisterAll();
    center->registerHotKey(40, ctrl, [] {}, {QStringLiteral("zone-a"), QStringLiteral("A"), {}});
    ASSERT_TRUE(waitForBinds(2));
    EXPECT_TRUE(waitForTrigger(QStringLiteral("zone-a"), QStringLiteral("Desktop: CTRL+k")));
}

// A trigger the desktop changes later, as the user may in its settings, is what the zone's row
// and its hot-key sheet show from then on.
TEST_F(PortalHotKeys, AChangedTriggerReachesTheZoneRowAndTheSheet)
{
    ModelRig rig;
    Zone zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("usb")});
    zone.hotKey = HotKeyCombo{40, ctrl | alt, QStringLiteral("Strg+Alt+K")};
    rig.saveZones({zone});
    rig.start();
    const QString id = zone.id.toString(QUuid::WithoutBraces);
    HotKeyCenter::setApplicationCenter(center.get());
    center->registerHotKey(zone.hotKey->keyCode, zone.hotKey->modifiers, [] {}, {id, zone.name, zone.hotKey->display});

    ZoneRow row(*rig.controller, *rig.store, zone, nullptr);
    auto *badge = row.findChild<QLabel *>(QStringLiteral("zoneHotKey"));
    ASSERT_NE(badge, nullptr);
    // Until the desktop answers (the port asks once the event loop runs), the recorded combination.
    EXPECT_TRUE(center->boundTrigger(id).isEmpty());
    EXPECT_EQ(badge->text(), QStringLiteral("Strg+Alt+K"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge->text() == QStringLiteral("Desktop: CTRL+ALT+k"); }, 10000))
        << desktop.log().toStdString();

    ASSERT_TRUE(desktop.tell(QStringLiteral("ChangeTrigger"), {id, QStringLiteral("Strg+Umschalt+J")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge->text() == QStringLiteral("Strg+Umschalt+J"); }, 10000));
    EXPECT_TRUE(row.accessibleDescription().contains(QStringLiteral("Tastenkürzel Strg+Umschalt+J")))
        << row.accessibleDescription().toStdString();

    HotKeySheet sheet(*rig.store, zone, nullptr, nullptr);
    EXPECT_EQ(sheet.findChild<QLabel *>(QStringLiteral("boundTrigger"))->text(),
              QStringLiteral("Zugewiesen: Strg+Umschalt+J"));
    EXPECT_EQ(sheet.findChild<QLabel *>(QStringLiteral("desktopNote"))->text(),
              QStringLiteral("Die Arbeitsumgebung legt die Tastenkombination fest; sie kann eine andere wählen oder "
                             "nachfragen."));
    HotKeyCenter::setApplicationCenter(nullptr);
}
