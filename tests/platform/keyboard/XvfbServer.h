#pragma once

#include <QString>

#include <sys/types.h>

// A private X server for one test process: Xvfb picks a free display number itself, so
// parallel test processes never collide. Stopped by its process id.
class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Starts the server and waits until it accepts connections. On failure, *error says why.
    bool start(QString *error);
    void stop();
    // ":N"
    QString display() const { return m_display; }

private:
    pid_t m_pid = -1;
    QString m_display;
};
