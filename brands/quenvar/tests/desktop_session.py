#!/usr/bin/env python3
"""The desktop application in a real X session: Xvfb, a private session bus,
and small stand-ins for the panel's StatusNotifierWatcher and the notification
service. Usage: desktop_session.py PROGRAM [SCREENSHOT_DIR]

Checks that without a watcher the window opens and the log says so once, and
that the tray item registers once a watcher appears, with an icon, a two-line tooltip and a
menu holding the tray's items; that choosing "Show settings window" through
dbusmenu maps a top-level X window of the bridge process again after it was
hidden; that the page and the native side talk (a push evaluated in the page
makes it ask again); that closing the window notifies through the bus; that a
second launch hands off and exits; and that `gui` listens on no TCP port
beyond the loopback proxy and the single-instance focus server.

With SCREENSHOT_DIR the screen is captured there as it goes. Exit 77 when a
tool is missing outside CI (a skip); under CI=true that is a failure.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MISSING = []
try:
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
except ImportError as e:  # python3-dbus / python3-gi
    MISSING.append(str(e))
for tool in ("Xvfb", "dbus-daemon", "xdotool", "xwininfo"):
    if shutil.which(tool) is None:
        MISSING.append(tool)

TITLE = "Quenvar Bridge"
SETTINGS_LABEL = "Show settings window"
TRAY_LABELS = ["Sync now", "Re-check", SETTINGS_LABEL, "Open config folder", "Start at login", "Sign out",
               "Disconnect this computer…", "Quit"]


GUI_ERR = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    if os.environ.get("DISPLAY") and shutil.which("xwininfo"):
        probe = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=30)
        print(f"--- the display {os.environ['DISPLAY']} now: " + (probe.stderr.strip() or "answers"), file=sys.stderr)
    for path in GUI_ERR:
        with open(path, errors="replace") as f:
            print("--- gui output:\n" + f.read()[-6000:], file=sys.stderr)
    sys.exit(1)


def pump(seconds=0.05):
    end = time.monotonic() + seconds
    ctx = GLib.MainContext.default()
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.01)


def wait_until(what, predicate, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump()
        value = predicate()
        if value:
            return value
    fail("timed out waiting for " + what)


class Watcher(dbus.service.Object if not MISSING else object):
    def __init__(self, bus):
        self.items = []
        self.name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
        dbus.service.Object.__init__(self, self.name, "/StatusNotifierWatcher")

    if not MISSING:
        @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="",
                             sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            self.items.append((str(service), str(sender)))

        @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass


class Notifications(dbus.service.Object if not MISSING else object):
    def __init__(self, bus):
        self.shown = []
        self.name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        dbus.service.Object.__init__(self, self.name, "/org/freedesktop/Notifications")

    if not MISSING:
        @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            self.shown.append({"app": str(app), "summary": str(summary), "body": str(body)})
            return len(self.shown)

        @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("stand-in", "test", "1", "1.2")


def labels(layout):
    out = []
    _, props, children = layout
    if "label" in props:
        out.append((int(layout[0]), str(props["label"]).replace("_", ""), props))
    for child in children:
        out.extend(labels(child))
    return out


def listening_ports(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ports.add(int(cols[1].split(":")[1], 16))
    return ports


def map_state(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return ""


def bridge_windows(pid, env):
    out = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", TITLE], capture_output=True, text=True,
                         env=env).stdout
    return [w for w in out.split() if w]


def main():
    if MISSING:
        print("missing: " + ", ".join(MISSING))
        sys.exit(1 if os.environ.get("CI") else 77)
    program = os.path.abspath(sys.argv[1])
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    root = tempfile.mkdtemp(prefix="quenvar-desktop-", dir="/var/tmp")
    procs = []
    try:
        display, address = start_display_and_bus(procs, root)

        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        notifications = Notifications(bus)

        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENVAR_BRIDGE_")}
        for sub in ("home", "config", "state", "data", "cache", "system"):
            os.makedirs(os.path.join(root, sub))
        config = os.path.join(root, "config.toml")
        with open(config, "w") as f:
            f.write('gateway_url = "http://127.0.0.1:9"\n')  # nothing answers: a gateway that is down
        env.update({
            "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address,
            "HOME": os.path.join(root, "home"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_STATE_HOME": os.path.join(root, "state"), "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"), "QUENVAR_BRIDGE_CONFIG": config,
            "QUENVAR_BRIDGE_SYSTEM_ROOT": os.path.join(root, "system"), "BRIDGE_LOG": "debug",
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        if os.geteuid() == 0:
            # WebKit's web process sandbox cannot start as root in a container.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        err = open(os.path.join(root, "gui.err"), "w")
        GUI_ERR.append(err.name)
        gui = subprocess.Popen([program, "gui"], env=env, stdout=err, stderr=err, cwd=root)
        procs.append(gui)

        def alive():
            if gui.poll() is not None:
                fail(f"gui exited with {gui.returncode}:\n" + open(os.path.join(root, "gui.err")).read())
            return True

        # No panel yet: the window is still reachable, the log says so once;
        # the item registers as soon as a watcher comes onto the bus.
        wait_until("the settings window", lambda: alive() and bridge_windows(gui.pid, env))
        wait_until("the no-tray line", lambda: alive() and "tray icon not shown" in open(err.name).read(), 20)
        watcher = Watcher(bus)
        service, _ = wait_until("the tray item to register", lambda: alive() and watcher.items and watcher.items[0])
        item = bus.get_object(service, "/StatusNotifierItem")
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        sni = lambda name: props.Get("org.kde.StatusNotifierItem", name)
        pixmaps = sni("IconPixmap")
        if not pixmaps or int(pixmaps[0][0]) <= 0 or len(pixmaps[0][2]) != int(pixmaps[0][0]) * int(pixmaps[0][1]) * 4:
            fail(f"no icon pixels: {pixmaps!r}")
        tooltip = sni("ToolTip")
        if str(tooltip[2]) != TITLE or len(str(tooltip[3]).split("\n")) != 2:
            fail(f"tooltip is not the title and two lines: {tooltip!r}")
        if bool(sni("ItemIsMenu")):
            fail("a primary click must reach the application")
        menu = bus.get_object(service, str(sni("Menu")))
        dbusmenu = dbus.Interface(menu, "com.canonical.dbusmenu")
        _, layout = dbusmenu.GetLayout(0, -1, [])
        items = labels(layout)
        texts = [t for _, t, _ in items]
        for want in TRAY_LABELS:
            if want not in texts:
                fail(f"tray menu lacks {want!r}: {texts}")

        if shots:
            tray_menu_shot(env, layout, shots)

        # The settings window opens at start: a top-level window of this process.
        window = wait_until("the settings window", lambda: alive() and next(
            (w for w in bridge_windows(gui.pid, env) if map_state(w) == "IsViewable"), None))
        tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, env=env).stdout
        if window not in tree and hex(int(window)) not in tree:
            fail("the settings window is not a child of the root window")

        # The page talks: its first request, and a push evaluated in the page
        # (the gateway's change) that makes it ask for the state again.
        logs = os.path.join(root, "state")

        def dispatched(cmd):
            n = 0
            for base, _, files in os.walk(logs):
                for name in files:
                    with open(os.path.join(base, name), errors="replace") as f:
                        for line in f:
                            if "ipc dispatch" in line and cmd in line:
                                n += 1
            return n
        wait_until("the page's first request", lambda: alive() and dispatched("state.snapshot") >= 1)
        wait_until("the page to answer a push", lambda: alive() and dispatched("state.snapshot") >= 2)
        if shots:
            pump(3.0)
            capture(env, shots, "setup-screen.png")

        # No page listener: only the proxy and the focus server listen.
        sidecar = wait_until("the running-instance record", lambda: find(root, "bridge.json"))
        focus_port = json.load(open(sidecar))["port"]
        ports = listening_ports(gui.pid) - {focus_port}
        if len(ports) > 1:
            fail(f"gui listens on more than the proxy and the focus server: {sorted(ports | {focus_port})}")

        # Closing hides the window and says, once, that it keeps running.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+w"], env=env, check=True)
        wait_until("the window to hide", lambda: alive() and map_state(window) == "IsUnMapped", 20)
        shown = wait_until("the still-running notification", lambda: [
            n for n in notifications.shown if n["summary"] == TITLE + " is still running"], 20)
        if shown[0]["app"] != TITLE:
            fail(f"notification sent as {shown[0]['app']!r}")

        # "Show settings window" chosen through dbusmenu shows it again.
        settings_id = next(i for i, t, _ in items if t == SETTINGS_LABEL)
        dbusmenu.Event(settings_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        wait_until("the window to show again", lambda: alive() and map_state(window) == "IsViewable", 20)
        if bridge_windows(gui.pid, env).count(window) != 1:
            fail("a second window was made")

        # A second launch hands off to this one and exits.
        second = subprocess.run([program, "gui"], env=env, capture_output=True, text=True, timeout=60)
        if second.returncode != 0:
            fail(f"second launch exited {second.returncode}: {second.stderr}")
        if gui.poll() is not None:
            fail("the first instance stopped")

        gui.send_signal(signal.SIGTERM)
        try:
            code = gui.wait(30)
        except subprocess.TimeoutExpired:
            fail("gui did not end on SIGTERM")
        if code != 0:
            fail(f"gui ended with {code}:\n" + open(os.path.join(root, "gui.err")).read())
        if open(err.name).read().count("tray icon not shown") != 1:
            fail("the missing tray was reported more than once")
        print("desktop session: ok")
    finally:
        stop(procs, root)


def start_display_and_bus(procs, root):
    """The X server and the session bus of this run only: (display, bus address).

    The display number is picked at random far above the usual ones and then
    checked to be ours (the screen size we asked for): on Linux an X client
    tries the abstract socket first, and that name is shared by every X server
    in the network namespace, whatever /tmp each one sees."""
    import random
    log_path = os.path.join(root, "xvfb.log")
    GUI_ERR.append(log_path)
    for _ in range(8):
        number = random.randint(200, 3000)
        read_fd, write_fd = os.pipe()
        with open(log_path, "a") as log:
            server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0",
                                       "1280x860x24", "-nolisten", "tcp"], pass_fds=(write_fd,), stderr=log)
        os.close(write_fd)
        ready = b""
        while not ready.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            ready += chunk
        os.close(read_fd)
        display = f":{number}"
        probe = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=30,
                               env=dict(os.environ, DISPLAY=display))
        if ready and server.poll() is None and "Width: 1280" in probe.stdout and "Height: 860" in probe.stdout:
            procs.append(server)
            break
        with open(log_path, "a") as log:
            log.write(f"display {display} not usable: {probe.stderr.strip() or probe.stdout.strip()}\n")
        server.kill()
        server.wait()
    else:
        fail("no usable X display")
    os.environ["DISPLAY"] = display  # for the X tools this script runs
    # Services the bus starts on demand (dconf, the accessibility bus) take the
    # daemon's environment: a scratch home, never the real one.
    bus_home = os.path.join(root, "bus-home")
    os.makedirs(bus_home)
    bus_env = dict(os.environ, HOME=bus_home, XDG_CONFIG_HOME=os.path.join(bus_home, ".config"),
                   XDG_CACHE_HOME=os.path.join(bus_home, ".cache"), XDG_DATA_HOME=os.path.join(bus_home, ".local/share"),
                   XDG_STATE_HOME=os.path.join(bus_home, ".local/state"))
    bus_env.pop("XDG_RUNTIME_DIR", None)
    bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True, env=bus_env)
    procs.append(bus_daemon)
    return display, bus_daemon.stdout.readline().strip()


def stop(procs, root):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
    # The web view's helper processes may still be writing their shader cache
    # under the root for a moment after the bridge ends.
    for _ in range(40):
        shutil.rmtree(root, ignore_errors=True)
        if not os.path.exists(root):
            break
        time.sleep(0.25)


def find(root, filename):
    for base, _, files in os.walk(root):
        if filename in files:
            return os.path.join(base, filename)
    return None


def tray_menu_shot(env, layout, folder):
    """The exported menu as a panel shows it on a click, captured."""
    os.environ["DISPLAY"] = env["DISPLAY"]
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk
    Gtk.init([])

    def build(menu, node):
        for child in node[2]:
            _, props, _ = child
            if props.get("visible", True) is False:
                continue
            if props.get("type") == "separator":
                menu.append(Gtk.SeparatorMenuItem())
                continue
            label = str(props.get("label", "")).replace("_", "")
            if props.get("toggle-type") == "checkmark":
                item = Gtk.CheckMenuItem(label=label)
                item.set_active(int(props.get("toggle-state", 0)) == 1)
            else:
                item = Gtk.MenuItem(label=label)
            item.set_sensitive(bool(props.get("enabled", True)))
            menu.append(item)
    menu = Gtk.Menu()
    build(menu, layout)
    menu.show_all()
    subprocess.run(["xdotool", "mousemove", "900", "8"], env=env, check=False)
    menu.popup(None, None, None, None, 0, Gtk.get_current_event_time())
    pump(1.5)
    capture(env, folder, "tray-menu.png")
    menu.popdown()
    pump(0.3)


def capture(env, folder, name):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(folder, name)], env=env, check=True)


def signed_in_shots(program, gateway_bin, folder):
    """Signed in against the test gateway: the setup screen's agents step, captured."""
    root = tempfile.mkdtemp(prefix="quenvar-desktop-", dir="/var/tmp")
    procs = []
    try:
        display, address = start_display_and_bus(procs, root)
        routes = os.path.join(root, "routes.json")
        with open(routes, "w") as f:
            json.dump([
                {"method": "GET", "path": "/health", "status": 200, "headers": {"content-type": "application/json"},
                 "body": "{}"},
                {"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200,
                 "headers": {"content-type": "application/json"},
                 "body": json.dumps({"token": "eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZW1vIiwiZW1haWwiOiJkZW1vQHF1ZW52YXIuZXhhbXBsZSJ9.",
                                     "ttl": 3600, "headers": {"x-veltranquist-tenant": "demo"}})},
                {"method": "GET", "path": "/api/public/bridge/whoami", "status": 200,
                 "headers": {"content-type": "application/json"},
                 "body": json.dumps({"user_id": "demo", "tenant_id": "demo", "email": "demo@quenvar.example",
                                     "display_name": "Demo User", "roles": ["member"]})},
            ], f)
        plugin = os.path.join(root, "plugins", "hello-tools", ".claude-plugin")
        os.makedirs(plugin)
        with open(os.path.join(plugin, "plugin.json"), "w") as f:
            f.write('{"name": "hello-tools", "version": "1.0.0"}\n')
        log = open(os.path.join(root, "gateway.log"), "w")
        pub = os.path.join(root, "signing.pub")
        procs.append(subprocess.Popen([gateway_bin, "--quiet", "--routes", routes, "--bridge-plugins",
                                       os.path.join(root, "plugins"), "--pubkey-out", pub, "--email",
                                       "demo@quenvar.example"], stdout=log, stderr=log))
        origin = wait_until("the test gateway", lambda: next(
            (l.split()[1] for l in open(log.name) if l.startswith("listening ")), None), 20)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENVAR_BRIDGE_")}
        for sub in ("home", "config/quenvar", "state", "data", "cache", "system", "org-plugins"):
            os.makedirs(os.path.join(root, sub))
        with open(os.path.join(root, "config/quenvar/quenvar-bridge.toml"), "w") as f:
            f.write(f'gateway_url = "{origin}"\n[sync.trust]\ngateway = "{origin}"\nkey = "{open(pub).read().strip()}"\n'
                    'source = "operator"\n')
        env.update({
            "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address, "HOME": os.path.join(root, "home"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_STATE_HOME": os.path.join(root, "state"),
            "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "QUENVAR_BRIDGE_SYSTEM_ROOT": os.path.join(root, "system"),
            "QUENVAR_BRIDGE_ORG_PLUGINS_SYSTEM": os.path.join(root, "org-plugins"), "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        if os.geteuid() == 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        subprocess.run([program, "login", "--gateway", origin, "vqb_pat_demo.0123456789abcdef0123456789abcdef"],
                       env=env, check=True, capture_output=True, cwd=root)
        err = open(os.path.join(root, "gui.err"), "w")
        GUI_ERR.append(err.name)
        gui = subprocess.Popen([program, "gui"], env=env, stdout=err, stderr=err, cwd=root)
        procs.append(gui)
        wait_until("the settings window", lambda: gui.poll() is None and next(
            (w for w in bridge_windows(gui.pid, env) if map_state(w) == "IsViewable"), None))
        pump(20.0)
        # The test gateway scripts no profile endpoint; its toast is dismissed.
        subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(gui.pid), "--name", TITLE, "windowfocus"],
                       env=env, check=False)
        subprocess.run(["xdotool", "mousemove", "1047", "687", "click", "1"], env=env, check=False)
        pump(1.0)
        capture(env, folder, "setup-agents.png")
    finally:
        stop(procs, root)


def own_network():
    """As root, the run moves into a network namespace of its own (loopback up),
    so the bridge's proxy and focus ports never meet those of other tests that
    run at the same time."""
    if os.geteuid() != 0 or os.environ.get("QUENVAR_DESKTOP_OWN_NET") or shutil.which("unshare") is None:
        return
    env = dict(os.environ, QUENVAR_DESKTOP_OWN_NET="1")
    code = subprocess.call(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                           env=env)
    sys.exit(code)


def loopback_up():
    if not os.environ.get("QUENVAR_DESKTOP_OWN_NET"):
        return
    import fcntl
    import socket
    import struct
    with socket.socket() as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0)))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


if __name__ == "__main__":
    own_network()
    loopback_up()
    if len(sys.argv) > 3:
        DBusGMainLoop(set_as_default=True)
        signed_in_shots(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[3]), sys.argv[2])
    else:
        main()
