"""The X server as a user sees it: the program's windows, the picture on screen and the window
manager's close."""
import Xlib.X
import Xlib.display
import Xlib.error


class Screen:
    def __init__(self, display_name):
        self.d = Xlib.display.Display(display_name)
        self.root = self.d.screen().root
        self.NET_WM_NAME = self.d.intern_atom("_NET_WM_NAME")
        self.NET_WM_PID = self.d.intern_atom("_NET_WM_PID")
        self.UTF8 = self.d.intern_atom("UTF8_STRING")

    def close(self):
        self.d.close()

    def _prop(self, w, atom, kind):
        try:
            p = w.get_full_property(atom, kind)
        except Xlib.error.XError:
            return None
        return p.value if p else None

    def _walk(self, w):
        try:
            children = w.query_tree().children
        except Xlib.error.XError:
            return
        for c in children:
            yield c
            yield from self._walk(c)

    def client_window(self, pid, title_prefix):
        """The mapped window of process `pid` whose title starts with `title_prefix`."""
        for w in self._walk(self.root):
            pids = self._prop(w, self.NET_WM_PID, Xlib.X.AnyPropertyType)
            if not pids or pids[0] != pid:
                continue
            name = self._prop(w, self.NET_WM_NAME, self.UTF8)
            title = name.decode("utf-8", "replace") if isinstance(name, bytes) else ""
            if title.startswith(title_prefix) and self.viewable(w):
                return w
        return None

    def viewable(self, w):
        try:
            return w.get_attributes().map_state == Xlib.X.IsViewable
        except Xlib.error.XError:
            return False

    def rect(self, w):
        """(x, y, width, height) of `w` on the root window."""
        g = w.get_geometry()
        t = self.root.translate_coords(w, 0, 0)
        return t.x, t.y, g.width, g.height

    def viewable_children(self, w):
        try:
            children = w.query_tree().children
        except Xlib.error.XError:
            return []
        return [c for c in children if self.viewable(c)]

    def grab(self, x, y, width, height):
        """The pixels of a rectangle of the root window: a list of rows of (r, g, b)."""
        image = self.root.get_image(x, y, width, height, Xlib.X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        stride = len(data) // height
        rows = []
        for row in range(height):
            line = data[row * stride:row * stride + width * 4]
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, width * 4, 4)])
        return rows
