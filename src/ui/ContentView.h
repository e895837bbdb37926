#pragma once

#include "ui/splash/SplashView.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <memory>

class MainView;
class MultiOutputController;
class Preferences;
class ZoneStore;

namespace engine {
class AudioEngine;
}

// The content of one main window: the main view, live from the start, with the launch splash
// laid over it until the splash has played; then the splash fades away and is gone for good.
class ContentView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool showSplash READ showSplash NOTIFY showSplashChanged)

public:
    static constexpr double kSplashDuration = 1.6;
    static constexpr int kFadeMs = 450;
    static constexpr int kMinimumWidth = 460;
    static constexpr int kMinimumHeight = 560;

    // The controller, the store and the preferences must outlive the view; the engine is the
    // one the window's test tone plays through, `splash` where the launch animation comes from.
    ContentView(MultiOutputController &controller, ZoneStore &zones, Preferences &preferences,
                std::unique_ptr<engine::AudioEngine> engine, SplashAnimation::Sources splash,
                QWidget *parent = nullptr);
    ~ContentView() override;

    bool showSplash() const { return m_showSplash; }
    MainView *mainView() const { return m_mainView; }
    // The splash while it is shown or fading; none once it has been removed.
    SplashView *splash() const { return m_splash; }

signals:
    void showSplashChanged();
    // The splash has faded out and is deleted.
    void splashRemoved();

private:
    void splashFinished();

    bool m_showSplash = true;
    MainView *m_mainView = nullptr;
    QPointer<SplashView> m_splash;
    QPointer<QPropertyAnimation> m_fade;
};
