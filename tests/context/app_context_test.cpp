/*
 * Builds the application context around an empty asset table and pins its fixed values: the main
 * window, the identity and version, the command grants and the updater settings. The window icon,
 * the version parser and the authority cutter are checked on their own, without a context. A
 * deliberate change to one of those values, such as a new release number, has to be made here too.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include <glib.h>

using namespace pelsar::context;

TEST(AppContext, MainWindowAndIdentity) {
    const auto ctx = build_app_context(AssetTable());
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const WindowConfig* main = ctx.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "Pels\xc3\xa1r");
    // Six letters but seven bytes, because á takes two in UTF-8.
    EXPECT_EQ(main->title.size(), 7u);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1120);
    EXPECT_EQ(main->height, 800);
    EXPECT_TRUE(main->center && main->create && main->visible && main->focus && main->decorations &&
                main->resizable && main->closable);
    EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top ||
                 main->skip_taskbar || main->devtools);
    EXPECT_EQ(ctx.window("other"), nullptr);

    EXPECT_EQ(ctx.config.product_name, "Pelsar");
    EXPECT_EQ(ctx.config.identifier, "com.pelsar.desktop");
    EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
    EXPECT_EQ(ctx.config.build.dev_url, "http://localhost:5174/");
    EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);
    EXPECT_EQ(ctx.package_info.name, "Pelsar");
    EXPECT_EQ(ctx.package_info.package_name, "pelsar-desktop");
    // The page's version query and the package information tell the same text.
    EXPECT_EQ(ctx.config.version, ctx.package_info.version.text());
    EXPECT_EQ(ctx.package_info.version.major, 0u);
    EXPECT_EQ(ctx.package_info.version.minor, 1u);
    EXPECT_EQ(ctx.package_info.version.patch, 69u);
    EXPECT_EQ(ctx.authority.allow_list().size(), 95u);
}

TEST(AppContext, UpdaterSettingsCarryNoEndpointAndAMinisignKey) {
    const auto ctx = build_app_context(AssetTable());
    const auto& updater = ctx.config.plugins.at("updater");
    // at() throws on an absent key, so a setting that went missing fails the test instead of
    // reading as an empty value.
    EXPECT_TRUE(updater.at("endpoints").is_array());
    EXPECT_TRUE(updater.at("endpoints").empty());
    EXPECT_EQ(updater.at("windows").at("installMode"), "quiet");
    const std::string key = updater.at("pubkey").get<std::string>();
    ASSERT_EQ(key.size(), 152u);
    gsize len = 0;
    // The buffer belongs to the caller, so the text is copied out by its length before g_free. The
    // setting is base64 around a whole key file: a comment line, then the key line.
    guchar* decoded = g_base64_decode(key.c_str(), &len);
    const std::string text(reinterpret_cast<char*>(decoded), len);
    g_free(decoded);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(text.substr(newline + 1).starts_with("RW"));
}

TEST(AppContext, DefaultIconIsThe32PixelMark) {
    const Icon icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 x 32 pixels of four bytes each, red, green, blue, alpha.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    std::size_t opaque = 0, transparent = 0;
    // Starts at the first alpha byte and steps a pixel at a time; here a partly transparent edge
    // pixel counts as opaque.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) (icon.rgba[i] ? opaque : transparent)++;
    EXPECT_GT(opaque, 100u);
    EXPECT_GT(transparent, 500u);
    EXPECT_EQ(icon.rgba[3], 0);  // corner: transparent ground
    // Stroked from light cyan at the top left to blue at the bottom right.
    auto first_opaque = [&](bool from_end) {
        for (std::size_t k = 0; k < icon.rgba.size() / 4; ++k) {
            // Turns a pixel number into a byte offset: from the end, k = 0 is pixel 1023, at byte
            // 4092. Only full alpha stops the search, so soft edge pixels are passed over.
            const std::size_t i = (from_end ? icon.rgba.size() / 4 - 1 - k : k) * 4;
            if (icon.rgba[i + 3] == 0xFF) return i;
        }
        // With no opaque pixel both searches give 0, and the strict green comparison below then
        // fails on equal values.
        return std::size_t{0};
    };
    const std::size_t top = first_opaque(false), bottom = first_opaque(true);
    EXPECT_GT(icon.rgba[top + 1], icon.rgba[bottom + 1]);           // more green at the top
    EXPECT_GT(icon.rgba[bottom + 2], icon.rgba[bottom + 0] + 100);  // blue at the bottom
}

TEST(SemVer, ParsesTheReleaseFormsAndRefusesTheRest) {
    auto v = parse_semver("0.1.69-dev.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pre, "dev.1");
    EXPECT_EQ(v->build, "build.5");
    EXPECT_EQ(v->text(), "0.1.69-dev.1+build.5");
    // Covers missing and extra numbers, leading zeros in the core and in a numeric pre-release
    // part, and empty parts after a dash, a plus or between dots.
    for (const char* bad : {"", "0.1", "0.1.69.1", "01.1.69", "0.1.69-", "0.1.69-01", "0.1.x",
                            "0.1.69+", "-1.0.0", "0.1.69-a..b"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(UrlAuthority, CutsHostAndPort) {
    // The port stays, and a query ends the authority even with no slash before it.
    EXPECT_EQ(url_authority("https://api.pelsar.app/v1"), "api.pelsar.app");
    EXPECT_EQ(url_authority("https://127.0.0.1:8443?x"), "127.0.0.1:8443");
    EXPECT_EQ(url_authority("no-scheme"), "");
}
