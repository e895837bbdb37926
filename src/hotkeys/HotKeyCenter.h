#pragma once

#include "ports/HotKeyPort.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// Turns key combinations into system-wide hot keys and runs the action stored for the one
// pressed. Confined to the main thread.
class HotKeyCenter : public QObject {
    Q_OBJECT

public:
    // What a desktop that decides the triggers lists, and what views look a registration up by.
    struct Label {
        // Stable across runs, e.g. the zone's id.
        QString identifier;
        // What the hot key does, e.g. the zone's name.
        QString description;
        // The text written when the combination was recorded.
        QString recorded;
    };

    // The process entry installs the platform's port once, before the first shared().
    // Later calls are ignored: the shared center keeps the port it was created with.
    static void setPlatformPort(std::unique_ptr<hotkey::HotKeyPort> port);
    // Created on first use; lives until the process ends. Without a platform port every
    // registration is refused.
    static HotKeyCenter &shared();
    // The center the application's model registers with, which the views show; not owned.
    // None until the application sets it.
    static void setApplicationCenter(HotKeyCenter *center);
    static HotKeyCenter *applicationCenter();

    // The port is not owned and must outlive the center.
    explicit HotKeyCenter(hotkey::HotKeyPort *port);
    ~HotKeyCenter() override;
    HotKeyCenter(const HotKeyCenter &) = delete;
    HotKeyCenter &operator=(const HotKeyCenter &) = delete;

    // A combination the platform refuses is dropped silently; its id is used up all the same.
    // Where the desktop decides, it may also refuse later, with the same effect.
    void registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> action,
                        const Label &label = {});
    void unregisterAll();

    // Whether the combinations are grabbed as they are, the desktop decides, or nothing works.
    hotkey::HotKeyBinding binding() const;
    // The trigger that fires the live registration made under `identifier`, written for the
    // user: what the desktop bound, or the combination itself where it is grabbed. Empty
    // while nothing fires it (no registration, refused, or not answered yet).
    QString boundTrigger(const QString &identifier) const;

signals:
    // A bound trigger or the set of live registrations changed.
    void bindingsChanged();

private:
    struct Shown {
        QString identifier;
        QString trigger;
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;
    };

    void installHandler();
    hotkey::OSStatus handleEvent(hotkey::EventRef event);
    void bindingReported(hotkey::EventHotKeyRef ref, hotkey::OSStatus status, const std::string &trigger);

    hotkey::HotKeyPort *m_port;
    std::map<std::uint32_t, std::function<void()>> m_actions;
    std::map<std::uint32_t, hotkey::EventHotKeyRef> m_refs;
    std::map<std::uint32_t, Shown> m_shown;
    std::uint32_t m_nextID = 1;
    bool m_handlerInstalled = false;
};
