"""A desktop's global-shortcuts back end, for the real xdg-desktop-portal front end in tests.

Only a compositor can provide the real one. This one binds what it is asked to bind, with a
trigger text of its own, and does what the test tells it through org.orvalune.test.Backend on
the same object: answer the next binds with a response code, leave shortcuts without a
trigger, leave the list out of the bind's answer, activate and release shortcuts, change a
trigger, close a session. It records every bind, list and close.

Usage: portal_backend.py BUS_NAME   (on the bus in DBUS_SESSION_BUS_ADDRESS)
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IMPL = "org.freedesktop.impl.portal.GlobalShortcuts"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.orvalune.test.Backend"
DESKTOP_PATH = "/org/freedesktop/portal/desktop"


def vardict(values):
    return dbus.Dictionary(values, signature="sv")


def shortcut_list(shortcuts):
    return dbus.Array([dbus.Struct((i, vardict(p))) for i, p in shortcuts], signature="(sa{sv})")


class Session(dbus.service.Object):
    def __init__(self, backend, path):
        super().__init__(backend.bus, path)
        self.backend = backend
        self.path = path
        self.shortcuts = []  # [(id, {"description", "trigger_description"})]
        self.closed = False

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.closed = True
        self.backend.closes.append(self.path)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


class Backend(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, DESKTOP_PATH)
        self.bus = bus
        self.sessions = {}
        self.binds = []
        self.lists = 0
        self.closes = []
        self.bind_response = 0
        self.untriggered = set()
        self.list_only = False

    # The back end's side of the portal.

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self, str(session_handle))
        return dbus.UInt32(0), vardict({})

    @dbus.service.method(IMPL, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        session = self.sessions[str(session_handle)]
        asked = [{"id": str(i), "description": str(p.get("description", "")),
                  "preferred_trigger": str(p.get("preferred_trigger", ""))} for i, p in shortcuts]
        self.binds.append({"session": session.path, "shortcuts": asked})
        if self.bind_response != 0:
            return dbus.UInt32(self.bind_response), vardict({})
        session.shortcuts = []
        for s in asked:
            properties = {"description": s["description"]}
            if s["id"] not in self.untriggered:
                properties["trigger_description"] = "Desktop: " + s["preferred_trigger"]
            session.shortcuts.append((s["id"], properties))
        if self.list_only:
            return dbus.UInt32(0), vardict({})
        return dbus.UInt32(0), vardict({"shortcuts": shortcut_list(session.shortcuts)})

    @dbus.service.method(IMPL, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        self.lists += 1
        session = self.sessions[str(session_handle)]
        return dbus.UInt32(0), vardict({"shortcuts": shortcut_list(session.shortcuts)})

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # What the test tells it.

    def session_holding(self, shortcut_id):
        for session in reversed(list(self.sessions.values())):
            if not session.closed and any(i == shortcut_id for i, _ in session.shortcuts):
                return session
        raise dbus.exceptions.DBusException("no open session holds " + shortcut_id)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def SetBindResponse(self, code):
        self.bind_response = int(code)

    @dbus.service.method(CONTROL, in_signature="as", out_signature="")
    def SetUntriggered(self, ids):
        self.untriggered = {str(i) for i in ids}

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def SetListOnly(self, list_only):
        self.list_only = bool(list_only)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        session = self.session_holding(str(shortcut_id))
        self.Activated(dbus.ObjectPath(session.path), shortcut_id, dbus.UInt64(0), vardict({}))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Deactivate(self, shortcut_id):
        session = self.session_holding(str(shortcut_id))
        self.Deactivated(dbus.ObjectPath(session.path), shortcut_id, dbus.UInt64(0), vardict({}))

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def ChangeTrigger(self, shortcut_id, trigger):
        session = self.session_holding(str(shortcut_id))
        for i, properties in session.shortcuts:
            if i == shortcut_id:
                properties["trigger_description"] = str(trigger)
                changed = [(i, properties)]
        self.ShortcutsChanged(dbus.ObjectPath(session.path), shortcut_list(changed))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def CloseSessionHolding(self, shortcut_id):
        session = self.session_holding(str(shortcut_id))
        session.closed = True
        session.Closed()

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Record(self):
        return json.dumps({"binds": self.binds, "lists": self.lists, "closes": self.closes})


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    backend = Backend(bus)
    # Owned last: whoever waits for the name finds the objects in place.
    name = dbus.service.BusName(sys.argv[1], bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
