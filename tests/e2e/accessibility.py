"""Reads the window as a screen reader does, over AT-SPI, while xdotool presses the keys.

Checks that every control that takes the focus has a name a reader can speak, that Tab moves
the focus in the documented order, that every change of the picked volume is announced, the
first Down included, that each volume is told with what the card holds in it (as its description
and its tooltip), and that "Look in" tells the open directory on the focus and calls only
it and the directories above it expanded. Usage: accessibility.py PROGRAM (on a session bus, under an X server).
"""
import os
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

# The focus order of the window, by the name a reader speaks for each control.
FOCUS_ORDER = [
    "CF volume", "Drive", "Look in", "Current disk files", "Disk file name", "Files of type",
    "Copy CF Volume to Disk", "Copy Disk to CF Volume", "Limit list of CF volumes to", "Exit",
    "Refresh List",
]

failures = []
events = []
# What a reader is told of each entry it hears about, besides its name: entry -> description.
described = {}
# What the catalogue of the card that accessibility.sh makes gives volumes 1 to 8: no two alike,
# though three disks are named like the states of a volume.
VOLUME_DESCRIPTIONS = [
    'Disk "GAMES", 360 of 1440 sectors used', "Empty volume",
    'Disk "UTILS", 1422 of 1440 sectors used, protected', "Not a disk",
    'Disk "LAST\\x1b", 2 of 1600 sectors used', 'Disk "(empty)", 2 of 1440 sectors used',
    "Disk without a name, 2 of 1440 sectors used", 'Disk "(no name)", 2 of 1440 sectors used',
]


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    failures.append(text)


def pump(seconds):
    """Lets AT-SPI events arrive for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def spoken_name(accessible):
    """What a reader calls a control: the label it is labelled by, else its own name."""
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels = [relation.getTarget(i).name for i in range(relation.getNTargets())]
            return " ".join(label.rstrip(":") for label in labels)
    return accessible.name


def record(event):
    try:
        source = event.source
        role = source.getRole()
        if event.type.startswith("object:text-"):
            events.append(("caret", spoken_name(source), role))
        elif role in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL):
            events.append(("entry", source.name, spoken_name(source.parent)))
            described[source.name] = source.description
        else:
            events.append(("control", spoken_name(source), role))
    except Exception as error:  # the source may be gone already
        events.append(("gone", str(error), None))


def focus_events_after(keys, settle=1.5):
    """Presses the keys one by one and returns the focus and text events they caused."""
    del events[:]
    for key in keys:
        subprocess.run(["xdotool", "key", key], check=True)
        pump(0.3)
    pump(settle)
    return list(events)


def window_id():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillfen$"],
                           check=True, capture_output=True, text=True).stdout.split()
    return int(found[0])


def find_application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for _ in range(100):
        for application in desktop:
            if application is not None and application.name.lower() == name:
                return application
        pump(0.1)
    return None


def focusable_controls(window):
    """The controls of the window that take the focus, leaving out the parts of a control."""
    found = []

    def walk(accessible):
        for child in accessible:
            if child is None:
                continue
            if child.getState().contains(pyatspi.STATE_FOCUSABLE):
                found.append(child)
                continue
            walk(child)

    walk(window)
    return found


def controls_named(window, name):
    """The cells of the control that a reader calls by this name."""
    for control in focusable_controls(window):
        if spoken_name(control) == name:
            return [control.getChildAtIndex(i) for i in range(control.childCount)
                    if control.getChildAtIndex(i) is not None]
    return []


def check_expanded(tree):
    """Only the open directory and those above it are expanded; its subdirectories are not."""
    expanded = {}
    for i in range(tree.childCount):
        cell = tree.getChildAtIndex(i)
        if cell is not None and cell.getRole() == pyatspi.ROLE_TABLE_CELL:
            expanded[cell.name] = cell.getState().contains(pyatspi.STATE_EXPANDED)
    subdirectories = {"sub1", "sub2"}
    wrong = [name for name, state in expanded.items() if state == (name in subdirectories)]
    if not subdirectories <= set(expanded) or wrong:
        fail("Look in calls expanded: %s" % expanded)
    else:
        print("ok: Look in calls expanded only %s" %
              ", ".join(name for name, state in expanded.items() if state))


def main():
    # A screen reader starting up turns the desktop's accessibility on; so does this.
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session.call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
        None, Gio.DBusCallFlags.NONE, 10000, None)
    pyatspi.Registry.registerEventListener(
        record, "focus:", "object:text-caret-moved", "object:text-selection-changed")

    program = subprocess.Popen([sys.argv[1]])
    try:
        application = find_application("quillfen")
        if application is None:
            fail("the program did not appear on the accessibility bus")
            return
        window = application[0]
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quillfen$",
                        "windowfocus", "--sync"], check=True, stdout=subprocess.DEVNULL)
        pump(1.0)

        controls = {spoken_name(control): control for control in focusable_controls(window)}
        if sorted(controls) != sorted(FOCUS_ORDER):
            fail("the controls are named %s, expected %s" % (sorted(controls), sorted(FOCUS_ORDER)))
        else:
            print("ok: every control that takes the focus has its name: %s" % ", ".join(controls))
            # Named by its label, the drive list still tells the drive it shows.
            drive = controls["Drive"]
            if drive.description != drive.name or not drive.description.startswith("/"):
                fail("the drive list tells the drive %r, showing %r" % (drive.description,
                                                                         drive.name))
            else:
                print("ok: the drive list tells the drive it shows: %s" % drive.description)

        # Read in the background once the window shows: what each volume holds, as each
        # entry's description, while its name stays the number.
        volumes = controls.get("CF volume")
        cells = []
        for _ in range(100):
            cells = ([volumes.getChildAtIndex(i) for i in range(len(VOLUME_DESCRIPTIONS))]
                     if volumes else [])
            if cells and all(cells) and cells[0].description:
                break
            pump(0.1)
        got = [(cell.name, cell.description) for cell in cells if cell is not None]
        expected = [(str(i + 1), text) for i, text in enumerate(VOLUME_DESCRIPTIONS)]
        if got != expected or len(set(text for _, text in got)) != len(got):
            fail("the volumes are told as %s, expected %s" % (got, expected))
        else:
            print("ok: the volumes are told by number, each with what it holds, no two alike: %s"
                  % got)

        # Every change of the picked volume is announced, the first one included.
        silent = []
        for number in ("1", "2", "3"):
            got = focus_events_after(["Down"])
            if ("entry", number, "CF volume") not in got:
                silent.append(number)
                fail("Down to volume %s announced %s" % (number, got))
        if not silent:
            print("ok: the first three Downs announced volumes 1, 2 and 3")
        told = [(number, described.get(number)) for number in ("1", "2", "3")]
        if told != [(str(i + 1), VOLUME_DESCRIPTIONS[i]) for i in range(3)]:
            fail("the picked volumes were told with %s" % told)
        else:
            print("ok: a reader hears %s" % told)

        # Chosen by the keys, the volume shows what it holds as a tooltip beside its entry.
        tips = []
        for _ in range(20):
            pump(0.1)
            tips = [child.name for child in application
                    if child is not None and child.getRole() == pyatspi.ROLE_TOOL_TIP]
            if tips:
                break
        if tips != [VOLUME_DESCRIPTIONS[2]]:
            fail("volume 3, chosen by the keys, shows the tooltips %s" % tips)
        else:
            print("ok: volume 3, chosen by the keys, shows the tooltip %s" % tips[0])

        # The tooltip of an entry is a window of its own, which a reader hears too.
        subprocess.run(["xdotool", "mousemove", "--window", str(window_id()), "400", "300"],
                       check=True)
        pump(0.5)
        subprocess.run(["xdotool", "mousemove", "--window", str(window_id()), "20", "32"],
                       check=True)
        tips = []
        # The tooltip shown by the keys before goes as the pointer comes.
        for _ in range(50):
            pump(0.1)
            tips = [child.name for child in application
                    if child is not None and child.getRole() == pyatspi.ROLE_TOOL_TIP]
            if tips == [VOLUME_DESCRIPTIONS[0]]:
                break
        if tips != [VOLUME_DESCRIPTIONS[0]]:
            fail("resting on volume 1 shows the tooltips %s" % tips)
        else:
            print("ok: resting on volume 1 shows the tooltip %s" % tips[0])

        # A reader takes the first news of a text box as its focus: it must be the focus.
        got = focus_events_after(["Tab"] * 4)
        # Passing "Look in", the reader hears the open directory, the working one.
        opened = os.path.basename(os.getcwd())
        told = [event for event in got if event[2] == "Look in" or event[1] == "Look in"]
        if ("entry", opened, "Look in") not in told:
            fail("Tab into Look in announced %s, not the open directory %s" % (told, opened))
        else:
            print("ok: Tab into Look in announced the open directory %s" % opened)
        check_expanded(controls["Look in"])
        news = [kind for kind, name, _ in got if name == "Disk file name"]
        if news[:1] != ["control"]:
            fail("the name box told first of %s" % news)
        else:
            print("ok: the name box told of its focus before its text")

        # With a name typed, the copy buttons take part in the order too.
        subprocess.run(["xdotool", "type", "--delay", "50", "GAMES"], check=True)
        pump(1.0)
        got = focus_events_after(["Tab"] * len(FOCUS_ORDER))
        controls = [name for kind, name, _ in got if kind == "control"]
        controls = [name for i, name in enumerate(controls) if i == 0 or controls[i - 1] != name]
        expected = FOCUS_ORDER[5:] + FOCUS_ORDER[:5]
        if controls != expected:
            fail("Tab went through %s, expected %s" % (controls, expected))
        else:
            print("ok: Tab went round in order: %s" % ", ".join(controls))
        # Coming back to the list announces the picked volume after the list.
        back = [event for event in got if event[0] == "entry" or event[1] == "CF volume"]
        if back[:2] != [("control", "CF volume", pyatspi.ROLE_LIST), ("entry", "3", "CF volume")]:
            fail("coming back to the volume list announced %s" % back)
        else:
            print("ok: coming back to the volume list announced volume 3")

        # The file list picks the same way: its first Down is announced too.
        got = focus_events_after(["shift+Tab", "Down"])
        if ("entry", "a.tidisk", "Current disk files") not in got:
            fail("the first Down in the file list announced %s" % got)
        else:
            print("ok: the first Down in the file list announced a.tidisk")

        # The drive changed by the keys fills "Look in" anew: the focus stays in the drive
        # list, and no cell of "Look in" is told as focused, then or after.
        if os.environ.get("QUILLFEN_TEST_SECOND_DRIVE"):
            focus_events_after(["shift+Tab", "shift+Tab"])
            drive = [control for control in focusable_controls(window)
                     if spoken_name(control) == "Drive"][0]
            for key in ("Down", "Up"):
                shown = drive.description
                got = focus_events_after([key])
                if drive.description == shown:
                    fail("%s in the drive list left it on %s" % (key, shown))
                elsewhere = [event for event in got if event[2] == "Look in"]
                focused = [cell.name for cell in controls_named(window, "Look in")
                           if cell.getState().contains(pyatspi.STATE_FOCUSED)]
                if elsewhere or focused:
                    fail("%s in the drive list told %s, Look in focused on %s" %
                         (key, elsewhere, focused))
                else:
                    print("ok: %s in the drive list went from %s to %s and told %s, nothing of "
                          "Look in" % (key, shown, drive.description, got))
        else:
            print("not run: the drive changed by the keys, which needs root for a second drive")
    finally:
        program.terminate()
        program.wait(timeout=30)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
