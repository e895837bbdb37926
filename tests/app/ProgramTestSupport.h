#pragma once

#include "PulseFixture.h"

#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <functional>

// What the tests of the real program share: the multi-output's sink name, a bounded wait for
// the program and its servers, and an output shaped like a real device.
namespace programtest {

inline const QString kAggregate = QStringLiteral("org.orvalune.Orvalune.multioutput");

inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

inline PulseFixture::Device device(const QString &name, const QString &description, const QString &bus)
{
    PulseFixture::Device d;
    d.name = name;
    d.description = description;
    d.bus = bus;
    return d;
}

} // namespace programtest
