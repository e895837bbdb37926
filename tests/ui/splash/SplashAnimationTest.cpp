/*
 * Checks how a SplashAnimation loads its frames, maps a time to a frame and hands frames out. It
 * is built from a set of callbacks, which give it fake frames or the bundled animation. Loading
 * runs away from the main thread and publishes its result on it, so tests wait for the end of
 * loading before they read the start times, the total or the frame count. After that a frame may
 * still come back null until it has been decoded again, and tests that want its picture ask
 * repeatedly while events are processed.
 */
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

// Looks at the flag first, because a signal that has already been emitted would never arrive and
// the wait would run out. On a timeout the assertion leaves only this helper; the calling test
// goes on with a recorded failure.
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
    // A dictionary for another format, which must be treated like having no PNG dictionary.
    const QVariantMap noPng{{QStringLiteral("{GIF}"), QVariantMap{}}};
    struct Case {
        const char *name;
        std::vector<Frame> frames;
        QList<double> starts;
        double total;
    };
    // Each start is the sum of the delays before it, and the total adds the last delay: 0.125,
    // 0.25 and 0.5 give starts 0, 0.125 and 0.375 and the total 0.875. A frame without a usable
    // number counts as 0.083, while zero is usable and stays. The undecodable frame vanishes with
    // its 7.0, which leaves 0.125 + 0.25 = 0.375.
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
        // Compares the start times exactly, while the total may differ by a few units in the last
        // place.
        EXPECT_EQ(anim.starts(), c.starts);
        EXPECT_EQ(anim.frameCount(), c.starts.size());
        EXPECT_DOUBLE_EQ(anim.total(), c.total);
    }
}

TEST(SplashAnimation, StartsAreRunningSumsInDoublePrecision)
{
    SplashAnimation anim(FakeImageSource::sources(FakeImageSource::timed({0.1, 0.2, 0.1})));
    waitForLoad(anim);
    ASSERT_EQ(anim.starts().size(), 3);
    // In doubles 0.1 + 0.2 is slightly more than 0.3. The third frame therefore starts just after
    // 0.3, and a lookup at 0.3 still finds the second one. Rounding the starts would break this.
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
    // The result is the last frame whose start is not later than the time. Times before the start
    // and NaN give 0, and times past the end give the last frame. With delays 0.125, 0, 0.125 the
    // starts are 0, 0.125, 0.125, so 0.125 finds index 2 and the zero-length frame is passed over.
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
                             [](const QByteArray &) { return std::unique_ptr<imageio::ImageSource>(); },
                             {}});
    waitForLoad(missing);
    // Zero is also the answer when there are no frames, so the index alone does not promise that a
    // frame exists.
    EXPECT_EQ(missing.frameIndex(0.5), 0);
}

TEST(SplashAnimation, DecodesInTheBackgroundAndPublishesAllThreeInOneMainThreadStep)
{
    // Starts as true, so the test also fails if the asset callback is never called.
    std::atomic<bool> decodedOnMainThread{true};
    QThread *mainThread = QThread::currentThread();
    SplashAnimation::Sources sources = FakeImageSource::sources(FakeImageSource::timed({0.125, 0.25, 0.5}));
    // The asset callback stands in for the whole loading step: it notes the thread it is called
    // on.
    sources.asset = [&decodedOnMainThread, mainThread] {
        decodedOnMainThread = QThread::currentThread() == mainThread;
        return std::optional<QByteArray>(QByteArray("fake"));
    };
    SplashAnimation anim(sources);
    // Still empty even if the worker has finished by now, because the result is published through
    // the main thread's event loop, which has not run yet. For the same reason the connections
    // below cannot come too late.
    EXPECT_EQ(anim.frameCount(), 0);
    EXPECT_EQ(anim.total(), 0.0);

    struct Seen {
        qsizetype frames, starts;
        double total;
        bool onMainThread;
    };
    std::vector<Seen> seen;
    auto record = [&] {
        seen.push_back({anim.frameCount(), anim.starts().size(), anim.total(), QThread::currentThread() == mainThread});
    };
    // Connected without a receiver object, so the function runs directly on the emitting thread
    // and can record which one that is.
    QObject::connect(&anim, &SplashAnimation::frameCountChanged, record);
    QObject::connect(&anim, &SplashAnimation::startsChanged, record);
    QObject::connect(&anim, &SplashAnimation::totalChanged, record);
    waitForLoad(anim);

    EXPECT_FALSE(decodedOnMainThread);
    // Each of the three signals is emitted exactly once.
    ASSERT_EQ(seen.size(), 3u);
    // Even the first signal must find all three values already set. A listener to one of them may
    // read the others and must never see a mix of old and new.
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
        {[] { return std::optional<QByteArray>(); }, imageio::imageSourceCreateWithData, {}},
        {[] { return std::optional<QByteArray>(QByteArray("not an image")); }, imageio::imageSourceCreateWithData, {}},
    };
    // Loading has to report its end in these cases too, or waitForLoad() would time out.
    for (const auto &sources : cases) {
        SplashAnimation anim(sources);
        QSignalSpy frames(&anim, &SplashAnimation::frameCountChanged);
        QSignalSpy total(&anim, &SplashAnimation::totalChanged);
        waitForLoad(anim);
        EXPECT_EQ(anim.frameCount(), 0);
        // Asking for a frame that does not exist gives a null image.
        EXPECT_TRUE(anim.frame(0).isNull());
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
    ASSERT_GT(anim.frameCount(), 10);
    EXPECT_EQ(anim.starts().front(), 0.0);
    EXPECT_NEAR(anim.total(), 1.6, 0.05);
    const QSize size = anim.frame(0).size();
    EXPECT_FALSE(size.isEmpty());
    for (qsizetype i = 0; i < anim.frameCount(); ++i) {
        SCOPED_TRACE(i);
        QImage frame;
        // Asking again is part of the protocol: frame() returns null while the picture is not
        // ready, and qWaitFor() processes events between the attempts.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !(frame = anim.frame(i)).isNull(); }, 5000));
        EXPECT_EQ(frame.size(), size);
        // At most the frame asked for and kFramesAhead following ones are held, however long the
        // animation is.
        EXPECT_LE(anim.heldFrames(), 1 + SplashAnimation::kFramesAhead);
    }
}

namespace {

// Counts its decodings, and says when it is gone.
class CountingSource : public FakeImageSource {
public:
    // The counters are shared and atomic because the source is used and destroyed by background
    // work, which may outlast the animation.
    CountingSource(std::vector<Frame> frames, std::shared_ptr<std::atomic<int>> decoded,
                   std::shared_ptr<std::atomic<bool>> gone)
        : FakeImageSource(std::move(frames)),
          m_decoded(std::move(decoded)),
          m_gone(std::move(gone))
    {
    }
    // Records the moment of destruction, so the release callback can tell whether it runs before
    // or after it.
    ~CountingSource() override { *m_gone = true; }
    QImage createImageAtIndex(std::size_t i) override
    {
        // Counts attempts, so a frame that yields no picture is included.
        ++*m_decoded;
        return FakeImageSource::createImageAtIndex(i);
    }

private:
    std::shared_ptr<std::atomic<int>> m_decoded;
    std::shared_ptr<std::atomic<bool>> m_gone;
};

} // namespace

TEST(SplashAnimation, DecodesFramesShortlyBeforeTheyAreAskedForAndHoldsOnlyAFew)
{
    const std::vector<QColor> colours{Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta, Qt::gray};
    std::vector<Frame> frames = FakeImageSource::timed(std::vector<double>(colours.size(), 0.1), colours);
    // Left out, and the frames after it keep their colours.
    frames.insert(frames.begin() + 3, Frame{QImage(), FakeImageSource::pngDelays(0.1)});
    // Shared with the callbacks, which stay valid even when they run after the animation has been
    // destroyed.
    auto decoded = std::make_shared<std::atomic<int>>(0);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<int>>(0);
    auto sourceGoneAtRelease = std::make_shared<std::atomic<bool>>(false);
    SplashAnimation::Sources sources{
        [] { return std::optional<QByteArray>(QByteArray("fake")); },
        [frames, decoded, gone](const QByteArray &) -> std::unique_ptr<imageio::ImageSource> {
            return std::make_unique<CountingSource>(frames, decoded, gone);
        },
        [released, gone, sourceGoneAtRelease] {
            *sourceGoneAtRelease = gone->load();
            ++*released;
        }};

    auto anim = std::make_unique<SplashAnimation>(sources);
    waitForLoad(*anim);
    ASSERT_EQ(anim->frameCount(), qsizetype(colours.size()));
    // Eight attempts for seven usable frames, since the undecodable one has to be tried before it
    // can be left out.
    EXPECT_EQ(*decoded, int(frames.size())) << "loading decodes every frame once";
    EXPECT_EQ(anim->heldFrames(), 1) << "only the first frame is kept from loading";

    // Polls until the frame is there. After a timeout it returns an invalid colour, so the
    // comparison by the caller fails as well.
    const auto colourOf = [&](qsizetype i) {
        QImage image;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !(image = anim->frame(i)).isNull(); }, 5000)) << "frame " << i;
        return image.isNull() ? QColor() : image.pixelColor(0, 0);
    };
    const int afterLoading = *decoded;
    for (qsizetype i = 0; i < anim->frameCount(); ++i) {
        // Indices count usable frames only. Frame 3 is yellow and sits at position 4 of the
        // source, behind the undecodable one; a lookup by plain index would be off by one from
        // there on.
        EXPECT_EQ(colourOf(i), colours[std::size_t(i)]) << "frame " << i;
        EXPECT_LE(anim->heldFrames(), 1 + SplashAnimation::kFramesAhead) << "frame " << i;
    }
    // The frames not kept from loading are decoded once more, not over and over.
    QThreadPool::globalInstance()->waitForDone(5000);
    // Waiting for the thread pool first makes sure that frames being decoded ahead are included in
    // the count.
    EXPECT_LE(*decoded - afterLoading, int(frames.size()));
    // Skipping ahead lets go of the frames before; going back decodes them again.
    EXPECT_EQ(colourOf(1), colours[1]);
    EXPECT_EQ(colourOf(5), colours[5]);
    EXPECT_EQ(colourOf(0), colours[0]);
    // An index on either side of the range gives a null image.
    EXPECT_TRUE(anim->frame(-1).isNull());
    EXPECT_TRUE(anim->frame(anim->frameCount()).isNull());

    // Nothing may be released while the animation still lives and may need to decode again.
    EXPECT_EQ(*released, 0);
    anim.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return released->load() > 0; }, 5000));
    QThreadPool::globalInstance()->waitForDone(5000);
    // Read after the pool has run dry, so a second release would have been seen.
    EXPECT_EQ(*released, 1);
    EXPECT_TRUE(*sourceGoneAtRelease) << "memory is handed back only after the image source is gone";
}

TEST(SplashAnimation, DestroyedWhileDecodingDropsTheResult)
{
    // This semaphore holds the worker back until the animation is gone. The other two report that
    // the source has been created and that the memory callback has run.
    auto release = std::make_shared<QSemaphore>();
    auto done = std::make_shared<QSemaphore>();
    auto freed = std::make_shared<QSemaphore>();
    SplashAnimation::Sources sources = FakeImageSource::sources(FakeImageSource::timed({0.5}));
    sources.releaseMemory = [freed] { freed->release(); };
    // A copy of the original callback, taken before it is replaced; the new one would otherwise
    // call itself.
    const auto create = sources.createImageSource;
    sources.createImageSource = [release, done, create](const QByteArray &bytes) {
        release->acquire();
        auto source = create(bytes);
        done->release();
        return source;
    };
    auto *anim = new SplashAnimation(sources);
    // The destructor must not wait for the worker: the worker is let go only on the next line, so
    // waiting here would block for good.
    delete anim;
    release->release();
    ASSERT_TRUE(done->tryAcquire(1, 5000));
    EXPECT_TRUE(freed->tryAcquire(1, 5000)) << "what the decoding held is released when it ends";
    QThreadPool::globalInstance()->waitForDone(5000);
    // A result posted to the deleted object would be delivered here, so this is where using it
    // after its end would show.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}
