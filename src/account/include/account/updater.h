// The update facility over libcurl: reads the release manifest of the service's release endpoint
// (https only, redirects too; at most 1 MiB), decides whether its version is newer, picks this
// platform's entry, and downloads the installer in chunks (at most 256 MiB), checking its
// minisign signature at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"
#include "context/app_context.h"

namespace pelsar::account {

// The largest release manifest read (a manifest is a few kilobytes).
inline constexpr std::uint64_t kManifestLimit = 1 << 20;
// The largest installer downloaded: it is held in memory whole, then read back from disk.
inline constexpr std::uint64_t kInstallerLimit = std::uint64_t{256} << 20;

struct UpdaterConfig {
    std::string endpoint;  // may hold {{target}} and {{arch}}
    std::string pubkey;    // base64 of a minisign public key file
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string kind;  // the package kind; empty in a source build
    std::chrono::milliseconds check_timeout{5000};
    // A download moving slower than `stall_bytes` per `stall_time` fails.
    long stall_bytes = 1024;
    std::chrono::seconds stall_time{60};
    std::uint64_t installer_limit = kInstallerLimit;
    std::optional<std::string> ca_file;  // tests; the system's trust anchors otherwise
};

struct UpdateRecord {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
    json::Value manifest;
};

// The endpoint with its placeholders filled, plain and percent-encoded.
std::string fill_placeholders(std::string endpoint, std::string_view target, std::string_view arch);

// What is wrong with an endpoint text as a URL (the parser's description); none when it reads.
std::optional<std::string> endpoint_error(const std::string& endpoint);

// A failed check: while the checker was being set up (nothing was sent), or the check itself.
// The description is the facility's own.
struct CheckFailure {
    enum class Stage { SetUp, Check } stage;
    std::string description;
};

// None when the release is not newer.
tl::expected<std::optional<UpdateRecord>, CheckFailure> check_for_update(
    const UpdaterConfig& config);

// The record of a manifest already read; errors as above.
tl::expected<std::optional<UpdateRecord>, std::string> read_manifest(const UpdaterConfig& config,
                                                                     std::string_view body);

// Each chunk as it arrives, with the announced length when there is one.
using ChunkSink = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

// The whole installer, signature-checked; one larger than `installer_limit` (or announced as
// larger) fails before it is read whole.
tl::expected<std::string, std::string> download_update(const UpdaterConfig& config,
                                                       const UpdateRecord& record,
                                                       const ChunkSink& on_chunk);

// SemVer 2.0.0 precedence (-1, 0, 1); with `build` set the build metadata breaks a tie.
int compare_semver(const context::SemVer& a, const context::SemVer& b, bool build = false);

}  // namespace pelsar::account
