// What the launch splash costs. The memory figures come from fresh processes, one window each,
// shown as the application shows its main window: with the splash played over it (and faded and
// removed as the window does), without any splash, and with the splash but without handing the
// freed heap back to the system. Runs are interleaved; each figure is the median with min–max.
// Then, in this process: loading the bundled animated logo (off the main thread), how far ahead
// of its time each frame is decoded, the main-thread time of one redraw and of one frame lookup.
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise (xcb under Xvfb, say).
#include "ports/ApplicationResources.h"
#include "ports/ImageSource.h"
#include "ui/splash/SplashAnimation.h"
#include "ui/splash/SplashView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr double kPlayback = 1.6; // as the window plays it
// Sets the length of the real fade and is also part of the wait in the run without a splash, so
// both kinds of run last about as long.
constexpr int kFadeMs = 450;
constexpr int kWindowWidth = 520, kWindowHeight = 720;
// Runs per mode, so three modes start 15 processes. An odd number makes the median a true middle
// value.
constexpr int kRuns = 5;
constexpr double kWatchAfterRemoval = 3.0; // seconds of resident memory watched after the splash is gone

struct Figures {
    double median;
    double min;
    double max;
};

// Takes its own copy to sort. No values give three zeros, and an even count gives the upper middle
// value: the sixth smallest of ten.
Figures summarize(std::vector<double> values)
{
    if (values.empty())
        return {0, 0, 0};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// Resident set and its peak so far, in MB (10^6 bytes), from the kernel's own account.
struct Resident {
    double now = 0;
    double peak = 0;
    double anonymous = 0; // of now: heap and other memory of the process's own
};

// Fields whose line is absent, or all of them when the status file cannot be opened, stay 0.
Resident resident()
{
    QFile status(QStringLiteral("/proc/self/status"));
    Resident r;
    if (!status.open(QIODevice::ReadOnly))
        return r;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The kernel writes a label, blanks, a number and the unit kB, which means 1024 bytes.
        // "VmRSS:   123456 kB" is cut after the colon, squeezed to "123456 kB", and its first word
        // becomes 123456 * 1024 / 1e6 = 126.4 MB.
        const auto kb = [&line] {
            return line.mid(line.indexOf(':') + 1).simplified().split(' ').value(0).toDouble() * 1024.0 / 1e6;
        };
        if (line.startsWith("VmRSS:"))
            r.now = kb();
        else if (line.startsWith("VmHWM:"))
            r.peak = kb();
        else if (line.startsWith("RssAnon:"))
            r.anonymous = kb();
    }
    return r;
}

// The bundled asset, read by the real image reader, as the application binds it.
SplashAnimation::Sources bundled(bool giveBack = true)
{
    SplashAnimation::Sources sources;
    sources.asset = [] { return resources::dataAsset(QStringLiteral("SplashAnim")); };
    sources.createImageSource = [](const QByteArray &bytes) { return imageio::imageSourceCreateWithData(bytes); };
    // Otherwise the hook stays unset, which is the only difference between the two splash modes.
    if (giveBack)
        sources.releaseMemory = imageio::returnFreedMemory;
    return sources;
}

// One window as the application opens it, in a process of its own. Prints one line of figures.
int child(const QString &mode)
{
    // Any mode other than "plain" shows the splash, but only exactly "splash" gives the heap back,
    // so "splash-keep" differs in that alone.
    const bool splash = mode != QLatin1String("plain");
    QWidget window;
    window.resize(kWindowWidth, kWindowHeight);
    auto *content = new QWidget(&window); // stands for the main view beneath
    content->setGeometry(window.rect());
    content->setAutoFillBackground(true);

    QElapsedTimer clock;
    // -1 stands for "has not happened". The sampler waits for removedAt to leave it, and the run
    // without a splash prints it for the first frame.
    double firstFrameMs = -1, removedAt = -1, anonymousAtEnd = 0, deleteMs = 0;
    Resident during;
    QPointer<SplashView> view;
    // Catches the first paint that comes while the splash is playing; paints during loading are
    // let pass. Clearing the callback makes it fire once. The cast holds because the filter is
    // installed on the splash view only, and returning false lets the view paint as usual.
    struct FirstPaint : QObject {
        std::function<void()> seen;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && static_cast<SplashView *>(watched)->isPlaying() && seen) {
                seen();
                seen = nullptr;
            }
            return false;
        }
    } firstPaint;
    const auto removed = [&] { removedAt = double(clock.nsecsElapsed()) / 1e9; };
    if (splash) {
        view = new SplashView({}, kPlayback, bundled(mode == QLatin1String("splash")), &window);
        firstPaint.seen = [&] { firstFrameMs = double(clock.nsecsElapsed()) / 1e6; };
        view->installEventFilter(&firstPaint);
        QObject::connect(view, &SplashView::finishedChanged, &window, [&] {
            // As the window does: a fade, then the splash is deleted.
            auto *fade = new QPropertyAnimation(view, "opacity", &window);
            fade->setDuration(kFadeMs);
            fade->setStartValue(1.0);
            fade->setEndValue(0.0);
            QObject::connect(fade, &QPropertyAnimation::finished, &window, [&] {
                // The order matters: the reading comes before the deletion, so the peak covers
                // loading, playback and fade. The deletion is then timed alone, and only after it
                // is the removal noted, which starts the sampling.
                during = resident();
                QElapsedTimer deletion;
                deletion.start();
                // Deleted directly and not with deleteLater, so the whole cost falls between the
                // two clock readings.
                delete view.data();
                deleteMs = double(deletion.nsecsElapsed()) / 1e6;
                removed();
            });
            // The animation belongs to the window and not to the splash, so it survives the
            // deletion done in its own finished handler and is disposed of afterwards.
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        });
    } else {
        // As long as a splash would have lived.
        QTimer::singleShot(int((kPlayback * 1000) + kFadeMs + 60), &window, [&] {
            // Fires 1600 + 450 + 60 = 2110 ms after it is set up. From here the run goes on like
            // the others, with a reading and then the removal mark.
            during = resident();
            removed();
        });
    }

    // Filled every 10 ms, but only after the removal, so the first entry is the moment the splash
    // has just gone.
    std::vector<std::pair<double, double>> samples; // seconds since removal, resident MB
    QTimer sampler;
    sampler.setInterval(10);
    QObject::connect(&sampler, &QTimer::timeout, &window, [&] {
        if (removedAt < 0)
            return;
        const double since = double(clock.nsecsElapsed()) / 1e9 - removedAt;
        const Resident r = resident();
        samples.emplace_back(since, r.now);
        // Taken once, from the first sample at or past the three seconds. That same sample also
        // ends the event loop.
        if (since >= kWatchAfterRemoval && anonymousAtEnd == 0)
            anonymousAtEnd = r.anonymous;
        if (since >= kWatchAfterRemoval)
            QCoreApplication::quit();
    });
    // Started right before the window is shown, so the first frame and the removal are both
    // counted from showing it.
    clock.start();
    window.show();
    sampler.start();
    // Ends the process if the splash never finishes. It has to stay below the 30 s the parent
    // waits, so that the child can still print its line.
    QTimer::singleShot(20000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();

    // Gives the first sample at or after the wanted moment, so at(0.5) may be some 10 ms later
    // than half a second. If sampling stopped earlier the last sample stands in, and with no
    // samples the result is 0.
    const auto at = [&samples](double since) {
        for (const auto &[t, mb] : samples)
            if (t >= since)
                return mb;
        return samples.empty() ? 0.0 : samples.back().second;
    };
    // The parent splits this line at blanks and equals signs and looks values up by these keys, so
    // a renamed key must be changed in memoryFigures too.
    std::printf("peak=%.2f rss_gone=%.2f rss_half=%.2f rss_end=%.2f anon_end=%.2f first_frame_ms=%.1f removed_s=%.3f "
                "delete_ms=%.3f\n",
                during.peak, at(0.0), at(0.5), at(kWatchAfterRemoval), anonymousAtEnd, firstFrameMs, removedAt,
                deleteMs);
    return 0;
}

// Reads the line a child prints: "peak=81.20 rss_gone=79.05" becomes two entries. A field without
// exactly one equals sign is passed over.
std::map<QString, double> parse(const QByteArray &line)
{
    std::map<QString, double> values;
    for (const QByteArray &field : line.trimmed().split(' ')) {
        const auto parts = field.split('=');
        if (parts.size() == 2)
            values[QString::fromLatin1(parts[0])] = parts[1].toDouble();
    }
    return values;
}

void memoryFigures(const QString &program)
{
    // The order is relied on below, where positions 0, 1 and 2 are the three columns of the table.
    const QStringList modes{QStringLiteral("plain"), QStringLiteral("splash"), QStringLiteral("splash-keep")};
    std::map<QString, std::map<QString, std::vector<double>>> results;
    for (int run = 0; run < kRuns; ++run) {
        // Each round runs every mode once, so a slow change in the state of the machine falls on
        // all three alike instead of on the one measured last.
        for (const QString &mode : modes) {
            QProcess process;
            // Error output goes straight to the terminal, so that standard output holds nothing
            // but the figures to parse.
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // Starts this same program again; main sees the two arguments and runs a single window
            // instead of the benchmark.
            process.start(program, {QStringLiteral("--window"), mode});
            // A child that hangs or fails is named and left out, so its mode is summed up from
            // fewer runs.
            if (!process.waitForFinished(30000) || process.exitCode() != 0) {
                std::printf("child %s failed\n", qPrintable(mode));
                continue;
            }
            for (const auto &[key, value] : parse(process.readAllStandardOutput()))
                results[mode][key].push_back(value);
        }
    }
    // Asking for a mode or key without readings creates an empty list, which is shown as zeros.
    const auto cell = [&](const QString &mode, const char *key) {
        const Figures f = summarize(results[mode][QString::fromLatin1(key)]);
        return QString::asprintf("%6.1f (%.1f–%.1f)", f.median, f.min, f.max);
    };
    std::printf("resident memory, MB, median (min–max) of %d fresh processes each, one %dx%d window:\n", kRuns,
                kWindowWidth, kWindowHeight);
    std::printf("  %-36s %-20s %-20s %-20s\n", "", "without splash", "with splash", "with, heap kept");
    const struct {
        const char *label;
        const char *key;
    } rows[] = {{"peak, up to the splash's removal", "peak"},
                {"resident when it is gone", "rss_gone"},
                {"0.5 s after it is gone", "rss_half"},
                {"3 s after it is gone", "rss_end"},
                {"  of which anonymous (heap, stacks)", "anon_end"}};
    for (const auto &row : rows)
        std::printf("  %-36s %-20s %-20s %-20s\n", row.label, qPrintable(cell(modes[0], row.key)),
                    qPrintable(cell(modes[1], row.key)), qPrintable(cell(modes[2], row.key)));
    const double plainPeak = summarize(results[modes[0]][QStringLiteral("peak")]).median;
    const double splashPeak = summarize(results[modes[1]][QStringLiteral("peak")]).median;
    // Skips the ratio when there was no reading without a splash, which would divide by zero.
    // Peaks of 60 and 40 MB print as 1.50 x (+20.0 MB).
    if (plainPeak > 0)
        std::printf("  peak with / without splash           %6.2f x (%+.1f MB)\n", splashPeak / plainPeak,
                    splashPeak - plainPeak);
    std::printf("  window shown to first frame drawn    %s ms\n", qPrintable(cell(modes[1], "first_frame_ms")));
    std::printf("  window shown to splash removed       %s s\n", qPrintable(cell(modes[1], "removed_s")));
    std::printf("  deleting the splash (main thread)    %s ms with the heap handed back, %s ms without\n",
                qPrintable(cell(modes[1], "delete_ms")), qPrintable(cell(modes[2], "delete_ms")));
}

// Notes when each frame comes out of the reader.
class TimedSource : public imageio::ImageSource {
public:
    // Wraps the real reader and passes calls through. The mutex and the map are shared with
    // frameTiming, as decoding runs on another thread. The clock is only borrowed: it must be
    // running already and outlive this object.
    TimedSource(std::unique_ptr<imageio::ImageSource> inner, std::shared_ptr<QMutex> mutex,
                std::shared_ptr<std::map<std::size_t, double>> readyAt, const QElapsedTimer *clock)
        : m_inner(std::move(inner)),
          m_mutex(std::move(mutex)),
          m_readyAt(std::move(readyAt)),
          m_clock(clock)
    {
    }
    std::size_t getCount() override { return m_inner->getCount(); }
    QImage createImageAtIndex(std::size_t index) override
    {
        // Decodes before taking the lock, so the reader of the map is not held up by a decode, and
        // the time noted is when the picture is ready.
        QImage image = m_inner->createImageAtIndex(index);
        const QMutexLocker lock(m_mutex.get());
        (*m_readyAt)[index] = double(m_clock->nsecsElapsed()) / 1e9;
        return image;
    }
    std::optional<QVariantMap> copyPropertiesAtIndex(std::size_t index) override
    {
        return m_inner->copyPropertiesAtIndex(index);
    }

private:
    std::unique_ptr<imageio::ImageSource> m_inner;
    std::shared_ptr<QMutex> m_mutex;
    std::shared_ptr<std::map<std::size_t, double>> m_readyAt;
    const QElapsedTimer *m_clock;
};

// Plays the splash on the real clock and reports, for the frames decoded during playback, how
// long before its time each one was ready.
void frameTiming()
{
    // One clock serves both the decode times and the playback start, so they can be subtracted. It
    // is declared before the window, which owns the view, and so is destroyed after it.
    QElapsedTimer clock;
    clock.start();
    auto mutex = std::make_shared<QMutex>();
    auto readyAt = std::make_shared<std::map<std::size_t, double>>();
    SplashAnimation::Sources sources = bundled();
    // Replaces only the reader of the bundled sources, so loading and giving memory back go on as
    // they do in the application.
    sources.createImageSource = [mutex, readyAt, &clock](const QByteArray &bytes) {
        return std::make_unique<TimedSource>(imageio::imageSourceCreateWithData(bytes), mutex, readyAt, &clock);
    };
    QWidget window;
    window.resize(kWindowWidth, kWindowHeight);
    auto *view = new SplashView({}, kPlayback, sources, &window);
    // Watches before the window is shown, so that a start of playback that comes early is not
    // missed.
    QSignalSpy playing(view, &SplashView::playingChanged);
    window.show();
    playing.wait(10000);
    const double startedAt = double(clock.nsecsElapsed()) / 1e9;
    const SplashAnimation *anim = view->animation();
    // A copy of the decode times as playback starts, made under the lock because a decode may be
    // running. A frame whose time is still the same at the end was not decoded again.
    const std::map<std::size_t, double> afterLoading = [&] {
        const QMutexLocker lock(mutex.get());
        return *readyAt;
    }();
    QSignalSpy finished(view, &SplashView::finishedChanged);
    finished.wait(10000);
    std::vector<double> aheadMs;
    int late = 0;
    {
        // Locked again, as decoding may still go on after playback has finished.
        const QMutexLocker lock(mutex.get());
        for (qsizetype i = 0; i < anim->frameCount(); ++i) {
            // The comparison needs an entry from loading for every frame decoded later: at()
            // throws for an index the snapshot lacks.
            const auto it = readyAt->find(std::size_t(i));
            if (it == readyAt->end() || it->second == afterLoading.at(std::size_t(i)))
                continue; // kept from loading
            // A frame's start is scaled from the length of the animation to the length of
            // playback. A start at 0.5 of a total of 2.0 is due 0.4 s into 1.6 s; ready at 0.35 s,
            // it was 50 ms ahead. A late frame gives a negative value and is counted too.
            const double due = startedAt + anim->starts()[i] / anim->total() * kPlayback;
            aheadMs.push_back((due - it->second) * 1e3);
            late += it->second > due ? 1 : 0;
        }
    }
    const Figures ahead = summarize(aheadMs);
    std::printf("frames decoded during playback  %4zu of %lld, ready %.1f ms (median) and at least %.1f ms before "
                "their time; %d late\n",
                aheadMs.size(), static_cast<long long>(anim->frameCount()), ahead.median, ahead.min, late);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which picks its platform when it is built. Child
    // processes inherit the setting.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // Branches off before anything is loaded, so the memory of a child is that of its window and
    // splash alone.
    if (argc == 3 && QByteArray(argv[1]) == "--window")
        return child(QString::fromLatin1(argv[2]));

    const auto bytes = resources::dataAsset(QStringLiteral("SplashAnim"));
    if (!bytes) {
        std::printf("no bundled splash animation\n");
        return 1;
    }
    // The reader may be null; the line below then reports no frames and an empty image instead of
    // stopping.
    const auto source = imageio::imageSourceCreateWithData(*bytes);
    const QImage first = source ? source->createImageAtIndex(0) : QImage();
    std::printf("splash file          %10.1f KiB, %zu frames of %dx%d, %.1f MiB each when decoded\n",
                double(bytes->size()) / 1024.0, source ? source->getCount() : 0, first.width(), first.height(),
                double(first.sizeInBytes()) / 1048576.0);

    memoryFigures(QCoreApplication::applicationFilePath());

    std::vector<double> readyMs;
    // Each run builds a new animation and waits up to 10 s for its loading to end, so the time
    // covers reading and decoding from the start.
    for (int run = 0; run < 10; ++run) {
        QElapsedTimer timer;
        timer.start();
        SplashAnimation anim(bundled());
        QSignalSpy ended(&anim, &SplashAnimation::loadingEnded);
        ended.wait(10000);
        readyMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures ready = summarize(readyMs);
    std::printf("loading to playback  %10.2f ms median, %.2f–%.2f ms (background thread)\n", ready.median, ready.min,
                ready.max);
    frameTiming();

    // Loaded completely before the lookups, which need the frame times and the total.
    SplashAnimation anim(bundled());
    QSignalSpy ended(&anim, &SplashAnimation::loadingEnded);
    ended.wait(10000);
    constexpr int lookups = 1000000;
    QElapsedTimer lookupTimer;
    lookupTimer.start();
    // The sum is printed below, so the compiler cannot drop the lookups as unused work.
    qsizetype sum = 0;
    // Spreads the lookups evenly from 0 to just under the total, so early and late frames weigh
    // alike; i = 500000 asks for the middle.
    for (int i = 0; i < lookups; ++i)
        sum += anim.frameIndex(anim.total() * double(i) / lookups);
    std::printf("frameIndex           %10.1f ns per lookup (checksum %lld)\n",
                double(lookupTimer.nsecsElapsed()) / lookups, static_cast<long long>(sum));

    // The view reads its time from this variable, so the loops below choose the frame by setting
    // it. It is declared before the view, which refers to it.
    double now = 0;
    SplashView view([] {}, kPlayback, bundled(), [&now] { return now; });
    view.resize(460, 560);
    view.show();
    QSignalSpy playing(&view, &SplashView::playingChanged);
    // Waits until playback has begun, so that the redraws timed below draw frames of the
    // animation.
    playing.wait(10000);
    // Twice the size with a pixel ratio of 2, as on a high-density screen: 460 x 560 becomes 920 x
    // 1120 pixels.
    QImage target(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(2);
    std::vector<double> paintMs;
    for (int i = 0; i < 64; ++i) {
        // Steps of 0.05 s, gone through twice: i = 8 gives 0.41 s, and i = 32 is back at 0.01 s.
        now = kPlayback * (i % 32) / 32.0 + 0.01; // the next frame every time, in order, as playback asks
        // Its decoding ahead is given its share of a frame's time, as playback does.
        QElapsedTimer wait;
        wait.start();
        // Events are handled here, outside the timer below, so only drawing counts as redraw time.
        while (wait.elapsed() < 20)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QElapsedTimer timer;
        timer.start();
        // Draws at once into the image, whereas update() would only queue a paint and the timer
        // would miss it.
        view.render(&target);
        paintMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures paint = summarize(paintMs);
    std::printf("redraw, new frame    %10.2f ms median, %.2f ms worst (main thread, 2x)\n", paint.median, paint.max);
    paintMs.clear();
    // The time is no longer changed, so the same frame is drawn again while the opacity falls from
    // 1.0 to 0.005. Compared with the figure above, this shows what a new frame adds.
    for (int i = 0; i < 200; ++i) {
        view.setOpacity(1.0 - i / 200.0);
        QElapsedTimer timer;
        timer.start();
        view.render(&target);
        paintMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures fade = summarize(paintMs);
    std::printf("redraw, same frame   %10.2f ms median, %.2f ms worst (main thread, 2x, fading)\n", fade.median,
                fade.max);
    return 0;
}
