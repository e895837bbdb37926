#pragma once

#include <QTimer>
#include <QWidget>

#include <functional>

// Bars that move in a pseudo-random pattern scaled by `level`: next to a device, the peak of
// the sound it plays now. A rising level shows at once, a falling one sinks at kFallPerSecond,
// so peaks that come a few times a second read as a steady movement; without sound the bars
// rest at the idle height. It redraws at most 24 times a second, and only while it is on
// screen, active and above the idle height.
class LevelMeter : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(int barCount READ barCount WRITE setBarCount NOTIFY barCountChanged)
    Q_PROPERTY(double maxHeight READ maxHeight WRITE setMaxHeight NOTIFY maxHeightChanged)
    // The whole meter is drawn at this opacity, 0 to 1: its fade in and out.
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)

public:
    static constexpr double kIdleFraction = 0.06;
    static constexpr double kMinimumBarHeight = 2.0;
    static constexpr double kBarWidth = 3.0;
    static constexpr double kBarSpacing = 2.0;
    static constexpr int kFramesPerSecond = 24;
    // How fast the shown level falls after a peak, in full scales per second.
    static constexpr double kFallPerSecond = 1.5;

    // Seconds from an arbitrary start that never jumps, so that setting the wall clock
    // leaves the animation alone.
    using Clock = std::function<double()>;
    static double monotonicSeconds();

    LevelMeter(double level, bool active, int barCount, double maxHeight, QWidget *parent = nullptr);

    double level() const { return m_level; }
    void setLevel(double level);
    // The level the bars are drawn with now: `level`, or the last peak above it while that falls.
    double shownLevel() const;
    bool isActive() const { return m_active; }
    void setActive(bool active);
    int barCount() const { return m_barCount; }
    void setBarCount(int count);
    double maxHeight() const { return m_maxHeight; }
    void setMaxHeight(double height);
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity);

    // Height of bar i at time t, as a fraction of maxHeight.
    static double barFraction(int index, double t, double level, bool active);
    static double barHeight(double fraction, double maxHeight);
    static QColor barColor(double fraction);

    // For tests: the time source, and whether the redraw timer runs.
    void setClock(Clock clock);
    bool isAnimating() const { return m_timer.isActive(); }
    // The fractions a redraw at this moment draws.
    QList<double> currentFractions() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void levelChanged();
    void activeChanged();
    void barCountChanged();
    void maxHeightChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    double shownLevelAt(double t) const;
    void updateTimer();
    void geometryChanged();

    Clock m_clock = &LevelMeter::monotonicSeconds;
    double m_level;
    double m_peak;   // the shown level at m_peakAt
    double m_peakAt; // seconds of m_clock
    bool m_active;
    int m_barCount;
    double m_maxHeight;
    double m_opacity = 1.0;
    QTimer m_timer;
    bool m_onScreen = false;
};
