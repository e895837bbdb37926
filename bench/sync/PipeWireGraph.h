#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class PulseFixture;

// PipeWire's own command-line clients (pw-record, pw-play, pw-link, pipewire -c) against the
// PipeWire behind a fixture's pulse server. Every process it starts ends with this process.
class PipeWireGraph {
public:
    static constexpr int rate = 48000;

    explicit PipeWireGraph(const PulseFixture &fixture);

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString directory() const { return m_directory; }

    // Links an output port to an input port ("node:port" each).
    bool link(const QString &output, const QString &input) const;
    // Waits (bounded) until every port exists.
    bool waitForPorts(const QStringList &ports) const;
    std::unique_ptr<QProcess> start(const QString &program, const QStringList &arguments,
                                    const QString &outputFile = {}, const QString &inputFile = {}) const;
    // Ends a process started here (SIGTERM, SIGKILL if it lingers).
    static void stop(QProcess &process);

private:
    QString run(const QStringList &arguments, int *exitCode) const;

    QString m_runtimeDir;
    QString m_directory;
    QString m_error;
};

// One capture node of its own whose channel i is linked to ports[i]. Every channel of a node is
// sampled in the same graph cycle, so the recordings line up sample for sample, whatever each
// client's clock estimate says.
class GraphCapture {
public:
    GraphCapture(const PipeWireGraph &graph, const QStringList &ports);
    ~GraphCapture();
    GraphCapture(const GraphCapture &) = delete;
    GraphCapture &operator=(const GraphCapture &) = delete;

    bool ok() const { return m_ok; }
    // Frames recorded so far (give or take a few milliseconds still in the client's buffers).
    std::size_t frames() const;
    // Stops the node and hands over one recording per port.
    std::vector<std::vector<float>> finish();

private:
    const PipeWireGraph &m_graph;
    QStringList m_ports;
    QString m_file;
    std::unique_ptr<QProcess> m_process;
    bool m_ok = false;
};

// One playback node of its own whose channel i is linked to ports[i]: the same samples reach
// every port in the same graph cycle.
class GraphPlayer {
public:
    GraphPlayer(const PipeWireGraph &graph, const QStringList &ports, const std::vector<float> &samples);
    ~GraphPlayer();
    GraphPlayer(const GraphPlayer &) = delete;
    GraphPlayer &operator=(const GraphPlayer &) = delete;

    bool ok() const { return m_ok; }

private:
    std::unique_ptr<QProcess> m_process;
    bool m_ok = false;
};
