/*
 * Provides global hot keys through the desktop portal's GlobalShortcuts interface over D-Bus.
 * Registering or unregistering changes a local table and queues a sync, which replaces the portal
 * session when the wanted set differs from the one last sent. A session is built in asynchronous
 * steps, one at a time: name the application, create the session, bind, and list if the bind
 * answer lacks the shortcuts. The answers end in settle and report, which tell the binding handler
 * the trigger or the refusal. Activated signals are then matched to a registration and delivered
 * to the event handler.
 */
#include "platform/keyboard/PortalHotKeyPort.h"

#include "platform/keyboard/HotKeyDelivery.h"
#include "platform/keyboard/PortalTrigger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QList>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QVariantMap>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace keyboard {

namespace {

Q_LOGGING_CATEGORY(lcPortal, "orvalune.hotkeys.portal", QtInfoMsg)

const QString kDesktopService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kDesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString kRegistryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
// The portal may have to be started by the bus first.
constexpr int kOfferedTimeoutMs = 3000;

// One element of the portal's a(sa{sv}) lists of shortcuts.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

} // namespace

} // namespace keyboard

// The macro specialises a Qt template and so has to stand outside the namespace, which is why the
// namespace is closed and opened again around it.
Q_DECLARE_METATYPE(keyboard::PortalShortcut)

namespace keyboard {

namespace {

// Writes the D-Bus structure (sa{sv}). The order of the fields is the wire format, and the reading
// operator below must keep the same one.
QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    // A local static is initialised once, so further ports do not register the types again.
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)registered;
}

// A shortcut as this port hands it to the desktop.
struct Shortcut {
    QString id;
    QString description;
    QString preferredTrigger;

    // Compares description and trigger as well as id, so a shortcut that keeps its id but changes
    // its trigger counts as changed and leads to a new bind.
    friend bool operator==(const Shortcut &, const Shortcut &) = default;
};

// What the desktop made of one shortcut of the session.
struct Outcome {
    QString trigger; // empty: nothing fires it
    hotkey::OSStatus refusal = hotkey::eventHotKeyExistsErr;
};

// The session's shortcuts and their triggers from a list the desktop sent. An object path may
// arrive as a string: the portal's first version declared some of them so.
std::map<QString, QString> triggersIn(const QVariant &list)
{
    // A shortcut listed without a trigger_description gets an empty string here, which report
    // later treats as refused.
    std::map<QString, QString> triggers;
    for (const PortalShortcut &shortcut : qdbus_cast<QList<PortalShortcut>>(list))
        triggers[shortcut.id] = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
    return triggers;
}

QString objectPathIn(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

struct PortalHotKeyPort::Private {
    // The answer being waited for. Anything but none means an exchange with the portal is under
    // way, and sync must not start another.
    enum class Step { none, naming, creating, binding, listing };

    struct Registration {
        Shortcut shortcut;
        hotkey::EventHotKeyID hotKeyID;
        // Empty until the first report, so a fresh registration hears its trigger even when the
        // session already had it.
        QString reported; // the trigger last told to the binding handler
    };

    PortalHotKeyPort *q = nullptr;
    QDBusConnection bus;
    QString applicationID;
    // Set once the registry has answered, with success or with an error, so the application is
    // named at most once per port.
    bool named = false;

    std::map<std::uintptr_t, Registration> registrations;
    // Starts at 1 so that the first handle differs from a null reference.
    std::uintptr_t nextRef = 1;
    hotkey::EventHandler handler;
    hotkey::BindingHandler bindingHandler;
    HotKeyDelivery delivery;

    // The live session: what it was bound with, and what the desktop made of it.
    QString session;
    // The set given to the current or latest session. It can lag behind the registrations; report
    // skips those that are not in it.
    QList<Shortcut> sent;
    // True once settle has run. Before that outcomes is empty, and reporting from it would refuse
    // every registration.
    bool bound = false;
    std::map<QString, Outcome> outcomes;
    // Held down now, and known to be released: only a desktop that reports releases can have
    // a press told apart from a repeat.
    std::set<QString> held;
    // Kept when a session closes, unlike held: whether the desktop reports releases does not
    // depend on the session, while the keys held must start afresh.
    std::set<QString> reportsReleases;

    Step step = Step::none;
    QString awaited; // the Request whose Response the step waits for
    quint64 calls = 0;
    // syncQueued folds a burst of changes into one queued call. syncAgain remembers a sync that
    // came during an exchange, to be made up for when the exchange ends.
    bool syncQueued = false;
    bool syncAgain = false;
    // Being the last member it is destroyed first, which cuts off the queued calls and reply
    // watchers that capture this object before the rest of the state goes.
    QObject context; // queued syncs die with the port

    Private(PortalHotKeyPort *owner, const QDBusConnection &connection, const QString &id)
        : q(owner),
          bus(connection),
          applicationID(id)
    {
    }

    QString nextToken() { return QStringLiteral("orvalune%1").arg(++calls); }

    // Where the portal puts a Request or Session object made with `token` for this connection.
    QString objectPath(const QString &kind, const QString &token) const
    {
        // The portal builds the path from the caller's unique bus name without the colon and with
        // dots as underscores: ":1.42" becomes "1_42", and a request ends in "request/1_42/"
        // followed by the token.
        QString sender = bus.baseService();
        sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0).replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("%1/%2/%3/%4").arg(kDesktopPath, kind, sender, token);
    }

    // Only one Request is watched at a time; awaited also tells late replies and signals that they
    // no longer matter.
    void watchRequest(const QString &path)
    {
        awaited = path;
        bus.connect(kDesktopService, path, kRequestInterface, QStringLiteral("Response"), q,
                    SLOT(requestAnswered(QDBusMessage)));
    }

    void unwatchRequest()
    {
        if (awaited.isEmpty())
            return;
        bus.disconnect(kDesktopService, awaited, kRequestInterface, QStringLiteral("Response"), q,
                       SLOT(requestAnswered(QDBusMessage)));
        awaited.clear();
    }

    // Sends a portal call whose Response comes to the Request at `predicted`; the subscription
    // is made first, as the Response may come before the call's own reply.
    void callWithResponse(const QDBusMessage &message, const QString &predicted, Step next)
    {
        step = next;
        watchRequest(predicted);
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), &context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context, [this, watcher, predicted] {
            watcher->deleteLater();
            // requestAnswered clears awaited when the Response overtakes this reply, and a
            // following step may already have put its own path there.
            if (awaited != predicted)
                return; // answered already, or given up
            const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
            if (reply.isError()) {
                qCWarning(lcPortal, "the global-shortcuts portal refused a call: %s",
                          qPrintable(reply.error().message()));
                unwatchRequest();
                // No Response will come for a refused call, so the step is ended here with code 2,
                // the code also used for a Response without arguments.
                answered(2, {});
                return;
            }
            // Portals before the handle token existed chose the path themselves.
            const QString actual = reply.value().path();
            // Moves the subscription to the path the portal really used; without this the step
            // would wait on the wrong one.
            if (actual != predicted) {
                unwatchRequest();
                watchRequest(actual);
            }
        });
    }

    QList<Shortcut> wanted() const
    {
        QList<Shortcut> all;
        for (const auto &entry : registrations)
            all.append(entry.second.shortcut);
        // The map is ordered by handle, and registering again gives new handles. Sorting by id
        // makes the same shortcuts compare equal to sent whatever order they were made in.
        std::sort(all.begin(), all.end(), [](const Shortcut &a, const Shortcut &b) { return a.id < b.id; });
        return all;
    }

    void scheduleSync()
    {
        if (syncQueued)
            return;
        syncQueued = true;
        // Registrations come in bursts (all of them cleared, then each made again); the desktop
        // sees the set as it stands once the burst is over.
        QMetaObject::invokeMethod(
            &context, [this] { sync(); }, Qt::QueuedConnection);
    }

    void sync()
    {
        // Cleared first, so that a change made from here on, for instance by the binding handler,
        // queues a new sync.
        syncQueued = false;
        // Starting now would overwrite step and awaited of the exchange under way; answered or
        // sessionClosed picks the request up again.
        if (step != Step::none) {
            syncAgain = true;
            return;
        }
        const QList<Shortcut> now = wanted();
        // Clearing the hot keys and making the same ones again ends here: the session stays, and
        // report tells the new handles the triggers it already has.
        if (!session.isEmpty() && bound && now == sent) {
            report();
            return;
        }
        // A changed set gets a whole new session instead of a second bind on the old one. With
        // nothing left to register, closing is all there is to do.
        closeSession();
        if (now.isEmpty())
            return;
        // Must be set before the session is made, as bindShortcuts sends this list and settle goes
        // through it.
        sent = now;
        if (!named && !applicationID.isEmpty())
            nameApplication();
        else
            createSession();
    }

    // A portal that serves host applications by their id must hear it before any other call;
    // one without the registry answers with an error, which changes nothing.
    void nameApplication()
    {
        // Keeps other syncs out while the call runs. The set to bind is already fixed in sent;
        // later changes go through syncAgain.
        step = Step::naming;
        QDBusMessage message = QDBusMessage::createMethodCall(kDesktopService, kDesktopPath, kRegistryInterface,
                                                              QStringLiteral("Register"));
        message << applicationID << QVariantMap();
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), &context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context, [this, watcher] {
            watcher->deleteLater();
            // The reply is not looked at: an error also leads on to the session.
            named = true;
            step = Step::none;
            createSession();
        });
    }

    void createSession()
    {
        const QString token = nextToken();
        QDBusMessage message = QDBusMessage::createMethodCall(kDesktopService, kDesktopPath, kShortcutsInterface,
                                                              QStringLiteral("CreateSession"));
        // The two tokens name different objects. The one for the Request is used to predict its
        // path; the session's path is read from the Response instead.
        message << QVariantMap{{QStringLiteral("handle_token"), token},
                               {QStringLiteral("session_handle_token"), nextToken()}};
        callWithResponse(message, objectPath(QStringLiteral("request"), token), Step::creating);
    }

    void bindShortcuts()
    {
        QList<PortalShortcut> shortcuts;
        for (const Shortcut &s : std::as_const(sent)) {
            shortcuts.append({s.id,
                              {{QStringLiteral("description"), s.description},
                               {QStringLiteral("preferred_trigger"), s.preferredTrigger}}});
        }
        const QString token = nextToken();
        QDBusMessage message = QDBusMessage::createMethodCall(kDesktopService, kDesktopPath, kShortcutsInterface,
                                                              QStringLiteral("BindShortcuts"));
        // The session goes out wrapped in QDBusObjectPath, because a plain string would have
        // another D-Bus type than the method's signature asks for.
        message << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(shortcuts) << QString()
                << QVariantMap{{QStringLiteral("handle_token"), token}};
        callWithResponse(message, objectPath(QStringLiteral("request"), token), Step::binding);
    }

    // Asks for the triggers when the bind succeeded but its Response did not carry them.
    void listShortcuts()
    {
        const QString token = nextToken();
        QDBusMessage message = QDBusMessage::createMethodCall(kDesktopService, kDesktopPath, kShortcutsInterface,
                                                              QStringLiteral("ListShortcuts"));
        message << QVariant::fromValue(QDBusObjectPath(session))
                << QVariantMap{{QStringLiteral("handle_token"), token}};
        callWithResponse(message, objectPath(QStringLiteral("request"), token), Step::listing);
    }

    void answered(uint code, const QVariantMap &results)
    {
        // The step is taken and reset before anything else, because the calls below may start the
        // next one and set it anew.
        const Step answeredStep = step;
        step = Step::none;
        switch (answeredStep) {
        case Step::creating:
            if (code == 0)
                session = objectPathIn(results.value(QStringLiteral("session_handle")));
            // sync closed the old session before creating this one, so after a failure the path is
            // still empty and the refusal below covers it.
            if (!session.isEmpty()) {
                // Subscribed before the bind is sent, so that a session closed while the bind is
                // waiting is noticed.
                bus.connect(kDesktopService, session, kSessionInterface, QStringLiteral("Closed"), q,
                            SLOT(sessionClosed(QDBusMessage)));
                bindShortcuts();
                return;
            }
            qCWarning(lcPortal, "the global-shortcuts portal did not open a session (response %u)", code);
            // Also refuses the registrations: without a session nothing could fire them, and their
            // owner has to be told.
            settle(code, {});
            break;
        case Step::binding:
            // Returns without settling; the listing step will bring the triggers and do it.
            if (code == 0 && !results.contains(QStringLiteral("shortcuts"))) {
                listShortcuts();
                return;
            }
            settle(code, triggersIn(results.value(QStringLiteral("shortcuts"))));
            break;
        case Step::listing:
            settle(code, triggersIn(results.value(QStringLiteral("shortcuts"))));
            break;
        case Step::none:
        // The naming call has a reply handler of its own and no Request, so no answer here belongs
        // to it.
        case Step::naming:
            return;
        }
        // The set changed while the portal was busy. sync compares it with sent and rebinds if
        // they differ.
        if (syncAgain) {
            syncAgain = false;
            sync();
        }
    }

    // The desktop's answer for the shortcuts sent: each one bound to a trigger, or refused.
    void settle(uint code, const std::map<QString, QString> &triggers)
    {
        bound = true;
        outcomes.clear();
        for (const Shortcut &s : std::as_const(sent)) {
            Outcome &outcome = outcomes[s.id];
            if (code == 0) {
                const auto found = triggers.find(s.id);
                outcome.trigger = found == triggers.end() ? QString() : found->second;
            }
            // Code 1 is the portal's answer for a user who cancelled. Other codes, and code 0 with
            // no trigger for this shortcut, count as the hot key being taken. The value matters
            // just where the trigger is empty.
            outcome.refusal = code == 1 ? hotkey::userCanceledErr : hotkey::eventHotKeyExistsErr;
        }
        report();
    }

    // Tells the binding handler what became of every registration the session covers.
    void report()
    {
        if (!bound)
            return;
        // The handler may register or unregister hot keys, so the handles are copied and each is
        // looked up again before use.
        std::vector<std::uintptr_t> refs;
        for (const auto &[ref, r] : registrations)
            refs.push_back(ref);
        for (std::uintptr_t ref : refs) {
            const auto found = registrations.find(ref);
            // The whole shortcut is compared, so a registration made after the bind with the same
            // id but another trigger is not judged by the old answer.
            if (found == registrations.end() || !sent.contains(found->second.shortcut))
                continue; // gone meanwhile, or waits for the next bind
            Registration &r = found->second;
            const auto outcome = outcomes.find(r.shortcut.id);
            const QString trigger = outcome == outcomes.end() ? QString() : outcome->second.trigger;
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the reference is a handle number, never dereferenced
            const auto handle = reinterpret_cast<hotkey::EventHotKeyRef>(ref);
            if (trigger.isEmpty()) {
                const hotkey::OSStatus status =
                    outcome == outcomes.end() ? hotkey::eventHotKeyExistsErr : outcome->second.refusal;
                // Erased before the handler runs, so the handler can register the same id again
                // without meeting its own old entry. The reference r is dead after this line,
                // which is why the status is worked out above it.
                registrations.erase(found);
                if (bindingHandler)
                    bindingHandler(handle, status, {});
            } else if (trigger != r.reported) {
                // Stored before the call, so a report started from within the handler does not
                // tell the same trigger twice. An unchanged trigger is not reported at all.
                r.reported = trigger;
                if (bindingHandler)
                    bindingHandler(handle, hotkey::noErr, trigger.toStdString());
            }
        }
    }

    // Ends the live session and forgets what belonged to it. The registrations stay, ready for the
    // next session, and with no session open it does nothing.
    void closeSession()
    {
        if (session.isEmpty())
            return;
        // The subscription goes before Close is sent, so that closing on purpose does not run
        // sessionClosed, which would refuse the registrations.
        bus.disconnect(kDesktopService, session, kSessionInterface, QStringLiteral("Closed"), q,
                       SLOT(sessionClosed(QDBusMessage)));
        bus.send(QDBusMessage::createMethodCall(kDesktopService, session, kSessionInterface, QStringLiteral("Close")));
        session.clear();
        bound = false;
        outcomes.clear();
        held.clear();
    }

    void deliver(hotkey::EventHotKeyID hotKeyID) { delivery.deliver(handler, hotKeyID); }

    // The shortcut a signal of the portal names, if it belongs to the live session.
    std::optional<QString> shortcutOf(const QDBusMessage &message) const
    {
        // The signals arrive with the session first and the shortcut id second. They are
        // subscribed to at the portal's own path, so the session is what tells ours from others.
        const QList<QVariant> arguments = message.arguments();
        if (session.isEmpty() || arguments.size() < 2 || objectPathIn(arguments.at(0)) != session)
            return std::nullopt;
        return arguments.at(1).toString();
    }
};

bool PortalHotKeyPort::isWaylandSession()
{
    // Either variable is enough, and the second is compared without regard to case.
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

// Asks for the interface's version property and takes a readable number of at least 1 as a yes.
// The call blocks the thread for up to 3 seconds, and an error or timeout counts as not offered.
bool PortalHotKeyPort::isOffered(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage message = QDBusMessage::createMethodCall(
        kDesktopService, kDesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message << kShortcutsInterface << QStringLiteral("version");
    const QDBusMessage reply = bus.call(message, QDBus::Block, kOfferedTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    bool ok = false;
    // Properties.Get wraps its result in a D-Bus variant, which has to be opened before the number
    // can be read.
    const uint version = reply.arguments().first().value<QDBusVariant>().variant().toUInt(&ok);
    return ok && version >= 1;
}

bool PortalHotKeyPort::isOffered()
{
    return isOffered(QDBusConnection::sessionBus());
}

PortalHotKeyPort::PortalHotKeyPort(const QString &applicationID)
    : PortalHotKeyPort(QDBusConnection::sessionBus(), applicationID)
{
}

PortalHotKeyPort::PortalHotKeyPort(const QDBusConnection &bus, const QString &applicationID)
    : d(std::make_unique<Private>(this, bus, applicationID))
{
    // Comes before any message that carries shortcuts, as QtDBus can marshal the custom types only
    // once they are registered.
    registerTypes();
    // These subscriptions last as long as the port and are not renewed with each session; the
    // slots compare the session path instead.
    d->bus.connect(kDesktopService, kDesktopPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                   SLOT(shortcutActivated(QDBusMessage)));
    d->bus.connect(kDesktopService, kDesktopPath, kShortcutsInterface, QStringLiteral("Deactivated"), this,
                   SLOT(shortcutDeactivated(QDBusMessage)));
    d->bus.connect(kDesktopService, kDesktopPath, kShortcutsInterface, QStringLiteral("ShortcutsChanged"), this,
                   SLOT(shortcutsChanged(QDBusMessage)));
}

PortalHotKeyPort::~PortalHotKeyPort()
{
    // Gives up a Request still waiting and closes the session, so that the desktop does not keep
    // shortcuts bound for a port that is gone.
    d->unwatchRequest();
    d->closeSession();
}

hotkey::OSStatus PortalHotKeyPort::installEventHandler(hotkey::EventHandler handler)
{
    // Replaces the earlier handler. An empty one turns delivery off, since HotKeyDelivery returns
    // at once for it.
    d->handler = std::move(handler);
    return hotkey::noErr;
}

void PortalHotKeyPort::setBindingHandler(const hotkey::BindingHandler &handler)
{
    d->bindingHandler = handler;
}

hotkey::OSStatus PortalHotKeyPort::registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                       hotkey::EventHotKeyID hotKeyID, hotkey::EventHotKeyRef *outRef)
{
    // With an empty description the id is made up from the hot key's number, and serves as the
    // description too.
    return registerDescribedHotKey(keyCode, modifiers, hotKeyID, {}, outRef);
}

// Success means that the request was accepted, not that the key is bound. The desktop decides
// later, and the binding handler then hears the trigger, or an error after which the handle is no
// longer registered.
hotkey::OSStatus PortalHotKeyPort::registerDescribedHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                           hotkey::EventHotKeyID hotKeyID,
                                                           const hotkey::HotKeyDescription &description,
                                                           hotkey::EventHotKeyRef *outRef)
{
    if (!outRef)
        return hotkey::paramErr;
    *outRef = nullptr;
    if (!d->bus.isConnected())
        return hotkey::eventInternalErr;
    const std::optional<QString> trigger =
        portalTrigger(keyCode, modifiers, QString::fromStdString(description.character));
    // The key and modifiers cannot be written as a portal trigger, so there would be nothing to
    // suggest to the desktop.
    if (!trigger)
        return hotkey::eventHotKeyInvalidErr;

    Shortcut shortcut;
    shortcut.id = QString::fromStdString(description.identifier);
    // Hot key number 7 without an identifier becomes "hotkey-7".
    if (shortcut.id.isEmpty())
        shortcut.id = QStringLiteral("hotkey-%1").arg(hotKeyID.id);
    shortcut.description = QString::fromStdString(description.description);
    if (shortcut.description.isEmpty())
        shortcut.description = shortcut.id;
    shortcut.preferredTrigger = *trigger;
    // The desktop keeps one trigger per shortcut id.
    for (const auto &[ref, r] : d->registrations) {
        if (r.shortcut.id == shortcut.id)
            return hotkey::eventHotKeyExistsErr;
    }
    const std::uintptr_t ref = d->nextRef++;
    d->registrations.emplace(ref, Private::Registration{shortcut, hotKeyID, {}});
    // The sync is queued, not run here, so the caller has its handle before the binding handler
    // can mention it.
    d->scheduleSync();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the reference is a handle number, never dereferenced
    *outRef = reinterpret_cast<hotkey::EventHotKeyRef>(ref);
    return hotkey::noErr;
}

hotkey::OSStatus PortalHotKeyPort::unregisterEventHotKey(hotkey::EventHotKeyRef ref)
{
    // The handle is only a number looked up in the table, so one that was refused or already
    // removed is reported as invalid. On success the desktop learns of it with the next sync.
    if (!d->registrations.erase(reinterpret_cast<std::uintptr_t>(ref)))
        return hotkey::eventHotKeyInvalidErr;
    d->scheduleSync();
    return hotkey::noErr;
}

hotkey::OSStatus PortalHotKeyPort::getEventHotKeyID(hotkey::EventRef event, hotkey::EventHotKeyID *outID)
{
    return d->delivery.hotKeyID(event, outID);
}

void PortalHotKeyPort::requestAnswered(const QDBusMessage &message)
{
    // Drops the answer to a Request that was given up or has been followed by another.
    if (message.path() != d->awaited)
        return;
    // Has to come before answered, which may start the next call and watch a new Request; doing it
    // afterwards would drop that one.
    d->unwatchRequest();
    const QList<QVariant> arguments = message.arguments();
    // A Response without arguments counts as code 2, which is neither success nor a cancelled
    // dialog.
    const uint code = arguments.isEmpty() ? 2 : arguments.at(0).toUInt();
    const QVariantMap results = arguments.size() < 2 ? QVariantMap() : qdbus_cast<QVariantMap>(arguments.at(1));
    d->answered(code, results);
}

// Handles a session ended by the desktop. The shortcuts it was given are refused and their
// registrations removed, while those registered since stay and get a new session.
void PortalHotKeyPort::sessionClosed(const QDBusMessage &message)
{
    if (message.path() != d->session)
        return;
    qCWarning(lcPortal, "the desktop closed the global-shortcuts session");
    // Cleared first: the session no longer exists, so a sync started from here must not send Close
    // to it.
    d->session.clear();
    // Every shortcut of the session is dead now, also one whose bind is still waiting.
    d->unwatchRequest();
    // The answer to the step will not be heard any more, so leaving it set would hold back later
    // syncs for good.
    d->step = Private::Step::none;
    // Code 2 makes settle mark the sent shortcuts as taken and report them. It also sets bound,
    // which is why that is reset afterwards.
    d->settle(2, {});
    d->bound = false;
    d->outcomes.clear();
    d->held.clear();
    // Normally answered would do this, but the exchange was cut off above and the waiting change
    // would be lost.
    if (d->syncAgain) {
        d->syncAgain = false;
        d->sync();
    }
}

void PortalHotKeyPort::shortcutActivated(const QDBusMessage &message)
{
    const std::optional<QString> id = d->shortcutOf(message);
    if (!id)
        return;
    // Held down: a desktop that repeats presses would switch the zone on and off again.
    if (!d->held.insert(*id).second && d->reportsReleases.count(*id))
        return;
    // A press may arrive before the bind is settled, or for a shortcut left without a trigger;
    // neither is delivered.
    const auto outcome = d->outcomes.find(*id);
    if (outcome == d->outcomes.end() || outcome->second.trigger.isEmpty())
        return;
    for (const auto &[ref, r] : d->registrations) {
        if (r.shortcut.id == *id && d->sent.contains(r.shortcut)) {
            // The handler may change the registrations while it runs, so the loop must be left
            // right after the call.
            d->deliver(r.hotKeyID);
            return;
        }
    }
}

void PortalHotKeyPort::shortcutDeactivated(const QDBusMessage &message)
{
    if (const std::optional<QString> id = d->shortcutOf(message)) {
        // Lets the next press through, and from now on a second press of this id without a release
        // between counts as a repeat. Until a first release has been seen, repeats are delivered,
        // since held would otherwise block the key for good.
        d->held.erase(*id);
        d->reportsReleases.insert(*id);
    }
}

void PortalHotKeyPort::shortcutsChanged(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    if (d->session.isEmpty() || arguments.size() < 2 || objectPathIn(arguments.at(0)) != d->session)
        return;
    // Only the shortcuts named have changed.
    for (const auto &[id, trigger] : triggersIn(arguments.at(1))) {
        const auto outcome = d->outcomes.find(id);
        // Ids outside the session are ignored. An empty trigger means the shortcut was unbound, so
        // report refuses it and drops the registration; a new trigger is passed on to the binding
        // handler.
        if (outcome != d->outcomes.end())
            outcome->second = {trigger, hotkey::eventHotKeyExistsErr};
    }
    // Does nothing while the bind is still waiting, as bound is false until settle has run.
    d->report();
}

} // namespace keyboard
