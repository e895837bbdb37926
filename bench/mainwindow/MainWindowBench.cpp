// What the main window costs on the main thread: the bar pattern of one frame and one meter
// redraw, how often a shown meter really redraws, and then the window itself with 12 and with 300
// device rows, shown, each step timed from the change to the end of the paint it causes (layout,
// every widget's paint and the flush of the window), with the number of widgets painted. The
// devices come from the tests' in-memory hardware, so that the figures are the window's own and
// no sound server's; bench/activation and bench/desktop measure the server's share. Runs on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise (xcb under Xvfb paints the same way
// and adds the X server's flush).
#include "audio/MultiOutputController.h"
#include "platform/engine/PulseEngine.h"
#include "ui/LevelMeter.h"
#include "ui/MainView.h"
#include "zones/ZoneStore.h"

#include "DirectTermination.h"
#include "MemoryPreferences.h"
#include "SimulatedHardware.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The top-level window around the main view, as the application's window holds it. Qt paints a
// window in one pass when the window handles its update request: the end of that event is the
// end of every paint event and of the flush to the platform.
class Window : public QWidget {
public:
    using QWidget::QWidget;
    QElapsedTimer clock;
    qint64 lastPaintEndNs = -1;

protected:
    bool event(QEvent *event) override
    {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::UpdateRequest)
            lastPaintEndNs = clock.nsecsElapsed();
        return handled;
    }
};

struct StepResult {
    std::vector<double> ms;
    std::vector<int> widgetsPainted;
    int missed = 0; // steps after which nothing was painted within two seconds
};

// Runs `step`, then the event loop until the window has painted and two further passes over the
// queue paint nothing more (a layout that settles in a later pass repaints again).
void timeStep(Window &window, PaintCounter &counter, const std::function<void()> &step, StepResult &out)
{
    counter.paints = 0;
    window.lastPaintEndNs = -1;
    const qint64 start = window.clock.nsecsElapsed();
    step();
    const QDeadlineTimer deadline(2000);
    int quietPasses = 0;
    int paintsSeen = 0;
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (window.lastPaintEndNs < 0)
            continue;
        if (counter.paints == paintsSeen) {
            if (++quietPasses == 2)
                break;
        } else {
            paintsSeen = counter.paints;
            quietPasses = 0;
        }
    }
    if (window.lastPaintEndNs < 0) {
        ++out.missed;
        return;
    }
    out.ms.push_back(double(window.lastPaintEndNs - start) / 1e6);
    out.widgetsPainted.push_back(counter.paints);
}

void print(int rows, const char *what, const StepResult &r)
{
    if (r.ms.empty()) {
        std::printf("%3d rows  %-44s no paint within 2 s (%d steps)\n", rows, what, r.missed);
        return;
    }
    std::vector<int> painted = r.widgetsPainted;
    std::sort(painted.begin(), painted.end());
    std::printf("%3d rows  %-44s median %8.2f ms  min %8.2f  max %8.2f  widgets painted %4d (%zu steps", rows, what,
                median(r.ms), *std::min_element(r.ms.begin(), r.ms.end()), *std::max_element(r.ms.begin(), r.ms.end()),
                painted[painted.size() / 2], r.ms.size());
    if (r.missed)
        std::printf(", %d without paint", r.missed);
    std::printf(")\n");
    std::fflush(stdout);
}

const hal::FourCharCode kTransports[] = {hal::fourCC("usb "), hal::fourCC("blue"), hal::fourCC("hdmi"),
                                         hal::fourCC("bltn"), hal::fourCC("virt")};

// The tone is never played here: its engine points at a socket nobody serves and connects only
// when a tone starts.
std::unique_ptr<engine::AudioEngine> toneEngine()
{
    return std::make_unique<PulseEngine>(QStringLiteral("unix:/nonexistent/orvalune-bench"));
}

void addDevice(SimulatedHardware &hw, int i)
{
    hw.addOutput(hal::AudioObjectID(100 + i), QStringLiteral("dev-%1").arg(i),
                 QStringLiteral("Lautsprecher %1").arg(i, 3, 10, QLatin1Char('0')), kTransports[i % 5]);
}

void benchWindow(int rowCount, PaintCounter &counter)
{
    SimulatedHardware hw;
    for (int i = 0; i < rowCount; ++i)
        addDevice(hw, i);
    hw.defaultOutput = 100;
    DirectTermination termination;
    MemoryPreferences preferences;
    MultiOutputController controller(hw, termination);
    ZoneStore zones(preferences);

    const int opens = rowCount > 100 ? 5 : 15;
    StepResult open;
    // Rows below the visible part may be built after the first paint, from the event loop: to
    // the last of them, and the longest pass of the loop meanwhile.
    std::vector<double> allBuilt, longestPass;
    for (int n = 0; n < opens; ++n) {
        Window window;
        window.clock.start();
        MainView *view = nullptr;
        timeStep(
            window, counter,
            [&] {
                auto *layout = new QVBoxLayout(&window);
                layout->setContentsMargins(0, 0, 0, 0);
                view = new MainView(controller, zones, preferences, toneEngine(), &window);
                layout->addWidget(view);
                window.resize(520, 720);
                window.show();
            },
            open);
        qint64 longest = 0;
        const QDeadlineTimer deadline(5000);
        while (view->pendingRowCount() > 0 && !deadline.hasExpired()) {
            const qint64 before = window.clock.nsecsElapsed();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longest = std::max(longest, window.clock.nsecsElapsed() - before);
        }
        allBuilt.push_back(double(window.clock.nsecsElapsed()) / 1e6);
        longestPass.push_back(double(longest) / 1e6);
    }
    print(rowCount, "window built, shown and painted", open);
    std::printf("%3d rows  %-44s median %8.2f ms  min %8.2f  max %8.2f  (longest event-loop pass meanwhile: "
                "median %.2f ms, max %.2f)\n",
                rowCount, "every row built", median(allBuilt), *std::min_element(allBuilt.begin(), allBuilt.end()),
                *std::max_element(allBuilt.begin(), allBuilt.end()), median(longestPass),
                *std::max_element(longestPass.begin(), longestPass.end()));
    std::fflush(stdout);

    Window window;
    window.clock.start();
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MainView(controller, zones, preferences, toneEngine(), &window));
    window.resize(520, 720);
    window.show();
    QTest::qWait(200);

    const auto device = [&](int i) {
        for (const AudioOutputDevice &d : controller.devices())
            if (d.id == hal::AudioObjectID(100 + i))
                return d;
        return AudioOutputDevice{};
    };
    const int steps = 30;

    // A row on screen ticked and unticked again.
    StepResult tick, untick;
    for (int n = 0; n < steps; ++n) {
        timeStep(
            window, counter, [&] { controller.setDeviceSelected(device(5).id, true); }, tick);
        timeStep(
            window, counter, [&] { controller.setDeviceSelected(device(5).id, false); }, untick);
    }
    print(rowCount, "a device ticked", tick);
    print(rowCount, "that device unticked", untick);

    // The steps below work on the second to the fourth row, ticked.
    for (int i = 1; i <= 3; ++i)
        controller.setDeviceSelected(device(i).id, true);
    QTest::qWait(50);

    StepResult volume;
    for (int n = 0; n < steps; ++n)
        timeStep(
            window, counter, [&] { controller.setVolume(0.3f + 0.01f * float(n), device(1)); }, volume);
    print(rowCount, "volume step of a ticked device", volume);

    StepResult delay;
    for (int n = 0; n < steps; ++n)
        timeStep(
            window, counter, [&] { controller.setDelayMs(device(2).id, 5.0 * (n + 1)); }, delay);
    print(rowCount, "delay step of a ticked device", delay);

    // A device whose name sorts among the first rows: every row after it moves down.
    StepResult plug, unplug;
    for (int n = 0; n < steps; ++n) {
        timeStep(
            window, counter,
            [&] {
                hw.addOutput(hal::AudioObjectID(5000), QStringLiteral("plugged"), QStringLiteral("Lautsprecher 000a"),
                             hal::fourCC("usb "));
            },
            plug);
        timeStep(
            window, counter, [&] { hw.removeDevice(hal::AudioObjectID(5000)); }, unplug);
    }
    print(rowCount, "device plugged in, sorted near the top", plug);
    print(rowCount, "that device unplugged", unplug);

    StepResult on, off;
    for (int n = 0; n < steps / 2; ++n) {
        timeStep(
            window, counter, [&] { controller.activate(); }, on);
        timeStep(
            window, counter, [&] { controller.deactivate(); }, off);
    }
    print(rowCount, "output switched on (3 members)", on);
    print(rowCount, "output switched off", off);

    StepResult resize;
    for (int n = 0; n < steps; ++n)
        timeStep(
            window, counter, [&] { window.resize(520 + (n % 2 ? 0 : 12), 720); }, resize);
    print(rowCount, "window 12 px wider or narrower", resize);
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    // The bar pattern of one frame of five bars.
    {
        constexpr int frames = 200000;
        volatile double sink = 0;
        QElapsedTimer timer;
        timer.start();
        for (int n = 0; n < frames; ++n)
            for (int i = 0; i < 5; ++i)
                sink = sink + LevelMeter::barFraction(i, 800000000.0 + n / 24.0, 0.8, true);
        std::printf("bar pattern, one frame of 5 bars: %.1f ns\n", double(timer.nsecsElapsed()) / frames);
    }

    // One redraw of a meter into an image the size of the meter.
    {
        LevelMeter meter(0.8, true, 5, 16);
        QImage image(meter.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        std::vector<double> us;
        for (int n = 0; n < 2000; ++n) {
            QElapsedTimer timer;
            timer.start();
            meter.render(&image);
            us.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
        std::printf("meter redraw (5 bars, 2x): median %.1f us\n", median(us));
    }

    // Redraws over two seconds: shown and active, then inactive, then active but hidden.
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *meter = new LevelMeter(0.8, true, 5, 16, &window);
        layout->addWidget(meter);
        PaintCounter counter;
        meter->installEventFilter(&counter);
        window.show();
        QTest::qWait(100);

        const auto count = [&](const char *what) {
            counter.paints = 0;
            QElapsedTimer timer;
            timer.start();
            QTest::qWait(2000);
            std::printf("%s: %.1f redraws per second\n", what, counter.paints * 1000.0 / double(timer.elapsed()));
        };
        count("meter shown and active");
        meter->setActive(false);
        QTest::qWait(100);
        count("meter shown, inactive");
        meter->setActive(true);
        window.hide();
        count("meter active, window hidden");
    }
    std::fflush(stdout);

    // Each step: the change, the layout it causes and the paint of the shown window, to the end
    // of the flush. Paint events of every widget are counted.
    PaintCounter counter;
    app.installEventFilter(&counter);
    for (int rows : {12, 300})
        benchWindow(rows, counter);
    return 0;
}
