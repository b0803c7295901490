// The update facility over libcurl: reads the release manifest of the service's release endpoint
// (https only, redirects too), decides whether its version is newer, picks this platform's entry,
// and downloads the installer in chunks, checking its minisign signature at the end.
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

// None when the release is not newer. Errors are the facility's own descriptions.
tl::expected<std::optional<UpdateRecord>, std::string> check_for_update(
    const UpdaterConfig& config);

// The record of a manifest already read; errors as above.
tl::expected<std::optional<UpdateRecord>, std::string> read_manifest(const UpdaterConfig& config,
                                                                     std::string_view body);

// Each chunk as it arrives, with the announced length when there is one.
using ChunkSink = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

// The whole installer, signature-checked.
tl::expected<std::string, std::string> download_update(const UpdaterConfig& config,
                                                       const UpdateRecord& record,
                                                       const ChunkSink& on_chunk);

// SemVer 2.0.0 precedence (-1, 0, 1); with `build` set the build metadata breaks a tie.
int compare_semver(const context::SemVer& a, const context::SemVer& b, bool build = false);

}  // namespace pelsar::account
