// What the device rows and their level meters cost on the main thread: the bar pattern of one
// frame, one meter redraw, how often a shown meter really redraws and an inactive one does not,
// and the in-place row update that every volume step of a drag causes. Runs on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise.
#include "ui/DeviceRow.h"
#include "ui/LevelMeter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

    // A volume drag: every step updates all rows in place (12 devices, 6 selected, active).
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        std::vector<DeviceRow *> rows;
        for (int i = 0; i < 12; ++i) {
            AudioOutputDevice device;
            device.id = hal::AudioObjectID(10 + i);
            device.uid = QStringLiteral("dev-%1").arg(i);
            device.name = QStringLiteral("Lautsprecher %1").arg(i);
            device.transport = i % 2 ? Transport::bluetooth : Transport::usb;
            rows.push_back(new DeviceRow(device, {}, &window));
            layout->addWidget(rows.back());
        }
        window.show();
        QTest::qWait(50);
        std::vector<double> us;
        for (int step = 0; step <= 1000; step += 5) {
            QElapsedTimer timer;
            timer.start();
            for (size_t i = 0; i < rows.size(); ++i) {
                DeviceRow::State state;
                state.isSelected = i % 2 == 0;
                state.isLocked = true;
                state.meterActive = state.isSelected;
                state.volume = i == 0 ? float(step) / 1000.0f : 0.7f;
                state.delayMs = 40;
                rows[i]->setState(state);
            }
            us.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
        std::printf("in-place update of 12 rows per volume step: median %.1f us\n", median(us));
    }
    return 0;
}
