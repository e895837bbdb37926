#pragma once

#include "PulseFixture.h"

#include "audio/MultiOutputController.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

// A test that talks to a real sound server, run once on PulseAudio and once on PipeWire's pulse
// server: INSTANTIATE_TEST_SUITE_P(Servers, Suite, ::testing::Values(SoundServer::PulseAudio,
// SoundServer::PipeWire), SoundServerName()).
class OnBothServers : public ::testing::TestWithParam<SoundServer> {
protected:
    PulseFixture fixture(QList<PulseFixture::Device> devices = {}, QStringList extraScriptLines = {}) const
    {
        return PulseFixture(GetParam(), std::move(devices), std::move(extraScriptLines));
    }
};

// Runs the event loop until `done` holds or the time runs out; the result of `done`.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 3000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

inline PulseFixture::Device nullDevice(const char *name, const char *description, const char *bus = "",
                                       const char *formFactor = "", int rate = 48000)
{
    PulseFixture::Device d;
    d.name = QString::fromUtf8(name);
    d.description = QString::fromUtf8(description);
    d.bus = QString::fromUtf8(bus);
    d.formFactor = QString::fromUtf8(formFactor);
    d.rate = rate;
    return d;
}

// The IDs the controller lists for these sink names.
inline DeviceIDSet idsOf(const MultiOutputController &controller, const QStringList &uids)
{
    DeviceIDSet ids;
    for (const auto &d : controller.devices())
        if (uids.contains(d.uid))
            ids.insert(d.id);
    return ids;
}

// Three quiet, muted members and the desk speaker as the output the user had before.
inline QStringList quietMembers()
{
    return {QStringLiteral("living"), QStringLiteral("kitchen"), QStringLiteral("bath")};
}

inline QStringList quietScript()
{
    QStringList lines{QStringLiteral("set-default-sink desk")};
    for (const QString &sink : quietMembers()) {
        lines << QStringLiteral("set-sink-volume %1 1966").arg(sink); // 3 %
        lines << QStringLiteral("set-sink-mute %1 1").arg(sink);
    }
    return lines;
}
