/*
 * Runs a handler when the application quits, and routes termination signals into that same quit.
 * The signal handler merely writes a byte to a socket pair; a notifier on the other end calls quit
 * from the event loop, where Qt may be used freely.
 */
#include "platform/process/AboutToQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

void AboutToQuit::observe(QObject *context, std::function<void()> handler)
{
    // Direct, so the handler finishes before the emit returns; a queued call could miss the ending
    // event loop.
    QObject::connect(
        QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context,
        [handler = std::move(handler)] { handler(); }, Qt::DirectConnection);
}

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signo)
{
    // write may change errno under the code the signal interrupted.
    const int saved = errno;
    const char byte = char(signo);
    // A full pipe already holds a pending quit; dropping this byte loses nothing.
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void quitOnTerminationSignals()
{
    if (signalPipe[0] != -1)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;

    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        // Drains every queued byte, so several signals make one quit; the non-blocking socket ends
        // the loop once empty.
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {}
        QCoreApplication::quit();
    });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signo, &action, nullptr);
}
