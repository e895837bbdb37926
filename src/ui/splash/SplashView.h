#pragma once

#include "ui/splash/SplashAnimation.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

// Covers its parent with the window background and plays the animated logo once, stretched
// or squeezed to playbackDuration, then reports that it is done. A click with any mouse button,
// or any key pressed in its window, finishes it at once; the view beneath sees neither.
// It starts loading the logo when it is first shown. When onFinish runs, the owner fades it
// out by animating `opacity` from 1 to 0 and then removes it with deleteLater(); once finished
// it keeps its last frame and lets clicks through to the live view beneath.
class SplashView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool finished READ isFinished NOTIFY finishedChanged)
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity NOTIFY opacityChanged)

public:
    static constexpr int kMaxLogoWidth = 460;
    static constexpr int kMaxLogoHeight = 300;

    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;

    // `sources` say where the animation comes from.
    SplashView(std::function<void()> onFinish, double playbackDuration, SplashAnimation::Sources sources,
               QWidget *parent = nullptr);
    // For tests: the clock that drives the drawing, too.
    SplashView(std::function<void()> onFinish, double playbackDuration, SplashAnimation::Sources sources, Clock clock,
               QWidget *parent = nullptr);
    ~SplashView() override;

    double playbackDuration() const { return m_playbackDuration; }
    // None until the view is first shown.
    const SplashAnimation *animation() const { return m_anim; }
    bool isFinished() const { return m_finished; }
    bool isPlaying() const { return m_startDate.has_value() && !m_finished; }
    // The frame a redraw at this moment shows; -1 while nothing but the background is drawn.
    qsizetype currentFrameIndex() const;

    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);

signals:
    void finishedChanged();
    void playingChanged();
    void opacityChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void totalChanged();
    void tick();
    void scheduleFinish(double after);
    void finish();
    void followParent();

    std::function<void()> m_onFinish;
    double m_playbackDuration;
    SplashAnimation::Sources m_sources;
    Clock m_clock;
    SplashAnimation *m_anim = nullptr;
    std::optional<double> m_startDate;
    qsizetype m_shownFrame = -1;
    QImage m_scaled; // the frame shown last, scaled to its place
    qsizetype m_scaledIndex = -1;
    QSize m_scaledBox;
    QSize m_scaledSize;
    bool m_finished = false;
    qreal m_opacity = 1.0;
    QTimer m_redraw;
};
