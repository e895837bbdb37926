/*
 * Registers global hot keys with a platform port and runs the matching action when one is pressed.
 * Each accepted key gets an id under which its port reference, its action and its displayed data
 * are kept in three maps that are filled and emptied together. Presses come back from the port
 * with that id, while later binding reports come with the reference. The platform port has to be
 * set before the shared center is first used, because that center takes it once, when it is built.
 */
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
HotKeyCenter *g_applicationCenter = nullptr;

void warnRefused(std::uint32_t keyCode, std::uint32_t modifiers, hotkey::OSStatus status)
{
    // A port that cannot register anything at all says so itself, once.
    if (status != hotkey::eventInternalErr)
        qCWarning(lcHotKeys, "the hot key with key code %u and modifiers 0x%x was refused (status %d)", keyCode,
                  modifiers, int(status));
}

} // namespace

void HotKeyCenter::setPlatformPort(std::unique_ptr<hotkey::HotKeyPort> port)
{
    // The first port wins, and none is accepted once the shared center exists. A port turned away
    // here is deleted with the argument.
    if (g_platformPort || g_sharedCreated)
        return;
    g_platformPort = port.release();
}

HotKeyCenter &HotKeyCenter::shared()
{
    // The initialiser runs once, on the first call. Without a platform port by then, the shared
    // center works with a null port for good: it registers nothing and reports its binding as
    // unavailable.
    static HotKeyCenter *const center = [] {
        g_sharedCreated = true;
        return new HotKeyCenter(g_platformPort);
    }();
    return *center;
}

void HotKeyCenter::setApplicationCenter(HotKeyCenter *center)
{
    // The pointer is only borrowed; the caller keeps ownership of the center.
    g_applicationCenter = center;
}

HotKeyCenter *HotKeyCenter::applicationCenter()
{
    return g_applicationCenter;
}

HotKeyCenter::HotKeyCenter(hotkey::HotKeyPort *port) : m_port(port)
{
    if (m_port)
        m_port->setBindingHandler([this](hotkey::EventHotKeyRef ref, hotkey::OSStatus status,
                                         const std::string &trigger) { bindingReported(ref, status, trigger); });
}

HotKeyCenter::~HotKeyCenter()
{
    // Another center may have taken this place in the meantime, so the pointer is cleared only if
    // it still means this one.
    if (g_applicationCenter == this)
        g_applicationCenter = nullptr;
    if (m_port)
        m_port->setBindingHandler({});
}

void HotKeyCenter::installHandler()
{
    // Every registration comes through here, but the port gets the handler just once.
    if (m_handlerInstalled)
        return;
    m_handlerInstalled = true;
    if (m_port)
        m_port->installEventHandler([this](hotkey::EventRef event) { return handleEvent(event); });
}

void HotKeyCenter::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> action,
                                  const Label &label)
{
    installHandler();
    // The id is used up even when the registration fails, so a refused key leaves a gap in the
    // numbers.
    const std::uint32_t id = m_nextID++;
    if (!m_port)
        return;
    static const std::uint32_t signature = fourCharCode(QStringLiteral("ORVL"));
    const std::optional<QString> character = recordedCharacter(modifiers, label.recorded);
    const hotkey::HotKeyDescription description{label.identifier.toStdString(), label.description.toStdString(),
                                                character ? character->toStdString() : std::string()};
    hotkey::EventHotKeyRef ref = nullptr;
    const hotkey::OSStatus status =
        m_port->registerDescribedHotKey(keyCode, modifiers, {signature, id}, description, &ref);
    // Success needs both a good status and a reference, since unregistering and binding reports
    // depend on the reference.
    if (status != hotkey::noErr || !ref) {
        warnRefused(keyCode, modifiers, status);
        return;
    }
    // The maps are filled only after the port has accepted the key, so a refused one leaves no
    // trace in them.
    m_refs[id] = ref;
    m_actions[id] = std::move(action);
    Shown &shown = m_shown[id];
    shown.identifier = label.identifier;
    shown.keyCode = keyCode;
    shown.modifiers = modifiers;
    // A grab fires on the combination itself from now on; a desktop that decides answers later.
    if (m_port->binding() == hotkey::HotKeyBinding::grabbed)
        shown.trigger = hotKeyText(keyCode, modifiers, label.recorded);
    emit bindingsChanged();
}

void HotKeyCenter::unregisterAll()
{
    // The port is told first, while the references are still held.
    if (m_port) {
        for (const auto &[id, ref] : m_refs)
            m_port->unregisterEventHotKey(ref);
    }
    // Noted before the maps are emptied, so that clearing an empty center emits no signal. The id
    // counter runs on, and a late press of an old key then finds no action instead of a new key's.
    const bool hadAny = !m_refs.empty();
    m_refs.clear();
    m_actions.clear();
    m_shown.clear();
    if (hadAny)
        emit bindingsChanged();
}

hotkey::HotKeyBinding HotKeyCenter::binding() const
{
    return m_port ? m_port->binding() : hotkey::HotKeyBinding::unavailable;
}

QString HotKeyCenter::boundTrigger(const QString &identifier) const
{
    // Keys registered without an identifier share the empty one, so it cannot pick out a key.
    if (identifier.isEmpty())
        return {};
    // An entry whose trigger is not known yet is passed over, so the result is empty until a grab
    // or a report has supplied the text.
    for (const auto &[id, shown] : m_shown) {
        if (shown.identifier == identifier && !shown.trigger.isEmpty())
            return shown.trigger;
    }
    return {};
}

void HotKeyCenter::bindingReported(hotkey::EventHotKeyRef ref, hotkey::OSStatus status, const std::string &trigger)
{
    // The maps are keyed by id, so the reference has to be searched for. A report for a key no
    // longer held changes nothing.
    for (const auto &[id, held] : m_refs) {
        if (held != ref)
            continue;
        // The copy is needed because id refers into the map entry, which the first erase below
        // destroys.
        const std::uint32_t found = id;
        Shown &shown = m_shown[found];
        // A key refused afterwards is removed from all three maps, as if it had been refused at
        // registration.
        if (status != hotkey::noErr) {
            warnRefused(shown.keyCode, shown.modifiers, status);
            m_refs.erase(found);
            m_actions.erase(found);
            m_shown.erase(found);
        } else {
            const QString text = QString::fromStdString(trigger);
            // A repeated report of the same trigger emits no signal.
            if (text == shown.trigger)
                return;
            shown.trigger = text;
        }
        emit bindingsChanged();
        // Leaving at once also matters after an erase, because the loop's iterator is no longer
        // valid then.
        return;
    }
}

hotkey::OSStatus HotKeyCenter::handleEvent(hotkey::EventRef event)
{
    if (!event)
        return hotkey::noErr;
    hotkey::EventHotKeyID pressed;
    m_port->getEventHotKeyID(event, &pressed);
    const auto found = m_actions.find(pressed.id);
    // A press can still arrive for a key that has been unregistered; it is ignored and reported as
    // handled.
    if (found == m_actions.end())
        return hotkey::noErr;
    // A copy, because the action may re-register the hot keys and so destroy the stored one
    // while it runs.
    const std::function<void()> action = found->second;
    if (action)
        action();
    return hotkey::noErr;
}
