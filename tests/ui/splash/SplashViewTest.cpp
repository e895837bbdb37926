/*
 * Drives a splash widget from decoding through playback to its end by timeout, click or key. The
 * tests give the view a callback that counts finishes, a playback time and a set of image sources;
 * the first also passes a clock it sets by hand. Playback starts once frames are loaded, so the
 * tests wait on the view's signals or poll with a time limit. Where the splash covers another
 * widget, they also check that input stops at the splash until it has finished and goes through
 * afterwards.
 */
#include "FakeImageSource.h"

#include "ui/splash/SplashView.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// The function from clock() copies the shared pointer, not the number, so writing to *now moves
// the time the view reads. The start of 100 rather than 0 means that a raw reading taken for
// elapsed time would pick the wrong frame.
struct FakeClock {
    std::shared_ptr<double> now = std::make_shared<double>(100.0);
    SplashView::Clock clock() const
    {
        return [now = now] { return *now; };
    }
};

QColor centre(SplashView &view)
{
    // grab() paints the widget afresh, so this sees what painting gives now, not what is on the
    // screen.
    const QImage shot = view.grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

// Sources whose decoding waits until the test lets it go.
SplashAnimation::Sources heldBack(const std::shared_ptr<QSemaphore> &gate, std::vector<FakeImageSource::Frame> frames)
{
    SplashAnimation::Sources sources = FakeImageSource::sources(std::move(frames));
    // Replaces just the step that delivers the bytes. One release lets one call through, and the
    // copied pointer keeps the semaphore alive while a loader still waits on it.
    sources.asset = [gate] {
        gate->acquire();
        return std::optional<QByteArray>(QByteArray("fake"));
    };
    return sources;
}

} // namespace

TEST(SplashView, ShowsTheFrameOfTheStretchedTimeScaledIntoItsBox)
{
    FakeClock clock;
    int finishes = 0;
    QWidget window;
    window.resize(500, 600);
    SplashView view([&] { ++finishes; }, 1.6, FakeImageSource::sources(FakeImageSource::timed({0.125, 0.25, 0.5})),
                    clock.clock(), &window);
    window.show();
    // The view was given no size: it takes the parent's rectangle by itself.
    EXPECT_EQ(view.geometry(), window.rect());
    QSignalSpy playing(&view, &SplashView::playingChanged);
    // wait() counts a signal that arrives while it runs the event loop, so playback has to start
    // from there and not in the constructor.
    ASSERT_TRUE(playing.wait(5000));
    ASSERT_TRUE(view.isPlaying());

    // 0.875 s of frames over 1.6 s: frame starts 0, 0.125 and 0.375 fall at 0, 0.229 and 0.686 s.
    struct Case {
        double elapsed;
        qsizetype frame;
        QColor colour;
    };
    // The rows lie on both sides of the frame starts: 0.2 is before 0.229, 0.3 after it, and 0.8
    // is past 0.686. At 1.6 and beyond, the index stays on the last frame.
    const Case cases[] = {{0.0, 0, Qt::red},  {0.2, 0, Qt::red},  {0.3, 1, Qt::green},
                          {0.8, 2, Qt::blue}, {1.6, 2, Qt::blue}, {3.0, 2, Qt::blue}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.elapsed);
        *clock.now = 100.0 + c.elapsed;
        // The index must follow the clock at once, without a turn of the event loop; the picture
        // may lag behind it.
        EXPECT_EQ(view.currentFrameIndex(), c.frame);
        // A jump of the clock past the frames decoded ahead shows the new one once it is decoded.
        EXPECT_TRUE(QTest::qWaitFor([&] { return centre(view) == c.colour; }, 5000));
    }

    // A 46 x 30 frame grows to fill the 460 x 300 box in the middle of the 500 x 600 window.
    const QImage shot = view.grab().toImage();
    const QColor background = view.palette().color(QPalette::Window);
    // Centring gives (500 - 460) / 2 = 20 and (600 - 300) / 2 = 150, so the box spans x 20 to 480
    // and y 150 to 450. The first two points lie just inside opposite corners, the next two just
    // left of it and above it.
    EXPECT_EQ(shot.pixelColor(22, 152), QColor(Qt::blue));
    EXPECT_EQ(shot.pixelColor(477, 447), QColor(Qt::blue));
    EXPECT_EQ(shot.pixelColor(15, 300), background);
    EXPECT_EQ(shot.pixelColor(250, 145), background);
    // The injected clock stands at 3.0 s, past the 1.6 s playback time, yet moving it must not end
    // the splash by itself.
    EXPECT_EQ(finishes, 0);

    // No event loop runs before the check, so the view has to follow within the parent's own
    // resize.
    window.resize(700, 640);
    EXPECT_EQ(view.geometry(), window.rect());
}

TEST(SplashView, FinishesOnceWhenThePlaybackTimeIsOver)
{
    int finishes = 0;
    SplashView view([&] { ++finishes; }, 0.15, FakeImageSource::sources(FakeImageSource::timed({0.4})), nullptr);
    view.resize(300, 200);
    view.show();
    QSignalSpy finished(&view, &SplashView::finishedChanged);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(view.isFinished());
    EXPECT_FALSE(view.isPlaying());
    // The finished splash keeps its last frame while it fades, and lets clicks through.
    EXPECT_EQ(centre(view), QColor(Qt::red));
    view.setOpacity(0.5);
    EXPECT_NE(centre(view), QColor(Qt::red));
    EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));
    // Twice the playback time, which gives a second finish room to show up.
    QTest::qWait(300);
    EXPECT_EQ(finishes, 1);
}

TEST(SplashView, AClickFinishesAtOnceAndTheTimerDoesNotFinishAgain)
{
    struct Case {
        const char *name;
        bool clickBeforeLoading;
    };
    for (const Case &c : {Case{"while playing", false}, Case{"before the frames are loaded", true}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<QSemaphore>();
        int finishes = 0;
        QWidget window;
        window.resize(300, 200);
        // Beneath the splash, as the main view is: it must not see the click.
        QWidget beneath(&window);
        beneath.setGeometry(window.rect());
        int clicksBeneath = 0;
        struct Counter : QObject {
            int *count;
            explicit Counter(int *c) : count(c) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::MouseButtonPress)
                    ++*count;
                // Returning false lets the press go on to the widget, so counting does not change
                // delivery.
                return false;
            }
        } counter(&clicksBeneath);
        beneath.installEventFilter(&counter);
        SplashView view([&] { ++finishes; }, 0.3, heldBack(gate, FakeImageSource::timed({0.125, 0.25})), nullptr,
                        &window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QSignalSpy playing(&view, &SplashView::playingChanged);
        if (!c.clickBeforeLoading) {
            gate->release();
            ASSERT_TRUE(playing.wait(5000));
        }
        // The click goes to the native window, so Qt itself picks the widget at that point. Sent
        // straight to a widget, it would say nothing about which one is on top.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
        EXPECT_EQ(finishes, 1);
        EXPECT_TRUE(view.isFinished());
        EXPECT_EQ(clicksBeneath, 0);
        // When the click came first, this is what frees the loader, so its frames arrive at a
        // splash that has already finished and must not start it.
        gate->release();
        QSignalSpy ended(view.animation(), &SplashAnimation::loadingEnded);
        // Loading may have ended before the spy existed, and waiting for a signal that has already
        // come would time out.
        if (!view.animation()->isLoadingEnded()) {
            ASSERT_TRUE(ended.wait(5000));
        }
        // Longer than the 0.3 s playback time, so a timer still running would have fired by now.
        QTest::qWait(500);
        EXPECT_EQ(finishes, 1);
        // Once finished, clicks reach the view beneath.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
        EXPECT_EQ(finishes, 1);
        EXPECT_EQ(clicksBeneath, 1);
        EXPECT_FALSE(view.isPlaying());
    }
}

TEST(SplashView, WithoutAnAnimationShowsTheBackgroundUntilClicked)
{
    // The first source yields no bytes, the second a frame with a null image. Both end loading
    // with nothing to play.
    const SplashAnimation::Sources cases[] = {
        {[] { return std::optional<QByteArray>(); }, imageio::imageSourceCreateWithData, {}},
        FakeImageSource::sources({{QImage(), FakeImageSource::pngDelays(0.5)}}),
    };
    for (const auto &sources : cases) {
        int finishes = 0;
        SplashView view([&] { ++finishes; }, 0.1, sources, nullptr);
        view.resize(300, 200);
        view.show();
        QSignalSpy ended(view.animation(), &SplashAnimation::loadingEnded);
        ASSERT_TRUE(ended.wait(5000));
        // More than twice the 0.1 s playback time: without playback, that time must not finish the
        // splash.
        QTest::qWait(250);
        EXPECT_FALSE(view.isPlaying());
        EXPECT_EQ(finishes, 0);
        EXPECT_EQ(view.currentFrameIndex(), -1);
        EXPECT_EQ(centre(view), view.palette().color(QPalette::Window));
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(150, 100));
        EXPECT_EQ(finishes, 1);
    }
}

TEST(SplashView, PlaysTheBundledLogo)
{
    int finishes = 0;
    SplashView view([&] { ++finishes; }, 1.6, bundledSplashSources());
    view.resize(460, 560);
    view.show();
    QSignalSpy playing(&view, &SplashView::playingChanged);
    ASSERT_TRUE(playing.wait(5000));
    // A loader that returned just the first image would still play and finish; the count catches
    // that.
    EXPECT_GT(view.animation()->frameCount(), 10);
    QSignalSpy finished(&view, &SplashView::finishedChanged);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(view.currentFrameIndex(), view.animation()->frameCount() - 1);
}

TEST(SplashView, AnyMouseButtonOrKeyFinishesItAndTheViewBeneathSeesNothingOfIt)
{
    struct Case {
        const char *name;
        std::function<void(QWidget &window, QWidget &focused)> act;
    };
    const auto click = [](Qt::MouseButton button) {
        return [button](QWidget &window, QWidget &) {
            QTest::mouseClick(window.windowHandle(), button, {}, QPoint(20, 20));
        };
    };
    const auto key = [](Qt::Key which) {
        // The key goes to the widget beneath, which has the focus, so the splash must catch it
        // without having the focus itself.
        return [which](QWidget &, QWidget &focused) { QTest::keyClick(&focused, which); };
    };
    const Case cases[] = {
        {"left button", click(Qt::LeftButton)},
        {"right button", click(Qt::RightButton)},
        {"middle button", click(Qt::MiddleButton)},
        {"back button", click(Qt::BackButton)},
        {"a letter", key(Qt::Key_A)},
        {"Space", key(Qt::Key_Space)},
        {"Tab", key(Qt::Key_Tab)},
        {"Escape", key(Qt::Key_Escape)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int finishes = 0;
        QWidget window;
        window.resize(300, 200);
        // Beneath the splash, as the main view is, with the focus.
        QLineEdit beneath(&window);
        beneath.setGeometry(window.rect());
        // Gives Tab somewhere to go; without a second widget that takes focus, the focus check
        // below would prove nothing for that key.
        QPushButton other(QStringLiteral("x"), &window);
        int presses = 0;
        struct Counter : QObject {
            int *count;
            explicit Counter(int *n) : count(n) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::MouseButtonPress)
                    ++*count;
                return false;
            }
        } counter(&presses);
        beneath.installEventFilter(&counter);
        // 30 s is far longer than the test takes, so a finish counted below comes from the input
        // and not from the timeout.
        SplashView view([&] { ++finishes; }, 30.0, FakeImageSource::sources(FakeImageSource::timed({0.5})), nullptr,
                        &window);
        window.show();
        window.activateWindow();
        // QApplication::focusWidget() reports a widget only in the active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        beneath.setFocus();

        c.act(window, beneath);
        EXPECT_EQ(finishes, 1);
        EXPECT_TRUE(view.isFinished());
        EXPECT_EQ(presses, 0);
        EXPECT_TRUE(beneath.text().isEmpty());
        EXPECT_EQ(QApplication::focusWidget(), &beneath) << "the key did not move the focus either";

        // From then on keys and clicks belong to the view beneath.
        QTest::keyClick(&beneath, Qt::Key_B);
        EXPECT_EQ(beneath.text(), QStringLiteral("b"));
        EXPECT_EQ(finishes, 1);
    }
}
