/*
 * Assembles the application context from constants and build-time definitions, around an asset
 * table the caller hands over. The version string is parsed first, because both the configuration
 * and the package information are filled from the result. The parsing helpers report bad input as
 * an empty optional, and build_app_context turns that into a panic for the program's own version.
 * The window icon is decoded from PNG bytes on the way, and a failed decode leaves it empty
 * instead of stopping the start.
 */
#include "context/app_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <charconv>

#include "base/panic.h"

#ifndef PELSAR_VERSION
#error "PELSAR_VERSION must be defined by the build"
#endif
#ifndef PELSAR_API_BASE
#error "PELSAR_API_BASE must be defined by the build"
#endif
#ifndef PELSAR_UPDATER_PUBKEY
#error "PELSAR_UPDATER_PUBKEY must be defined by the build"
#endif

namespace pelsar::context {
namespace {

constexpr std::string_view kDevServer = "http://localhost:5174/";

// Accepts plain decimal digits only. "0" passes and "01" does not; "12x" fails because parsing
// stops before the end, and a number too large for 64 bits fails through the error code.
std::optional<std::uint64_t> parse_number(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// Walks the dot-separated identifiers one at a time. An empty one is refused wherever it stands,
// so "a..b", ".a" and "a." all fail.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view id =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) return false;
        bool digits = true;
        for (char c : id) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
            if (c < '0' || c > '9') digits = false;
        }
        // Only an all-digit identifier is held to the leading-zero rule: with numeric_rule set,
        // "01" is refused while "0" and "0a" pass. Build metadata is checked without the rule, so
        // "+01" is valid.
        if (numeric_rule && digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

WindowConfig main_window() {
    WindowConfig w;
    // CommandAuthority::resolved() grants its commands to this very label, so the two must change
    // together.
    w.label = "main";
    w.url = "index.html";
    w.title = "Pelsár";
    w.width = 1120;
    w.height = 800;
    w.center = true;
    return w;
}

json::Value plugin_config() {
    return json::Value{{"updater",
                        {{"endpoints", json::Value::array()},
                         {"pubkey", PELSAR_UPDATER_PUBKEY},
                         {"windows", {{"installMode", "quiet"}}}}}};
}

}  // namespace

std::string SemVer::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may itself contain a dash: in "1.2.3+a-b" the
    // dash belongs to the build. "0.1.69-dev.1+7" yields build "7", then pre "dev.1", and leaves
    // "0.1.69" for the numbers.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, d1));
    auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string_view url_authority(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

AppContext build_app_context(AssetTable assets) {
    GUri* dev = g_uri_parse(std::string(kDevServer).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!dev) pelsar::panic("the development server address does not parse");
    g_uri_unref(dev);
    auto version = parse_semver(PELSAR_VERSION);
    if (!version) pelsar::panic("the built-in version does not parse");

    AppContext ctx;
    ctx.config.product_name = "Pelsar";
    // Written back from the parsed parts, so the configuration and the package information carry
    // the same version.
    ctx.config.version = version->text();
    ctx.config.identifier = "com.pelsar.desktop";
    ctx.config.windows = {main_window()};
    ctx.config.security = make_security_config(
        url_authority(PELSAR_API_BASE), std::string_view(PELSAR_API_BASE).starts_with("http://"));
    ctx.config.build = {std::string(kDevServer), "../dist"};
    ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                               "icons/icon.icns", "icons/icon.ico"};
    ctx.config.plugins = plugin_config();

    ctx.package_info = {"Pelsar", *version, "", "", "pelsar-desktop"};
    ctx.default_window_icon = default_window_icon();
    ctx.assets = std::move(assets);
    ctx.authority = CommandAuthority::resolved();
    return ctx;
}

Icon default_window_icon() {
    // The PNG rendered from the page icons' picture at build time; none if it cannot be read.
    const std::string_view png = window_icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return {};
    Icon icon;
    // The picture is taken only after both the write and the close succeed, since closing tells
    // the loader that no more data will come and reports a truncated image.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // This pixbuf belongs to the loader and is not released here; the RGBA copy made from it
        // is ours and is.
        if (GdkPixbuf* read = gdk_pixbuf_loader_get_pixbuf(loader)) {
            GdkPixbuf* rgba = gdk_pixbuf_add_alpha(read, FALSE, 0, 0, 0);
            const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            icon.width = static_cast<std::uint32_t>(width);
            icon.height = static_cast<std::uint32_t>(height);
            // Rows are copied one by one because the stride may include padding. At a width of 32,
            // each row gives 128 bytes however long the stride is, which keeps Icon::rgba tightly
            // packed.
            for (int y = 0; y < height; ++y) {
                const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                icon.rgba.insert(icon.rgba.end(), row, row + width * 4);
            }
            g_object_unref(rgba);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace pelsar::context
