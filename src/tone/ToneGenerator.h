#pragma once

#include "ports/AudioEngine.h"

#include <QObject>

#include <memory>

// A steady 440 Hz test tone through whatever the default output is when the tone starts.
class ToneGenerator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)

public:
    explicit ToneGenerator(std::unique_ptr<engine::AudioEngine> engine, QObject *parent = nullptr);
    ~ToneGenerator() override;

    bool isPlaying() const { return m_isPlaying; }

    // Never fails to the caller: an engine that cannot start leaves one line on standard
    // output and the tone off.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();

signals:
    void isPlayingChanged(bool isPlaying);

private:
    static std::shared_ptr<engine::AudioPCMBuffer> makeSineBuffer(const engine::AudioFormat &format);
    void setPlaying(bool playing);

    bool m_isPlaying = false;
    std::unique_ptr<engine::AudioEngine> m_engine;
    std::shared_ptr<const engine::AudioPCMBuffer> m_buffer;
    bool m_attached = false;
    static constexpr double kFrequency = 440.0;
    static constexpr float kAmplitude = 0.18f;
};
