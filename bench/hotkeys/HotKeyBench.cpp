// Main-thread cost of the hot-key re-registration that follows every change of the zone list,
// and the time from a key press to the hot key's action, against a private Xvfb. The press is
// injected through XTEST from the benchmark itself, its clock read right before the press leaves
// the process. Prints figures; asserts nothing.
#include "InjectedKeys.h"
#include "XvfbServer.h"

#include "hotkeys/HotKeyCenter.h"
#include "platform/keyboard/X11HotKeyPort.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Letters, digits and function keys with control+option: distinct combinations.
const std::uint32_t kKeys[] = {0,  1,  2,   3,   4,  5,   6,  7,  8,  9,   11,  12,  13,  14,  15, 16, 17,
                               18, 19, 20,  21,  22, 23,  25, 26, 28, 29,  31,  32,  34,  35,  37, 38, 40,
                               45, 46, 122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 49, 36};

} // namespace

int main(int argc, char **argv)
{
    XvfbServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "cannot start Xvfb: %s\n", qPrintable(error));
        return 1;
    }
    setenv("DISPLAY", qPrintable(server.display()), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        keyboard::X11HotKeyPort port;
        HotKeyCenter center(&port);

        for (int zones : {1, 10, 50}) {
            std::vector<double> cycles;
            for (int round = 0; round < 30; ++round) {
                const auto start = Clock::now();
                center.unregisterAll();
                for (int i = 0; i < zones; ++i)
                    center.registerHotKey(kKeys[i], 0x1800, [] {});
                cycles.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::printf("re-register %2d hot keys: median %.3f ms, worst %.3f ms (30 cycles)\n", zones, median(cycles),
                        *std::max_element(cycles.begin(), cycles.end()));
        }

        center.unregisterAll();
        int runs = 0;
        Clock::time_point ran;
        // Ends the wait below at once when the action runs.
        QTimer notify;
        notify.setSingleShot(true);
        center.registerHotKey(49, 0x1800, [&] {
            ++runs;
            ran = Clock::now();
            notify.start(0);
        });
        InjectedKeys keys(server.display());
        keys.press(InjectedKeys::controlLeft);
        keys.press(InjectedKeys::altLeft);
        keys.sync();
        std::vector<double> presses;
        constexpr int pressCount = 50;
        for (int i = 0; i < pressCount && keys.ok(); ++i) {
            const auto sent = keys.press(InjectedKeys::space);
            if (runs < i + 1) {
                QEventLoop loop;
                QObject::connect(&notify, &QTimer::timeout, &loop, &QEventLoop::quit);
                QTimer::singleShot(3000, &loop, &QEventLoop::quit);
                loop.exec();
            }
            keys.release(InjectedKeys::space);
            if (runs != i + 1) {
                std::printf("press %d was not delivered\n", i);
                result = 1;
                break;
            }
            presses.push_back(std::chrono::duration<double, std::milli>(ran - sent).count());
            // Presses apart, as a hand makes them.
            QEventLoop pause;
            QTimer::singleShot(20, &pause, &QEventLoop::quit);
            pause.exec();
        }
        keys.release(InjectedKeys::altLeft);
        keys.release(InjectedKeys::controlLeft);
        keys.sync();
        if (!keys.ok()) {
            std::printf("XTEST key injection is not available on %s\n", qPrintable(server.display()));
            result = 1;
        }
        if (!presses.empty())
            std::printf("press to action (Strg+Alt+Leertaste, injected in this process): median %.3f ms, min %.3f, "
                        "max %.3f (%zu presses)\n",
                        median(presses), *std::min_element(presses.begin(), presses.end()),
                        *std::max_element(presses.begin(), presses.end()), presses.size());
    }
    server.stop();
    return result;
}
