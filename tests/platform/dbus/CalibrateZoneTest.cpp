// CalibrateZone over a private bus: the zone's present devices measured through the calibration,
// their delays applied and answered; a failure answers its reason and changes no delay.

#include "calibration/Calibration.h"
#include "hotkeys/HotKeyCenter.h"
#include "model/AppModel.h"
#include "model/RemoteCommands.h"
#include "platform/dbus/OrvaluneBus.h"
#include "platform/dbus/OrvaluneService.h"
#include "platform/dbus/RemoteOrvalune.h"

#include "FakeHotKeyPort.h"
#include "FakeMeasurement.h"
#include "ModelRig.h"
#include "PrivateBus.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace {

// Calls as the command line would, from a thread of its own, while this one serves the bus.
template <class Work>
auto callFromThread(Work work)
{
    // A blocking call made on this thread would wait for a service that needs this same thread to
    // answer. The loop below keeps it free while the worker waits.
    QFutureWatcher<std::invoke_result_t<Work>> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    // The work may capture the caller's locals by reference, since this function returns only once
    // the work has finished.
    watcher.setFuture(QtConcurrent::run(std::move(work)));
    // Work that is already done needs no loop.
    if (!watcher.isFinished())
        loop.exec();
    QCoreApplication::processEvents();
    return watcher.result();
}

// The USB speaker 40 ms from the microphone, the TV 95 ms, or not heard at all.
struct CalibrationBusRig : ModelRig {
    // Each of these builds on an earlier one: the center on the port, the commands on the model,
    // the service on the commands.
    FakeHotKeyPort port;
    HotKeyCenter hotKeys{&port};
    std::unique_ptr<AppModel> model;
    std::unique_ptr<RemoteCommands> commands;
    PrivateBus bus;
    std::unique_ptr<OrvaluneService> service;
    float tvGain = 0.3f;

    explicit CalibrationBusRig(float tv = 0.3f) : tvGain(tv)
    {
        // Saved here because the model, created later in start(), reads the zones while it is
        // constructed.
        saveZones({Zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("usb"), QStringLiteral("hdmi")}),
                   Zone(QStringLiteral("Küche"), {QStringLiteral("hdmi"), QStringLiteral("bt")})});
        // Called whenever a measurement is needed, and each call gives a new room. It captures
        // this rig, so the destructor has to take the factory back.
        calibration::setMeasurementFactory([this] {
            auto room = std::make_unique<FakeMeasurement>();
            // The second number is how loud the device arrives: 0.3 is heard over the noise of
            // 0.001, while a gain of 0 makes the TV silent.
            room->paths = {{QStringLiteral("usb"), {40.0, 0.3f}}, {QStringLiteral("hdmi"), {95.0, tvGain}}};
            room->noise = 0.001f;
            room->sources = {{QStringLiteral("mic"), QStringLiteral("Mikrofon"), false}};
            room->defaultSource = QStringLiteral("mic");
            return room;
        });
    }
    ~CalibrationBusRig()
    {
        // Users go before what they use: the service is attached to the commands, which refer to
        // the model.
        service.reset();
        commands.reset();
        model.reset();
        calibration::setMeasurementFactory(nullptr);
        // Connection names are shared by the whole process, and connecting under a name in use
        // returns the old connection. The next rig would then talk to this rig's bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    bool start()
    {
        if (!bus.ok())
            return false;
        const QDBusConnection side = QDBusConnection::connectToBus(bus.address(), QStringLiteral("service"));
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
        model = std::make_unique<AppModel>(hw, termination, preferences, hotKeys);
        commands = std::make_unique<RemoteCommands>(*model);
        service = std::make_unique<OrvaluneService>();
        // The object is published before the name is taken, so whoever finds the name also finds
        // the object.
        if (!service->publish(side)
            || !QDBusConnection(QStringLiteral("service")).registerService(orvalunebus::service))
            return false;
        service->attach(*commands);
        // Starting delays other than zero, so that a failed calibration that reset them would
        // show.
        model->controller().setDelayMs(usbID, 20);
        model->controller().setDelayMs(tvID, 35);
        return true;
    }

    // Looks the connection up by name, so each call can make its own client inside the worker
    // thread.
    RemoteOrvalune remote() const { return RemoteOrvalune(QDBusConnection(QStringLiteral("client"))); }
    double delay(hal::AudioObjectID id) const { return model->controller().delaysMs().value(id); }
};

} // namespace

TEST(CalibrateZone, MeasuresAppliesAndAnswersEachDevicesDelay)
{
    CalibrationBusRig rig;
    ASSERT_TRUE(rig.start());
    RemoteDelayList delays;
    // The zone is named in lower case and still found; no microphone is named.
    const RemoteOrvalune::Failure failure =
        callFromThread([&] { return rig.remote().calibrateZone(QStringLiteral("wohnzimmer"), {}, delays); });
    ASSERT_FALSE(failure) << failure->toStdString();
    // Sorted by device name, so the comparison does not depend on the order of the answer.
    std::sort(delays.begin(), delays.end(),
              [](const RemoteDelay &a, const RemoteDelay &b) { return a.device < b.device; });
    EXPECT_EQ(delays, (RemoteDelayList{{QStringLiteral("TV"), 55.0}, {QStringLiteral("USB"), 0.0}}));
    // The answer alone would not show that the delays were applied, so the controller is asked as
    // well.
    EXPECT_EQ(rig.delay(ModelRig::usbID), 0.0);
    EXPECT_EQ(rig.delay(ModelRig::tvID), 55.0);
}

TEST(CalibrateZone, FailuresAnswerTheirReasonAndChangeNoDelay)
{
    struct Case {
        const char *zone;
        const char *microphone;
        float tvGain;
        const char *message;
    };
    // One reason each: a silent TV, a microphone that is not among the sources, a zone with only
    // one device present, and an unknown zone. In the first case the USB speaker can be heard, but
    // a calibration that fails for one device changes neither.
    const Case cases[] = {
        {"Wohnzimmer", "", 0.0f, "Von „TV“ war nichts zu hören."},
        {"Wohnzimmer", "headset", 0.3f, "Kein Mikrofon mit dem Namen „headset“."},
        // Only the TV of the kitchen is plugged in.
        {"Küche", "", 0.3f, "Zum Einmessen braucht die Zone „Küche“ mindestens zwei angeschlossene Geräte."},
        {"Keller", "", 0.3f, "Keine Zone mit dem Namen „Keller“."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        // A fresh rig per case, with its own bus and starting delays; its destructor frees the
        // connection names for the next round.
        CalibrationBusRig rig(c.tvGain);
        ASSERT_TRUE(rig.start());
        RemoteDelayList delays;
        const RemoteOrvalune::Failure failure = callFromThread([&] {
            return rig.remote().calibrateZone(QString::fromUtf8(c.zone), QString::fromUtf8(c.microphone), delays);
        });
        ASSERT_TRUE(failure);
        // Compares the beginning only, so a message may go on with further advice.
        EXPECT_TRUE(failure->startsWith(QString::fromUtf8(c.message))) << failure->toStdString();
        EXPECT_TRUE(delays.isEmpty());
        EXPECT_EQ(rig.delay(ModelRig::usbID), 20.0);
        EXPECT_EQ(rig.delay(ModelRig::tvID), 35.0);
    }
}
