"""The window on Wayland, in weston: read over AT-SPI, driven by keys that xdotool types into
weston's own window on an X server (weston's X11 back end passes them on).

Checks that the window outlives being maximized by the compositor and still copies, that a
copy finds a terminal that runs on Wayland where the machine's choice needs an X display, and
that a terminal that cannot start is told in a message.
Usage: wayland.py PROGRAM WORK-DIRECTORY (on a session bus, with WAYLAND_DISPLAY set to weston's
socket, DISPLAY to the X server weston draws on).
"""
import os
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

failures = []


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    failures.append(text)


def pump(seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def weston_window():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          check=True).stdout
    for line in tree.splitlines():
        if '"Weston Compositor' in line:
            return line.split()[0]
    raise RuntimeError("weston has no window on the X server")


def keys(*pressed):
    """Types keys into weston, which hands them to the surface that has its keyboard focus."""
    window = weston_window()
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False,
                   stderr=subprocess.DEVNULL)
    for key in pressed:
        subprocess.run(["xdotool", "key", "--delay", "80", key], check=True)
        pump(0.3)


def typed(text):
    subprocess.run(["xdotool", "type", "--delay", "80", text], check=True)
    pump(0.3)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name.lower() == "quillfen":
            return app
    return None


def texts_of(accessible):
    found = []

    def walk(node, depth):
        if node is None or depth > 12:
            return
        if node.getRole() == pyatspi.ROLE_LABEL and node.name:
            found.append(node.name)
        for child in node:
            walk(child, depth + 1)

    walk(accessible, 0)
    return found


def windows():
    """The program's windows, by title, each with the texts of its labels."""
    app = application()
    if app is None:
        return {}
    return {window.name: texts_of(window) for window in app if window is not None}


def wait_for(what, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        pump(0.2)
    return None


def message_saying(part):
    """The text of an open message whose labels hold this part."""
    def found():
        app = application()
        if app is None:
            return None
        for window in app:
            if window is None or window.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
                continue
            text = "\n".join(texts_of(window))
            if part in text:
                return text
        return None
    return wait_for(found)


class Program:
    def __init__(self, program, work, path):
        self.work = work
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment.update(QT_QPA_PLATFORM="wayland", PATH=path,
                           XDG_CONFIG_HOME=os.path.join(work, "config"))
        self.process = subprocess.Popen([program], env=environment, cwd=os.path.join(work, "images"),
                                        stderr=open(os.path.join(work, "quillfen.err"), "w"))
        if not wait_for(lambda: "Quillfen" in windows()):
            raise RuntimeError("the window did not appear on the accessibility bus")
        pump(1.0)

    def size(self):
        """The main window's size, as the program tells it."""
        for window in application():
            if window is not None and window.name == "Quillfen" and \
                    window.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
                extents = window.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                return (extents.width, extents.height)
        return (0, 0)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            self.process.terminate()
        self.process.wait(timeout=30)

    def stderr(self):
        with open(os.path.join(self.work, "quillfen.err")) as errors:
            return errors.read().strip()

    def copy_to_volume_2(self, name):
        """Volume 2, the name, Copy Disk to CF Volume and Yes, by the keys alone."""
        keys("Down", "Down", "Tab", "Tab", "Tab", "Tab")
        typed(name)
        keys("Tab", "Tab", "Tab", "space")
        if not message_saying("Copy ..."):
            fail("no confirmation appeared")
            return
        keys("Return")


def tool_arguments(work):
    recorded = os.path.join(work, "volpush.exe.args")
    if not wait_for(lambda: os.path.exists(recorded), 10):
        return None
    with open(recorded) as arguments:
        return arguments.read().split("\n")[:-1]


def main():
    program, work = sys.argv[1], sys.argv[2]
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session.call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
        None, Gio.DBusCallFlags.NONE, 10000, None)
    images = os.path.join(work, "images")

    print("== Maximized by the compositor, the window lives on and copies in a Wayland terminal")
    # Each PATH holds only what the case needs: the machine's choice of terminal, which needs an
    # X display, and beside it foot, a foot that fails, or nothing.
    quillfen = Program(program, work, os.path.join(work, "foot"))
    try:
        before = quillfen.size()
        keys("super+shift+m")
        pump(2.0)
        if not quillfen.alive():
            fail("maximizing ended the program: %s" % quillfen.stderr())
            return
        maximized = quillfen.size()
        if not (maximized[0] > before[0] and maximized[1] > before[1]):
            fail("maximized, the window is %dx%d, as before" % maximized)
        else:
            print("ok: maximized, the window took %dx%d, from %dx%d" % (maximized + before))
        quillfen.copy_to_volume_2("WAYLAND")
        got = tool_arguments(work)
        if got != [os.path.join(images, "WAYLAND.tidisk"), "2"]:
            fail("volpush.exe got %s, through foot: %s" % (got, quillfen.stderr()))
        else:
            print("ok: maximized, the window copied through foot: volpush.exe got %s" % got)
        keys("super+shift+m")
        pump(1.0)
        if not quillfen.alive():
            fail("ending the maximized state ended the program: %s" % quillfen.stderr())
    finally:
        quillfen.stop()

    for directory, told in (("failing-foot", "The terminal foot ended at once with status 1"),
                            ("no-terminal", "DISPLAY is not set")):
        print("== A terminal that cannot start, in %s: told in a message" % directory)
        quillfen = Program(program, work, os.path.join(work, directory))
        try:
            quillfen.copy_to_volume_2("TOLD")
            text = message_saying(told)
            if text is None:
                fail("no message said %r; the windows are %s" % (told, windows()))
            else:
                print("ok: the message says: %s" % " / ".join(text.split("\n")))
                keys("Return")
        finally:
            quillfen.stop()


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
