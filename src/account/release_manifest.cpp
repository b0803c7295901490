/*
 * Turns the text of a release manifest into an update record when its version is newer than the
 * running one. read_manifest compares the versions through compare_semver, then picks the
 * platform's entry and copies its url and signature as they stand; checking them is left to later
 * steps. fill_placeholders prepares the endpoint. Nothing here touches the network or keeps state.
 */
#include "account/updater.h"

namespace pelsar::account {
namespace {

bool is_number(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Numbers compare by length first, then as text, so no length can overflow: "9" ranks below "10"
// because it is shorter. This rests on SemVer allowing no leading zeros in numeric pre-release
// identifiers.
int compare_identifiers(std::string_view a, std::string_view b) {
    const bool an = is_number(a), bn = is_number(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers rank lower
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Compares identifier by identifier until two differ or a side runs out; the side that runs out
// first ranks lower. "beta.2" is below "beta.11" as 2 < 11, and "alpha" is below "alpha.1".
int compare_dotted(std::string_view a, std::string_view b) {
    while (true) {
        if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
        const std::size_t da = a.find('.'), db = b.find('.');
        if (int c = compare_identifiers(a.substr(0, da), b.substr(0, db)); c != 0) return c;
        a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
        b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
    }
}

// A value of another type counts as missing, so odd "notes" are dropped quietly while an odd "url"
// or "version" ends in an error.
std::optional<std::string> text_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

int compare_semver(const context::SemVer& a, const context::SemVer& b, bool build) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release ranks below its release: 1.0.0-rc.1 comes before 1.0.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_dotted(a.pre, b.pre); c != 0) return c;
    if (!build) return 0;
    // The other way round from pre-releases: having build metadata ranks higher than having none.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_dotted(a.build, b.build);
}

std::string fill_placeholders(std::string endpoint, std::string_view target,
                              std::string_view arch) {
    // The percent-encoded forms match an endpoint whose braces were already escaped as a URL.
    const std::pair<std::string_view, std::string_view> fills[] = {{"{{target}}", target},
                                                                   {"%7B%7Btarget%7D%7D", target},
                                                                   {"{{arch}}", arch},
                                                                   {"%7B%7Barch%7D%7D", arch}};
    for (const auto& [from, to] : fills) {
        // The search goes on after the inserted text, so a value that holds the placeholder itself
        // cannot loop forever.
        for (std::size_t at = endpoint.find(from); at != std::string::npos;
             at = endpoint.find(from, at + to.size()))
            endpoint.replace(at, from.size(), to);
    }
    return endpoint;
}

tl::expected<std::optional<UpdateRecord>, std::string> read_manifest(const UpdaterConfig& config,
                                                                     std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return tl::unexpected("invalid release manifest: " + parsed.error());
    const json::Value& m = *parsed;
    if (!m.is_object()) return tl::unexpected(std::string("the release manifest is not an object"));
    const auto version_text = text_at(m, "version");
    if (!version_text) return tl::unexpected(std::string("the release manifest has no version"));
    const auto version = context::parse_semver(*version_text);
    if (!version)
        return tl::unexpected("the release version is not a semantic version: " + *version_text);
    const auto current = context::parse_semver(config.current_version);
    if (!current)
        return tl::unexpected(std::string("the running version is not a semantic version"));
    // Not newer is a success holding none, not an error. It is decided before the platform lookup,
    // so an old manifest without this platform's entry raises no error.
    if (compare_semver(*version, *current) <= 0) return std::optional<UpdateRecord>{};

    UpdateRecord record;
    record.version = *version_text;
    record.current_version = config.current_version;
    record.notes = text_at(m, "notes");
    record.pub_date = text_at(m, "pub_date");
    // The whole manifest is kept, so fields without a member of their own stay reachable.
    record.manifest = m;
    const json::Value* entry = nullptr;
    if (auto p = m.find("platforms"); p != m.end() && p->is_object()) {
        const std::string base = config.target + "-" + config.arch;
        // The entry for the package kind goes before the general one: with kind "deb" that is
        // "linux-x86_64-deb", then "linux-x86_64". An empty kind would leave a key ending in "-",
        // which is skipped.
        for (const std::string& key : {base + "-" + config.kind, base}) {
            if (config.kind.empty() && key == base + "-") continue;
            if (auto e = p->find(key); e != p->end()) {
                entry = &*e;
                break;
            }
        }
    }
    // A manifest with its url at the top level serves as its own entry, but just when no platform
    // key matched. A matched entry that is not an object is an error and does not fall back to
    // this.
    if (!entry && m.contains("url")) entry = &m;
    if (!entry || !entry->is_object())
        return tl::unexpected("the release manifest has no entry for " + config.target + "-" +
                              config.arch);
    const auto url = text_at(*entry, "url");
    const auto signature = text_at(*entry, "signature");
    if (!url || !signature)
        return tl::unexpected(std::string("the platform entry needs a url and a signature"));
    record.url = *url;
    record.signature = *signature;
    return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace pelsar::account
