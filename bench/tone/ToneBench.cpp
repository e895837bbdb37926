// How long the test tone holds up the main thread: start() (output format query, one second
// of sine, stream creation) and stop() (stream ended on the server), against a private
// server with one null sink per format.
#include "PulseFixture.h"
#include "platform/engine/PulseEngine.h"
#include "tone/ToneGenerator.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Both values are in milliseconds, over the runs of one sink format.
struct Figures {
    double median;
    double worst;
};

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty, as
// element 0 and back() are read unchecked. With 30 runs the median is element 15, the upper of the
// two middle values.
Figures summarize(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int runs = 30;
    struct Format {
        int rate;
        int channels;
    };
    std::printf("%-16s %14s %14s %14s %14s\n", "sink", "start median", "start worst", "stop median", "stop worst");
    for (const Format f : {Format{44100, 2}, Format{48000, 2}, Format{192000, 8}}) {
        PulseFixture::Device sink;
        sink.name = QStringLiteral("bench");
        sink.rate = f.rate;
        sink.channels = f.channels;
        PulseFixture fixture({sink});
        if (!fixture.ok()) {
            std::printf("no private sound server: %s\n", qPrintable(fixture.error()));
            return 1;
        }
        // Generator and server are new for each format, so no stream or connection carries over to
        // the next. The generator is declared after the fixture and so is destroyed first, while
        // its server still exists.
        ToneGenerator tone(std::make_unique<PulseEngine>(fixture.server()));
        std::vector<double> starts, stops;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            t.start();
            tone.start();
            starts.push_back(double(t.nsecsElapsed()) / 1e6);
            // Checked outside the timed span. A start that failed ends the benchmark with status
            // 1, as its time would say nothing about a real start.
            if (!tone.isPlaying()) {
                std::printf("the tone did not start\n");
                return 1;
            }
            t.restart();
            tone.stop();
            stops.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        const Figures start = summarize(starts), stop = summarize(stops);
        std::printf("%6d Hz %2d ch  %11.2f ms %11.2f ms %11.2f ms %11.2f ms\n", f.rate, f.channels, start.median,
                    start.worst, stop.median, stop.worst);
    }
    return 0;
}
