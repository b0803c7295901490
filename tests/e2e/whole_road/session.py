"""A private desktop for one run: an X server of its own, a session bus, the accessibility bus, a
window manager and an unlocked keyring, with HOME and the XDG folders in a fresh folder.

Every process is started here and stopped here by its pid; nothing outlives the session.
"""
import errno
import os
import select
import signal
import subprocess
import time


def first_line(fd, timeout):
    """The first line written to the pipe `fd` within `timeout` seconds, or ""."""
    data = b""
    end = time.monotonic() + timeout
    while b"\n" not in data:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    os.close(fd)
    return data.split(b"\n")[0].decode()


def claim_display(first=90, last=999):
    """A display number no other X server on this machine holds, claimed by creating its lock file
    naming this process (which an X server started by it accepts); the lock's path and the number.

    Left to itself (-displayfd) an X server in a network namespace of its own sees only that
    namespace's abstract sockets, so every such server takes :0 and replaces the socket file in the
    shared /tmp/.X11-unix of another namespace's :0; a client that connects through the file (as
    python-xlib does) then talks to a stranger's server, which closes it when its run ends."""
    for n in range(first, last + 1):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            continue
        lock = f"/tmp/.X{n}-lock"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except OSError as e:
            if e.errno == errno.EEXIST:
                continue
            raise
        with os.fdopen(fd, "w") as f:
            f.write(f"{os.getpid():10d}\n")
        return lock, n
    raise RuntimeError(f"no free display number in :{first}..:{last}")


class Session:
    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.processes = []  # (name, Popen), stopped in reverse order
        self.display_lock = None
        for d in ("home", "home/.config", "home/.local/share", "home/.cache", "run"):
            os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "DESKTOP_", "GNOME_",
                                    "KDE_", "AT_SPI", "LOCALAPPDATA"))
               and k not in ("NO_AT_BRIDGE", "DISPLAY", "BROWSER")}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "GDK_BACKEND": "x11",
            # No GPU here: software rendering without the DMA-BUF path.
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        })
        if os.geteuid() == 0:
            # WebKit's process sandbox cannot be set up for root; only then is it switched off.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.env = env

    def start(self, name, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), start_new_session=True, **kw)
        self.processes.append((name, p))
        return p

    def _reporting(self, name, argv):
        """Starts `argv` with "{fd}" replaced by a pipe's write end; its first line there."""
        r, w = os.pipe()
        argv = [a.replace("{fd}", str(w)) for a in argv]
        self.start(name, argv, pass_fds=(w,))
        os.close(w)
        return first_line(r, 15)

    def open(self):
        self.display_lock, claimed = claim_display()
        number = self._reporting("Xvfb", ["Xvfb", f":{claimed}", "-displayfd", "{fd}", "-screen",
                                          "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"])
        if number != str(claimed):
            raise RuntimeError(f"Xvfb did not start on :{claimed}")
        self.env["DISPLAY"] = ":" + number
        address = self._reporting("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                                  "--print-address={fd}"])
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # The accessibility bus, launched here rather than by bus activation so that its pid is
        # ours; it announces itself on the session bus and on the X server's root window.
        self.start("at-spi-bus-launcher",
                   ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        # A Secret Service on the session bus: a login keyring unlocked from standard input.
        keyring = self.start("gnome-keyring-daemon",
                             ["gnome-keyring-daemon", "--foreground", "--unlock",
                              "--components=secrets"], stdin=subprocess.PIPE)
        keyring.stdin.write(b"road")
        keyring.stdin.close()
        # A window manager, so that closing a window is what a user's close is.
        self.start("openbox", ["openbox", "--sm-disable"])
        self.wait_for_names(["org.a11y.Bus", "org.freedesktop.secrets"], 15)
        self.wait_for_wm(10)

    def bus_names(self):
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
            env=self.env, capture_output=True, text=True, timeout=5)
        return out.stdout

    def wait_for_names(self, names, timeout):
        end = time.monotonic() + timeout
        while True:
            listed = self.bus_names()
            missing = [n for n in names if f'"{n}"' not in listed]
            if not missing:
                return
            if time.monotonic() > end:
                raise RuntimeError("not on the session bus: " + ", ".join(missing))
            time.sleep(0.1)

    def wait_for_wm(self, timeout):
        end = time.monotonic() + timeout
        while subprocess.run(["wmctrl", "-m"], env=self.env, capture_output=True).returncode:
            if time.monotonic() > end:
                raise RuntimeError("the window manager did not start")
            time.sleep(0.1)

    def close(self):
        for name, p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.processes.clear()
        if self.display_lock is not None:
            try:
                os.unlink(self.display_lock)
            except OSError:
                pass
            self.display_lock = None
