#!/usr/bin/env python3
"""Signs the window on screen in against the local fake service as a user would: waits for the
sign-in card, clicks its button ("Google ile devam et", the card's one wide white run), lets the
fake service complete the sign-in the page started, and waits until the page asks for the
catalogue's machines with the session it got.

Usage: sign_in.py SERVICE_URL TIMEOUT_S. DISPLAY names the X server. Exit code 0 on the
catalogue; otherwise one line saying which step did not happen.
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

import Xlib.X
import Xlib.display

WHITE = 250  # every channel at or above this counts as the button's white
MIN_RUN = 200  # the button spans the card's width; text strokes are far narrower


def post(service, path):
    req = urllib.request.Request(service + path, data=b"{}", method="POST",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as answer:
        answer.read()


def service_log(service):
    with urllib.request.urlopen(service + "/__test/log", timeout=5) as answer:
        return json.loads(answer.read())


def button_centre(display):
    """The centre of the widest white runs on screen, or None when no row has one."""
    root = display.screen().root
    geometry = root.get_geometry()
    width, height = geometry.width, geometry.height
    image = root.get_image(0, 0, width, height, Xlib.X.ZPixmap, 0xFFFFFFFF).data
    stride = len(image) // height
    rows, xs = [], []
    for y in range(0, height, 2):
        line = image[y * stride:y * stride + width * 4]
        run = best = best_end = 0
        for x in range(width):
            i = x * 4
            if line[i] >= WHITE and line[i + 1] >= WHITE and line[i + 2] >= WHITE:
                run += 1
                if run > best:
                    best, best_end = run, x
            else:
                run = 0
        if best >= MIN_RUN:
            rows.append(y)
            xs.append(best_end - best // 2)
    if not rows:
        return None
    return sum(xs) // len(xs), (rows[0] + rows[-1]) // 2


def wait(what, timeout, probe, service):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        got = probe()
        if got:
            return got
        time.sleep(0.5)
    paths = [f"{e['method']} {e['path']}" for e in service_log(service)]
    print(f"sign_in: {what} did not happen within {timeout:.0f} s (the service saw: {paths})",
          file=sys.stderr)
    sys.exit(1)


def main():
    service, timeout = sys.argv[1], float(sys.argv[2])
    display = Xlib.display.Display(os.environ["DISPLAY"])
    x, y = wait("the sign-in card", timeout, lambda: button_centre(display), service)
    # A page that draws its card before its click handlers run misses an early click: click
    # again while the service has not heard of a sign-in.
    def started():
        if not any(e["path"] == "/api/v1/desktop/auth/google/start" for e in service_log(service)):
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
            return False
        return True
    wait(f"the sign-in start at the service after clicks at {x},{y}", timeout, started, service)
    # The fake provider's page is not walked: the service completes the sign-in it holds.
    def claimed():
        post(service, "/__test/complete-claim")
        return any(e["path"] == "/api/v1/desktop/machines" and
                   (e["headers"].get("authorization") or "").startswith("Bearer ")
                   for e in service_log(service))
    wait("the catalogue's machine list asked for with the session", timeout, claimed, service)


if __name__ == "__main__":
    main()
