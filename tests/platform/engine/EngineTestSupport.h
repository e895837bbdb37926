#pragma once

#include "PulseFixture.h"

#include <gtest/gtest.h>

// A test of the playback engine on a real sound server, run once on PulseAudio and once on
// PipeWire's pulse server.
class PulseEngineOn : public ::testing::TestWithParam<SoundServer> {};

inline PulseFixture::Device sink(const QString &name, int rate, int channels)
{
    PulseFixture::Device d;
    d.name = name;
    d.description = name + QStringLiteral(" Speaker");
    d.formFactor = QStringLiteral("speaker");
    d.rate = rate;
    d.channels = channels;
    return d;
}
