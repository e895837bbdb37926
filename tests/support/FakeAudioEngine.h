/*
 * Stands in for an audio engine without playing anything. A test sets the format and queues start
 * results first, runs the code under test, then reads the records: one list holds the order of
 * calls across all methods, the two vectors hold what was passed in.
 */
#pragma once

#include "ports/AudioEngine.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

// Engine for the generator's tests: reports a chosen output format, fails starts on script
// and records every call and every buffer scheduled.
class FakeAudioEngine : public engine::AudioEngine {
public:
    engine::AudioFormat format{48000.0, 2, true};
    std::deque<std::optional<QString>> startResults; // consumed in order; empty means success
    QStringList calls;
    std::vector<engine::AudioFormat> connectedFormats;
    std::vector<std::shared_ptr<const engine::AudioPCMBuffer>> scheduled;

    engine::AudioFormat outputFormat() override
    {
        calls << QStringLiteral("outputFormat");
        return format;
    }
    void attachPlayer() override { calls << QStringLiteral("attachPlayer"); }
    void connectPlayer(const engine::AudioFormat &f) override
    {
        calls << QStringLiteral("connectPlayer");
        connectedFormats.push_back(f);
    }
    void prepare() override { calls << QStringLiteral("prepare"); }
    std::optional<QString> start() override
    {
        calls << QStringLiteral("start");
        // With a queue of an error and then nullopt, the first start fails, the second succeeds,
        // and later ones succeed because the queue is empty.
        if (startResults.empty())
            return std::nullopt;
        auto result = startResults.front();
        startResults.pop_front();
        return result;
    }
    void scheduleLooping(std::shared_ptr<const engine::AudioPCMBuffer> buffer) override
    {
        calls << QStringLiteral("scheduleLooping");
        // Sharing ownership keeps the buffer readable after the caller lets go of it.
        scheduled.push_back(std::move(buffer));
    }
    void play() override { calls << QStringLiteral("play"); }
    void stopPlayer() override { calls << QStringLiteral("stopPlayer"); }
    void stopEngine() override { calls << QStringLiteral("stopEngine"); }
};
