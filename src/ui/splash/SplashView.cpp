#include "ui/splash/SplashView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {

SplashView::Clock monotonicClock()
{
    return [timer = std::make_shared<QElapsedTimer>()] {
        if (!timer->isValid())
            timer->start();
        return double(timer->nsecsElapsed()) / 1e9;
    };
}

} // namespace

SplashView::SplashView(std::function<void()> onFinish, double playbackDuration, SplashAnimation::Sources sources,
                       QWidget *parent)
    : SplashView(std::move(onFinish), playbackDuration, std::move(sources), monotonicClock(), parent)
{
}

SplashView::SplashView(std::function<void()> onFinish, double playbackDuration, SplashAnimation::Sources sources,
                       Clock clock, QWidget *parent)
    : QWidget(parent),
      m_onFinish(std::move(onFinish)),
      m_playbackDuration(playbackDuration),
      m_sources(std::move(sources)),
      m_clock(clock ? std::move(clock) : monotonicClock())
{
    m_redraw.setTimerType(Qt::PreciseTimer);
    connect(&m_redraw, &QTimer::timeout, this, &SplashView::tick);
    if (parent) {
        parent->installEventFilter(this);
        followParent();
    }
    // Keys go to whichever widget of the window has the focus, never to the splash itself.
    QCoreApplication::instance()->installEventFilter(this);
}

SplashView::~SplashView()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

void SplashView::followParent()
{
    setGeometry(parentWidget()->rect());
    raise();
}

bool SplashView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        followParent();
    if (event->type() == QEvent::KeyPress && !m_finished && isVisible() && watched->isWidgetType()
        && static_cast<QWidget *>(watched)->window() == window()) {
        // The key only dismisses the splash; the hidden view beneath must not act on it.
        finish();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SplashView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_anim)
        return;
    m_anim = new SplashAnimation(m_sources, this);
    connect(m_anim, &SplashAnimation::totalChanged, this, &SplashView::totalChanged);
}

void SplashView::totalChanged()
{
    // A splash that has already finished is on its way out and does not start playing.
    if (m_anim->total() <= 0 || m_startDate || m_finished)
        return;
    m_startDate = m_clock();
    scheduleFinish(m_playbackDuration);
    const double rate = screen() ? screen()->refreshRate() : 60.0;
    m_redraw.setInterval(std::max(1, int(1000.0 / (rate > 0 ? rate : 60.0))));
    m_redraw.start();
    emit playingChanged();
    update();
}

void SplashView::scheduleFinish(double after)
{
    const double ms = std::isfinite(after) ? std::clamp(after * 1000.0, 0.0, 86400e3) : 0.0;
    QTimer::singleShot(int(std::lround(ms)), Qt::PreciseTimer, this, &SplashView::finish);
}

void SplashView::finish()
{
    if (m_finished)
        return;
    const bool wasPlaying = isPlaying();
    m_finished = true;
    m_redraw.stop();
    QCoreApplication::instance()->removeEventFilter(this);
    // While it fades out, clicks belong to the view beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    emit finishedChanged();
    if (wasPlaying)
        emit playingChanged();
    // The owner may delete this view from within the callback.
    const auto callback = m_onFinish;
    if (callback)
        callback();
}

qsizetype SplashView::currentFrameIndex() const
{
    if (!m_anim || m_anim->frameCount() == 0 || !(m_anim->total() > 0) || !m_startDate)
        return -1;
    if (m_finished)
        return m_shownFrame;
    const double elapsed = m_clock() - *m_startDate;
    const double t = (elapsed / m_playbackDuration) * m_anim->total();
    return m_anim->frameIndex(t);
}

void SplashView::tick()
{
    // The display rate is far above the logo's frame rate: redraw only when the frame changes.
    if (currentFrameIndex() != m_shownFrame)
        update();
    else if (m_clock() - *m_startDate >= m_playbackDuration)
        m_redraw.stop(); // the last frame is shown and held from here on
}

void SplashView::setOpacity(qreal opacity)
{
    opacity = std::clamp(opacity, qreal(0), qreal(1));
    if (opacity == m_opacity)
        return;
    m_opacity = opacity;
    emit opacityChanged();
    update();
}

void SplashView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    painter.fillRect(rect(), palette().color(QPalette::Window));

    const qsizetype index = currentFrameIndex();
    if (index < 0 || index >= m_anim->frameCount())
        return;
    const QSize box(std::min(width(), kMaxLogoWidth), std::min(height(), kMaxLogoHeight));
    // Scaling a frame smoothly costs milliseconds; a fade repaints the same frame many times.
    const qreal ratio = painter.device()->devicePixelRatioF();
    if (m_scaledIndex != index || m_scaledBox != box || m_scaled.devicePixelRatio() != ratio) {
        // Not decoded yet (or already let go): the frame shown before stays until it is.
        const QImage frame = m_anim->frame(index);
        const QSize size = frame.isNull() ? QSize() : frame.size().scaled(box, Qt::KeepAspectRatio);
        if (!size.isEmpty()) {
            m_scaled = frame.scaled(size * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            m_scaled.setDevicePixelRatio(ratio);
            m_scaledIndex = index;
            m_scaledBox = box;
            m_scaledSize = size;
        }
    }
    if (m_scaled.isNull())
        return;
    m_shownFrame = m_scaledIndex;
    painter.drawImage(QPoint((width() - m_scaledSize.width()) / 2, (height() - m_scaledSize.height()) / 2), m_scaled);
}

void SplashView::mousePressEvent(QMouseEvent *event)
{
    // The press is ours, whichever button it is, so that the release comes here and nothing
    // beneath sees the click.
    event->accept();
}

void SplashView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (rect().contains(event->position().toPoint()))
        finish();
}
