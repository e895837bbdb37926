#include "FakeImageSource.h"

#include "ui/splash/SplashAnimation.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace {

using Frame = FakeImageSource::Frame;

void waitForLoad(const SplashAnimation &anim)
{
    if (!anim.isLoadingEnded()) {
        QSignalSpy ended(&anim, &SplashAnimation::loadingEnded);
        ASSERT_TRUE(ended.wait(5000));
    }
}

} // namespace

TEST(SplashAnimation, StartsAndTotalFollowTheFrameDelays)
{
    const QImage img = FakeImageSource::solid(Qt::red);
    const QVariantMap noPng{{QStringLiteral("{GIF}"), QVariantMap{}}};
    struct Case {
        const char *name;
        std::vector<Frame> frames;
        QList<double> starts;
        double total;
    };
    const Case cases[] = {
        {"three delays", FakeImageSource::timed({0.125, 0.25, 0.5}), {0, 0.125, 0.375}, 0.875},
        {"unclamped wins over clamped",
         {{img, FakeImageSource::pngDelays(0.01, 0.1)}, {img, FakeImageSource::pngDelays(0.5)}},
         {0, 0.01},
         0.51},
        {"clamped when there is no unclamped", {{img, FakeImageSource::pngDelays({}, 0.2)}}, {0}, 0.2},
        {"an integer delay is a number", {{img, FakeImageSource::pngDelays(1)}}, {0}, 1.0},
        {"a zero delay stays zero", FakeImageSource::timed({0.125, 0, 0.125}), {0, 0.125, 0.125}, 0.25},
        {"no properties", {{img, std::nullopt}}, {0}, 0.083},
        {"no PNG dictionary", {{img, noPng}}, {0}, 0.083},
        {"empty PNG dictionary", {{img, FakeImageSource::pngDelays({})}}, {0}, 0.083},
        {"text is not a number", {{img, FakeImageSource::pngDelays(QStringLiteral("0.5"))}}, {0}, 0.083},
        {"text unclamped, clamped number", {{img, FakeImageSource::pngDelays(QStringLiteral("x"), 0.3)}}, {0}, 0.3},
        {"PNG dictionary of the wrong type",
         {{img, QVariantMap{{imageio::kCGImagePropertyPNGDictionary, 0.5}}}},
         {0},
         0.083},
        {"an undecodable frame is left out with its time",
         {{img, FakeImageSource::pngDelays(0.125)},
          {QImage(), FakeImageSource::pngDelays(7.0)},
          {img, FakeImageSource::pngDelays(0.25)}},
         {0, 0.125},
         0.375},
        {"no frames", {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SplashAnimation anim(FakeImageSource::sources(c.frames));
        waitForLoad(anim);
        EXPECT_EQ(anim.starts(), c.starts);
        EXPECT_EQ(anim.frames().size(), c.starts.size());
        EXPECT_DOUBLE_EQ(anim.total(), c.total);
    }
}

TEST(SplashAnimation, StartsAreRunningSumsInDoublePrecision)
{
    SplashAnimation anim(FakeImageSource::sources(FakeImageSource::timed({0.1, 0.2, 0.1})));
    waitForLoad(anim);
    ASSERT_EQ(anim.starts().size(), 3);
    EXPECT_EQ(anim.starts()[2], 0.1 + 0.2);
    EXPECT_GT(anim.starts()[2], 0.3);
    EXPECT_EQ(anim.frameIndex(0.3), 1);
}

TEST(SplashAnimation, FrameIndexLooksUpTheFrameOfATime)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::vector<double> delays;
        std::vector<std::pair<double, qsizetype>> lookups;
    };
    const Case cases[] = {
        {"three frames",
         {0.125, 0.25, 0.5},
         {{0, 0},
          {0.125, 1},
          {0.3, 1},
          {0.375, 2},
          {0.8, 2},
          {0.875, 2},
          {5, 2},
          {-1, 0},
          {nan, 0},
          {inf, 2},
          {-inf, 0},
          {0.124999, 0}}},
        {"a zero-length frame is never shown", {0.125, 0, 0.125}, {{0.125, 2}, {0.1, 0}, {0.2, 2}}},
        {"one frame", {0.4}, {{0, 0}, {0.2, 0}, {0.4, 0}, {9, 0}, {-3, 0}}},
        {"many frames", std::vector<double>(1000, 0.01), {{0.005, 0}, {5.0, 500}, {9.995, 999}, {10.5, 999}}},
        {"nothing loaded", {}, {{0, 0}, {1, 0}, {-1, 0}, {nan, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SplashAnimation anim(FakeImageSource::sources(FakeImageSource::timed(c.delays)));
        waitForLoad(anim);
        for (const auto &[t, index] : c.lookups)
            EXPECT_EQ(anim.frameIndex(t), index) << "t = " << t;
    }
    SplashAnimation missing({[] { return std::optional<QByteArray>(); },
                             [](const QByteArray &) { return std::unique_ptr<imageio::ImageSource>(); }});
    waitForLoad(missing);
    EXPECT_EQ(missing.frameIndex(0.5), 0);
}

TEST(SplashAnimation, DecodesInTheBackgroundAndPublishesAllThreeInOneMainThreadStep)
{
    std::atomic<bool> decodedOnMainThread{true};
    QThread *mainThread = QThread::currentThread();
    SplashAnimation::Sources sources = FakeImageSource::sources(FakeImageSource::timed({0.125, 0.25, 0.5}));
    sources.asset = [&decodedOnMainThread, mainThread] {
        decodedOnMainThread = QThread::currentThread() == mainThread;
        return std::optional<QByteArray>(QByteArray("fake"));
    };
    SplashAnimation anim(sources);
    EXPECT_TRUE(anim.frames().isEmpty());
    EXPECT_EQ(anim.total(), 0.0);

    struct Seen {
        qsizetype frames, starts;
        double total;
        bool onMainThread;
    };
    std::vector<Seen> seen;
    auto record = [&] {
        seen.push_back(
            {anim.frames().size(), anim.starts().size(), anim.total(), QThread::currentThread() == mainThread});
    };
    QObject::connect(&anim, &SplashAnimation::framesChanged, record);
    QObject::connect(&anim, &SplashAnimation::startsChanged, record);
    QObject::connect(&anim, &SplashAnimation::totalChanged, record);
    waitForLoad(anim);

    EXPECT_FALSE(decodedOnMainThread);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.frames, 3);
        EXPECT_EQ(s.starts, 3);
        EXPECT_EQ(s.total, 0.875);
        EXPECT_TRUE(s.onMainThread);
    }
}

TEST(SplashAnimation, NoAssetOrUnreadableDataPublishesNothing)
{
    const SplashAnimation::Sources cases[] = {
        {[] { return std::optional<QByteArray>(); }, imageio::imageSourceCreateWithData},
        {[] { return std::optional<QByteArray>(QByteArray("not an image")); }, imageio::imageSourceCreateWithData},
    };
    for (const auto &sources : cases) {
        SplashAnimation anim(sources);
        QSignalSpy frames(&anim, &SplashAnimation::framesChanged);
        QSignalSpy total(&anim, &SplashAnimation::totalChanged);
        waitForLoad(anim);
        EXPECT_TRUE(anim.frames().isEmpty());
        EXPECT_TRUE(anim.starts().isEmpty());
        EXPECT_EQ(anim.total(), 0.0);
        EXPECT_EQ(frames.count(), 0);
        EXPECT_EQ(total.count(), 0);
    }
}

TEST(SplashAnimation, LoadsTheBundledLogo)
{
    SplashAnimation anim(bundledSplashSources());
    waitForLoad(anim);
    ASSERT_GT(anim.frames().size(), 10);
    EXPECT_EQ(anim.starts().front(), 0.0);
    EXPECT_NEAR(anim.total(), 1.6, 0.05);
    for (const QImage &frame : anim.frames())
        EXPECT_EQ(frame.size(), anim.frames().front().size());
}

TEST(SplashAnimation, DestroyedWhileDecodingDropsTheResult)
{
    auto release = std::make_shared<QSemaphore>();
    auto done = std::make_shared<QSemaphore>();
    SplashAnimation::Sources sources = FakeImageSource::sources(FakeImageSource::timed({0.5}));
    const auto create = sources.createImageSource;
    sources.createImageSource = [release, done, create](const QByteArray &bytes) {
        release->acquire();
        auto source = create(bytes);
        done->release();
        return source;
    };
    auto *anim = new SplashAnimation(sources);
    delete anim;
    release->release();
    ASSERT_TRUE(done->tryAcquire(1, 5000));
    QThreadPool::globalInstance()->waitForDone(5000);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}
