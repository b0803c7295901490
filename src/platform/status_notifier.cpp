/*
 * Puts a tray icon with a menu on the session bus and turns the desktop's calls into callbacks.
 * create() checks the icon, gets the bus and runs start(), which exports the object, builds the
 * menu, claims a bus name and announces that name to the watcher. That order matters: the object
 * and its menu are in place before a host hears of them. Hosts then read properties through
 * on_property, while icon events arrive through on_method and menu choices through
 * on_item_activated. The destructor undoes however much of start() succeeded.
 */
#include "platform/status_notifier.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace pelsar::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Limits each blocking bus call here. start() makes two of them, so it can hold its caller for
// about 6 seconds, and the destructor's ReleaseName for about 3.
constexpr int kCallTimeoutMs = 3000;

// GDBus takes member names and signatures from this text, so the values built in on_property must
// have exactly the types declared here. A new property needs both an entry here and a branch
// there.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Category" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewToolTip"/>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error gives a fixed text.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "bilinmeyen hata";
    if (error) g_error_free(error);
    return text;
}

// An array without children has no element to take its type from, so the type is spelled out. The
// result is a floating reference that the enclosing variant or GDBus takes over.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

class DbusStatusNotifierItem final : public StatusNotifierItem {
  public:
    DbusStatusNotifierItem(GDBusConnection* bus, std::string id, std::string title,
                           std::optional<TrayImage> icon, TrayCallbacks callbacks)
        : bus_(bus),
          id_(std::move(id)),
          title_(std::move(title)),
          icon_(std::move(icon)),
          callbacks_(std::move(callbacks)) {}

    // Also runs after a start() that stopped halfway, so each step is undone only if its field
    // shows that it happened. The bus reference goes last because the calls above it still use the
    // connection.
    ~DbusStatusNotifierItem() override {
        if (server_) {
            g_object_unref(server_);
        }
        if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
        if (!bus_name_.empty()) {
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        if (node_) g_dbus_node_info_unref(node_);
        g_object_unref(bus_);
    }

    tl::expected<void, std::string> start(std::vector<TrayMenuEntry> menu) {
        GError* error = nullptr;
        node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!node_) return tl::unexpected(take_error(error));
        static const GDBusInterfaceVTable vtable = {
            &DbusStatusNotifierItem::on_method, &DbusStatusNotifierItem::on_property, nullptr, {}};
        // GDBus keeps `this` as a plain pointer and hands it back to on_method and on_property, so
        // the object must stay at this address until it is unregistered. An id of 0 means that
        // registration failed.
        registration_ = g_dbus_connection_register_object(
            bus_, kItemPath, g_dbus_node_info_lookup_interface(node_, kItemInterface), &vtable,
            this, nullptr, &error);
        if (registration_ == 0) return tl::unexpected(take_error(error));

        server_ = dbusmenu_server_new(kMenuPath);
        // The menu needs server_, so this cannot move above the line that creates it.
        if (auto r = set_menu(std::move(menu)); !r) return r;

        static std::atomic<unsigned> sequence{0};
        // The process id and a counter shared by all items make the name unique: in process 4242
        // the first is org.kde.StatusNotifierItem-4242-1. The number goes up even when a later
        // step fails.
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++sequence);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!owned) {
            // The destructor releases whatever name is stored here, so a name that was not
            // obtained has to be cleared.
            bus_name_.clear();
            return tl::unexpected(take_error(error));
        }
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        // A reply of 1 means this connection is now the primary owner. Other replies are not D-Bus
        // errors, so they need this check of their own.
        if (reply != 1) {
            bus_name_.clear();
            return tl::unexpected(std::string("oturum veriyolunda öğe adı alınamadı"));
        }

        // The watcher learns the name only now, when it is already owned. NO_AUTO_START keeps the
        // bus from launching a watcher, so on a desktop without one the call fails and start()
        // returns that error.
        GVariant* registered = g_dbus_connection_call_sync(
            bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kCallTimeoutMs, nullptr, &error);
        if (!registered) return tl::unexpected(take_error(error));
        g_variant_unref(registered);
        return {};
    }

    // Builds a complete new tree under a fresh root and swaps it in at the end. If an entry cannot
    // be added, the function returns before touching menu_ids_ or the server, and the previous
    // menu stays in force.
    tl::expected<void, std::string> set_menu(std::vector<TrayMenuEntry> menu) override {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        std::map<gint, std::string> ids;
        for (const auto& entry : menu) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (entry.kind == TrayMenuEntry::Kind::Separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                               DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                               entry.label.c_str());
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    entry.enabled);
                // Maps the library's numeric id to the caller's own identifier. Separators get no
                // entry and no signal handler, so they can never produce a choice.
                ids[dbusmenu_menuitem_get_id(item)] = entry.id;
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(&DbusStatusNotifierItem::on_item_activated), this);
            }
            const bool appended = dbusmenu_menuitem_child_append(root, item);
            // The root holds its own reference to an appended child, so the local one is dropped
            // whether or not the append worked.
            g_object_unref(item);
            if (!appended) {
                g_object_unref(root);
                return tl::unexpected(std::string("menü öğesi eklenemedi"));
            }
        }
        // Items of the old root still exist until the server lets go of it; their numeric ids
        // are never reused, and only the current map turns a choice into an identifier.
        menu_ids_ = std::move(ids);
        dbusmenu_server_set_root(server_, root);
        g_object_unref(root);
        return {};
    }

    // Stores the text before emitting, because the signal carries no text: hosts answer it by
    // reading the ToolTip property again, which on_property builds from tooltip_. If the signal
    // fails, the new text is still kept for later reads.
    tl::expected<void, std::string> set_tooltip(std::string text) override {
        tooltip_ = std::move(text);
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                           nullptr, &error)) {
            return tl::unexpected(take_error(error));
        }
        return {};
    }

  private:
    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
        auto* me = static_cast<DbusStatusNotifierItem*>(self);
        auto it = me->menu_ids_.find(dbusmenu_menuitem_get_id(item));
        // An item from a replaced menu can still fire. Its id is then absent from the map and the
        // choice is dropped.
        if (it == me->menu_ids_.end() || !me->callbacks_.on_menu) return;
        const std::string id = it->second;  // the handler may replace the menu
        me->callbacks_.on_menu(id);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* me = static_cast<DbusStatusNotifierItem*>(self);
        // The reply goes out before the callback runs, so the calling desktop does not wait for
        // the handler. The call also hands the invocation over to GDBus.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        using B = TrayIconEvent::Button;
        const std::string_view name = method;
        // Stays empty for a method name not listed below, and then no callback runs. Click
        // positions and the scroll amount are not passed on.
        std::optional<TrayIconEvent> event;
        if (name == "Activate") event = TrayIconEvent{TrayIconEvent::Kind::Click, B::Left, true};
        if (name == "SecondaryActivate")
            event = TrayIconEvent{TrayIconEvent::Kind::Click, B::Middle, true};
        if (name == "ContextMenu")
            event = TrayIconEvent{TrayIconEvent::Kind::Click, B::Right, true};
        if (name == "Scroll") event = TrayIconEvent{TrayIconEvent::Kind::Scroll, B::Left, false};
        if (event && me->callbacks_.on_icon) me->callbacks_.on_icon(*event);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
        auto* me = static_cast<DbusStatusNotifierItem*>(self);
        const std::string_view name = property;
        if (name == "Id") return g_variant_new_string(me->id_.c_str());
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Title") return g_variant_new_string(me->title_.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(kMenuPath);
        if (name == "IconPixmap") return me->pixmaps();
        if (name == "ToolTip") {
            // The stored text goes into the third field. "@" inserts a ready-made variant and
            // takes over its floating reference, so empty_pixmaps() needs no release here.
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), me->tooltip_.c_str(), "");
        }
        return nullptr;
    }

    GVariant* pixmaps() const {
        if (!icon_) return empty_pixmaps();
        const std::vector<std::uint8_t> argb = argb_from_rgba(icon_->rgba);
        // The bytes are copied into the variant, so the local vector may go away when the function
        // returns.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                    sizeof(std::uint8_t));
        GVariant* entry = g_variant_new("(ii@ay)", static_cast<gint32>(icon_->width),
                                        static_cast<gint32>(icon_->height), bytes);
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
    }

    // An owned reference, dropped by the destructor.
    GDBusConnection* bus_;
    std::string id_;
    std::string title_;
    std::optional<TrayImage> icon_;
    TrayCallbacks callbacks_;
    std::string tooltip_;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    DbusmenuServer* server_ = nullptr;
    std::map<gint, std::string> menu_ids_;
    // Non-empty after start() only while this connection owns the name.
    std::string bus_name_;
};

}  // namespace

// Moves alpha from the end of each pixel to the front, the byte order IconPixmap expects: 10, 20,
// 30, 255 becomes 255, 10, 20, 30. Bytes that do not fill a pixel are dropped, so 10 input bytes
// give 8.
std::vector<std::uint8_t> argb_from_rgba(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> argb(rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    return argb;
}

tl::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    std::string id, std::string title, std::vector<TrayMenuEntry> menu,
    std::optional<TrayImage> icon, TrayCallbacks callbacks) {
    // A 2 by 2 icon must have exactly 16 bytes. Widening the first factor makes the product a
    // size_t. Without an icon there is nothing to check, and hosts get an empty pixmap list.
    if (icon && icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
        return tl::unexpected(std::string("simge boyutu piksel sayısıyla uyuşmuyor"));
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return tl::unexpected(take_error(error));
    // The item takes over the bus reference, so from here on its destructor does the cleanup, also
    // when start() fails.
    auto item = std::make_unique<DbusStatusNotifierItem>(bus, std::move(id), std::move(title),
                                                         std::move(icon), std::move(callbacks));
    if (auto started = item->start(std::move(menu)); !started) {
        return tl::unexpected(started.error());
    }
    return std::unique_ptr<StatusNotifierItem>(std::move(item));
}

}  // namespace pelsar::platform
