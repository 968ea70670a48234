#!/usr/bin/python3
"""A stand-in for logind and the screen savers on a private bus.

Usage: logind_peer.py BUS_ADDRESS OUR_PID

GetSessionByPID answers OUR_PID with session c1 and refuses every other process. Commands on
standard input, each answered with "ok" on standard output once done:

  lock ours|other                      Session.Lock of c1 or c2
  active ours|other true|false         PropertiesChanged of the session's Active property
  sleep true|false                     Manager.PrepareForSleep
  screensaver freedesktop|gnome true|false   ActiveChanged of that screen saver
  barrier                              Ping every connection of OUR_PID; once answered, each
                                       has handled what was sent before
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

LOGIND = "org.freedesktop.login1"
SESSIONS = {"ours": "/org/freedesktop/login1/session/c1", "other": "/org/freedesktop/login1/session/c2"}


class Manager(dbus.service.Object):
    def __init__(self, bus, our_pid):
        super().__init__(bus, "/org/freedesktop/login1")
        self.our_pid = our_pid

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        if pid == self.our_pid:
            return dbus.ObjectPath(SESSIONS["ours"])
        raise dbus.exceptions.DBusException(
            "PID %d does not belong to any known session" % pid, name="org.freedesktop.login1.NoSessionForPID")

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


class Session(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.login1.Session", signature="")
    def Lock(self):
        pass

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class FreedesktopScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class GnomeScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.gnome.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


def main():
    address, our_pid = sys.argv[1], int(sys.argv[2])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    names = [dbus.service.BusName(n, bus) for n in (LOGIND, "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver")]
    manager = Manager(bus, our_pid)
    sessions = {key: Session(bus, path) for key, path in SESSIONS.items()}
    savers = {"freedesktop": FreedesktopScreenSaver(bus, "/org/freedesktop/ScreenSaver"),
              "gnome": GnomeScreenSaver(bus, "/org/gnome/ScreenSaver")}
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

    def barrier():
        for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            pid = daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
            if pid == our_pid:
                bus.call_blocking(name, "/", "org.freedesktop.DBus.Peer", "Ping", "", [], timeout=5)

    def handle(words):
        flag = words[-1] == "true"
        if words[0] == "lock":
            sessions[words[1]].Lock()
        elif words[0] == "active":
            sessions[words[1]].PropertiesChanged(
                "org.freedesktop.login1.Session", {"Active": dbus.Boolean(flag, variant_level=1)},
                dbus.Array([], signature="s"))
        elif words[0] == "sleep":
            manager.PrepareForSleep(flag)
        elif words[0] == "screensaver":
            savers[words[1]].ActiveChanged(flag)
        elif words[0] == "barrier":
            barrier()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        handle(line.split())
        bus.flush()
        print("ok", flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()
    del names


if __name__ == "__main__":
    main()
