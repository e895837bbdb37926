/*
 * Handlers run in the order they were added, skipping those whose context is gone or was null; the
 * list is kept, so firing again runs them again.
 */
#pragma once

#include "ports/WillTerminate.h"

#include <QPointer>

#include <vector>

// Runs the termination handlers when the test says so.
class DirectTermination final : public WillTerminate {
public:
    void observe(QObject *context, std::function<void()> handler) override
    {
        observers.push_back({context, std::move(handler)});
    }
    void fire()
    {
        for (auto &[context, handler] : observers)
            if (context)
                handler();
    }

private:
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers;
};
