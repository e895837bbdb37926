#include "XvfbServer.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::start(QString *error)
{
    // Display numbers picked by the server itself (-displayfd alone) race between parallel
    // servers: no lock file guards them. An explicit number takes Xvfb's lock file first.
    const int base = 100 + int(getpid() % 4000) * 7;
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int number = base + attempt;
        if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0)
            continue;
        if (launch(number, error))
            return true;
    }
    if (error->isEmpty())
        *error = QStringLiteral("no free display number");
    return false;
}

bool XvfbServer::launch(int number, QString *error)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *error = QStringLiteral("pipe failed");
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        *error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        // The server goes when the test process does, even if it crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        const std::string display = ":" + std::to_string(number);
        const std::string fd = std::to_string(fds[1]);
        // -noreset: by default the server resets when its last client leaves, and a client that
        // connects during the reset can be refused: a probe that connects and leaves could shut
        // out the program that comes next.
        execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
               "0", "640x480x24", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    m_pid = pid;

    // The server writes its display number once it listens; it exits at once when the
    // number is taken.
    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (reported.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        reported.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    if (reported.find('\n') == std::string::npos) {
        stop();
        *error = QStringLiteral("Xvfb did not start on :%1").arg(number);
        return false;
    }
    m_display = QStringLiteral(":%1").arg(number);

    // Reported means listening; still make sure a client gets through.
    const std::string name = m_display.toStdString();
    for (int attempt = 0; attempt < 500; ++attempt) {
        xcb_connection_t *c = xcb_connect(name.c_str(), nullptr);
        const bool ok = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    *error = QStringLiteral("Xvfb does not answer on ") + m_display;
    return false;
}

void XvfbServer::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (!waitForExit(m_pid, std::chrono::seconds(5))) {
        kill(m_pid, SIGKILL);
        waitForExit(m_pid, std::chrono::seconds(5));
    }
    m_pid = -1;
}
