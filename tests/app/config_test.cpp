/*
 * Reduces API addresses to a lower-case host and checks the decisions that rest on it: which
 * announced addresses a bootstrap record accepts and which count as development servers. The host
 * alone is compared, so scheme, port, user name and path may differ. No test needs a server.
 */
#include "app/config.h"

#include <gtest/gtest.h>

using namespace pelsar;

TEST(ApiBase, NormalisesToTheLowerCaseHost) {
    struct Case {
        const char* address;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://api.pelsar.app", "api.pelsar.app"},
        {"http://API.Pelsar.App:8443/api/v1?x=1#f", "api.pelsar.app"},
        {"https://user:pw@api.pelsar.app/", "api.pelsar.app"},
        {"https://a@b@api.pelsar.app", "api.pelsar.app"},
        {"https://[2001:DB8::1]:443/x", "2001:db8::1"},
        {"https://[::1", "::1"},
        {"api.pelsar.app", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443/", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://api.pelsar.app./", "api.pelsar.app."},
        {"https://İ.example", "İ.example"},  // only ASCII letters are folded
        // Browsers end the authority at a backslash: the host is evil.example.
        {"https://evil.example\\@api.pelsar.app", "evil.example"},
        {"https://api.pelsar.app\t.evil", std::nullopt},
        {"https://api.pelsar.app\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::normalize_api_base(c.address), c.host) << c.address;
}

TEST(Bootstrap, AcceptsOnlyTheBuiltInHost) {
    const std::string base = "https://api.pelsar.app";
    struct Case {
        const char* announced;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"http://API.pelsar.app:8080/v1", nullptr},
        {"wss://me@api.pelsar.app", nullptr},
        {"api.pelsar.app", "bootstrap API adresi geçersiz"},
        {"https://eu.api.pelsar.app", "bootstrap API adresi gömülü adresle eşleşmiyor"},
        {"https://api.pelsar.app.", "bootstrap API adresi gömülü adresle eşleşmiyor"},
        {"https://evil.example\\@api.pelsar.app", "bootstrap API adresi gömülü adresle eşleşmiyor"},
    };
    app::BootstrapRecord record;
    // Subdomains and a trailing dot make a different host. An address without a readable host gets
    // its own message.
    for (const auto& c : cases) {
        auto result = record.apply_for(base, {c.announced, "https://dl.pelsar.app"});
        if (c.error) {
            ASSERT_FALSE(result) << c.announced;
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result) << c.announced;
        }
    }
    // The announced address is valid here; it is the built-in one that has no host.
    auto no_base = record.apply_for("not an address", {base, ""});
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error(), "gömülü API adresi yok");
}

TEST(Bootstrap, RefusalKeepsTheLastAcceptedRecord) {
    const std::string base = "https://api.pelsar.app";
    app::BootstrapRecord record;
    EXPECT_FALSE(record.current());
    ASSERT_TRUE(record.apply_for(base, {base, "https://dl.one"}));
    // The refused record carries another download address, so a partial takeover would show below.
    ASSERT_FALSE(record.apply_for(base, {"https://other", "https://dl.two"}));
    ASSERT_TRUE(record.current());
    EXPECT_EQ(record.current()->download_base_url, "https://dl.one");
}

TEST(ApiBase, DevelopmentHosts) {
    EXPECT_TRUE(app::is_development_api_for("https://api.dev.pelsar.app"));
    EXPECT_TRUE(app::is_development_api_for("http://localhost:3001"));
    EXPECT_TRUE(app::is_development_api_for("http://127.0.0.1:3001"));
    EXPECT_FALSE(app::is_development_api_for("https://dev.pelsar.app"));
    EXPECT_FALSE(app::is_development_api_for("https://api.pelsar.app"));
    // Without a scheme no host is found, so even localhost does not count.
    EXPECT_FALSE(app::is_development_api_for("localhost"));
    EXPECT_EQ(app::app_config()["apiBaseUrl"], std::string(app::builtin_api_base()));
}
