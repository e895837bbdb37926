#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

// Model objects are confined to the main thread, so their release is too: a last reference
// dropped on another thread hands the deletion to the main event loop.
struct MainThreadDeleter {
    template <typename T>
    void operator()(T *object) const
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread()) {
            delete object;
            return;
        }
        QMetaObject::invokeMethod(
            app, [object] { delete object; }, Qt::QueuedConnection);
    }
};
