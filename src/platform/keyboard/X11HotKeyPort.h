#pragma once

#include "ports/HotKeyPort.h"

#include <QAbstractNativeEventFilter>

#include <memory>

namespace keyboard {

// Global hot keys as passive key grabs on the X root windows, over the application's own
// X connection. Presses are read in a native event filter on the main thread and reach the
// handler through the event loop. Without an X connection (Wayland without XWayland, the
// offscreen platform) every registration is refused, and one line on standard output says so.
class X11HotKeyPort final : public hotkey::HotKeyPort, public QAbstractNativeEventFilter {
public:
    // Needs the QGuiApplication to exist.
    X11HotKeyPort();
    ~X11HotKeyPort() override;

    bool isAvailable() const;

    hotkey::OSStatus installEventHandler(hotkey::EventHandler handler) override;
    hotkey::OSStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, hotkey::EventHotKeyID hotKeyID,
                                         hotkey::EventHotKeyRef *outRef) override;
    hotkey::OSStatus unregisterEventHotKey(hotkey::EventHotKeyRef ref) override;
    hotkey::OSStatus getEventHotKeyID(hotkey::EventRef event, hotkey::EventHotKeyID *outID) override;
    // Grabbed with an X connection, else unavailable.
    hotkey::HotKeyBinding binding() const override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace keyboard
