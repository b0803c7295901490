"""The program's user interface as an assistive technology sees it: the AT-SPI tree of the main
window, the web page's elements included, searched by role and name and pressed by its actions."""
import re
import time

import pyatspi


def _walk(node, depth=0, limit=60):
    """Every node below `node`, depth first; nodes that vanish while walked are skipped."""
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from _walk(child, depth + 1, limit)


def _role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def _name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def text_of(node):
    """The element's own text: its Text interface, else its name."""
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return _name(node)


class ProgramTree:
    def __init__(self, pid):
        self.pid = pid

    def application(self):
        """The program's application node on the accessibility bus, or None."""
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def nodes(self):
        app = self.application()
        return list(_walk(app)) if app is not None else []

    def find(self, role, name):
        """Nodes of `role` whose name matches `name` (a text, or a compiled pattern)."""
        found = []
        for n in self.nodes():
            if _role(n) != role:
                continue
            label = _name(n)
            if (name.search(label) if isinstance(name, re.Pattern) else label == name):
                found.append(n)
        return found

    def wait_for(self, role, name, timeout, ready=lambda n: True):
        """The first node of `role` named `name` for which `ready` holds, within `timeout` s."""
        end = time.monotonic() + timeout
        while True:
            for n in self.find(role, name):
                if ready(n):
                    return n
            if time.monotonic() > end:
                return None
            time.sleep(0.25)

    def texts(self):
        """The texts of the page as a list, in tree order."""
        out = []
        for n in self.nodes():
            t = text_of(n).strip()
            if t:
                out.append(t)
        return out


def enabled(node):
    try:
        return node.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


def focused(node):
    try:
        return node.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def press(node):
    """Runs the element's first action (press or click), as a screen reader's user does."""
    action = node.queryAction()
    if action.nActions < 1:
        raise RuntimeError(f"{_name(node)!r} has no action")
    return action.doAction(0)
