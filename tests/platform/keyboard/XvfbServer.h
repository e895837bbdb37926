#pragma once

#include <QString>

#include <sys/types.h>

// A private X server for one test process, on a display number that no other server holds
// (Xvfb's own lock file decides). Stopped by its process id.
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
    bool launch(int number, QString *error);

    pid_t m_pid = -1;
    QString m_display;
};
