#include "tone/ToneGenerator.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using engine::AudioFormat;
using engine::AudioPCMBuffer;

ToneGenerator::ToneGenerator(std::unique_ptr<engine::AudioEngine> engine, QObject *parent)
    : QObject(parent),
      m_engine(std::move(engine))
{
}

ToneGenerator::~ToneGenerator() = default;

std::shared_ptr<AudioPCMBuffer> ToneGenerator::makeSineBuffer(const AudioFormat &format)
{
    const double rate = format.sampleRate;
    // One second must be expressible as a 32-bit frame count.
    if (!std::isfinite(rate) || rate <= 0 || rate >= 4294967296.0)
        return nullptr;
    const auto frames = static_cast<std::uint32_t>(rate);
    auto buffer = AudioPCMBuffer::create(format, frames);
    if (!buffer || !buffer->floatChannelData(0))
        return nullptr;
    buffer->setFrameLength(frames);

    // 2π·440; with a whole second of frames at an integral rate the buffer holds whole
    // periods, and computing each sample from its own index keeps the seam exact.
    static_assert(kFrequency == 440.0);
    const double step = 2764.601535159018 / rate;
    float *first = buffer->floatChannelData(0);
    for (std::uint32_t i = 0; i < frames; ++i)
        first[i] = static_cast<float>(std::sin(step * static_cast<double>(i))) * kAmplitude;
    for (std::uint32_t c = 1; c < format.channelCount; ++c)
        std::memcpy(buffer->floatChannelData(c), first, std::size_t(frames) * sizeof(float));
    return buffer;
}

void ToneGenerator::start()
{
    if (m_isPlaying)
        return;
    auto buffer = makeSineBuffer(m_engine->outputFormat());
    if (!buffer)
        return;
    m_buffer = std::move(buffer);
    if (!m_attached) {
        m_engine->attachPlayer();
        m_attached = true;
    }
    m_engine->connectPlayer(m_buffer->format());
    m_engine->prepare();
    if (const auto error = m_engine->start()) {
        // The diagnostic is a single line whatever the engine's text holds.
        QString text = *error;
        text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        std::printf("Orvalune: engine start failed: %s\n", text.toUtf8().constData());
        std::fflush(stdout);
        return;
    }
    m_engine->scheduleLooping(m_buffer);
    m_engine->play();
    setPlaying(true);
}

void ToneGenerator::stop()
{
    if (!m_isPlaying)
        return;
    m_engine->stopPlayer();
    m_engine->stopEngine();
    setPlaying(false);
}

void ToneGenerator::setPlaying(bool playing)
{
    if (m_isPlaying == playing)
        return;
    m_isPlaying = playing;
    emit isPlayingChanged(playing);
}
