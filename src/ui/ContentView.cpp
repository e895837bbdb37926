/*
 * The splash's callback drives the hand-over: it clears showSplash and starts the fade, whose end
 * deletes the splash, so showSplash turns false about 450 ms before splashRemoved is emitted.
 */
#include "ui/ContentView.h"

#include "ports/AudioEngine.h"
#include "ui/MainView.h"
#include "ui/splash/SplashView.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QVBoxLayout>

ContentView::ContentView(MultiOutputController &controller, ZoneStore &zones, Preferences &preferences,
                         std::unique_ptr<engine::AudioEngine> engine, SplashAnimation::Sources splash, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("contentView"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_mainView = new MainView(controller, zones, preferences, std::move(engine), this);
    layout->addWidget(m_mainView);

    // Not in the layout: the splash covers the whole content and follows its size by itself.
    m_splash = new SplashView([this] { splashFinished(); }, kSplashDuration, std::move(splash), this);
    m_splash->setObjectName(QStringLiteral("splash"));
    m_splash->raise();
}

ContentView::~ContentView()
{
    // Stopping midway does not emit finished, so a view destroyed during the fade sends no
    // splashRemoved.
    if (m_fade)
        m_fade->stop();
}

void ContentView::splashFinished()
{
    // A repeated call neither signals again nor starts a second fade.
    if (!m_showSplash || !m_splash)
        return;
    m_showSplash = false;
    emit showSplashChanged();

    auto *fade = new QPropertyAnimation(m_splash, "opacity", this);
    fade->setDuration(kFadeMs);
    fade->setStartValue(m_splash->opacity());
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        // Deleting clears the QPointer, so splash() is already null for whoever handles
        // splashRemoved.
        delete m_splash.data();
        emit splashRemoved();
    });
    // The animation deletes itself once stopped; the QPointer then turns null, which the
    // destructor relies on.
    m_fade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}
