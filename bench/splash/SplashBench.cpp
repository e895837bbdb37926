// What the launch splash costs: decoding the bundled animated logo (off the main thread),
// the memory its frames hold while the splash lives, the main-thread time of one redraw and
// of one frame lookup. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include "ports/ApplicationResources.h"
#include "ports/ImageSource.h"
#include "ui/splash/SplashAnimation.h"
#include "ui/splash/SplashView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Figures {
    double median;
    double worst;
};

// The bundled asset, read by the real image reader, as the application binds it.
SplashAnimation::Sources bundled()
{
    return {[] { return resources::dataAsset(QStringLiteral("SplashAnim")); },
            [](const QByteArray &bytes) { return imageio::imageSourceCreateWithData(bytes); },
            imageio::returnFreedMemory};
}

Figures summarize(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    const auto bytes = resources::dataAsset(QStringLiteral("SplashAnim"));
    if (!bytes) {
        std::printf("no bundled splash animation\n");
        return 1;
    }

    constexpr int runs = 10;
    std::vector<double> decodeMs;
    std::size_t frames = 0;
    qint64 frameBytes = 0;
    QSize canvas;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto source = imageio::imageSourceCreateWithData(*bytes);
        frames = source ? source->getCount() : 0;
        frameBytes = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const QImage image = source->createImageAtIndex(i);
            frameBytes += image.sizeInBytes();
            canvas = image.size();
        }
        decodeMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures decode = summarize(decodeMs);
    std::printf("splash file          %10.1f KiB, %zu frames of %dx%d\n", double(bytes->size()) / 1024.0, frames,
                canvas.width(), canvas.height());
    std::printf("decode all frames    %10.2f ms median, %.2f ms worst (background thread)\n", decode.median,
                decode.worst);
    std::printf("frames in memory     %10.1f MiB while the splash is shown\n", double(frameBytes) / 1048576.0);

    std::vector<double> readyMs;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        SplashAnimation anim(bundled());
        QSignalSpy ended(&anim, &SplashAnimation::loadingEnded);
        ended.wait(10000);
        readyMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures ready = summarize(readyMs);
    std::printf("creation to playback %10.2f ms median, %.2f ms worst\n", ready.median, ready.worst);

    SplashAnimation anim(bundled());
    QSignalSpy ended(&anim, &SplashAnimation::loadingEnded);
    ended.wait(10000);
    constexpr int lookups = 1000000;
    QElapsedTimer lookupTimer;
    lookupTimer.start();
    qsizetype sum = 0;
    for (int i = 0; i < lookups; ++i)
        sum += anim.frameIndex(anim.total() * double(i) / lookups);
    std::printf("frameIndex           %10.1f ns per lookup (checksum %lld)\n",
                double(lookupTimer.nsecsElapsed()) / lookups, static_cast<long long>(sum));

    double now = 0;
    SplashView view([] {}, 1.6, bundled(), [&now] { return now; });
    view.resize(460, 560);
    view.show();
    QSignalSpy playing(&view, &SplashView::playingChanged);
    playing.wait(10000);
    QImage target(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(2);
    std::vector<double> paintMs;
    for (int i = 0; i < 200; ++i) {
        now = 1.6 * (i % 32) / 32.0 + 0.01; // a different frame every time
        QElapsedTimer timer;
        timer.start();
        view.render(&target);
        paintMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures paint = summarize(paintMs);
    std::printf("redraw, new frame    %10.2f ms median, %.2f ms worst (main thread, 2x)\n", paint.median, paint.worst);
    paintMs.clear();
    for (int i = 0; i < 200; ++i) {
        view.setOpacity(1.0 - i / 200.0);
        QElapsedTimer timer;
        timer.start();
        view.render(&target);
        paintMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Figures fade = summarize(paintMs);
    std::printf("redraw, same frame   %10.2f ms median, %.2f ms worst (main thread, 2x, fading)\n", fade.median,
                fade.worst);
    return 0;
}
