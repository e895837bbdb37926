#pragma once

#include "ports/HotKeyPort.h"

#include <QObject>
#include <QString>

#include <memory>

class QDBusConnection;
class QDBusMessage;

namespace keyboard {

// Global hot keys through the desktop's global-shortcuts portal, for Wayland sessions, where no
// client may grab keys: each registration is one shortcut of a portal session, under its
// description's identifier, with the combination as the preferred trigger. The desktop binds
// what it likes, perhaps after asking the user, and may change it later; what it bound reaches
// the binding handler. A session can be bound only once, so a changed set of registrations is
// bound in a new session, and the old one closed. Nothing here waits for the bus on the main
// thread, except isOffered.
class PortalHotKeyPort final : public QObject, public hotkey::HotKeyPort {
    Q_OBJECT

public:
    // WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
    static bool isWaylandSession();
    // Whether the portal on `bus` offers global shortcuts (its version can be read). Waits
    // for the answer, a few seconds at most, since the bus may have to start the portal.
    static bool isOffered(const QDBusConnection &bus);
    // On the session bus.
    static bool isOffered();

    // `applicationID` names the application to a portal that asks host applications for it
    // (the desktop file's name); empty leaves it to the portal.
    PortalHotKeyPort(const QDBusConnection &bus, const QString &applicationID);
    // On the session bus.
    explicit PortalHotKeyPort(const QString &applicationID);
    ~PortalHotKeyPort() override;

    hotkey::OSStatus installEventHandler(hotkey::EventHandler handler) override;
    hotkey::OSStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, hotkey::EventHotKeyID hotKeyID,
                                         hotkey::EventHotKeyRef *outRef) override;
    hotkey::OSStatus unregisterEventHotKey(hotkey::EventHotKeyRef ref) override;
    hotkey::OSStatus getEventHotKeyID(hotkey::EventRef event, hotkey::EventHotKeyID *outID) override;

    hotkey::HotKeyBinding binding() const override { return hotkey::HotKeyBinding::desktopDecides; }
    hotkey::OSStatus registerDescribedHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                             hotkey::EventHotKeyID hotKeyID,
                                             const hotkey::HotKeyDescription &description,
                                             hotkey::EventHotKeyRef *outRef) override;
    void setBindingHandler(const hotkey::BindingHandler &handler) override;

private slots:
    void requestAnswered(const QDBusMessage &message);
    void sessionClosed(const QDBusMessage &message);
    void shortcutActivated(const QDBusMessage &message);
    void shortcutDeactivated(const QDBusMessage &message);
    void shortcutsChanged(const QDBusMessage &message);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace keyboard
