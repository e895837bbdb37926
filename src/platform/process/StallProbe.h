#pragma once

#include <QFile>
#include <QObject>
#include <QTimer>

#include <cstdint>

// A diagnostic for benchmarks: a 1 ms timer on the main thread whose late ticks tell how long
// the event loop was held up. Each line of the file is "<tick> <gap>", both in µs, the tick on
// the steady clock (CLOCK_MONOTONIC, which other processes read too). The first tick is always
// written: its gap is how long the main thread was busy from the probe's start to its first
// event; after that, every gap longer than 3 ms.
class StallProbe : public QObject {
public:
    explicit StallProbe(const QString &path, QObject *parent = nullptr);

private:
    void tick();

    QFile m_file;
    QTimer m_timer;
    std::int64_t m_last = 0;
    bool m_first = true;
};
