#pragma once

#include "ports/Measurement.h"

#include <QHash>
#include <QTimer>

#include <cstdint>
#include <random>

// A room made of numbers: each sink's sound reaches the microphone after its own path, at its
// own gain, over noise. Answers on the next turn of the event loop, as the server does.
class FakeMeasurement final : public measurement::Measurement {
public:
    struct Path {
        double ms = 0;
        float gain = 0.5f;
        bool exists = true;
    };
    QHash<QString, Path> paths;
    float noise = 0.0f;
    // Where the microphone's recording starts against the monitor's, as separate streams do.
    double microphoneStartsLaterUs = 3210;
    QList<measurement::Microphone> sources;
    QString defaultSource;
    QStringList measured; // the sinks played, in order
    int cancels = 0;

    QList<measurement::Microphone> microphones() override { return sources; }
    QString defaultMicrophone() override { return defaultSource; }

    void
    measure(const QString &sink, const QString &, std::vector<float> signal, int rate, double tailSeconds,
            std::function<void(std::optional<measurement::Take>, std::optional<measurement::Failure>)> done) override
    {
        measured.append(sink);
        const Path path = paths.value(sink, Path{0, 0, false});
        if (!path.exists) {
            answer([done] { done(std::nullopt, measurement::Failure{measurement::Failure::Kind::sinkMissing, {}}); });
            return;
        }
        measurement::Take take;
        take.rate = rate;
        const std::size_t length = signal.size() + std::size_t(tailSeconds * rate);
        take.reference.assign(length, 0.0f);
        std::copy(signal.begin(), signal.end(), take.reference.begin() + 100);
        take.referenceOriginUs = 1e6;
        take.microphoneOriginUs = 1e6 + microphoneStartsLaterUs;
        take.microphone.assign(length, 0.0f);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        const double shift = 100 + (path.ms * 1000 - microphoneStartsLaterUs) / 1e6 * rate;
        for (std::size_t i = 0; i < length; ++i) {
            // Linear interpolation gives the fractional shift.
            const double source = double(i) - shift;
            float v = 0;
            if (source >= 0 && source + 1 < double(signal.size())) {
                const auto k = std::size_t(source);
                const double f = source - double(k);
                v = float((1 - f) * signal[k] + f * signal[k + 1]) * path.gain;
            }
            take.microphone[i] = v + noise * gauss(m_random);
        }
        answer([done, take] { done(take, std::nullopt); });
    }
    void cancel() override
    {
        ++cancels;
        m_timer.stop();
        m_answer = nullptr;
    }

    FakeMeasurement()
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The answer may start the next measurement, which sets the next answer.
            auto answer = std::move(m_answer);
            m_answer = nullptr;
            if (answer)
                answer();
        });
    }

private:
    void answer(std::function<void()> f)
    {
        m_answer = std::move(f);
        m_timer.start(0);
    }

    QTimer m_timer;
    std::function<void()> m_answer;
    std::mt19937 m_random{7};
};
