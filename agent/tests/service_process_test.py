#!/usr/bin/python3
"""kestro --service as a plain child process, with logind played by python-dbusmock on a
private system bus and real Xvfb servers (run as root, each with its own authority file)
standing for the login sessions."""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tools"))
from free_port import free_port  # noqa: E402

import dbus
import dbusmock

KESTRO = os.path.join(os.environ.get("KESTRO_BINARY_DIR", "build"), "kestro")
SERVER = os.path.join(os.environ.get("KESTRO_BINARY_DIR", "build"), "kestro-server")
NOBODY = 65534
WAIT = 60.0


def wait_for(what, condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def free_display():
    for n in range(60 + os.getpid() % 300, 1000):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display number")


class Viewer:
    """A viewer's side of the signalling: kestro-server's WebSocket at /ws, one JSON object a
    text frame, as the viewer page speaks it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the server closed the WebSocket handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise AssertionError("no WebSocket: " + head.decode(errors="replace"))
        self.seen = []

    def send(self, message):
        data = json.dumps(message).encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        else:
            head += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def next(self):
        """The next JSON message; None once the server has closed the socket."""
        try:
            while True:
                b0, b1 = self._exactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(self._exactly(2), "big")
                elif n == 127:
                    n = int.from_bytes(self._exactly(8), "big")
                payload = self._exactly(n)
                opcode = b0 & 0x0F
                if opcode == 8:
                    return None
                if opcode == 1:
                    message = json.loads(payload)
                    self.seen.append(message.get("type"))
                    return message
        except (EOFError, ConnectionError):
            return None

    def next_of(self, *types):
        while True:
            message = self.next()
            if message is None or message.get("type") in types:
                return message

    def close(self):
        self.sock.close()


def agent_events(path):
    """A root client of an agent's socket: the events it replays and sends, parsed."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.setblocking(False)
    state = {"buffer": b"", "events": []}

    def events():
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                state["buffer"] += chunk
        except BlockingIOError:
            pass
        *lines, state["buffer"] = state["buffer"].split(b"\n")
        state["events"] += [json.loads(line) for line in lines if line]
        return state["events"]
    return s, events


def served(path):
    """agent_events(path) once an agent listens there; None before."""
    try:
        return agent_events(path)
    except OSError:
        return None


class Xvfb:
    """An Xvfb that insists on its cookie (-auth), as a display manager's X server does."""

    def __init__(self, folder):
        self.auth = os.path.join(folder, f"auth-{len(os.listdir(folder))}")
        cookie = os.urandom(16).hex()
        open(self.auth, "w").close()
        for _ in range(20):
            self.number = free_display()
            self.display = f":{self.number}"
            subprocess.run(["xauth", "-q", "-f", self.auth, "add", self.display, "MIT-MAGIC-COOKIE-1", cookie],
                           check=True)
            self.process = subprocess.Popen(
                ["Xvfb", self.display, "-auth", self.auth, "-nolisten", "tcp", "-noreset", "-screen", "0",
                 "640x480x24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for("Xvfb", lambda: os.path.exists(f"/tmp/.X11-unix/X{self.number}")
                         or self.process.poll() is not None, 20)
            except AssertionError:
                pass
            if self.process.poll() is None:
                return
        raise RuntimeError("Xvfb did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def environ_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            items = f.read().split(b"\0")
    except OSError:
        return {}
    env = {}
    for item in items:
        if b"=" in item:
            k, v = item.split(b"=", 1)
            env[k.decode()] = v.decode(errors="replace")
    return env


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class ServiceProcess(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.dbus_con = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestro-service-")
        base = self.tmp.name
        os.chmod(base, 0o755)
        self.root = os.path.join(base, "root")
        self.data = os.path.join(self.root, "var/lib/kestro")
        self.run_dir = os.path.join(self.root, "run/kestro")
        os.makedirs(self.data, mode=0o700)
        os.makedirs(os.path.join(self.root, "opt/kestro"))
        # The agents' engine goes to a loopback port where nothing listens.
        config = {"server": "ws://127.0.0.1:9/ws", "fps": 30, "bitrate_kbps": 8000, "auto_accept": False,
                  "unattended": None, "perms": {"input": True, "files": True, "clipboard": True},
                  "account_token": None, "account_trust": True}
        with open(os.path.join(self.data, "host.json"), "w") as f:
            json.dump(config, f)
        auth_dir = os.path.join(base, "auth")
        os.mkdir(auth_dir, 0o700)
        self.x = [Xvfb(auth_dir), Xvfb(auth_dir)]

        self.p_mock, self.logind = self.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
        self.mock = dbus.Interface(self.logind, dbusmock.MOCK_IFACE)
        self.add_session("c1", NOBODY, "nobody", "x11", self.x[0].display)
        self.add_session("c2", 0, "root", "x11", self.x[1].display)
        # The display manager's greeter (also its lock screen) on the second display.
        self.add_session("g1", 0, "lightdm", "x11", self.x[1].display, klass="greeter")
        self.activate("c1")
        self.service = None

    def tearDown(self):
        if self.service and self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        for pid in self.agents_seen if hasattr(self, "agents_seen") else []:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if hasattr(self, "notify"):
            self.notify.close()
        self.p_mock.terminate()
        self.p_mock.wait()
        for x in self.x:
            x.stop()
        self.tmp.cleanup()

    # ---- logind ----

    def add_session(self, sid, uid, name, kind, display, klass="user"):
        path = self.mock.AddSession(sid, "seat0", dbus.UInt32(uid), name, True)
        props = dbus.Interface(self.dbus_con.get_object("org.freedesktop.login1", path), dbus.PROPERTIES_IFACE)
        props.Set("org.freedesktop.login1.Session", "Type", kind)
        props.Set("org.freedesktop.login1.Session", "Display", display)
        props.Set("org.freedesktop.login1.Session", "Class", klass)

    def activate(self, sid):
        seat = dbus.Interface(self.dbus_con.get_object("org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0"),
                              dbus.PROPERTIES_IFACE)
        seat.Set("org.freedesktop.login1.Seat", "ActiveSession",
                 dbus.Struct((sid, dbus.ObjectPath("/org/freedesktop/login1/session/" + sid)), signature="so"))

    def set_locked(self, sid, locked):
        """What a screen locker inside the session's own X server does: logind's Lock signal,
        then the session's LockedHint."""
        session = dbus.Interface(self.dbus_con.get_object("org.freedesktop.login1", "/org/freedesktop/login1/session/"
                                                          + sid), "org.freedesktop.login1.Session")
        if locked:
            session.Lock()
        session.SetLockedHint(locked)
        props = dbus.Interface(self.dbus_con.get_object("org.freedesktop.login1", "/org/freedesktop/login1/session/"
                                                        + sid), dbus.PROPERTIES_IFACE)
        self.assertEqual(bool(props.Get("org.freedesktop.login1.Session", "LockedHint")), locked)

    # ---- the service ----

    def write_host_json(self, **values):
        path = os.path.join(self.data, "host.json")
        with open(path) as f:
            config = json.load(f)
        config.update(values)
        with open(path, "w") as f:
            json.dump(config, f)

    def start_signalling_server(self):
        folder = os.path.join(self.tmp.name, "server")
        os.makedirs(folder, mode=0o700)
        self.port = free_port()
        self.server = subprocess.Popen([SERVER, "--listen", f"127.0.0.1:{self.port}", "--data", folder],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (self.server.kill(), self.server.wait()))

        def up():
            if self.server.poll() is not None:
                raise AssertionError("kestro-server ended")
            try:
                return urllib.request.urlopen(f"http://127.0.0.1:{self.port}/connect", timeout=5).status == 200
            except OSError:
                return False
        wait_for("kestro-server", up)
        self.write_host_json(server=f"ws://127.0.0.1:{self.port}/ws", auto_accept=True)

    def rounds_of_the_service(self, count=2):
        """Returns after the service's loop has gone round at least count - 1 whole times: each
        update request is answered in the round it arrives in."""
        before = self.log("service.log").count("update check failed: ")
        for i in range(1, count + 1):
            self.request("update")
            wait_for("the service's answer to update request " + str(i),
                     lambda: self.log("service.log").count("update check failed: ") >= before + i)


    def start_service(self, follow=True):
        """follow=False: the agent is replaced at a change of seat0's session, as an agent that
        cannot follow it is."""
        env = dict(os.environ)
        env.update({"KESTRO_SERVICE_ROOT": self.root, "KESTRO_UPDATE_FEED": "https://127.0.0.1:9/latest.json"})
        for k in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_ID", "KESTRO_DATA_DIR", "KESTRO_PIPE_DIR",
                  "KESTRO_SERVICE_NO_FOLLOW", "KESTRO_FOLLOW_SEAT"):
            env.pop(k, None)
        if not follow:
            env["KESTRO_SERVICE_NO_FOLLOW"] = "1"
        # systemd's notification socket, as a Type=notify unit gets it.
        self.notify_path = os.path.join(self.tmp.name, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.notify.setblocking(False)
        self.notified = []
        env["NOTIFY_SOCKET"] = self.notify_path
        self.service = subprocess.Popen([KESTRO, "--service"], env=env)
        self.agents_seen = []

    def notifications(self):
        """Every state line the service has sent to systemd so far."""
        while True:
            try:
                self.notified += self.notify.recv(4096).decode().splitlines()
            except BlockingIOError:
                return self.notified

    def agent(self):
        """The running host agent: (pid, environment)."""
        for pid in children(self.service.pid):
            if not alive(pid):
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if len(args) > 1 and args[1] == b"--host":
                env = environ_of(pid)
                if env:
                    if pid not in self.agents_seen:
                        self.agents_seen.append(pid)
                    return pid, env
        return None

    def agent_other_than(self, pid):
        found = self.agent()
        return found if found and found[0] != pid else None

    def log(self, name):
        try:
            with open(os.path.join(self.data, name)) as f:
                return f.read()
        except OSError:
            return ""

    def request(self, word):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(os.path.join(self.run_dir, "control.sock"))
            s.sendall(word.encode() + b"\n")

    def as_user(self, uid, code):
        def drop():
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
        return subprocess.run([sys.executable, "-c", code], preexec_fn=drop, capture_output=True, text=True,
                              timeout=WAIT)

    # ---- the tests ----

    def test_a_root_agent_follows_the_greeter_and_back_and_another_user_gets_an_agent_of_its_own(self):
        self.start_service()
        pid, env = wait_for("the first agent", self.agent)
        self.assertEqual(env.get("KESTRO_FOLLOW_SEAT"), "seat0")
        self.assertEqual(env.get("XDG_SESSION_ID"), "c1")
        wait_for("the agent's start line", lambda: "host v0.13.0 started in session c1" in self.log("host.log"))

        # The display manager's greeter takes the seat on another display: the same agent
        # moves there, and back with the session.
        self.activate("g1")
        wait_for("the agent's following line",
                 lambda: f"following session g1 on display {self.x[1].display}" in self.log("host.log"))
        wait_for("the service's line", lambda: "session g1 is now the active one of seat0: the agent of session c1 "
                 "follows it" in self.log("service.log"))
        self.activate("c1")
        wait_for("the agent's line for the way back",
                 lambda: f"following session c1 on display {self.x[0].display}" in self.log("host.log"))
        self.assertTrue(alive(pid))
        self.assertEqual(self.agent()[0], pid)
        self.assertNotIn("is no longer the active one", self.log("service.log"))

        # Another user's session: it gets an agent of its own (its user's desktop program
        # links to that one), 2 s after the first one ended.
        self.activate("c2")
        wait_for("the first agent to end", lambda: not alive(pid))
        ended = time.monotonic()
        self.assertIn("session c1 is no longer the active one of seat0 (now c2): its agent is stopped",
                      self.log("service.log"))
        pid2, env2 = wait_for("the agent of c2", lambda: self.agent_other_than(pid))
        self.assertGreaterEqual(time.monotonic() - ended, 1.8)
        self.assertEqual(env2.get("DISPLAY"), self.x[1].display)
        self.assertEqual(env2.get("XAUTHORITY"), self.x[1].auth)
        self.assertEqual(env2.get("XDG_SESSION_ID"), "c2")
        self.assertEqual(env2.get("KESTRO_FOLLOW_SEAT"), "seat0")

        # An agent that dies is started again 2 s later, for the session in front.
        os.kill(pid2, signal.SIGKILL)
        killed = time.monotonic()
        pid3, env3 = wait_for("the restarted agent", lambda: self.agent_other_than(pid2))
        self.assertGreaterEqual(time.monotonic() - killed, 1.8)
        self.assertEqual(env3.get("XDG_SESSION_ID"), "c2")
        wait_for("the restarted agent's start line", lambda: "host v0.13.0 started in session c2" in self.log("host.log"))

        # A Wayland session cannot be followed: the agent stays on the display it reached,
        # and both logs say why (once).
        self.add_session("c3", NOBODY, "nobody", "wayland", "", klass="greeter")
        self.activate("c3")
        wait_for("the Wayland line", lambda: "session c3 is a wayland session" in self.log("service.log"))
        stays = "session c3 is active on seat0 without an X display: the screen shown stays that of session c2"
        wait_for("the agent's line", lambda: stays in self.log("host.log"))
        self.rounds_of_the_service()
        self.assertTrue(alive(pid3))
        self.assertEqual(self.agent()[0], pid3)

        self.service.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=WAIT), 0)
        wait_for("the agent to end", lambda: not alive(pid3))
        self.assertEqual(self.log("service.log").count("session c3 is a wayland session"), 1)
        self.assertEqual(self.log("host.log").count(stays), 1)

    def test_an_agent_that_does_not_follow_is_replaced_and_stops_on_sigterm(self):
        self.start_service(follow=False)
        pid, env = wait_for("the first agent", self.agent)
        self.assertNotIn("KESTRO_FOLLOW_SEAT", env)
        self.assertEqual(env.get("DISPLAY"), self.x[0].display)
        # The X server's own authority file: read from its -auth argument, not guessed.
        self.assertEqual(env.get("XAUTHORITY"), self.x[0].auth)
        self.assertEqual(env.get("XDG_SESSION_ID"), "c1")
        self.assertNotIn("NOTIFY_SOCKET", env)
        wait_for("the agent's start line", lambda: "host v0.13.0 started in session c1" in self.log("host.log"))
        self.assertIn("service v0.13.0 started", self.log("service.log"))

        # The X server runs as root, the session's user is logind's: the agent's socket
        # is that user's.
        sock = os.path.join(self.run_dir, "KestroHost-c1")
        wait_for("the agent's socket", lambda: os.path.exists(sock))
        self.assertEqual(os.stat(sock).st_uid, NOBODY)

        # The session switches to another display: the agent is replaced.
        self.activate("c2")
        wait_for("the first agent to end", lambda: not alive(pid))
        ended = time.monotonic()
        pid2, env2 = wait_for("the second agent", lambda: self.agent_other_than(pid))
        self.assertGreaterEqual(time.monotonic() - ended, 1.8)
        self.assertEqual(env2.get("DISPLAY"), self.x[1].display)
        self.assertEqual(env2.get("XAUTHORITY"), self.x[1].auth)
        self.assertEqual(env2.get("XDG_SESSION_ID"), "c2")

        # An agent that dies is started again 2 s later.
        os.kill(pid2, signal.SIGKILL)
        killed = time.monotonic()
        pid3, env3 = wait_for("the restarted agent", lambda: self.agent_other_than(pid2))
        self.assertGreaterEqual(time.monotonic() - killed, 1.8)
        self.assertEqual(env3.get("XDG_SESSION_ID"), "c2")

        # A Wayland session: no agent, and the log says why (once).
        self.add_session("c3", NOBODY, "nobody", "wayland", "")
        self.activate("c3")
        wait_for("the agent to end for the Wayland session", lambda: not alive(pid3))
        wait_for("the Wayland line", lambda: "session c3 is a wayland session" in self.log("service.log"))
        self.assertIsNone(self.agent())

        self.service.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=WAIT), 0)
        self.assertEqual(self.log("service.log").count("session c3 is a wayland session"), 1)

    def test_a_lock_inside_the_session_keeps_its_agent(self):
        # A screen locker in the session's own X server (xfce4/cinnamon/mate screensaver,
        # GNOME Shell on X11) only sets LockedHint: seat0's active session stays, and so does
        # the agent.
        self.start_service()
        pid, _ = wait_for("the agent", self.agent)
        self.set_locked("c1", True)
        self.rounds_of_the_service()
        self.set_locked("c1", False)
        self.rounds_of_the_service()
        self.assertTrue(alive(pid), "the agent ended on a LockedHint change")
        self.assertEqual(self.agent()[0], pid)
        self.assertNotIn("is no longer the active one", self.log("service.log"))

    def linked_agent(self, session, what):
        """Links to the agent of a login session; its events and its first "online" event."""
        sock = os.path.join(self.run_dir, "KestroHost-" + session)
        # The socket file is there a moment before the agent listens on it.
        link, events = wait_for(what + "'s socket", lambda: served(sock))
        self.addCleanup(link.close)
        online = wait_for(what + " online", lambda: next((e for e in events() if e["type"] == "online"), None))
        return events, online

    def test_the_viewer_comes_back_with_its_password_when_the_seat_moves_to_another_session(self):
        # Another user's session takes the seat: the agent is replaced; the viewer comes back
        # to the next one. (The greeter in front keeps the agent and its viewer:
        # tests/e2e/follow.e2e.mjs.)
        self.start_signalling_server()
        self.start_service()
        pid, _ = wait_for("the first agent", self.agent)
        events1, online = self.linked_agent("c1", "the first agent")
        device_id, password = online["device_id"], online["password"]

        viewer = Viewer(self.port)
        self.addCleanup(viewer.close)
        viewer.send({"type": "connect", "device_id": device_id, "password": password, "client": "web"})
        offer = viewer.next_of("offer", "reject", "error", "end")
        self.assertEqual((offer or {}).get("type"), "offer", f"the first agent's answer; seen {viewer.seen}")
        wait_for("the first session", lambda: any(e["type"] == "session_started" for e in events1()))

        # A lock inside the session: the session runs on.
        self.set_locked("c1", True)
        self.rounds_of_the_service()
        self.assertTrue(alive(pid))
        self.assertFalse(any(e["type"] == "session_ended" for e in events1()), events1())

        # A switch through the display manager to another user's session: the agent is
        # stopped, the viewer told the computer went offline.
        self.activate("c2")
        wait_for("the first agent to end", lambda: not alive(pid))
        ended = viewer.next_of("end", "error")
        self.assertEqual(ended, {"type": "end", "reason": "Device went offline"})
        self.assertIn("session c1 is no longer the active one of seat0 (now c2): its agent is stopped",
                      self.log("service.log"))
        self.assertIn("one-time password kept for the agent of the next login session (300 s)",
                      self.log("host.log"))

        # The next agent, for c2, has the same ID and the same password, and shows it.
        events2, online2 = self.linked_agent("c2", "the second agent")
        self.assertEqual(online2, {"type": "online", "device_id": device_id, "password": password})
        self.assertIn("the one-time password kept by the agent of the previous login session is in force",
                      self.log("host.log"))
        # Taken once.
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "kept-password")))

        again = Viewer(self.port)
        self.addCleanup(again.close)
        again.send({"type": "connect", "device_id": device_id, "password": password, "client": "web"})
        offer = again.next_of("offer", "reject", "error", "end")
        self.assertEqual((offer or {}).get("type"), "offer", f"the second agent's answer; seen {again.seen}")
        wait_for("the second session", lambda: any(e["type"] == "session_started" for e in events2()))

        # No log holds the password; a stopped service keeps none for a later start.
        self.service.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=WAIT), 0)
        for name in ("host.log", "service.log"):
            self.assertNotIn(password, self.log(name))
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "kept-password")))

    def test_a_kept_password_is_the_services_own_and_short_lived(self):
        # The saved password is root's 0600 file in the root-only run folder; one kept too
        # long ago is dropped, not shown.
        self.start_signalling_server()
        self.start_service()
        pid, _ = wait_for("the first agent", self.agent)
        events1, online = self.linked_agent("c1", "the first agent")
        password = online["password"]
        kept = os.path.join(self.run_dir, "kept-password")
        # The service held still, so nothing takes the file while it is looked at.
        self.service.send_signal(signal.SIGSTOP)
        try:
            os.kill(pid, signal.SIGTERM)
            wait_for("the kept password", lambda: os.path.exists(kept))
            st = os.stat(kept)
            self.assertEqual((st.st_mode & 0o777, st.st_uid), (0o600, os.geteuid()))
            with open(kept) as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[3], password)
            # Older than its life: the next agent drops it and draws a new one.
            lines[2] = str(int(lines[2]) - 301000)
            with open(kept, "w") as f:
                f.write("\n".join(lines))
            os.chmod(kept, 0o600)
        finally:
            self.service.send_signal(signal.SIGCONT)
        wait_for("the next agent", lambda: self.agent_other_than(pid))
        dropped = re.compile(r"the one-time password kept by the agent before is not used: it was kept \d+ s ago, "
                             r"longer than 300 s")
        wait_for("the dropped password's line", lambda: dropped.search(self.log("host.log")))
        self.assertFalse(os.path.exists(kept))
        # The ended agent's socket file refuses; the next agent's takes the connection.
        _, fresh = self.linked_agent("c1", "the next agent")
        self.assertNotEqual(fresh["password"], password)

    def test_sigterm_stops_the_agent_with_the_service(self):
        self.start_service()
        wait_for("the ready report", lambda: "READY=1" in self.notifications())
        pid, _ = wait_for("the agent", self.agent)
        self.service.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=WAIT), 0)
        wait_for("the agent to end", lambda: not alive(pid))
        self.assertIn("STOPPING=1", self.notifications())

    def test_an_agent_that_cannot_start_is_tried_again_every_10_s(self):
        # An X11 session whose display has no X server: no authority, no agent.
        number = next(n for n in range(4711, 5000) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        self.add_session("c4", NOBODY, "nobody", "x11", f":{number}")
        self.activate("c4")
        self.start_service()
        line = "host not started in session c4: "
        wait_for("the first failed start", lambda: line in self.log("service.log"))
        first = time.monotonic()
        wait_for("the second try", lambda: self.log("service.log").count(line) == 2)
        self.assertGreaterEqual(time.monotonic() - first, 9.0)
        self.assertIsNone(self.agent())
        self.service.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=WAIT), 0)
        self.assertEqual(self.log("service.log").count(line), 2)

    def test_an_agent_that_keeps_failing_is_started_at_growing_intervals_and_said_once(self):
        # Another agent already serves c1, so each of the service's agents ends with 1.
        os.makedirs(self.run_dir, mode=0o755)
        hand_data = os.path.join(self.tmp.name, "hand")
        os.makedirs(hand_data, mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
               "DISPLAY": self.x[0].display, "XAUTHORITY": self.x[0].auth, "KESTRO_PIPE_DIR": self.run_dir,
               "XDG_SESSION_ID": "c1"}
        hand = subprocess.Popen([KESTRO, "--host", hand_data], env=env)
        try:
            wait_for("the first agent's socket", lambda: os.path.exists(os.path.join(self.run_dir, "KestroHost-c1")))
            self.start_service()
            refused = "host stopped: another host agent already serves this login session"
            times = []

            def failures():
                count = self.log("host.log").count(refused)
                while len(times) < count:
                    times.append(time.monotonic())
                return count >= 3
            wait_for("three failed agents", failures)
            # 2 s and then 4 s between them, not 2 s each time.
            self.assertGreaterEqual(times[2] - times[0], 5.5)
            self.assertEqual(self.log("service.log").count("the host agent of session c1 failed (host.log says why)"),
                             1)
        finally:
            hand.kill()
            hand.wait()

    def test_control_socket_takes_update_and_cad_from_root_only(self):
        self.start_service()
        control = os.path.join(self.run_dir, "control.sock")
        wait_for("the control socket", lambda: os.path.exists(control))
        self.assertEqual(os.stat(control).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.run_dir).st_mode & 0o022, 0)
        wait_for("the agent", self.agent)
        self.request("cad")
        self.request("cad")
        self.request("update")
        wait_for("the update check", lambda: "update check failed: " in self.log("service.log"))
        wait_for("the Ctrl+Alt+Del note", lambda: "Ctrl+Alt+Del asked for in session c1" in self.log("service.log"))
        self.request("update")
        wait_for("the second update check", lambda: self.log("service.log").count("update check failed: ") == 2)
        self.assertEqual(self.log("service.log").count("Ctrl+Alt+Del asked for"), 1)
        # Another user cannot even connect.
        other = self.as_user(NOBODY, f"""
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect({control!r})
    print("connected")
except OSError as e:
    print("refused")
""")
        self.assertEqual(other.stdout.strip(), "refused")

    def test_file_work_of_the_agent_runs_as_the_session_user(self):
        self.start_service()
        wait_for("the agent", self.agent)
        sock = os.path.join(self.run_dir, "KestroHost-c1")
        wait_for("the agent's socket", lambda: os.path.exists(sock))
        secret = os.path.join(self.tmp.name, "root-only.txt")
        with open(secret, "w") as f:
            f.write("secret")
        os.chmod(secret, 0o600)
        shared = os.path.join(self.tmp.name, "shared.txt")
        with open(shared, "w") as f:
            f.write("shared")
        os.chmod(shared, 0o644)
        # The session's user (from logind) is let in, and a file only root can read is
        # refused although the agent runs as root.
        client = f"""
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect({sock!r})
for path in ({secret!r}, {shared!r}):
    s.sendall(('{{"Command":{{"cmd":"send_file","path":"' + path + '"}}}}\\n').encode())
s.settimeout(2)
try:
    s.recv(65536)
except OSError:
    pass
time.sleep(1)
print("connected")
"""
        result = self.as_user(NOBODY, client)
        self.assertEqual(result.stdout.strip(), "connected", result.stderr)
        refused = "refused to send a file the signed-in user can't read"
        wait_for("the refusal", lambda: refused in self.log("host.log"))
        self.assertEqual(self.log("host.log").count(refused), 1)
        # Any other user is disconnected at once.
        other = self.as_user(65533, f"""
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect({sock!r})
    s.settimeout(5)
    print("closed" if s.recv(1) == b"" else "open")
except OSError:
    print("closed")
""")
        self.assertEqual(other.stdout.strip(), "closed")

    def hand_started_agent(self, bus):
        """The agent started by hand on the display manager's X server (root's)."""
        os.makedirs(self.run_dir, mode=0o755, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": bus,
               "DISPLAY": self.x[0].display, "XAUTHORITY": self.x[0].auth, "KESTRO_PIPE_DIR": self.run_dir}
        return subprocess.Popen([KESTRO, "--host", self.data], env=env)

    def assert_serves_root_only_without_file_work(self, agent, why):
        sock = os.path.join(self.run_dir, f"KestroHost-display-{self.x[0].number}")
        try:
            line = "the user of this login session is not known, so file transfer is off: " + why
            wait_for("the agent's note", lambda: line in self.log("host.log"))
            # The socket is made, then given its owner and mode: wait for the mode.
            wait_for("the agent's socket with mode 0600",
                     lambda: os.path.exists(sock) and os.stat(sock).st_mode & 0o777 == 0o600)
            self.assertIsNone(agent.poll())
            self.assertEqual(os.stat(sock).st_uid, 0)
            # Never root's rights for the user: only root's own clients get in.
            other = self.as_user(NOBODY, f"""
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect({sock!r})
    s.settimeout(5)
    print("closed" if s.recv(1) == b"" else "open")
except OSError:
    print("closed")
""")
            self.assertEqual(other.stdout.strip(), "closed")
        finally:
            agent.kill()
            agent.wait()

    def test_an_agent_on_a_root_display_takes_its_user_from_logind_or_does_no_file_work(self):
        # The user comes from logind; where logind knows no session for the display, the
        # agent fails closed: it shares the screen but serves no file work.
        agent = self.hand_started_agent(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        try:
            sock = os.path.join(self.run_dir, f"KestroHost-display-{self.x[0].number}")
            # The socket is made, then given its owner and mode: wait for the mode.
            wait_for("the agent's socket with mode 0600",
                     lambda: os.path.exists(sock) and os.stat(sock).st_mode & 0o777 == 0o600)
            self.assertEqual(os.stat(sock).st_uid, NOBODY)
        finally:
            agent.kill()
            agent.wait()
        # The killed agent's socket file stays; the next agent's is awaited, not this one.
        os.unlink(sock)
        self.assertNotIn("file transfer is off", self.log("host.log"))
        props = dbus.Interface(self.dbus_con.get_object("org.freedesktop.login1", "/org/freedesktop/login1/session/c1"),
                               dbus.PROPERTIES_IFACE)
        props.Set("org.freedesktop.login1.Session", "Display", "")
        agent = self.hand_started_agent(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.assert_serves_root_only_without_file_work(agent, "no login session shows display " + self.x[0].display)

    def test_a_root_agent_without_a_system_bus_does_no_file_work(self):
        agent = self.hand_started_agent("unix:path=" + os.path.join(self.tmp.name, "no-bus"))
        self.assert_serves_root_only_without_file_work(agent, "no system bus: ")

    def test_a_root_agent_without_a_login_manager_does_no_file_work(self):
        self.p_mock.terminate()
        self.p_mock.wait()
        agent = self.hand_started_agent(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.assert_serves_root_only_without_file_work(agent, "the login manager is not on the system bus")

if __name__ == "__main__":
    unittest.main(verbosity=2)
