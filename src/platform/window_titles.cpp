/*
 * Finds windows by title over a private X connection and sends each match a request to close. The
 * candidates come from the window manager's client list or, when that gives nothing, from a walk
 * through the window tree. The lookups turn a failed request into an empty result, so a window
 * that vanishes midway is passed over instead of ending the search. Matching is finished before
 * the first close request goes out.
 */
#include "platform/window_titles.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/utf8.h"

namespace pelsar::platform {
namespace {

// xcb rather than Xlib: its errors come back with each reply on this connection alone, while
// Xlib's error handler is process-wide and belongs to GDK on the main thread.
struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    // xcb_connect returns an object even when connecting failed, and that one must be disconnected
    // too. The early returns in close_windows_by_title rely on this.
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

// xcb allocates replies with malloc, so they are released with free rather than delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 asks the server to create the atom if it is new, so XCB_ATOM_NONE comes back only when the
// request itself failed. read_property treats that value as a missing property.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    // Bits per item: 8, 16 or 32. It tells how `bytes` is to be read.
    std::uint8_t format = 0;
    std::string bytes;
};

// The length is asked for in four-byte units: 4096 / 4 = 1024 units, so at most 4096 bytes or 1024
// window ids come back.
std::optional<Property> read_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // Enough for 4 KiB; more than any title the comparison reads needs.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096 / 4), nullptr),
        &std::free);
    // A property that does not exist is not an error in X: the reply arrives with type NONE, so
    // checking the pointer alone would not do.
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    const int length = xcb_get_property_value_length(r.get());
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return Property{r->type, r->format, std::string(data, data + length)};
}

// Reads 32-bit ids, so it serves for lists of atoms as well as windows. Another format gives an
// empty list, and a trailing part of an id is ignored. The copy through memcpy avoids reading an
// integer from unaligned character data.
std::vector<xcb_window_t> windows_of(const Property& p) {
    std::vector<xcb_window_t> out;
    if (p.format != 32) return out;
    for (std::size_t i = 0; i + 4 <= p.bytes.size(); i += 4) {
        xcb_window_t w;
        std::memcpy(&w, p.bytes.data() + i, 4);
        out.push_back(w);
    }
    return out;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr),
                                    &std::free);
    if (!r) return {};
    const xcb_window_t* kids = xcb_query_tree_children(r.get());
    return {kids, kids + xcb_query_tree_children_length(r.get())};
}

// Under a reparenting window manager the client is the descendant of the frame that carries
// WM_STATE; without a manager nothing carries it and the root's child is the client.
xcb_window_t client_of(xcb_connection_t* c, xcb_window_t frame, xcb_atom_t wm_state) {
    // Searches level by level, so the carrier nearest to the frame wins. The frame itself is
    // tested first.
    std::deque<xcb_window_t> pending{frame};
    while (!pending.empty()) {
        const xcb_window_t w = pending.front();
        pending.pop_front();
        if (read_property(c, w, wm_state)) return w;
        for (xcb_window_t kid : children(c, w)) pending.push_back(kid);
    }
    return frame;
}

bool is_viewable(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Filled by position in close_windows_by_title, so the order here and the order of the atom()
// calls there must change together.
struct Atoms {
    xcb_atom_t client_list, net_wm_name, utf8_string, wm_state, wm_protocols, wm_delete, net_close;
};

std::optional<std::u16string> title_of(xcb_connection_t* c, xcb_window_t w, const Atoms& a) {
    // A _NET_WM_NAME of the right type settles the matter even if its text is unreadable; WM_NAME
    // is consulted only when it is absent or has another type.
    if (auto net = read_property(c, w, a.net_wm_name); net && net->type == a.utf8_string) {
        return readable_title(net->bytes, true);
    }
    auto name = read_property(c, w, XCB_ATOM_WM_NAME);
    if (!name || name->format != 8) return std::nullopt;
    if (name->type == XCB_ATOM_STRING) return readable_title(name->bytes, false);
    if (name->type == a.utf8_string) return readable_title(name->bytes, true);
    return std::nullopt;  // compound text is not read
}

bool takes_delete_window(xcb_connection_t* c, xcb_window_t w, const Atoms& a) {
    auto protocols = read_property(c, w, a.wm_protocols);
    if (!protocols) return false;
    for (xcb_window_t atom_value : windows_of(*protocols)) {
        if (atom_value == a.wm_delete) return true;
    }
    return false;
}

void request_close(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, const Atoms& a) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    // A window that lists WM_DELETE_WINDOW gets the message itself; an empty event mask delivers
    // it to the client that created the window. Otherwise the request goes to the root with the
    // substructure masks, which is where a window manager listens.
    if (takes_delete_window(c, w, a)) {
        event.type = a.wm_protocols;
        event.data.data32[0] = a.wm_delete;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    } else {
        event.type = a.net_close;
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = 2;  // asked on the user's behalf by another program
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
}

}  // namespace

bool close_windows_by_title(std::string_view title) {
    // An empty title passes this check but matches nothing, because readable_title never yields an
    // empty text.
    if (!utf8::is_valid(title)) return false;
    const std::u16string wanted = to_utf16(title);
    Connection x;
    int screen_number = 0;
    x.c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(x.c)) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.c));
    // The display name selects the screen: for ":0.1" the number is 1 and the iterator advances
    // once.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;
    x.root = screens.data->root;

    const Atoms a{atom(x.c, "_NET_CLIENT_LIST"), atom(x.c, "_NET_WM_NAME"),
                  atom(x.c, "UTF8_STRING"),      atom(x.c, "WM_STATE"),
                  atom(x.c, "WM_PROTOCOLS"),     atom(x.c, "WM_DELETE_WINDOW"),
                  atom(x.c, "_NET_CLOSE_WINDOW")};
    std::vector<xcb_window_t> tops;
    if (auto list = read_property(x.c, x.root, a.client_list)) tops = windows_of(*list);
    // Reached when the list is missing, empty or not in 32-bit format.
    if (tops.empty()) {
        for (xcb_window_t frame : children(x.c, x.root))
            tops.push_back(client_of(x.c, frame, a.wm_state));
    }
    std::vector<xcb_window_t> matched;
    for (xcb_window_t w : tops) {
        // Windows that are unmapped, or have an unmapped ancestor, are left alone even if their
        // title matches.
        if (!is_viewable(x.c, w)) continue;
        if (match_window_title(title_of(x.c, w, a), wanted)) matched.push_back(w);
    }
    for (xcb_window_t w : matched) request_close(x.c, x.root, w, a);
    xcb_flush(x.c);
    // A round trip, so the requests have reached the server before the connection goes.
    free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
    return !matched.empty();
}

}  // namespace pelsar::platform
