/*
 * Keeps one session secret in the desktop's Secret Service through libsecret, with a file as the
 * fallback. Reading tries the store first and then the file; writing goes to the store and drops
 * the file, or replaces the file when the store can't take the value; clearing works on both and
 * then looks again at each. The store connects once, on the first entry() call, and its entries
 * borrow that connection. The no_entry flag in an error separates a missing item from a real
 * failure, which is logged as a warning.
 */
#include "account/session_secret.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/data_dirs.h"
#include "platform/file_perms.h"

namespace pelsar::account {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::session";
// Service and user together are the lookup key: changing either leaves items already stored out of
// reach.
constexpr const char* kService = "com.pelsar.desktop";
constexpr const char* kUser = "renter-session";
// Display text only; searches go by the attributes above.
constexpr const char* kLabel = "renter-session.com.pelsar.desktop";

// DONT_MATCH_NAME makes lookups go by the attributes alone, so an item saved under another schema
// name is found too. The entry with the null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.pelsar.desktop.Session",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Consumes the error: the text is copied before the GError is freed, and the caller must not touch
// it afterwards. no_entry is false, so whatever passes through here counts as a real failure; null
// is accepted and gets a generic text.
SessionEntry::Error take(GError* error) {
    SessionEntry::Error e{false, error ? error->message : "bilinmeyen hata"};
    if (error) g_error_free(error);
    return e;
}

// The matching items, none unlocked on the way: an unlock would wait on a prompt, which nobody
// may be there to answer (and the window would wait with it).
class Items {
  public:
    // SEARCH_ALL asks for each match instead of just the first, and locked items stay in the list
    // without a loaded secret. A failed search also leaves the list null, so callers must check
    // the error before empty(), or a failure would pass for a missing entry.
    Items(SecretService* service, GError** error) {
        GHashTable* attributes =
            secret_attributes_build(schema(), "service", kService, "username", kUser, nullptr);
        list_ = secret_service_search_sync(
            service, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            error);
        g_hash_table_unref(attributes);
    }
    // The list and one reference per item belong to this object, which is why copying is deleted:
    // a copy would release both twice.
    ~Items() { g_list_free_full(list_, g_object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    bool empty() const { return list_ == nullptr; }
    template <typename F>
    void each(F&& f) const {
        for (GList* l = list_; l; l = l->next) f(SECRET_ITEM(l->data));
    }

  private:
    GList* list_ = nullptr;
};

constexpr const char* kLocked = "kayıt kilitli";

// Caches nothing: each call searches or stores afresh over the borrowed connection.
class SecretServiceEntry final : public SessionEntry {
  public:
    explicit SecretServiceEntry(SecretService* service) : service_(service) {}
    tl::expected<std::string, Error> read() override {
        GError* error = nullptr;
        Items items(service_, &error);
        if (error) return tl::unexpected(take(error));
        if (items.empty()) return tl::unexpected(Error{true, "kayıt yok"});
        std::optional<std::string> out;
        items.each([&](SecretItem* item) {
            // each() can't stop early, so once a value is found the remaining items are skipped
            // here.
            if (out || secret_item_get_locked(item)) return;
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                // Copied by length, since the bytes belong to the value released on the next line
                // and may hold zeros.
                out.emplace(bytes, length);
                secret_value_unref(value);
            }
        });
        // Items exist but none gave a secret. This is not no_entry, so read_session_secret warns
        // before it turns to the file.
        if (!out) return tl::unexpected(Error{false, kLocked});
        return *out;
    }
    tl::expected<void, Error> write(std::string_view v) override {
        // Only into a default collection that is there and open: making or unlocking one prompts.
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(
            service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        // A null collection without an error means that no default collection is set, hence two
        // separate checks.
        if (error) return tl::unexpected(take(error));
        if (!collection) return tl::unexpected(Error{false, "varsayılan koleksiyon yok"});
        const bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (locked) return tl::unexpected(Error{false, "varsayılan koleksiyon kilitli"});
        // The size is passed explicitly because a string_view need not end in a zero byte.
        SecretValue* value =
            secret_value_new(v.data(), static_cast<gssize>(v.size()), "application/octet-stream");
        // Through the store's own connection: libsecret's password calls would open a second
        // one, with a session key exchange of its own.
        GHashTable* attributes =
            secret_attributes_build(schema(), "service", kService, "username", kUser, nullptr);
        // An item in the collection with the same attributes is updated, so repeated writes don't
        // pile up.
        const gboolean ok =
            secret_service_store_sync(service_, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                      kLabel, value, nullptr, &error);
        g_hash_table_unref(attributes);
        secret_value_unref(value);
        if (!ok) return tl::unexpected(take(error));
        return {};
    }
    // Tries each match even after a failure and reports the last one. With three items, one of
    // them locked, the other two are still deleted and the result is the locked error.
    tl::expected<void, Error> remove() override {
        GError* error = nullptr;
        Items items(service_, &error);
        if (error) return tl::unexpected(take(error));
        if (items.empty()) return tl::unexpected(Error{true, "kayıt yok"});
        std::optional<Error> failed;
        items.each([&](SecretItem* item) {
            if (secret_item_get_locked(item)) {
                failed = Error{false, kLocked};
                return;
            }
            GError* e = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &e)) failed = take(e);
        });
        if (failed) return tl::unexpected(*failed);
        return {};
    }

  private:
    SecretService* service_;  // the store's, alive as long as it is
};

// Owns the service reference that its entries borrow, so it must outlive them.
class SecretServiceStore final : public SessionStore {
  public:
    ~SecretServiceStore() override {
        if (service_) g_object_unref(service_);
    }
    tl::expected<std::unique_ptr<SessionEntry>, std::string> entry() override {
        // Concurrent first callers wait for a single connection attempt. A failure is kept as
        // well: later calls return the same reason without trying again.
        std::call_once(probe_, [this] {
            GError* error = nullptr;
            service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
            if (!service_) reason_ = take(error).text;
        });
        if (!service_) return tl::unexpected("varsayılan sır deposu yok: " + reason_);
        return std::unique_ptr<SessionEntry>(std::make_unique<SecretServiceEntry>(service_));
    }

  private:
    std::once_flag probe_;
    SecretService* service_ = nullptr;
    std::string reason_;
};

void warn(std::string_view message, const std::string& error) {
    log::emit(log::Level::Warn, kTarget, message, {log::field("error", error)});
}

// Folds an unavailable store into null and drops the reason, so callers go on to the file without
// a warning.
std::unique_ptr<SessionEntry> entry_of(SessionStore& store) {
    auto entry = store.entry();
    return entry ? std::move(*entry) : nullptr;
}

}  // namespace

SessionStore& secret_service_store() {
    static SecretServiceStore store;
    return store;
}

std::optional<std::filesystem::path> session_file_path() {
    auto dir = platform::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "session.json";
}

// An empty stored value, a missing item and a failed read all lead to the file, but only the
// failure is logged. File content that is blank or not valid UTF-8 counts as no secret; otherwise
// the bytes are returned untrimmed, so "abc" plus a newline keeps its newline.
std::optional<std::string> read_session_secret(SessionStore& store,
                                               const std::optional<std::filesystem::path>& file) {
    if (auto entry = entry_of(store)) {
        auto value = entry->read();
        if (value && !value->empty()) return *value;
        if (!value && !value.error().no_entry)
            warn("oturum sır deposundan okunamadı", value.error().text);
    }
    if (!file) return std::nullopt;
    auto bytes = platform::read_file_bytes(*file);
    if (!bytes || !utf8::is_valid(*bytes) || utf8::trim(*bytes).empty()) return std::nullopt;
    return *bytes;
}

tl::expected<void, std::string> write_session_secret(
    SessionStore& store, const std::optional<std::filesystem::path>& file, std::string_view value) {
    if (auto entry = entry_of(store)) {
        auto written = entry->write(value);
        if (written) {
            // The file may hold an older value, which a later read would pick up if the store were
            // unavailable. A failed removal doesn't undo the write, so it still reports success.
            if (file) {
                std::error_code ignored;
                std::filesystem::remove(*file, ignored);
            }
            return {};
        }
        warn("oturum sır deposuna yazılamadı; dosyaya düşülüyor", written.error().text);
    }
    if (!file) return tl::unexpected(std::string("uygulama veri dizini yok"));
    // Reset so that the error text below can't come from some earlier call.
    errno = 0;
    if (!platform::create_private_dirs(file->parent_path()))
        return tl::unexpected("veri dizini açılamadı: " + std::string(std::strerror(errno)));
    // A new private file renamed over the old one: a failed write keeps the old value whole.
    errno = 0;
    if (!platform::replace_file_private(*file, value))
        return tl::unexpected("oturum dosyası yazılamadı: " + std::string(std::strerror(errno)));
    platform::restrict_file_to_user(*file);
    return {};
}

// The outcome depends on what is found afterwards, not on the deletion results: a failed removal
// is only logged, and the file is still dealt with.
tl::expected<void, std::string> clear_session_secret(
    SessionStore& store, const std::optional<std::filesystem::path>& file) {
    auto entry = entry_of(store);
    if (entry) {
        if (auto removed = entry->remove(); !removed && !removed.error().no_entry)
            warn("oturum sır deposundan silinemedi", removed.error().text);
    }
    bool left = false;
    if (file) {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
        // exists() follows links and is false for a dangling one, so the link itself is checked as
        // well.
        left = std::filesystem::exists(*file, ec) || std::filesystem::is_symlink(*file, ec);
    }
    if (entry) {
        auto still = entry->read();
        if (still && !still->empty()) left = true;
    }
    if (left) return tl::unexpected(std::string("oturum silinemedi"));
    return {};
}

}  // namespace pelsar::account
