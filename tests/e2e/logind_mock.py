#!/usr/bin/python3
"""logind for end-to-end tests: a private system bus with python-dbusmock's logind on it,
driven through standard input, one JSON object a line:
  {"add": [sid, uid, user, type, display, class]}   a session on seat0
  {"activate": sid}                                   seat0's active session
Each line is answered with {"ok": ...} (or {"error": text}); the first line out is
{"bus": address}. It ends, with its bus, when its standard input closes or on SIGTERM."""

import json
import os
import signal
import subprocess
import sys

import dbus
import dbusmock


def main():
    # Stopped with SIGTERM, the bus and the mock go with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    dbusmock.DBusTestCase.start_system_bus()
    con = dbusmock.DBusTestCase.get_dbus(system_bus=True)
    process, logind = dbusmock.DBusTestCase.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
    mock = dbus.Interface(logind, dbusmock.MOCK_IFACE)

    def props(path):
        return dbus.Interface(con.get_object("org.freedesktop.login1", path), dbus.PROPERTIES_IFACE)

    print(json.dumps({"bus": os.environ["DBUS_SYSTEM_BUS_ADDRESS"]}), flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                command = json.loads(line)
                if "add" in command:
                    sid, uid, user, kind, display, klass = command["add"]
                    path = mock.AddSession(sid, "seat0", dbus.UInt32(uid), user, True)
                    p = props(path)
                    p.Set("org.freedesktop.login1.Session", "Type", kind)
                    p.Set("org.freedesktop.login1.Session", "Display", display)
                    p.Set("org.freedesktop.login1.Session", "Class", klass)
                elif "activate" in command:
                    sid = command["activate"]
                    props("/org/freedesktop/login1/seat/seat0").Set(
                        "org.freedesktop.login1.Seat", "ActiveSession",
                        dbus.Struct((sid, dbus.ObjectPath("/org/freedesktop/login1/session/" + sid)), signature="so"))
                print(json.dumps({"ok": command}), flush=True)
            except Exception as e:  # the test reads the failure
                print(json.dumps({"error": str(e)}), flush=True)
    finally:
        process.terminate()
        process.wait()
        dbusmock.DBusTestCase.stop_dbus(dbusmock.DBusTestCase.system_bus_pid)


if __name__ == "__main__":
    main()
