#!/usr/bin/python3
"""A stand-in for udisks2 (and, when asked, for polkit) on a private bus, for the tests.

It answers the two calls the tools make, the way udisks2 does, and writes one JSON line
per call to the log, so that a test can check what the tools asked for:

  Manager.ResolveDevice({"path": <s>}, {})  -> [the block object of --device]
  Block.OpenDevice(mode, options)           -> a descriptor, as --answer says:
    grant      open --device with the mode, adding options["flags"] only when it is an
               int32, as udisks2 does
    refuse     the error NotAuthorized
    agent      NotAuthorizedCanObtain until a polkit agent registered for the caller's
               process (this service then also stands in for polkit), then grant
    other:PATH open PATH instead of the device
    hold       never answer, as while polkit waits for a password
    hold-rw    grant a read-only descriptor, never answer for a read-write one

Prints "ready" once it owns its names. Connects to DBUS_SYSTEM_BUS_ADDRESS.
"""
import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLOCK_ROOT = "/org/freedesktop/UDisks2/block_devices/"
ERROR = "org.freedesktop.UDisks2.Error."
MODES = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, **entry):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


def caller_pid(bus, sender):
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    return int(daemon.GetConnectionUnixProcessID(sender))


def variant_type(value):
    return type(value).__name__


class Failed(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=ERROR + name)


class Authority(dbus.service.Object):
    """Just enough of polkit for pkttyagent to register."""

    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/PolicyKit1/Authority")
        self.log = log
        self.agent_pids = set()

    def register(self, subject):
        kind, details = subject
        pid = int(details.get("pid", 0))
        self.agent_pids.add(pid)
        self.log.write(call="RegisterAuthenticationAgent", subject=str(kind), pid=pid)

    @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})ss",
                         out_signature="")
    def RegisterAuthenticationAgent(self, subject, locale, path):
        self.register(subject)

    @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})ssa{sv}",
                         out_signature="")
    def RegisterAuthenticationAgentWithOptions(self, subject, locale, path, options):
        self.register(subject)

    @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})s",
                         out_signature="")
    def UnregisterAuthenticationAgent(self, subject, path):
        pass


class Block(dbus.service.Object):
    def __init__(self, bus, path, device, answer, log, authority):
        super().__init__(bus, path)
        self.bus = bus
        self.device = device
        self.answer = answer
        self.log = log
        self.authority = authority
        self.held = []

    @dbus.service.method("org.freedesktop.UDisks2.Block", in_signature="sa{sv}",
                         out_signature="h", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def OpenDevice(self, mode, options, sender=None, reply=None, error=None):
        pid = caller_pid(self.bus, sender)
        flags = options.get("flags")
        self.log.write(call="OpenDevice", mode=str(mode), pid=pid,
                       flags=None if flags is None else int(flags),
                       flags_type=None if flags is None else variant_type(flags),
                       options=sorted(str(key) for key in options))
        if self.answer == "hold" or (self.answer == "hold-rw" and str(mode) != "r"):
            self.held.append((reply, error))
            return
        try:
            reply(self.open_device(mode, flags, pid))
        except dbus.DBusException as failure:
            error(failure)

    def open_device(self, mode, flags, pid):
        if self.answer == "refuse":
            raise Failed("NotAuthorized", "Not authorized to perform operation")
        if self.answer == "agent" and pid not in self.authority.agent_pids:
            raise Failed("NotAuthorizedCanObtain", "Authentication is required")
        if str(mode) not in MODES:
            raise Failed("Failed", "Unknown mode " + str(mode))
        open_flags = MODES[str(mode)] | os.O_CLOEXEC
        if isinstance(flags, dbus.Int32):
            open_flags |= int(flags)
        path = self.answer[len("other:"):] if self.answer.startswith("other:") else self.device
        try:
            fd = os.open(path, open_flags)
        except OSError as error:
            raise Failed("Failed", "Error opening device %s: %s" % (path, error.strerror))
        try:
            return dbus.types.UnixFd(fd)
        finally:
            os.close(fd)


class Manager(dbus.service.Object):
    def __init__(self, bus, device, log):
        super().__init__(bus, "/org/freedesktop/UDisks2/Manager")
        self.device = device
        self.log = log

    @dbus.service.method("org.freedesktop.UDisks2.Manager", in_signature="a{sv}a{sv}",
                         out_signature="ao")
    def ResolveDevice(self, device_named, options):
        path = str(device_named.get("path", ""))
        self.log.write(call="ResolveDevice", path=path)
        if os.path.realpath(path) != os.path.realpath(self.device):
            return dbus.Array([], signature="o")
        return dbus.Array([BLOCK_ROOT + os.path.basename(self.device)], signature="o")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--answer", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    log = Log(args.log)
    names = [dbus.service.BusName("org.freedesktop.UDisks2", bus)]
    authority = None
    if args.answer == "agent":
        authority = Authority(bus, log)
        names.append(dbus.service.BusName("org.freedesktop.PolicyKit1", bus))
    objects = [Manager(bus, args.device, log),
               Block(bus, BLOCK_ROOT + os.path.basename(args.device), args.device, args.answer,
                     log, authority)]
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del objects, names


if __name__ == "__main__":
    sys.exit(main())
