#pragma once

#include <QObject>

#include <functional>

// Tells its observers that the application is about to end, however it was asked to.
class WillTerminate {
public:
    virtual ~WillTerminate() = default;
    // The handler runs on the main thread, before the process ends, for as long as `context` lives.
    virtual void observe(QObject *context, std::function<void()> handler) = 0;
};
