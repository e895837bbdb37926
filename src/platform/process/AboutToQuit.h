#pragma once

#include "ports/WillTerminate.h"

// Delivers the application's aboutToQuit signal, which every orderly way of ending passes.
class AboutToQuit final : public WillTerminate {
public:
    void observe(QObject *context, std::function<void()> handler) override;
};

// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the running event loop, so that a
// logout, `kill` or Ctrl+C reach aboutToQuit like any other quit. Call once, after the
// application object exists.
void quitOnTerminationSignals();
