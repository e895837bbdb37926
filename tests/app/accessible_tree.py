#!/usr/bin/python3
"""Walks the running Orvalune window over AT-SPI, as a screen reader does: every control and
row has a name and a fitting role, icon-only controls say what they do, and ticking a device row
through its accessible action shows in the live tree.

accessible_tree.py --device NAME [--device NAME ...] --zone NAME
Prints one line per fault and exits 1 when there is any, 2 when the window never showed up.
"""

import argparse
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

WAIT_S = 15

CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_MENU_ITEM,
    pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM, pyatspi.ROLE_TEXT,
    pyatspi.ROLE_ENTRY, pyatspi.ROLE_PAGE_TAB,
}
# A device row is ticked or not; a zone row is pressed to switch to its zone.
DEVICE_ROW_ROLES = {pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON}
ZONE_ROW_ROLES = DEVICE_ROW_ROLES | {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_RADIO_BUTTON}
TEXT_ROLES = {pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC}
# Qt names its actions in English; these two neither press nor tick.
PASSIVE_ACTIONS = {"SetFocus", "ShowMenu"}

faults = []
reported = set()
# Qt lists no popup among the application's windows; a screen reader learns of a menu from the
# event that it shows.
menus = []


def fault(text):
    if text not in reported:
        reported.add(text)
        faults.append(text)
        print("FAULT: " + text, flush=True)


def on_showing(event):
    if event.detail1 and event.source.getRole() == pyatspi.ROLE_POPUP_MENU:
        menus.append(event.source)


def wait_for(condition, what, seconds=WAIT_S):
    """Polls condition, with the event loop turning so that the client's cache follows the
    application's events, until it returns something true. After the deadline a fault (unless
    what is None) and None."""
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while True:
        while context.pending():
            context.iteration(False)
        try:
            result = condition()
        except GLib.Error:  # an object went away while it was read
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            if what:
                fault("timed out after %d s waiting for %s" % (seconds, what))
            return None
        time.sleep(0.05)


def children(node):
    return [c for c in (node.getChildAtIndex(i) for i in range(node.childCount)) if c is not None]


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def role_names(roles):
    return "/".join(sorted(Atspi.role_get_name(r) for r in roles))


def describe(node):
    """Names a control that may have no name: role, tooltip, the text inside or beside it, and
    its place in the tree."""
    parts = [node.getRoleName()]
    if node.name:
        parts.append("'%s'" % node.name)
    if node.description:
        parts.append("tooltip '%s'" % node.description)
    for around in (node, node.parent):
        near = [n.name for n in walk(around) if n.getRole() in TEXT_ROLES and n.name][:3]
        if near:
            parts.append("beside " + ", ".join("'%s'" % t for t in near))
            break
    path, n = [], node
    while n is not None and n.getRole() != pyatspi.ROLE_APPLICATION:
        path.append(str(n.getIndexInParent()))
        n = n.parent
    parts.append("at /" + "/".join(reversed(path)))
    return " ".join(parts)


def ticked(node):
    state = node.getState()
    return state.contains(pyatspi.STATE_CHECKED) or state.contains(pyatspi.STATE_SELECTED)


def press(node):
    """Carries out the control's action that presses or ticks it."""
    try:
        actions = node.queryAction()
    except NotImplementedError:
        actions = None
    for i in range(actions.nActions if actions else 0):
        if actions.getName(i) not in PASSIVE_ACTIONS:
            actions.doAction(i)
            return True
    fault("%s offers no action to press it" % describe(node))
    return False


def click(node, button):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                    "click", str(button)], check=False)


def find(root, pattern, roles=CONTROL_ROLES, showing=False):
    for node in walk(root):
        if node.getRole() in roles and re.search(pattern, node.name, re.IGNORECASE):
            if not showing or node.getState().contains(pyatspi.STATE_SHOWING):
                return node
    return None


def check_names(root):
    """Every control under root has a name."""
    count = 0
    for node in walk(root):
        if node.getRole() in CONTROL_ROLES:
            count += 1
            if not node.name.strip():
                fault("%s has no accessible name" % describe(node))
    return count


def expect_control(root, pattern, what):
    node = find(root, pattern)
    if node is None:
        named = sorted({"%s '%s'" % (n.getRoleName(), n.name) for n in walk(root) if n.getRole() in CONTROL_ROLES})
        fault("no control named like /%s/ for %s; there are: %s" % (pattern, what, "; ".join(named)))
    return node


def find_row(window, name, roles, kind):
    """The row of the device or zone with this name: an object of a row role named with the
    full name (a long name may be cut short on screen, never for a screen reader)."""
    row = find(window, re.escape(name), roles)
    if row is not None:
        return row
    label = find(window, re.escape(name), TEXT_ROLES)
    if label is None:
        fault("%s row '%s': nothing in the tree carries its full name" % (kind, name))
        return None
    around = label.parent
    while around is not None and not around.getState().contains(pyatspi.STATE_FOCUSABLE):
        around = around.parent
    fault("%s row '%s' has no accessible object of a row role (%s) named with its full name; "
          "what Tab reaches there is %s" % (kind, name, role_names(roles), describe(around) if around else "nothing"))
    return None


def windows(app):
    return [w for w in children(app) if w.getState().contains(pyatspi.STATE_SHOWING)]


def new_window(app, before):
    fresh = [w for w in windows(app) if w not in before]
    return fresh[0] if fresh else None


def close(app, dialog, pattern, what):
    button = expect_control(dialog, pattern, "closing " + what)
    if button is None or not press(button):
        subprocess.run(["xdotool", "key", "Escape"], check=False)
    wait_for(lambda: dialog not in windows(app), what + " to close")


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "Orvalune":
            return app
    return None


def main_window(app):
    return next((w for w in children(app) if w.name == "Orvalune"), None)


def splash_gone(window):
    # The splash is a bare pane over the whole content until it has played.
    box = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    for child in children(window):
        b = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if child.childCount == 0 and (b.width, b.height) == (box.width, box.height):
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", action="append", required=True)
    parser.add_argument("--zone", action="append", required=True)
    args = parser.parse_args()
    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")

    app = wait_for(application, "Orvalune on the accessibility bus", 60)
    window = app and wait_for(lambda: main_window(app), "the main window")
    if not window:
        return 2
    wait_for(lambda: splash_gone(window), "the splash to go")
    wait_for(lambda: all(find(window, re.escape(d), TEXT_ROLES | DEVICE_ROW_ROLES) for d in args.device),
             "every device's row")
    controls = check_names(window)
    for pattern, what in (("Erscheinungsbild", "the appearance button"),
                          ("neu laden|aktualisieren", "the reload button"),
                          ("Zone", "the \"+\" button")):
        expect_control(window, pattern, what)
    rows = {d: find_row(window, d, DEVICE_ROW_ROLES, "device") for d in args.device}
    zones = {z: find_row(window, z, ZONE_ROW_ROLES, "zone") for z in args.zone}

    # Ticking a row through its action: the row says so, and the footer's count and the row's
    # sliders follow. Without an accessible row it is ticked with the mouse, to reach the rest.
    device = args.device[0]
    row = rows[device]
    name_label = find(window, re.escape(device), TEXT_ROLES)

    def tick():
        if row is not None:
            press(row)
        elif name_label is not None:
            click(name_label, 1)

    if row is not None and ticked(row):
        fault("device row '%s' reports itself ticked before anything was ticked" % device)
    tick()
    ticked_footer = wait_for(lambda: find(window, r"^Aktivieren \(1\)$", {pyatspi.ROLE_PUSH_BUTTON}), None)
    if not ticked_footer:
        activate = find(window, "^Aktivieren", {pyatspi.ROLE_PUSH_BUTTON})
        fault("ticking device row '%s' %s did not select the device: the activate button reads '%s'%s"
              % (device, "through its action" if row else "with the mouse", activate.name if activate else "?",
                 "; yet the row reports itself ticked" if row is not None and ticked(row) else ""))
    elif row is not None and not wait_for(lambda: ticked(row), None, 5):
        fault("device row '%s' reports neither checked nor selected once ticked" % device)
    sliders = ticked_footer and wait_for(lambda: [n for n in walk(window) if n.getRole() == pyatspi.ROLE_SLIDER],
                                         "the ticked row's sliders")
    controls = max(controls, check_names(window))
    names = [s.name for s in sliders or [] if s.name.strip()]
    if len(set(names)) < len(names):
        fault("the sliders share a name: %s" % ", ".join("'%s'" % s.name for s in sliders))

    # The "+" button is enabled while a device is ticked; it opens the zone-name dialog.
    add = find(window, "Zone", {pyatspi.ROLE_PUSH_BUTTON})
    dialogs = 0
    if add is not None and ticked_footer:
        before = windows(app)
        press(add)
        dialog = wait_for(lambda: new_window(app, before), "the new-zone dialog")
        if dialog is not None:
            dialogs += 1
            wait_for(lambda: any(n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) for n in walk(dialog)),
                     "the new-zone dialog's name field")
            controls += check_names(dialog)
            close(app, dialog, "^Abbrechen$", "the new-zone dialog")

    if ticked_footer:
        tick()
        wait_for(lambda: find(window, r"^Aktivieren$", {pyatspi.ROLE_PUSH_BUTTON}),
                 "the activate button to read 'Aktivieren' after unticking '%s'" % device)
        if row is not None and not wait_for(lambda: not ticked(row), None, 5):
            fault("device row '%s' still reports itself ticked once unticked" % device)

    # The hot-key sheet comes from the zone row's context menu; its one icon-only control
    # clears the hot key.
    zone = args.zone[0]
    target = zones[zone] or find(window, re.escape(zone), TEXT_ROLES)
    if target is not None:
        before = windows(app)
        menus.clear()
        # The mouse is only the way to the sheet here: a click lost on a busy machine is repeated.
        for attempt in range(3):
            click(target, 3)
            item = wait_for(lambda: menus and find(menus[-1], "Tastenk", {pyatspi.ROLE_MENU_ITEM}),
                            "the zone's context menu" if attempt == 2 else None, 5)
            if item is not None:
                break
        if item is not None:
            controls += check_names(menus[-1])
            press(item)
            sheet = wait_for(lambda: new_window(app, before), "the hot-key sheet")
            if sheet is not None:
                dialogs += 1
                controls += check_names(sheet)
                expect_control(sheet, "entfern|lösch", "the button that clears the hot key")
                close(app, sheet, "^Fertig$", "the hot-key sheet")

    # Switching the zone on through its row's action: the window goes active and the row says so.
    zone_row = zones[zone]
    if zone_row is not None:
        press(zone_row)
        deactivate = wait_for(lambda: find(window, "^Deaktivieren$", {pyatspi.ROLE_PUSH_BUTTON}, showing=True), None)
        if deactivate is None:
            fault("pressing zone row '%s' through its action did not switch the zone on%s"
                  % (zone, "; yet the row reports itself checked" if ticked(zone_row) else ""))
        else:
            if not wait_for(lambda: ticked(zone_row), None, 5):
                fault("zone row '%s' reports neither checked nor selected while its zone is on" % zone)
            press(deactivate)
            wait_for(lambda: not ticked(zone_row), "zone row '%s' to report itself off again" % zone)

    print("%d controls in the window, %d dialogs and a menu; %d device rows, %d zone rows, %d sliders"
          % (controls, dialogs, sum(r is not None for r in rows.values()), sum(r is not None for r in zones.values()),
             len(sliders or [])))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
