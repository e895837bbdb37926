#pragma once

#include "ports/AudioEngine.h"

#include <QString>

#include <memory>

// The audio engine on the sound server: the player is a float playback stream on the
// default sink, fed from a looped buffer by libpulse's own thread. Calls from the main
// thread wait for the server at most about two seconds each.
class PulseEngine final : public engine::AudioEngine {
public:
    // An empty server address means the desktop's server (PULSE_SERVER or the default socket).
    explicit PulseEngine(QString server = {});
    ~PulseEngine() override;
    PulseEngine(const PulseEngine &) = delete;
    PulseEngine &operator=(const PulseEngine &) = delete;

    // The default sink's rate and channel count, in float samples. A server that cannot be
    // reached gives a plain stereo format, so that the start that follows reports why.
    engine::AudioFormat outputFormat() override;
    void attachPlayer() override;
    void connectPlayer(const engine::AudioFormat &format) override;
    void prepare() override;
    std::optional<QString> start() override;
    void scheduleLooping(std::shared_ptr<const engine::AudioPCMBuffer> buffer) override;
    void play() override;
    void stopPlayer() override;
    void stopEngine() override;

    static constexpr engine::AudioFormat kUnreachableFormat{44100.0, 2, true};

private:
    class State;
    std::unique_ptr<State> d;
};
