#include "hotkeys/HotKeyCenter.h"

#include "hotkeys/KeyNames.h"

#include <QLoggingCategory>
#include <QString>

namespace {

Q_LOGGING_CATEGORY(lcHotKeys, "orvalune.hotkeys", QtInfoMsg)

// Never deleted: the shared center (and so its port) must stay usable until the very end of
// the process, after static destructors may already have run.
hotkey::HotKeyPort *g_platformPort = nullptr;
bool g_sharedCreated = false;

} // namespace

void HotKeyCenter::setPlatformPort(std::unique_ptr<hotkey::HotKeyPort> port)
{
    if (g_platformPort || g_sharedCreated)
        return;
    g_platformPort = port.release();
}

HotKeyCenter &HotKeyCenter::shared()
{
    static HotKeyCenter *const center = [] {
        g_sharedCreated = true;
        return new HotKeyCenter(g_platformPort);
    }();
    return *center;
}

HotKeyCenter::HotKeyCenter(hotkey::HotKeyPort *port) : m_port(port) {}

void HotKeyCenter::installHandler()
{
    if (m_handlerInstalled)
        return;
    m_handlerInstalled = true;
    if (m_port)
        m_port->installEventHandler([this](hotkey::EventRef event) { return handleEvent(event); });
}

void HotKeyCenter::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> action)
{
    installHandler();
    const std::uint32_t id = m_nextID++;
    if (!m_port)
        return;
    static const std::uint32_t signature = fourCharCode(QStringLiteral("ORVL"));
    hotkey::EventHotKeyRef ref = nullptr;
    const hotkey::OSStatus status = m_port->registerEventHotKey(keyCode, modifiers, {signature, id}, &ref);
    if (status != hotkey::noErr || !ref) {
        // A port that cannot register anything at all says so itself, once.
        if (status != hotkey::eventInternalErr)
            qCWarning(lcHotKeys, "the hot key with key code %u and modifiers 0x%x was refused (status %d)", keyCode,
                      modifiers, int(status));
        return;
    }
    m_refs[id] = ref;
    m_actions[id] = std::move(action);
}

void HotKeyCenter::unregisterAll()
{
    if (m_port) {
        for (const auto &[id, ref] : m_refs)
            m_port->unregisterEventHotKey(ref);
    }
    m_refs.clear();
    m_actions.clear();
}

hotkey::OSStatus HotKeyCenter::handleEvent(hotkey::EventRef event)
{
    if (!event)
        return hotkey::noErr;
    hotkey::EventHotKeyID pressed;
    m_port->getEventHotKeyID(event, &pressed);
    const auto found = m_actions.find(pressed.id);
    if (found == m_actions.end())
        return hotkey::noErr;
    // A copy, because the action may re-register the hot keys and so destroy the stored one
    // while it runs.
    const std::function<void()> action = found->second;
    if (action)
        action();
    return hotkey::noErr;
}
