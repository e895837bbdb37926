#pragma once

#include "PulseFixture.h"
#include "StreamProbe.h"

#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

// A room on a private server: each member a null sink whose monitor reaches the "room" sink
// through a loopback of its own latency, low noise played into the room, and the room's monitor
// as the microphone. A member without a latency has no path into the room.
struct SimulatedRoom {
    static constexpr const char *microphone = "room.monitor";

    struct Speaker {
        QString sink;
        std::optional<int> latencyMs;
    };

    static QList<PulseFixture::Device> devices(const QList<Speaker> &speakers)
    {
        QList<PulseFixture::Device> out;
        for (const Speaker &s : speakers) {
            PulseFixture::Device d;
            d.name = s.sink;
            d.description = QStringLiteral("Lautsprecher ") + s.sink;
            out.append(d);
        }
        PulseFixture::Device room;
        room.name = QStringLiteral("room");
        room.description = QStringLiteral("Raum");
        out.append(room);
        return out;
    }

    static QStringList loopbacks(const QList<Speaker> &speakers)
    {
        QStringList out;
        for (const Speaker &s : speakers)
            if (s.latencyMs)
                out.append(QStringLiteral("load-module module-loopback source=%1.monitor sink=room latency_msec=%2 "
                                          "source_dont_move=true sink_dont_move=true")
                               .arg(s.sink)
                               .arg(*s.latencyMs));
        return out;
    }

    // Gaussian noise at `rms`, for `seconds`.
    static std::vector<float> noise(double seconds, float rms)
    {
        std::vector<float> out(std::size_t(seconds * StreamProbe::rate));
        std::mt19937 random(11);
        std::normal_distribution<float> gauss(0.0f, rms);
        for (float &v : out)
            v = gauss(random);
        return out;
    }

    // How late the room hears what the sink plays, as the test's own client measures it: the
    // chirp recorded from the sink's monitor and from the room's, in one process. The median of
    // three; none when the room stays silent.
    static std::optional<double> pathMs(const PulseFixture &pulse, const QString &sink)
    {
        std::vector<double> paths;
        for (int round = 0; round < 3; ++round) {
            StreamProbe probe(pulse.server());
            if (!probe.ok() || !probe.record({sink, QStringLiteral("room")}))
                return std::nullopt;
            const auto chirp = StreamProbe::chirp(0.03, 0.5f);
            std::vector<float> signal = StreamProbe::silence(0.1);
            signal.insert(signal.end(), chirp.begin(), chirp.end());
            if (!probe.play(sink, signal))
                return std::nullopt;
            QThread::msleep(900);
            const auto recordings = probe.finish();
            if (recordings.size() != 2)
                return std::nullopt;
            const double played = StreamProbe::timeOf(recordings[0], chirp);
            const double heard = StreamProbe::timeOf(recordings[1], chirp);
            if (played < 0 || heard < 0)
                return std::nullopt;
            paths.push_back((heard - played) / 1000.0);
        }
        std::sort(paths.begin(), paths.end());
        return paths[1];
    }
};
