#!/usr/bin/env python3
"""The whole road, as a user walks it: sign in through the fake sign-in page, rent a free machine,
connect to it and see its moving test picture on screen, click and type into it and download the
files it offers, then close the program.

The demo's peers (fake service, STUN server, the machine) run on loopback from
`scripts/demo --peers-only`; the program under test is the build's own pelsar-desktop, started in
a private desktop (X server, session bus, accessibility bus, keyring, window manager) whose default
browser is stub_browser.py. The program is driven through its accessibility tree and the keyboard;
the picture is read from the X server.

With --wrong-pin the service relays another PIN than the one the program shows, so the machine
refuses every pairing: the road then ends on the failure card of the cancelled pending lease,
which does not blame the machine's streaming software, and the program is closed.

Usage: whole_road.py --source DIR --build DIR [--wrong-pin]. Exit code 0 when every step passed;
otherwise one line naming the failed step, then the tails of the logs.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from session import Session

SERVICE = "http://127.0.0.1:3001"
RUN_LIMIT = 125  # seconds for the whole run, below the test's own time-out (150 s)
FIELDS = [("red", (255, 0, 0)), ("green", (0, 255, 0)), ("blue", (0, 0, 255)),
          ("white", (255, 255, 255))]
TOLERANCE = 56  # per channel, for scaling and the colour matrix of the decoder
BLACK = 48  # a channel at or below this counts as black
# The failure card of a pending lease whose pairing the machine refused: title, then its text.
PAIRING_CARD = ("Bağlantı kurulamadı", "Kiralama başlatılmadı, ücret alınmadı. Makine serbest bırakıldı.")
# The titles of the cards the stream view shows in place of a picture: a failed connection, and
# a lease that ended (a pending lease whose connection failed is cancelled).
CARD_TITLES = ("Bağlantı kurulamadı", "Makineye ulaşılamıyor", "Bilgisayarda oturum açık değil",
               "Görüntü gelmiyor", "Başka bir cihazda açık", "Makinenin kimliği değişti",
               "Kiralama sona erdi", "Kiralaman sonlandırıldı", "Bakiye yenilemeye yetmedi",
               "Bağlantı kesildi", "Kiralama başlamadı", "Makinede açık oturum yoktu",
               "Makine çevrimdışıydı", "Makine hizmetten çıkarıldı")


class StepFailed(Exception):
    pass


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def tail(text, lines=15):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def peer_error(line):
    """Whether a line of a peer's log tells of an error. The link peer writes one JSON event a
    line: its "Ended" event always carries a reason, which for the client's own close is the other
    side closing with code 0."""
    try:
        event = json.loads(line)
    except ValueError:
        event = None
    if isinstance(event, dict) and "event" in event:
        if event["event"] == "TargetUnreachable":
            return True
        if event["event"] == "Ended":
            return not re.search(r"karşı taraf kapattı\b.*\(kod 0\)$", str(event.get("error")))
        return False
    return bool(re.search(r"\b(ERROR|[Ee]rror|failed|FAILED|panic|[Aa]ssertion)\b", line))


def refused_road_line(line):
    """Whether a peer's error line is what a refused pairing brings: the host's refusals, and the
    machine's link closed by the service when it cancelled the lease."""
    if line.startswith("pairing failed: "):
        return True
    try:
        event = json.loads(line)
    except ValueError:
        return False
    return isinstance(event, dict) and event.get("event") == "Ended" and event.get("error") == "kapatıldı"


class Road:
    def __init__(self, source, build, session, wrong_pin=False):
        self.source = source
        self.wrong_pin = wrong_pin
        self.build = build
        self.session = session
        self.root = session.root
        self.peer_logs = os.path.join(self.root, "peers")
        self.demo_out = os.path.join(self.root, "demo.out")
        self.program_out = os.path.join(self.root, "program.out")
        self.browser_log = os.path.join(self.root, "browser.log")
        self.data_dir = os.path.join(session.env["XDG_DATA_HOME"], "Pelsar")
        self.program_log = os.path.join(self.data_dir, "pelsar-desktop.log")
        self.started = time.monotonic()
        self.step = "0 (set-up)"
        self.demo = None
        self.program = None
        self.tree = None
        self.screen = None
        self.lease = None

    # --- helpers ---------------------------------------------------------------------------

    def fail(self, message):
        raise StepFailed(f"step {self.step}: {message}")

    def left(self, timeout):
        """`timeout`, cut to what is left of the run's limit."""
        return max(0.0, min(timeout, RUN_LIMIT - (time.monotonic() - self.started)))

    def wait(self, what, timeout, probe, interval=0.2):
        """Polls `probe` until it answers something true; fails naming `what` after `timeout`."""
        limit = self.left(timeout)
        end = time.monotonic() + limit
        while True:
            got = probe()
            if got:
                return got
            if time.monotonic() > end:
                cut = " (the run's limit was reached)" if limit < timeout else ""
                self.fail(f"{what} not within {limit:.0f} s{cut}{self.shown()}")
            self.check_alive()
            time.sleep(interval)

    def check_alive(self):
        if self.program is not None and self.program.poll() is not None:
            self.fail(f"the program ended with exit code {self.program.returncode}")
        if self.demo is not None and self.demo.poll() is not None:
            self.fail(f"the demo's peers ended (exit code {self.demo.returncode}): "
                      f"{tail(read(self.demo_out), 1)!r}")

    def service_log(self):
        try:
            with urllib.request.urlopen(SERVICE + "/__test/log", timeout=5) as r:
                return json.load(r)
        except (OSError, ValueError):
            return []

    def requests(self, method, pattern):
        rx = re.compile(pattern)
        return [e for e in self.service_log() if e.get("method") == method
                and rx.fullmatch(e.get("path", ""))]

    def peer_files(self):
        """The peers' logs (the folder also holds the link offers, which are no logs)."""
        try:
            names = sorted(os.listdir(self.peer_logs))
        except OSError:
            return []
        return [os.path.join(self.peer_logs, n) for n in names if n.endswith(".log")]

    def host_log(self):
        return read(os.path.join(self.peer_logs, "host.log"))

    def shown(self):
        """What the window shows, for a failure's message."""
        if self.tree is None or self.program is None:
            return ""
        return f"; the window shows: {[t for t in self.tree.texts() if len(t) < 120][-12:]}"

    def find(self, role, name, timeout, what, ready=None):
        """The accessible element of `role` named `name`; fails naming `what` after `timeout`."""
        limit = self.left(timeout)
        node = self.tree.wait_for(role, name, limit, ready or (lambda n: True))
        if node is None:
            self.check_alive()
            self.fail(f"{what} not found within {limit:.0f} s{self.shown()}")
        return node

    # --- the steps -------------------------------------------------------------------------

    def start_peers(self):
        self.step = "1 (peers)"
        machine_ip = f"127.27.{random.randint(1, 254)}.{random.randint(2, 254)}"
        self.stun_port = free_udp_port()
        env = dict(self.session.env)
        env.update({
            "PELSAR_BUILD": self.build,
            "PELSAR_DEMO_MACHINE_IP": machine_ip,
            "PELSAR_DEMO_STUN_PORT": str(self.stun_port),
            "PELSAR_DEMO_LOG_DIR": self.peer_logs,
        })
        faults = "wrong-pin" if self.wrong_pin else os.environ.get("PELSAR_DEMO_FAULTS")
        if faults:
            env["PELSAR_DEMO_FAULTS"] = faults
        os.makedirs(self.peer_logs, exist_ok=True)
        out = open(self.demo_out, "w")
        self.demo = self.session.start(
            "demo", ["bash", os.path.join(self.source, "scripts/demo"), "--peers-only"],
            env=env, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.wait("\"demo: peers ready\"", 60,
                  lambda: "demo: peers ready" in read(self.demo_out))
        print(f"whole road: peers ready on {machine_ip}, STUN 127.0.0.1:{self.stun_port} "
              f"({time.monotonic() - self.started:.1f} s)", flush=True)

    def set_default_browser(self):
        self.step = "2 (browser)"
        apps = os.path.join(self.session.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        stub = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_browser.py")
        with open(os.path.join(apps, "pelsar-road-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Road browser\n"
                    f"Exec=/usr/bin/python3 {stub} {self.browser_log} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n")
        with open(os.path.join(self.session.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                f"{kind}=pelsar-road-browser.desktop\n"
                for kind in ("x-scheme-handler/http", "x-scheme-handler/https", "text/html")))
        got = subprocess.run(["xdg-settings", "get", "default-web-browser"],
                             env=self.session.env, capture_output=True, text=True).stdout.strip()
        if got != "pelsar-road-browser.desktop":
            self.fail(f"the desktop names {got!r} as the default browser, not the stub")

    def start_program(self):
        self.step = "3 (start)"
        env = dict(self.session.env)
        env.update({
            "PELSAR_LINK_PROBE": "127.0.0.1",
            "PELSAR_LINK_STUN": f"127.0.0.1:{self.stun_port}",
            "GDK_BACKEND": "x11",
        })
        out = open(self.program_out, "w")
        self.program = self.session.start(
            "pelsar-desktop", [os.path.join(self.build, "src/pelsar-desktop")], env=env,
            stdout=out, stderr=subprocess.STDOUT)
        out.close()
        import ui_tree
        from screen import Screen
        self.tree = ui_tree.ProgramTree(self.program.pid)
        self.screen = Screen(self.session.env["DISPLAY"])
        self.google = self.find("push button", "Google ile devam et", 60,
                                "the sign-in button \"Google ile devam et\"")

    def sign_in(self):
        import ui_tree
        self.step = "3 (sign-in)"
        ui_tree.press(self.google)

        def sent():
            return re.search(r"^sent: 2\d\d$", read(self.browser_log), re.M)
        try:
            self.wait("the sign-in form sent by the browser", 20, sent)
        except StepFailed as e:
            notes = [ui_tree.text_of(n) for n in self.tree.find("notification", re.compile(""))]
            said = tail(read(self.browser_log), 3) or "the browser was never started"
            raise StepFailed(f"{e}; browser: {said!r}; the window says: {notes}") from None
        self.card = self.find("push button", re.compile(r", müsait$"), 20,
                              "a free machine's card (giriş tamamlanmadı)")

    def rent(self):
        import ui_tree
        self.step = "3 (rent)"
        print(f"whole road: signed in, renting \"{self.card.name}\" "
              f"({time.monotonic() - self.started:.1f} s)", flush=True)
        # The card opens on Enter once it has the keyboard focus, as with Tab.
        self.card.queryComponent().grabFocus()
        self.wait("the keyboard focus on the card", 20, lambda: ui_tree.focused(self.card))
        subprocess.run(["xdotool", "key", "Return"], env=self.session.env, check=True)
        start = self.find("push button", "Kiralamayı başlat", 20,
                          "the button \"Kiralamayı başlat\"", ui_tree.enabled)
        ui_tree.press(start)
        pay = self.find("push button", re.compile(r" öde ve başlat$"), 20,
                        "the button \"… öde ve başlat\"", ui_tree.enabled)
        ui_tree.press(pay)

        def first_connection():
            # The new lease is the one whose connection is asked for after the rental started.
            log = self.service_log()
            started = [i for i, e in enumerate(log) if e.get("method") == "POST"
                       and e.get("path") == "/api/v1/desktop/leases"]
            if not started:
                return None
            return next((e["path"].split("/")[-2] for e in log[started[0]:]
                         if e.get("method") == "POST" and re.fullmatch(
                             r"/api/v1/desktop/leases/[^/]+/connection", e.get("path", ""))), None)
        self.lease = self.wait("POST /desktop/leases and the new lease's connection request", 20,
                               first_connection)

    def failure_card(self):
        """Fails when the stream view shows a failure or an ended lease instead of a picture."""
        texts = self.tree.texts()
        for i, text in enumerate(texts):
            if text in CARD_TITLES:
                said = texts[i + 1] if i + 1 < len(texts) else ""
                self.fail(f"the stream view shows the card \"{text}\": {said!r}")

    def link_connected(self):
        for path in self.peer_files():
            if os.path.basename(path).startswith("link-peer-"):
                for line in read(path).split("\n"):
                    try:
                        if json.loads(line).get("event") == "Connected":
                            return True
                    except (ValueError, AttributeError):  # a line still being written
                        continue
        return False

    def connect(self):
        lease = re.escape(self.lease)
        self.step = "4 (link)"
        self.wait("the machine's link peer connected", 30,
                  lambda: self.failure_card() or self.link_connected(), interval=0.5)
        self.step = "4 (pairing)"
        pairing = self.wait(f"POST /leases/{self.lease}/stream-pairing", 30, lambda: (
            self.failure_card()
            or self.requests("POST", rf"/api/v1/desktop/leases/{lease}/stream-pairing")))
        pin = (pairing[0].get("body") or {}).get("pin")
        if not isinstance(pin, str) or not re.fullmatch(r"\d{4}", pin):
            self.fail(f"the PIN sent to the service is not four digits: {pin!r}")

        def paired():
            lines = self.host_log().split("\n")
            failed = [ln for ln in lines if ln.startswith("pairing failed")]
            if failed:
                self.fail(f"the host refused the pairing: {failed[0]!r}")
            return "paired" in lines
        self.wait("\"paired\" in the host's log", 30, paired)
        self.step = "4 (activation)"
        self.wait(f"POST /leases/{self.lease}/activate", 45, lambda: self.failure_card()
                  or self.requests("POST", rf"/api/v1/desktop/leases/{lease}/activate"))
        self.step = "4 (live figures)"

        def figures():
            text = "\n".join(self.tree.texts())
            fps = re.search(r"FPS\s+(\d+)", text)
            latency = re.search(r"Gecikme\s+(\d+) ms", text)
            return fps and latency and int(fps.group(1)) > 0 and (fps, latency)
        fps, latency = self.wait("the stream view's figures (FPS above 0, Gecikme)", 30, figures,
                                 interval=0.5)
        print(f"whole road: live, FPS {fps.group(1)}, Gecikme {latency.group(1)} ms "
              f"({time.monotonic() - self.started:.1f} s)", flush=True)

    def refused_pairing(self):
        """The machine refuses each of the four starts' pairings; the pending lease is cancelled and
        the stream view shows the failure card of a refused pairing, not an ended rental."""
        lease = re.escape(self.lease)
        self.step = "4 (link)"
        self.wait("the machine's link peer connected", 30, self.link_connected, interval=0.5)
        self.step = "4 (refused pairings)"

        def refusals():
            return [ln for ln in self.host_log().split("\n") if ln.startswith("pairing failed")]
        self.wait("four \"pairing failed\" lines in the host's log", 60,
                  lambda: len(refusals()) >= 4, interval=0.5)
        if "paired" in self.host_log().split("\n"):
            self.fail("the host paired although it was given another PIN")
        self.step = "4 (failure card)"

        def card():
            texts = self.tree.texts()
            for i, text in enumerate(texts):
                if text in CARD_TITLES and text != PAIRING_CARD[0]:
                    self.fail(f"the stream view shows the card \"{text}\": {texts[i + 1:i + 2]!r}")
            return any(texts[i:i + 2] == list(PAIRING_CARD) for i in range(len(texts)))
        self.wait(f"the failure card {PAIRING_CARD!r}", 20, card, interval=0.5)
        if not self.requests("POST", rf"/api/v1/desktop/leases/{lease}/cancel"):
            self.fail("the failed pending lease was not cancelled at the service")
        if self.requests("POST", rf"/api/v1/desktop/leases/{lease}/activate"):
            self.fail("the lease was activated although it never went live")
        log = read(self.program_log)
        if "bağlantı başarısız: eşleştirme başarısız: " not in log:
            self.fail("the program's log does not name the refused pairing")
        if len(refusals()) != 4:
            self.fail(f"the host saw {len(refusals())} refused pairings, not one per start (4)")
        print(f"whole road: the refused pairing ends on its failure card "
              f"({time.monotonic() - self.started:.1f} s)", flush=True)
        # A connection of its own for the close: the one opened at the start has been idle since,
        # and was found closed by the server a few times on a loaded machine.
        from screen import Screen
        try:
            self.screen.close()
        except Exception:
            pass
        self.screen = Screen(self.session.env["DISPLAY"])
        self.window = self.wait("the main window on the X server", 10,
                                lambda: self.screen.client_window(self.program.pid, "Pelsár"))

    def look_at_picture(self):
        self.step = "5 (picture)"
        window = self.wait("the main window on the X server", 10, lambda: self.screen.client_window(
            self.program.pid, "Pelsár"))
        self.window = window
        surfaces = self.wait("the stream surface (a mapped child window of the main window)", 10,
                             lambda: self.screen.viewable_children(window))
        surface = max(surfaces, key=lambda w: w.get_geometry().width * w.get_geometry().height)
        x, y, w, h = self.screen.rect(surface)
        self.surface_rect = (x, y, w, h)
        if w < 64 or h < 64:
            self.fail(f"the surface is {w}x{h}")
        shots = [self.screen.grab(x, y, w, h)]
        box = self.picture_box(shots[0], w, h)
        self.check_fields(shots[0], box)
        first = self.block_left(shots[0], box)
        moved = None
        for _ in range(12):
            time.sleep(0.17)
            shot = self.screen.grab(x, y, w, h)
            left = self.block_left(shot, box)
            if abs(left - first) > 3:
                moved = (shot, left)
                break
        if moved is None:
            self.fail(f"the block stayed at x={first} over 12 grabs in 2 s: the picture is frozen")
        self.check_fields(moved[0], box)
        print(f"whole road: picture {box[2]}x{box[3]} at ({box[0]},{box[1]}) in the {w}x{h} "
              f"surface, block moved from x={first} to x={moved[1]} "
              f"({time.monotonic() - self.started:.1f} s)", flush=True)

    def use_machine(self):
        """The machine hears the keyboard and the mouse and hands over its files: a click gives the
        stream the keyboard, the click and a key show in the host's log, and Alt+D brings the files
        the machine offers into the Downloads folder, each whole."""
        self.step = "6 (input)"
        x, y, w, h = self.surface_rect
        xdotool = lambda *a: subprocess.run(["xdotool", *a], env=self.session.env, check=True)
        xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        self.wait("\"input: button 7 1\" (the click) in the host's log", 10,
                  lambda: re.search(r"^input: button 7 1$", self.host_log(), re.M))
        # The stream reads the modifiers as the keyboard holds them when it handles a key, so
        # each key waits for the machine to have heard the one before.
        xdotool("key", "a")
        self.wait("\"input: key 0x41 3 0\" and its release (the key A) in the host's log", 10,
                  lambda: re.search(r"^input: key 0x41 3 0$(.|\n)*^input: key 0x41 4 0$",
                                    self.host_log(), re.M))
        self.step = "6 (download)"
        offered = os.path.join(self.peer_logs, "machine-files")
        sizes = {n: os.path.getsize(os.path.join(offered, n)) for n in os.listdir(offered)}
        downloads = os.path.join(self.session.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)  # as in a user's home; the program makes none
        xdotool("keydown", "Alt_L")
        self.wait("\"input: key 0xa4 3 4\" (left Alt held) in the host's log", 10,
                  lambda: re.search(r"^input: key 0xa4 3 4$", self.host_log(), re.M))
        xdotool("keydown", "d")
        self.wait("the Alt+D hotkey in the program's log", 10,
                  lambda: "dosya indirme kısayolu (Alt+D)" in read(self.program_log))
        xdotool("keyup", "d")
        xdotool("keyup", "Alt_L")

        def arrived():
            try:
                here = {n: os.path.getsize(os.path.join(downloads, n)) for n in os.listdir(downloads)}
            except OSError:
                return False
            return all(here.get(n) == size for n, size in sizes.items())
        self.wait(f"the machine's {len(sizes)} files whole in {downloads}", 60, arrived, interval=0.5)
        print(f"whole road: input logged by the machine, {len(sizes)} files downloaded "
              f"({time.monotonic() - self.started:.1f} s)", flush=True)

    def picture_box(self, rows, w, h):
        """The picture inside the letterbox: (x, y, width, height) within the surface."""
        def lit(px):
            return max(px) > BLACK
        col = w * 3 // 8
        ys = [yy for yy in range(h) if lit(rows[yy][col])]
        if not ys:
            self.fail(f"the surface ({w}x{h}) is black: no picture")
        top, bottom = ys[0], ys[-1] + 1
        row = top + (bottom - top) // 4
        xs = [xx for xx in range(w) if lit(rows[row][xx])]
        left, right = xs[0], xs[-1] + 1
        if right - left < 64 or bottom - top < 64:
            self.fail(f"the picture is only {right - left}x{bottom - top} in the {w}x{h} surface")
        return left, top, right - left, bottom - top

    def check_fields(self, rows, box):
        bx, by, bw, bh = box
        wrong = []
        for i, (name, want) in enumerate(FIELDS):
            for fy in (bh // 4, 3 * bh // 4):
                px, py = bx + bw * (2 * i + 1) // 8, by + fy
                patch = [rows[py + dy][px + dx] for dy in range(-2, 3) for dx in range(-2, 3)]
                got = tuple(sum(p[c] for p in patch) // len(patch) for c in range(3))
                if any(abs(g - e) > TOLERANCE for g, e in zip(got, want)):
                    wrong.append(f"{name} field at ({px},{py}) is {got}, expected about {want}")
        if wrong:
            self.fail("; ".join(wrong))

    def block_left(self, rows, box):
        """The left edge of the black block in the middle of its band."""
        bx, by, bw, bh = box
        line = rows[by + bh // 2][bx:bx + bw]
        runs, start = [], None
        for i, px in enumerate(line + [(255, 255, 255)]):
            if max(px) <= BLACK and start is None:
                start = i
            elif max(px) > BLACK and start is not None:
                runs.append((i - start, start))
                start = None
        want = bw / 16
        blocks = [r for r in runs if 0.6 * want - 2 <= r[0] <= 1.4 * want + 2]
        if not blocks:
            self.fail(f"no black block of about {want:.0f} px in the picture's middle row "
                      f"(black runs: {sorted(runs, reverse=True)[:4]})")
        return max(blocks)[1]

    def quit(self):
        self.step = "7 (quit)"
        # The window manager's close, as the title bar's close button sends it.
        subprocess.run(["wmctrl", "-i", "-c", hex(self.window.id)], env=self.session.env,
                       check=True)
        try:
            code = self.program.wait(self.left(30))
        except subprocess.TimeoutExpired:
            shown = "visible" if self.screen.viewable(self.window) else "hidden"
            self.fail(f"the program still runs 30 s after its window was closed (window {shown})")
        self.program = None
        if code != 0:
            self.fail(f"the program ended with exit code {code}")
        # The host client logs each refused pairing at ERROR, as it logs every failed operation.
        errors = [ln for ln in read(self.program_log).split("\n") if " ERROR " in ln
                  and not (self.wrong_pin and "failed to pair because the pin was incorrect" in ln)]
        if errors:
            self.fail(f"the program's log has {len(errors)} ERROR line(s): {errors[:3]}")
        if os.path.exists(os.path.join(self.data_dir, "running")):
            self.fail("the running marker is left behind")
        self.stop_demo()
        for path in self.peer_files():
            bad = [ln for ln in read(path).split("\n") if peer_error(ln)
                   and not (self.wrong_pin and refused_road_line(ln))]
            if bad:
                self.fail(f"{os.path.basename(path)} has error lines: {bad[:3]}")

    def stop_demo(self):
        demo, self.demo = self.demo, None
        if demo is None:
            return
        if demo.poll() is not None:  # ended early, which the step that saw it has reported
            for p in self.group_members(demo.pid):
                os.kill(int(p), signal.SIGKILL)
            return
        demo.send_signal(signal.SIGTERM)
        try:
            code = demo.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
            self.fail("the demo did not stop within 20 s of SIGTERM")
        # What the demo started and left behind; a short sleep of its own wait loop may still be
        # ending by itself, so the others are looked for after a second.
        left = self.group_members(demo.pid)
        for _ in range(10):
            if not left:
                break
            time.sleep(0.1)
            left = self.group_members(demo.pid)
        names = [f"{p} {read(f'/proc/{p}/comm').strip()}" for p in left]
        for p in left:
            os.kill(int(p), signal.SIGKILL)
        if left:
            self.fail(f"the demo left processes of its own running: {names}")
        if code != 0:
            self.fail(f"the demo ended with exit code {code} on SIGTERM")

    def group_members(self, group):
        return [p for p in os.listdir("/proc") if p.isdigit() and self.group_of(p) == group]

    @staticmethod
    def group_of(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[2])
        except (OSError, ValueError, IndexError):
            return None

    def run(self):
        self.start_peers()
        self.set_default_browser()
        self.start_program()
        self.sign_in()
        self.rent()
        if self.wrong_pin:
            self.refused_pairing()
        else:
            self.connect()
            self.look_at_picture()
            self.use_machine()
        self.quit()

    def tails(self):
        parts = [("the program's log", self.program_log), ("the program's output",
                 self.program_out), ("the demo's output", self.demo_out),
                 ("the stub browser", self.browser_log)]
        parts += [(os.path.basename(p), p) for p in self.peer_files()]
        out = []
        for title, path in parts:
            text = read(path)
            if text.strip():
                out.append(f"--- {title} ({path}):\n{tail(text)}")
        return "\n".join(out)

    def cleanup(self):
        if self.program is not None and self.program.poll() is None:
            self.program.terminate()
            try:
                self.program.wait(10)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
        try:
            self.stop_demo()
        except StepFailed as e:
            print(f"whole road: while stopping: {e}", flush=True)
        if self.screen is not None:
            try:
                self.screen.close()
            except Exception:  # the X server may be gone already
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--wrong-pin", action="store_true")
    args = parser.parse_args()
    os.environ.pop("AT_SPI_BUS_ADDRESS", None)
    root = tempfile.mkdtemp(prefix="pelsar-road-")
    session = Session(root)
    road = Road(os.path.abspath(args.source), os.path.abspath(args.build), session, args.wrong_pin)

    def stopped(*_):
        # A run ended from outside (a time-out) still says where it was and stops what it started.
        raise StepFailed(f"step {road.step}: the run was stopped from outside (SIGTERM)")
    signal.signal(signal.SIGTERM, stopped)
    code = 0
    try:
        session.open()
        # The accessibility library reaches the bus of this session.
        os.environ.update({k: session.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        road.run()
        print(f"whole road: passed in {time.monotonic() - road.started:.1f} s", flush=True)
    except StepFailed as e:
        print(f"whole road: FAILED {e}", flush=True)
        print(road.tails(), flush=True)
        code = 1
    except Exception as e:
        print(f"whole road: FAILED step {road.step}: {type(e).__name__}: {e}", flush=True)
        print(road.tails(), flush=True)
        code = 1
    finally:
        try:
            road.cleanup()
        finally:
            session.close()
        if code == 0:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"whole road: the run's folder is kept: {root}", flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
