// The signed-in renter's session value, kept across restarts: in the desktop's secret store
// (the Secret Service), else in a private file. Stored and returned byte for byte; never parsed,
// logged or shown.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace pelsar::account {

// One entry of a secret store (service com.pelsar.desktop, user renter-session).
class SessionEntry {
  public:
    struct Error {
        bool no_entry = false;  // nothing is stored under the entry
        std::string text;
    };
    virtual ~SessionEntry() = default;
    virtual tl::expected<std::string, Error> read() = 0;
    virtual tl::expected<void, Error> write(std::string_view value) = 0;
    virtual tl::expected<void, Error> remove() = 0;
};

// Makes the entry; fails when the store cannot be used.
class SessionStore {
  public:
    virtual ~SessionStore() = default;
    virtual tl::expected<std::unique_ptr<SessionEntry>, std::string> entry() = 0;
};

// The Secret Service through libsecret, with its attributes `service` and `username` in the
// default collection. Whether the service answers is probed once per process; without it every
// entry fails and the file alone is used.
SessionStore& secret_service_store();

// session.json in the application data folder; none when that folder cannot be resolved.
std::optional<std::filesystem::path> session_file_path();

std::optional<std::string> read_session_secret(SessionStore& store,
                                               const std::optional<std::filesystem::path>& file);
tl::expected<void, std::string> write_session_secret(
    SessionStore& store, const std::optional<std::filesystem::path>& file, std::string_view value);
// Fails with "oturum silinemedi" when a value is still stored afterwards.
tl::expected<void, std::string> clear_session_secret(
    SessionStore& store, const std::optional<std::filesystem::path>& file);

}  // namespace pelsar::account
