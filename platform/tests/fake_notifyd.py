#!/usr/bin/env python3
"""A stand-in notification service for the tests: owns org.freedesktop.Notifications on the
session bus and appends each Notify call as one JSON line (app, icon, summary, body, hints) to
the file named by its argument. Prints "ready" once the name is owned."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Notifications(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.out = out
        self.next_id = 1

    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        with open(self.out, 'a', encoding='utf-8') as f:
            f.write(json.dumps({'app': str(app), 'icon': str(icon), 'summary': str(summary), 'body': str(body),
                                'hints': {str(k): str(v) for k, v in hints.items()}}) + '\n')
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method('org.freedesktop.Notifications', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method('org.freedesktop.Notifications', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake', 'nilvo-tests', '1', '1.2')


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName('org.freedesktop.Notifications', bus)
    service = Notifications(bus, sys.argv[1])
    print('ready', flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == '__main__':
    main()
