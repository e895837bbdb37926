#include "ui/ContentView.h"
#include "ui/MainView.h"
#include "ui/splash/SplashView.h"

#include "FakeAudioEngine.h"
#include "ModelRig.h"
#include "splash/FakeImageSource.h"

#include <QCoreApplication>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace hal;

namespace {

struct ContentRig : ModelRig {
    std::unique_ptr<ContentView> view;

    ContentRig() : ModelRig({usbID, builtinID})
    {
        start();
        view = std::make_unique<ContentView>(*controller, *store, preferences, std::make_unique<FakeAudioEngine>(),
                                             bundledSplashSources());
        view->resize(520, 720);
        view->show();
        settle();
    }

    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
};

} // namespace

TEST(ContentView, SplashCoversAMainViewThatIsLiveBeneathIt)
{
    ContentRig rig;
    SplashView *splash = rig.view->splash();
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(rig.view->showSplash());
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->geometry(), rig.view->rect());
    EXPECT_EQ(splash->playbackDuration(), 1.6);
    // The splash is what the user sees and clicks: it lies above the main view.
    EXPECT_EQ(rig.view->childAt(rig.view->rect().center()), splash);

    MainView *main = rig.view->mainView();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->rows().size(), 2);
    // A device that arrives while the splash plays is already in the view beneath.
    rig.hw.addOutput(11, QStringLiteral("hdmi"), QStringLiteral("TV"), fourCC("hdmi"));
    rig.settle();
    EXPECT_EQ(main->rows().size(), 3);

    // The splash follows the window's size.
    rig.view->resize(800, 900);
    rig.settle();
    EXPECT_EQ(splash->geometry(), rig.view->rect());
}

TEST(ContentView, FinishedSplashFadesOutAndIsRemovedWhileTheMainViewStays)
{
    ContentRig rig;
    MainView *main = rig.view->mainView();
    const QList<DeviceRow *> rows = main->rows();
    QPointer<SplashView> splash = rig.view->splash();
    QSignalSpy removed(rig.view.get(), &ContentView::splashRemoved);
    QSignalSpy shown(rig.view.get(), &ContentView::showSplashChanged);

    QTest::mouseClick(splash, Qt::LeftButton, {}, splash->rect().center());
    EXPECT_FALSE(rig.view->showSplash());
    EXPECT_EQ(shown.count(), 1);
    // Still there, fading: an ease-out over 0.45 s on the splash's opacity.
    ASSERT_TRUE(splash);
    auto *fade = rig.view->findChild<QPropertyAnimation *>();
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->targetObject(), splash.data());
    EXPECT_EQ(fade->propertyName(), QByteArray("opacity"));
    EXPECT_EQ(fade->duration(), 450);
    EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_EQ(fade->endValue().toDouble(), 0.0);
    // The view beneath already takes clicks while the splash fades.
    EXPECT_NE(rig.view->childAt(rig.view->rect().center()), splash.data());

    ASSERT_TRUE(removed.wait(3000));
    EXPECT_FALSE(splash);
    EXPECT_EQ(rig.view->splash(), nullptr);
    EXPECT_TRUE(rig.view->findChildren<SplashView *>().isEmpty());
    // Not rebuilt: the same main view with the same rows.
    EXPECT_EQ(rig.view->mainView(), main);
    EXPECT_EQ(main->rows(), rows);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(shown.count(), 1);
}

TEST(ContentView, CannotBeMadeSmallerThanTheMinimum)
{
    ContentRig rig;
    EXPECT_EQ(rig.view->minimumSize(), QSize(460, 560));
    rig.view->resize(200, 300);
    EXPECT_EQ(rig.view->size(), QSize(460, 560));
}
