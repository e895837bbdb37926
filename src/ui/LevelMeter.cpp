#include "ui/LevelMeter.h"

#include "ui/Styles.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// A level that draws bars; anything else (a NaN included) as silence.
double audible(double level)
{
    return level > 0.0 ? std::min(level, 1.0) : 0.0;
}

} // namespace

double LevelMeter::monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LevelMeter::LevelMeter(double level, bool active, int barCount, double maxHeight, QWidget *parent)
    : QWidget(parent),
      m_level(level),
      m_peak(audible(level)),
      m_peakAt(m_clock()),
      m_active(active),
      m_barCount(std::max(0, barCount)),
      m_maxHeight(std::max(0.0, maxHeight))
{
    setObjectName(QStringLiteral("levelMeter"));
    // A screen reader is told what it is, not every peak.
    setAccessibleName(tr("Pegelanzeige"));
    setAccessibleDescription(tr("Zeigt, wie laut das Gerät gerade spielt."));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // 1000/24 rounded up, so the meter never draws more than 24 times a second.
    m_timer.setInterval((1000 + kFramesPerSecond - 1) / kFramesPerSecond);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        update();
        updateTimer(); // bars that have sunk to rest need no more redraws
    });
    setFixedSize(sizeHint());
}

void LevelMeter::setLevel(double level)
{
    if (level == m_level || (std::isnan(level) && std::isnan(m_level)))
        return;
    const double now = m_clock();
    m_peak = std::max(shownLevelAt(now), audible(level));
    m_peakAt = now;
    m_level = level;
    // While the bars move, the next frame draws the new level: a peak every 40 ms must not
    // double the redraws.
    const bool moving = m_timer.isActive();
    updateTimer();
    if (!moving || !m_timer.isActive())
        update();
    emit levelChanged();
}

void LevelMeter::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    updateTimer();
    update();
    emit activeChanged();
}

void LevelMeter::setBarCount(int count)
{
    count = std::max(0, count);
    if (count == m_barCount)
        return;
    m_barCount = count;
    geometryChanged();
    emit barCountChanged();
}

void LevelMeter::setMaxHeight(double height)
{
    height = std::isfinite(height) ? std::max(0.0, height) : 0.0;
    if (height == m_maxHeight)
        return;
    m_maxHeight = height;
    geometryChanged();
    emit maxHeightChanged();
}

void LevelMeter::setOpacity(double opacity)
{
    opacity = std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0;
    if (opacity == m_opacity)
        return;
    m_opacity = opacity;
    update();
}

void LevelMeter::geometryChanged()
{
    setFixedSize(sizeHint());
    updateTimer();
    update();
}

double LevelMeter::barFraction(int index, double t, double level, bool active)
{
    if (!active || !(level > 0.001))
        return kIdleFraction;
    const double x = double(index);
    const double a = std::sin(t * (x * 1.7 + 7.0) + x) * 0.6;
    const double b = std::sin((x + x) + t * (x * 0.9 + 3.0)) * 0.4;
    return std::min(level * (((a + b) + 1.0) * 0.5 * 0.8 + 0.2), 1.0);
}

double LevelMeter::barHeight(double fraction, double maxHeight)
{
    return std::max(maxHeight * fraction, kMinimumBarHeight);
}

QColor LevelMeter::barColor(double fraction)
{
    if (fraction < 0.6)
        return ui::greenColor();
    if (fraction < 0.85)
        return ui::yellowColor();
    return ui::orangeColor();
}

void LevelMeter::setClock(Clock clock)
{
    m_clock = std::move(clock);
    m_peak = audible(m_level);
    m_peakAt = m_clock();
    updateTimer();
}

double LevelMeter::shownLevelAt(double t) const
{
    const double falling = m_peak - kFallPerSecond * std::max(0.0, t - m_peakAt);
    const double level = audible(m_level);
    return falling > level ? falling : level;
}

double LevelMeter::shownLevel() const
{
    return shownLevelAt(m_clock());
}

QList<double> LevelMeter::currentFractions() const
{
    QList<double> fractions;
    const double t = m_clock();
    const double level = shownLevelAt(t);
    for (int i = 0; i < m_barCount; ++i)
        fractions << barFraction(i, t, level, m_active);
    return fractions;
}

QSize LevelMeter::sizeHint() const
{
    return QSize(m_barCount * 5, int(std::ceil(m_maxHeight)));
}

void LevelMeter::paintEvent(QPaintEvent *)
{
    if (m_barCount == 0 || m_opacity <= 0.0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The bars do not overlap, so each drawn at the opacity is the meter drawn at it.
    painter.setOpacity(m_opacity);
    const QList<double> fractions = currentFractions();
    const double rowWidth = m_barCount * kBarWidth + (m_barCount - 1) * kBarSpacing;
    double x = (width() - rowWidth) / 2.0;
    const double bottom = (height() + m_maxHeight) / 2.0;
    for (double f : fractions) {
        const double h = barHeight(f, m_maxHeight);
        painter.setBrush(barColor(f));
        painter.drawRoundedRect(QRectF(x, bottom - h, kBarWidth, h), kBarWidth / 2, kBarWidth / 2);
        x += kBarWidth + kBarSpacing;
    }
}

void LevelMeter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_onScreen = true;
    updateTimer();
}

void LevelMeter::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Also the hide of a minimized window, after which isVisible() still holds.
    m_onScreen = false;
    updateTimer();
}

void LevelMeter::updateTimer()
{
    // Bars at a level that gives the idle fraction stand still, so they need no redraws.
    const bool moving = m_active && shownLevel() > 0.001 && m_barCount > 0;
    // Restoring the window shows the meter again, which lands back here.
    if (!moving || !m_onScreen || window()->isMinimized())
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}
