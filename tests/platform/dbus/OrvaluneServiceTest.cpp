// The application's D-Bus object over a real model on simulated hardware, on a private bus:
// how a zone argument is resolved, what switching does and says, the announced property
// changes, the introspection against the interface file, and the client's messages.

#include "platform/dbus/OrvaluneService.h"
#include "hotkeys/HotKeyCenter.h"
#include "model/AppModel.h"
#include "model/RemoteCommands.h"
#include "platform/dbus/OrvaluneBus.h"
#include "platform/dbus/RemoteOrvalune.h"

#include "FakeHotKeyPort.h"
#include "ModelRig.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QSet>
#include <QSignalSpy>
#include <QXmlStreamReader>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

using hal::fourCC;

namespace {

// Upper case without braces is the form that the tests expect in error messages, in ListZones and
// in ActiveZone, so each expected ID below goes through here.
QString idText(const Zone &zone)
{
    return zone.id.toString(QUuid::WithoutBraces).toUpper();
}

// Calls as another process would, from a thread of its own, while this one serves the bus.
template <class Work>
auto fromAnotherThread(Work work)
{
    // The result type comes from the callable, which has to return a value because the last line
    // hands it on. A blocking call made on this thread itself would never be answered: the service
    // lives here, and its slots run only while this thread's event loop turns.
    QFutureWatcher<std::invoke_result_t<Work>> watcher;
    QEventLoop loop;
    // Connected before the future is set, so that the end of very quick work can't slip by between
    // the two steps.
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run(std::move(work)));
    // Work already reported as finished needs no loop. Otherwise the loop serves the bus until
    // finished() quits it.
    if (!watcher.isFinished())
        loop.exec();
    // What the bus brought to this thread before the answer.
    QCoreApplication::processEvents();
    // By now the work has ended, which is why callers may pass lambdas that capture their locals
    // by reference.
    return watcher.result();
}

// Every PropertiesChanged the object sends, as the changed properties.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    // One map per signal, in order of arrival. Two properties changed in one signal make one
    // entry, in two signals two entries, and the tests tell these apart.
    QList<QVariantMap> changes;

public Q_SLOTS:
    void changed(const QString &interface, const QVariantMap &properties, const QStringList &invalidated)
    {
        // A signal that merely names properties as invalidated, without their values, is not
        // recorded. A test expecting the new values would then find the change missing.
        if (interface == orvalunebus::interface && invalidated.isEmpty())
            changes.append(properties);
    }
};

// The model with its zones, the object on the bus under the application's name, and a client
// connection of its own.
struct BusRig : ModelRig {
    // Members are built in the order they stand here. The port comes first because the hot key
    // centre takes its address.
    FakeHotKeyPort port;
    HotKeyCenter hotKeys{&port};
    std::unique_ptr<AppModel> model;
    std::unique_ptr<RemoteCommands> commands;
    // The bus is up, or has failed, as soon as the rig exists. start() reports a failure as false,
    // and the tests then print bus.error().
    PrivateBus bus;
    // Both names are keys in Qt's list of connections, which the whole process shares. Every rig
    // uses the same two, so a rig must drop them before the next one connects to its own bus.
    QString serviceName = QStringLiteral("service");
    QString clientName = QStringLiteral("client");
    std::unique_ptr<OrvaluneService> service;

    // The built-in output is there from the beginning. After switching off, the tests expect it to
    // be the default output again.
    BusRig() { plugIn(builtinID); }
    // Torn down against the order of start(): the service was attached to the commands, and the
    // commands refer to the model. The connections go after the objects that used them, and the
    // bus goes last, as a member destroyed after this body.
    ~BusRig()
    {
        service.reset();
        commands.reset();
        model.reset();
        QDBusConnection::disconnectFromBus(serviceName);
        QDBusConnection::disconnectFromBus(clientName);
    }

    // Looks up the open connection of that name. Before start() there is none, and the object
    // returned is not connected.
    QDBusConnection serviceSide() const { return QDBusConnection(serviceName); }
    QDBusConnection client() const { return QDBusConnection(clientName); }

    // Publishes the object and owns the name; attaches the model unless told not to.
    bool start(bool attach = true)
    {
        if (!bus.ok())
            return false;
        // The returned connections are dropped here since they can be found again by name. A
        // failed service connection shows in publishing or registering below, a failed client
        // connection in the last line. If the name is already open, Qt hands back the existing
        // connection, so a client opened before start() stays valid.
        QDBusConnection::connectToBus(bus.address(), serviceName);
        QDBusConnection::connectToBus(bus.address(), clientName);
        // The model works on the simulated hardware and the other parts of the rig, so a test can
        // change those and watch the model through either side.
        model = std::make_unique<AppModel>(hw, termination, preferences, hotKeys);
        commands = std::make_unique<RemoteCommands>(*model);
        service = std::make_unique<OrvaluneService>();
        // The object is published before the name is taken. Whoever sees the name on the bus can
        // therefore call the object at once, and if publishing fails the name is never taken.
        if (!service->publish(serviceSide()) || !serviceSide().registerService(orvalunebus::service))
            return false;
        // Without this step the object is on the bus but has no commands to carry out, the state a
        // client meets while the application is still starting.
        if (attach)
            service->attach(*commands);
        return client().isConnected();
    }

    QDBusMessage call(const QString &method, const QVariantList &arguments = {},
                      const QString &interface = orvalunebus::interface) const
    {
        // The call is addressed by service name and path, so it takes the way through the bus
        // daemon from one connection to the other and not a shortcut inside the process.
        QDBusMessage message =
            QDBusMessage::createMethodCall(orvalunebus::service, orvalunebus::path, interface, method);
        message.setArguments(arguments);
        // A service that does not answer within ten seconds gives an error message as the reply,
        // so a test fails and does not hang.
        return fromAnotherThread([&] { return client().call(message, QDBus::Block, 10000); });
    }

    QVariant property(const QString &name) const
    {
        // Get takes the interface and the property name, in that order, and belongs to the
        // standard properties interface, not to the application's own.
        const QDBusMessage reply = call(QStringLiteral("Get"), {orvalunebus::interface, name},
                                        QStringLiteral("org.freedesktop.DBus.Properties"));
        // The value arrives wrapped in a D-Bus variant and is unwrapped here. A reply without
        // arguments gives an invalid QVariant, which equals none of the values the tests expect,
        // not even false or an empty string.
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments().front().value<QDBusVariant>().variant();
    }

    std::optional<QUuid> playing() const
    {
        // Empty in two cases: nothing is on, or what is on was selected by hand and belongs to no
        // zone. Where the difference matters, tests ask isActive() as well.
        return model->controller().isActive() ? model->controller().activeZoneID() : std::nullopt;
    }
};

const Zone living(QStringLiteral("Wohnzimmer"), {QStringLiteral("usb"), QStringLiteral("hdmi")});
// This zone and the next have names that differ only in case. "Küche" and "KÜCHE" each match one
// of them exactly, while "küche" matches neither exactly and both when case is ignored.
const Zone kitchen(QStringLiteral("Küche"), {QStringLiteral("hdmi")});
const Zone kitchenLoud(QStringLiteral("KÜCHE"), {QStringLiteral("builtin")});
// Two zones of the very same name, so the ID is the only argument that can pick one of them.
const Zone hallA(QStringLiteral("Flur"), {QStringLiteral("usb")});
const Zone hallB(QStringLiteral("Flur"), {QStringLiteral("hdmi")});
const Zone bath(QStringLiteral("Bad"), {QStringLiteral("bt")}); // never plugged in

} // namespace

TEST(OrvaluneService, ZoneArgumentIsAnIdOrANameExactFirstThenIgnoringCase)
{
    BusRig rig;
    rig.saveZones({living, kitchen, kitchenLoud, hallA, hallB, bath});
    ASSERT_TRUE(rig.start()) << rig.bus.error().toStdString();

    // Either plays is set and the reply must be a plain one, or plays is empty and both error name
    // and message must match word for word.
    struct Case {
        QString argument;
        std::optional<Zone> plays;
        QString error;
        QString message;
    };
    const QString ambiguous = orvalunebus::error::ambiguousZone;
    // "KÜCHE" plays although two zones match it without regard to case, since one exact match
    // settles it. "wohnzimmer" has no exact match but a single loose one. IDs work in lower case
    // with braces as well as in upper case without. "Flur" is ambiguous even exactly. "Bad" is
    // found, so its error is about devices and not about the name.
    const Case cases[] = {
        {QStringLiteral("Wohnzimmer"), living, {}, {}},
        {QStringLiteral("wohnzimmer"), living, {}, {}},
        {QStringLiteral("Küche"), kitchen, {}, {}},
        {QStringLiteral("KÜCHE"), kitchenLoud, {}, {}},
        {QStringLiteral("{") + idText(hallB).toLower() + QStringLiteral("}"), hallB, {}, {}},
        {idText(hallA), hallA, {}, {}},
        {QStringLiteral("küche"), std::nullopt, ambiguous,
         QStringLiteral("Der Name „küche“ passt auf mehrere Zonen: „Küche“ (ID %1), „KÜCHE“ (ID %2).")
             .arg(idText(kitchen), idText(kitchenLoud))},
        {QStringLiteral("Flur"), std::nullopt, ambiguous,
         QStringLiteral("Der Name „Flur“ passt auf mehrere Zonen: „Flur“ (ID %1), „Flur“ (ID %2).")
             .arg(idText(hallA), idText(hallB))},
        {QStringLiteral("Nirgends"), std::nullopt, orvalunebus::error::noSuchZone,
         QStringLiteral("Keine Zone mit dem Namen „Nirgends“.")},
        {QString(), std::nullopt, orvalunebus::error::noSuchZone, QStringLiteral("Keine Zone mit dem Namen „“.")},
        {QStringLiteral("Bad"), std::nullopt, orvalunebus::error::zoneNotAvailable,
         QStringLiteral("Die Zone „Bad“ ist gerade nicht verfügbar: keines ihrer Geräte ist angeschlossen.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        const QDBusMessage reply = rig.call(QStringLiteral("ZoneOn"), {c.argument});
        if (c.plays) {
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
            EXPECT_EQ(rig.playing(), c.plays->id);
        } else {
            // The message is compared in full, including the order of the candidates, which is the
            // order in which the zones were saved.
            EXPECT_EQ(reply.errorName(), c.error);
            EXPECT_EQ(reply.errorMessage(), c.message);
            EXPECT_FALSE(rig.model->controller().isActive());
        }
        // Each case has to begin with nothing playing, or a zone left on by the case before could
        // pass for the result of this one. After a failed case this also shows that switching off
        // when nothing is on succeeds.
        EXPECT_EQ(rig.call(QStringLiteral("SwitchOff")).type(), QDBusMessage::ReplyMessage);
        EXPECT_FALSE(rig.model->controller().isActive());
    }

    // What a window or a script shows of them.
    const QDBusMessage list = rig.call(QStringLiteral("ListZones"));
    ASSERT_EQ(list.type(), QDBusMessage::ReplyMessage) << list.errorMessage().toStdString();
    // An array of structures with two strings and two booleans: ID, name, whether the zone is
    // available and whether it is playing.
    EXPECT_EQ(list.signature(), QStringLiteral("a(ssbb)"));
    ASSERT_EQ(rig.call(QStringLiteral("ZoneOn"), {QStringLiteral("Küche")}).type(), QDBusMessage::ReplyMessage);
    RemoteZoneList zones;
    // The client's functions return the error text, or nothing on success. False therefore means
    // that the call worked and the list was filled.
    ASSERT_FALSE(fromAnotherThread([&] { return RemoteOrvalune(rig.client()).listZones(zones); }));
    // The list keeps the saved order. The third field is false for the zone whose device was never
    // plugged in, the fourth is true for the one switched on just above.
    EXPECT_EQ(zones,
              (RemoteZoneList{{idText(living), living.name, true, false},
                              {idText(kitchen), kitchen.name, true, true},
                              {idText(kitchenLoud), kitchenLoud.name, true, false},
                              {idText(hallA), hallA.name, true, false},
                              {idText(hallB), hallB.name, true, false},
                              {idText(bath), bath.name, false, false}}));
}

TEST(OrvaluneService, SwitchesLikeTheZonesHotKey)
{
    BusRig rig;
    rig.saveZones({living, kitchen, bath});
    ASSERT_TRUE(rig.start()) << rig.bus.error().toStdString();
    // Checks with EXPECT, so a failed step is reported with its method and zone, and the test goes
    // on.
    const auto ok = [&](const QString &method, const QString &zone) {
        const QDBusMessage reply = rig.call(method, {zone});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << " " << zone.toStdString() << ": " << reply.errorMessage().toStdString();
    };
    // Counts every output created since the rig was set up, including those removed since.
    const auto builds = [&] { return rig.hw.callsOf(SimulatedHardware::Op::Create).size(); };

    ok(QStringLiteral("ToggleZone"), living.name);
    EXPECT_EQ(rig.playing(), living.id);
    // One aggregate exists and is the default output, so the sound really goes to the zone and the
    // model doesn't merely claim it.
    ASSERT_EQ(rig.hw.aggregates().size(), 1u);
    EXPECT_EQ(rig.hw.defaultOutput, rig.hw.aggregates().front());
    ok(QStringLiteral("ToggleZone"), living.name);
    EXPECT_FALSE(rig.model->controller().isActive());
    EXPECT_EQ(rig.hw.defaultOutput, ModelRig::builtinID);

    // On and off leave a zone that already is so as it is: no rebuild.
    ok(QStringLiteral("ZoneOn"), living.name);
    ok(QStringLiteral("ZoneOn"), living.name);
    EXPECT_EQ(rig.playing(), living.id);
    // One build from the first ToggleZone and one from the first ZoneOn. The second ZoneOn found
    // the zone playing and added none.
    EXPECT_EQ(builds(), 2u);
    // ZoneOff concerns the zone named and not whatever is on: the kitchen is off already, so the
    // living room keeps playing.
    ok(QStringLiteral("ZoneOff"), kitchen.name);
    EXPECT_EQ(rig.playing(), living.id);

    // Another zone takes over from the one playing; off ends it.
    ok(QStringLiteral("ToggleZone"), kitchen.name);
    EXPECT_EQ(rig.playing(), kitchen.id);
    // Still one, so the output of the zone that was playing went away when the other took over.
    EXPECT_EQ(rig.hw.aggregates().size(), 1u);
    ok(QStringLiteral("ZoneOff"), kitchen.name);
    EXPECT_FALSE(rig.model->controller().isActive());
    EXPECT_EQ(rig.hw.defaultOutput, ModelRig::builtinID);
    EXPECT_TRUE(rig.hw.aggregates().empty());

    // A zone without devices ends what plays, as its hot key does, and says why nothing plays.
    ok(QStringLiteral("ZoneOn"), living.name);
    // The living room was switched on just before, so this call has something to end although it
    // fails itself. The error and the return of the built-in output are both part of the result.
    const QDBusMessage unavailable = rig.call(QStringLiteral("ToggleZone"), {bath.name});
    EXPECT_EQ(unavailable.errorName(), orvalunebus::error::zoneNotAvailable);
    EXPECT_FALSE(rig.model->controller().isActive());
    EXPECT_EQ(rig.hw.defaultOutput, ModelRig::builtinID);

    // Switching off what is off is no error.
    ok(QStringLiteral("ZoneOff"), living.name);
    EXPECT_EQ(rig.call(QStringLiteral("SwitchOff")).type(), QDBusMessage::ReplyMessage);

    // The server refusing the output: the reason the window shows.
    rig.hw.fail({SimulatedHardware::Op::Create, {}, {}, {}, -1});
    const QDBusMessage refused = rig.call(QStringLiteral("ZoneOn"), {kitchen.name});
    EXPECT_EQ(refused.errorName(), orvalunebus::error::switchFailed);
    // Must hold before the next line reads the message, which would otherwise be taken from an
    // empty optional.
    ASSERT_TRUE(rig.model->controller().statusMessage());
    EXPECT_EQ(refused.errorMessage(), *rig.model->controller().statusMessage());
    EXPECT_FALSE(rig.model->controller().isActive());
    EXPECT_EQ(rig.hw.defaultOutput, ModelRig::builtinID);
}

// With a server that answers late, SwitchOff's answer waits until the output from before is
// back and the multi-output gone, also when it ends a zone still being switched on.
TEST(OrvaluneService, SwitchOffAnswersOnceTheServerHasTheOutputFromBefore)
{
    // The first pass switches off a finished output, the second one whose building has begun and
    // not ended.
    for (const bool underWay : {false, true}) {
        SCOPED_TRACE(underWay ? "while switching on" : "while on");
        BusRig rig;
        rig.saveZones({living});
        ASSERT_TRUE(rig.start()) << rig.bus.error().toStdString();
        MultiOutputController &controller = rig.model->controller();
        if (!underWay) {
            ASSERT_EQ(rig.call(QStringLiteral("ZoneOn"), {living.name}).type(), QDBusMessage::ReplyMessage);
        }
        // Set after the zone is on, so that in the first pass switching on completes as usual and
        // only switching off is held back. In the second pass it comes before the activation,
        // which therefore stays under way.
        rig.hw.deferBegun = true;
        if (underWay) {
            controller.setSelected({ModelRig::usbID});
            controller.beginActivate();
            ASSERT_TRUE(controller.isActivating());
        }

        // In the second pass the activation itself may already be waiting, so the test looks for a
        // rise above this count and not for a count above zero.
        const int begunBefore = rig.hw.begunWaiting();
        const QDBusMessage call = QDBusMessage::createMethodCall(orvalunebus::service, orvalunebus::path,
                                                                 orvalunebus::interface, QStringLiteral("SwitchOff"));
        // Not rig.call(), which returns only once the answer is there, while this test has to look
        // at the state in between. The connection and the message are captured by value because
        // the call runs alongside this thread.
        QFuture<QDBusMessage> reply =
            QtConcurrent::run([client = rig.client(), call] { return client.call(call, QDBus::Block, 10000); });
        // Keeps the service answering for at most the given time and returns early once the
        // condition holds. The condition is read once more at the end, so one met in the last
        // round still counts.
        const auto serve = [&](int ms, const std::function<bool()> &until) {
            const QDeadlineTimer deadline(ms);
            while (!until() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return until();
        };
        // Off at once: the output from before is on its way back.
        ASSERT_TRUE(serve(5000, [&] { return rig.hw.begunWaiting() > begunBefore; }));
        EXPECT_FALSE(controller.isActive());
        // No answer may come while the server still has work waiting. This check uses up its full
        // 300 ms when all is well and ends early only on failure.
        EXPECT_FALSE(serve(300, [&] { return reply.isFinished(); }));

        // Lets the simulated server complete what was held back. Only now can the answer arrive,
        // and the checks that follow read the hardware right after it, with no further waiting.
        rig.hw.finishBegun();
        ASSERT_TRUE(serve(5000, [&] { return reply.isFinished(); }));
        EXPECT_EQ(reply.result().type(), QDBusMessage::ReplyMessage) << reply.result().errorMessage().toStdString();
        EXPECT_EQ(rig.hw.defaultOutput, ModelRig::builtinID);
        EXPECT_TRUE(rig.hw.aggregates().empty());
        EXPECT_FALSE(controller.isActive());
    }
}

TEST(OrvaluneService, PropertiesFollowTheOutputAndAnnounceEachSwitchOnce)
{
    BusRig rig;
    rig.saveZones({living, kitchen});
    ASSERT_TRUE(rig.start()) << rig.bus.error().toStdString();
    ChangeRecorder recorder;
    // Connected by signature string, which Qt matches at run time. The result is asserted because
    // a mismatch would otherwise leave the recorder empty without a word.
    ASSERT_TRUE(rig.client().connect(
        orvalunebus::service, orvalunebus::path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), &recorder, SLOT(changed(QString, QVariantMap, QStringList))));
    EXPECT_EQ(rig.property(QStringLiteral("Active")), QVariant(false));
    // With nothing on, the property is an empty string, not a missing value.
    EXPECT_EQ(rig.property(QStringLiteral("ActiveZone")), QVariant(QString()));
    EXPECT_EQ(rig.property(QStringLiteral("InterfaceVersion")), QVariant(orvalunebus::interfaceVersion));

    // Each step ends with a call, whose answer comes after every signal sent before it.
    const auto step = [&](const std::function<void()> &action) {
        // Drops what earlier steps recorded, so that each comparison sees the signals of its own
        // action alone.
        recorder.changes.clear();
        action();
        // The value is not used. The call serves to flush: the answer follows the signals on the
        // same connection, and the helper then processes this thread's pending events, which
        // brings them to the recorder.
        rig.property(QStringLiteral("Active"));
        return recorder.changes;
    };
    const auto on = [](const Zone &zone) {
        return QVariantMap{{QStringLiteral("Active"), true}, {QStringLiteral("ActiveZone"), idText(zone)}};
    };
    const QVariantMap off{{QStringLiteral("Active"), false}, {QStringLiteral("ActiveZone"), QString()}};
    const auto only = [](const QString &property, const QVariant &value) {
        return QList<QVariantMap>{QVariantMap{{property, value}}};
    };

    // The whole list is compared, so this demands one signal with both properties. The same change
    // spread over two signals, or sent twice, would fail.
    EXPECT_EQ(step([&] { rig.call(QStringLiteral("ToggleZone"), {living.name}); }), QList<QVariantMap>{on(living)});
    EXPECT_EQ(rig.property(QStringLiteral("Active")), QVariant(true));
    EXPECT_EQ(rig.property(QStringLiteral("ActiveZone")), QVariant(idText(living)));
    // Off and on again in one switch: only the zone changed.
    EXPECT_EQ(step([&] { rig.call(QStringLiteral("ToggleZone"), {kitchen.name}); }),
              only(QStringLiteral("ActiveZone"), idText(kitchen)));
    // The zone is already on, so nothing changes and nothing may be announced.
    EXPECT_EQ(step([&] { rig.call(QStringLiteral("ZoneOn"), {kitchen.name}); }), QList<QVariantMap>{});
    EXPECT_EQ(step([&] { rig.call(QStringLiteral("SwitchOff")); }), QList<QVariantMap>{off});

    // Switched from the window, with a selection that is no zone; and back off from there.
    MultiOutputController &controller = rig.model->controller();
    // ActiveZone was empty before and stays empty, since a selection made by hand has no zone.
    // Active is therefore the one property to announce, here and when it is switched off again.
    EXPECT_EQ(step([&] {
                  controller.setSelected({ModelRig::usbID});
                  controller.activate();
              }),
              only(QStringLiteral("Active"), true));
    EXPECT_EQ(rig.property(QStringLiteral("ActiveZone")), QVariant(QString()));
    EXPECT_EQ(step([&] { controller.deactivate(); }), only(QStringLiteral("Active"), false));
}

namespace {

// An interface's methods with their argument signatures and its properties with type and
// access, from introspection data.
QSet<QString> members(const QString &xml, const QString &interface)
{
    // A set, so the order of the members in the two sources doesn't matter. A method becomes text
    // such as "method ToggleZone in:s". Argument names and annotations are left out.
    QSet<QString> out;
    QXmlStreamReader reader(xml);
    bool inside = false;
    QString method;
    QString arguments;
    // Broken XML also ends this loop, with part of the members read. The check after it turns that
    // into a failure.
    while (!reader.atEnd()) {
        reader.readNext();
        const auto attribute = [&](const char *name) {
            return reader.attributes().value(QLatin1String(name)).toString();
        };
        if (reader.isStartElement()) {
            // The data can hold several interfaces, such as the standard ones beside the
            // application's. Each start tag decides anew whether what follows belongs to the one
            // asked for.
            if (reader.name() == QLatin1String("interface"))
                inside = attribute("name") == interface;
            else if (!inside)
                continue;
            else if (reader.name() == QLatin1String("method") || reader.name() == QLatin1String("signal"))
                method = reader.name().toString() + QLatin1Char(' ') + attribute("name"), arguments.clear();
            else if (reader.name() == QLatin1String("arg"))
                arguments += QStringLiteral(" %1:%2").arg(attribute("direction"), attribute("type"));
            else if (reader.name() == QLatin1String("property"))
                out.insert(
                    QStringLiteral("property %1 %2 %3").arg(attribute("name"), attribute("type"), attribute("access")));
        } else if (reader.isEndElement()) {
            // Methods and signals are stored at their end tag, because their arguments are child
            // elements that come after the start tag. The reader reports an end for an empty
            // element too, so a method without arguments is not lost. Properties carry all they
            // need as attributes and were stored at once.
            if (reader.name() == QLatin1String("interface"))
                inside = false;
            else if (inside && (reader.name() == QLatin1String("method") || reader.name() == QLatin1String("signal")))
                out.insert(method + arguments);
        }
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return out;
}

} // namespace

TEST(OrvaluneService, IntrospectsAsTheInterfaceFileDescribesIt)
{
    BusRig rig;
    ASSERT_TRUE(rig.start()) << rig.bus.error().toStdString();
    QFile file(QStringLiteral(ORVALUNE_DBUS_XML));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QSet<QString> described = members(QString::fromUtf8(file.readAll()), orvalunebus::interface);

    const QDBusMessage reply =
        rig.call(QStringLiteral("Introspect"), {}, QStringLiteral("org.freedesktop.DBus.Introspectable"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QSet<QString> live = members(reply.arguments().front().toString(), orvalunebus::interface);
    // Equality works in both directions: a member missing from the file fails as much as one
    // missing from the object.
    EXPECT_EQ(live, described);
    // Two empty sets would be equal as well, for instance if the interface name matched nothing.
    // These members, spelled out, make sure that something was compared.
    EXPECT_TRUE(described.contains(QStringLiteral("method ListZones out:a(ssbb)")));
    EXPECT_TRUE(described.contains(QStringLiteral("method ToggleZone in:s")));
    EXPECT_TRUE(described.contains(QStringLiteral("property ActiveZone s read")));
    EXPECT_TRUE(described.contains(QStringLiteral("method AddNetworkSpeaker in:s in:s out:s")));
    EXPECT_TRUE(described.contains(QStringLiteral("method RemoveNetworkSpeaker in:s in:s")));
    EXPECT_TRUE(described.contains(QStringLiteral("method ListNetworkSpeakers out:a(ssssb)")));
}

TEST(OrvaluneService, BeforeTheModelIsThereOnlyTheWindowCanBeAskedFor)
{
    BusRig rig;
    rig.saveZones({living});
    ASSERT_TRUE(rig.start(false)) << rig.bus.error().toStdString();
    QSignalSpy shown(rig.service.get(), &OrvaluneService::showWindowRequested);
    EXPECT_EQ(rig.call(QStringLiteral("ShowWindow")).type(), QDBusMessage::ReplyMessage);
    // The object emits the request on this thread while it serves the call, so the signal has been
    // counted by the time the reply is back.
    EXPECT_EQ(shown.size(), 1);
    for (const QString &method : {QStringLiteral("ListZones"), QStringLiteral("ToggleZone")}) {
        // ToggleZone gets its argument because a call with the wrong signature would fail for that
        // reason and not with the error expected here.
        const QDBusMessage reply =
            rig.call(method, method == QLatin1String("ListZones") ? QVariantList() : QVariantList{living.name});
        EXPECT_EQ(reply.errorName(), orvalunebus::error::starting) << method.toStdString();
    }
    // Reading a property is no error even now: with no model yet, nothing is on.
    EXPECT_EQ(rig.property(QStringLiteral("Active")), QVariant(false));
    // The same published object takes up the commands later, without being published or named
    // again, and the next call on it switches a zone.
    rig.service->attach(*rig.commands);
    EXPECT_EQ(rig.call(QStringLiteral("ToggleZone"), {living.name}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(rig.playing(), living.id);
}

TEST(RemoteOrvalune, SaysWhatWentWrongInWordsForTheUser)
{
    BusRig rig;
    rig.saveZones({living, bath});
    ASSERT_TRUE(rig.bus.ok()) << rig.bus.error().toStdString();
    // Only the client is connected and nobody owns the service name yet, which is how a client
    // finds the bus when the application isn't running.
    QDBusConnection::connectToBus(rig.bus.address(), rig.clientName);
    const RemoteOrvalune remote(rig.client());
    RemoteOrvalune::Status status;
    EXPECT_EQ(fromAnotherThread([&] { return remote.status(status); }), QStringLiteral("Orvalune läuft nicht."));
    EXPECT_EQ(fromAnotherThread([&] { return remote.toggleZone(living.name); }),
              QStringLiteral("Orvalune läuft nicht."));

    // No connection of that name was ever opened, so there is no bus at all. The message says more
    // than the one for a bus on which the application is missing.
    const RemoteOrvalune nowhere(QDBusConnection(QStringLiteral("no such connection")));
    EXPECT_EQ(fromAnotherThread([&] { return nowhere.switchOff(); }),
              QStringLiteral("Orvalune läuft nicht: Es ist kein D-Bus-Sitzungsbus erreichbar."));

    // From here on the name has an owner. The client object made before keeps working, since
    // start() finds its connection already open under the same name.
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(fromAnotherThread([&] { return remote.zoneOn(QStringLiteral("Nirgends")); }),
              QStringLiteral("Keine Zone mit dem Namen „Nirgends“."));
    // The same words as the service's own error message, so the client passes the reason on
    // unchanged.
    EXPECT_EQ(fromAnotherThread([&] { return remote.zoneOn(bath.name); }),
              QStringLiteral("Die Zone „Bad“ ist gerade nicht verfügbar: keines ihrer Geräte ist angeschlossen."));
    EXPECT_FALSE(fromAnotherThread([&] { return remote.zoneOn(living.name); }));
    ASSERT_FALSE(fromAnotherThread([&] { return remote.status(status); }));
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.zoneID, idText(living));
    EXPECT_FALSE(fromAnotherThread([&] { return remote.zoneOff(living.name); }));
    ASSERT_FALSE(fromAnotherThread([&] { return remote.status(status); }));
    EXPECT_FALSE(status.active);
    // After switching off, the zone's ID is cleared as well and does not keep the value that the
    // status read before had put there.
    EXPECT_EQ(status.zoneID, QString());
}

#include "OrvaluneServiceTest.moc"
