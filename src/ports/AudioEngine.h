#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>

// The playback engine the test tone renders through: one player that loops a PCM buffer
// into the current default output. All calls are made on the Qt main thread and return
// within a bounded time; the engine's own threads only read buffers handed to it.
namespace engine {

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool isFloat32 = false; // samples are 32-bit floats; otherwise no float channel data exists
    friend bool operator==(const AudioFormat &, const AudioFormat &) = default;
};

// Non-interleaved PCM audio: one contiguous sample array per channel, frameCapacity long.
class AudioPCMBuffer {
public:
    // Refuses (returns null) a format without channels, a zero capacity, a size no engine
    // could take, or memory that cannot be had. A non-float format gets a buffer without
    // float channel data, as the engine cannot hold other sample types as floats.
    static std::shared_ptr<AudioPCMBuffer> create(const AudioFormat &format, std::uint32_t frameCapacity)
    {
        if (format.channelCount == 0 || frameCapacity == 0)
            return nullptr;
        if (std::uint64_t(format.channelCount) * frameCapacity > kMaxSamples)
            return nullptr;
        std::shared_ptr<AudioPCMBuffer> buffer(new (std::nothrow) AudioPCMBuffer(format, frameCapacity));
        if (!buffer)
            return nullptr;
        if (format.isFloat32) {
            buffer->m_samples.reset(new (std::nothrow) float[std::size_t(format.channelCount) * frameCapacity]());
            if (!buffer->m_samples)
                return nullptr;
        }
        return buffer;
    }

    const AudioFormat &format() const { return m_format; }
    std::uint32_t frameCapacity() const { return m_frameCapacity; }
    std::uint32_t frameLength() const { return m_frameLength; }
    void setFrameLength(std::uint32_t frames) { m_frameLength = frames < m_frameCapacity ? frames : m_frameCapacity; }

    // Null for a non-float buffer or a channel it does not have.
    float *floatChannelData(std::uint32_t channel)
    {
        return hasChannel(channel) ? m_samples.get() + std::size_t(channel) * m_frameCapacity : nullptr;
    }
    const float *floatChannelData(std::uint32_t channel) const
    {
        return hasChannel(channel) ? m_samples.get() + std::size_t(channel) * m_frameCapacity : nullptr;
    }

    // 1 GiB of float samples: far beyond any real output format (32 channels at 768 kHz
    // are 25 M samples), low enough that a nonsensical format fails instead of exhausting memory.
    static constexpr std::uint64_t kMaxSamples = std::uint64_t(1) << 28;

private:
    AudioPCMBuffer(const AudioFormat &format, std::uint32_t frameCapacity)
        : m_format(format),
          m_frameCapacity(frameCapacity)
    {
    }

    bool hasChannel(std::uint32_t channel) const { return m_samples && channel < m_format.channelCount; }

    AudioFormat m_format;
    std::uint32_t m_frameCapacity = 0;
    std::uint32_t m_frameLength = 0;
    std::unique_ptr<float[]> m_samples;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    // The format in which the engine feeds the current default output, asked anew each call.
    virtual AudioFormat outputFormat() = 0;

    // Makes the player part of the engine; called at most once per engine.
    virtual void attachPlayer() = 0;
    // The player feeds the output in this format from the next start on.
    virtual void connectPlayer(const AudioFormat &format) = 0;
    virtual void prepare() = 0;
    // Returns the engine's error text on failure, nothing on success.
    virtual std::optional<QString> start() = 0;
    // The player repeats the buffer's frames without a gap until it is stopped. The engine
    // may keep the buffer and read it from its own threads; it is not changed afterwards.
    virtual void scheduleLooping(std::shared_ptr<const AudioPCMBuffer> buffer) = 0;
    virtual void play() = 0;
    virtual void stopPlayer() = 0;
    virtual void stopEngine() = 0;
};

} // namespace engine
