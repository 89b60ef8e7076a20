#!/usr/bin/python3
"""A stand-in settings portal for the tests: owns org.freedesktop.portal.Desktop on the session
bus and answers Settings.Read of org.freedesktop.appearance color-scheme with the number given as
its argument (0 no preference, 1 dark, 2 light). Prints "ready" once the name is owned."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, '/org/freedesktop/portal/desktop')
        self.scheme = scheme

    @dbus.service.method('org.freedesktop.portal.Settings', in_signature='ss', out_signature='v')
    def Read(self, namespace, key):
        if namespace == 'org.freedesktop.appearance' and key == 'color-scheme':
            return dbus.UInt32(self.scheme, variant_level=1)
        raise dbus.exceptions.DBusException('no such setting', name='org.freedesktop.portal.Error.NotFound')


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
    service = Settings(bus, int(sys.argv[1]))
    print('ready', flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == '__main__':
    main()
