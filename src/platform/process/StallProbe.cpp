/*
 * Logs event loop stalls by measuring the time between ticks of a fast timer; if the file cannot
 * be opened, the timer never starts and the probe stays idle.
 */
#include "platform/process/StallProbe.h"

#include <chrono>

namespace {

constexpr std::int64_t kReportedGapUs = 3000;

std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

StallProbe::StallProbe(const QString &path, QObject *parent) : QObject(parent), m_file(path)
{
    // Unbuffered, so that a reader sees each stall as soon as it has ended.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return;
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, &StallProbe::tick);
    m_last = nowUs();
    m_timer.start();
}

void StallProbe::tick()
{
    const std::int64_t now = nowUs();
    const std::int64_t gap = now - m_last;
    m_last = now;
    // The gap spans tick to tick, interval included: 3000 µs goes unwritten, 3001 is logged.
    if (m_first || gap > kReportedGapUs)
        m_file.write(QByteArray::number(qint64(now)) + ' ' + QByteArray::number(qint64(gap)) + '\n');
    m_first = false;
}
