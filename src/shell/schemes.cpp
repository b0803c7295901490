// The two private schemes: pelsar:// serves the embedded assets, ipc:// carries page-side
// commands and their answers.
#include <libsoup/soup.h>

#include "base/log.h"
#include "shell/asset_server.h"
#include "shell/core.h"

namespace pelsar::shell {

using detail::AppCore;
using detail::kTarget;
using detail::WindowCore;

namespace {

// Builds the whole answer in memory and completes the request with it. An empty content type
// leaves out both the type and its header, as the 204 answer needs. Must run on the main thread,
// which is why answer_text posts it there.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    // Taken before the move below, which leaves body without its content.
    const gsize size = body.size();
    auto* owned = new std::string(std::move(body));
    // The bytes point into the heap string without copying it; the callback deletes the string
    // when the last reference to the bytes goes, which may be long after this function returns.
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    }
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!content_type.empty()) {
        soup_message_headers_append(soup_headers, "Content-Type",
                                    std::string(content_type).c_str());
    }
    for (const auto& [name, value] : headers) {
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the headers here, so they are not freed below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::vector<std::pair<std::string, std::string>> answer_headers() {
    return {{"Access-Control-Allow-Origin", std::string(context::kAssetOrigin)},
            {"Cache-Control", "no-store"}};
}

// Reads the body synchronously in blocks of up to 64 KiB. A request without a body stream gives an
// empty string; end of stream (0) and a read error (negative) both end the loop with the bytes
// gathered so far.
std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[65536];
    while (true) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// Key "value" and command "plugin:window|set_fullscreen" give: invalid args `value` for command
// `plugin:window|set_fullscreen`: expected a boolean.
std::string invalid_arg(std::string_view key, std::string_view command, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

}  // namespace

namespace detail {

// ---- Responder

ResponderCore::~ResponderCore() {
    // A handler may drop its responder without answering; the page's promise would then hang, so a
    // failure is sent here. This has to come before the request is released below, because
    // answering still needs it.
    if (!answered.load()) {
        log::warn(kTarget, "{} komutu yanıtsız bitti", command);
        answer(false, json::Value("command " + command + " ended without an answer"));
    }
    if (request) {
        // While the app lives it is given the reference to drop; once it is gone there is no one
        // to ask, and the reference is dropped directly.
        if (auto core = app.lock()) {
            core->release_object(request);
        } else {
            g_object_unref(request);
        }
        request = nullptr;
    }
}

void ResponderCore::answer(bool ok, const json::Value& value) {
    answer_text(ok, json::dump_compact(value));
}

void ResponderCore::answer_text(bool ok, std::string body) {
    // The exchange lets exactly one caller through, even when two threads answer at once. Later
    // answers are silently ignored.
    if (answered.exchange(true)) return;
    auto core = app.lock();
    if (!core || !request) return;
    // The delivery holds its own reference, because this responder may be destroyed before a
    // posted delivery runs.
    WebKitURISchemeRequest* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    std::weak_ptr<AppCore> weak = core;
    auto deliver = [req, ok, body = std::move(body)]() mutable {
        finish(req, ok ? 200 : 400, "application/json", answer_headers(), std::move(body));
        g_object_unref(req);
    };
    if (core->on_main_thread()) {
        deliver();
        return;
    }
    // A refused delivery never runs, so the reference it would have dropped is released here. req
    // is a plain pointer copied into the closure and stays usable after the move.
    if (!core->post(std::move(deliver))) {
        // The loop has ended: nobody reads the answer any more.
        core->release_object(req);
    }
}

// ---- Asset scheme

void AppCore::handle_asset_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A missing address is served as an empty one, so serve_asset chooses the status in that case
    // too.
    HttpResponse r = serve_asset(ctx.assets, ctx.config.security.csp, uri ? uri : "");
    finish(request, r.status, r.content_type, r.headers, std::move(r.body));
}

// ---- Command scheme

void AppCore::handle_ipc_request(WebKitURISchemeRequest* request) {
    const char* uri_text = webkit_uri_scheme_request_get_uri(request);
    const std::string uri = uri_text ? uri_text : "";
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = method_text ? method_text : "GET";
    Headers headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&it, &name, &value)) headers.add(name, value);
    }
    // Can be null when the view belongs to no known window; trusted_caller is then false, and the
    // refusal log shows "-" for the label.
    auto window = window_of_view(webkit_uri_scheme_request_get_web_view(request));
    const auto origin = headers.get("origin");
    // Commands come only from the main window's page on the asset origin.
    const bool trusted_caller = window && window->label == kMainLabel &&
                                classify_origin(origin) == context::CallerOrigin::Local;

    // A preflight carries no command. It must be granted before the browser sends the real POST,
    // since a JSON content type is not one of those allowed without asking.
    if (method == "OPTIONS") {
        if (!trusted_caller) {
            finish(request, 403, "text/plain", {}, "");
            return;
        }
        auto h = answer_headers();
        h.emplace_back("Access-Control-Allow-Methods", "POST");
        // Echoes the header names the browser asked for, or content-type when it named none.
        h.emplace_back(
            "Access-Control-Allow-Headers",
            std::string(headers.get("access-control-request-headers").value_or("content-type")));
        // The browser may reuse this grant for up to 600 seconds, which spares a preflight before
        // each command.
        h.emplace_back("Access-Control-Max-Age", "600");
        finish(request, 204, "", h, "");
        return;
    }
    if (method != "POST") {
        finish(request, 405, "text/plain", answer_headers(), "only POST carries commands");
        return;
    }
    // The caller is judged before the body is read: a refused caller's body is never parsed.
    const auto command = parse_ipc_command(uri);
    if (!command) {
        log::warn(kTarget, "komut isteği okunamadı: {}", command.error());
        // Only the trusted page gets the headers that let it read the error text; any other caller
        // just sees the request fail.
        finish(request, 400, "application/json",
               trusted_caller ? answer_headers() : decltype(answer_headers()){},
               json::dump_compact(json::Value(command.error())));
        return;
    }
    if (!trusted_caller) {
        // Page-chosen texts are quoted, so that they cannot pose as further fields.
        log::emit(
            log::Level::Warn, kTarget, "ana pencerenin sayfası dışından gelen komut reddedildi",
            {log::field("command", fmt::format("{:?}", *command)),
             log::field("window", window ? window->label : std::string("-")),
             log::field("origin", fmt::format("{:?}", origin ? *origin : std::string_view("-")))});
        finish(request, 400, "application/json", {},
               json::dump_compact(json::Value(context::refused_text(*command))));
        return;
    }
    // The body is read only now, after method, command and caller have passed. The headers are
    // moved away here and must not be used below.
    auto parsed = parse_ipc_request(uri, std::move(headers), read_body(request));
    if (!parsed) {
        log::warn(kTarget, "komut isteği okunamadı: {}", parsed.error());
        finish(request, 400, "application/json", answer_headers(),
               json::dump_compact(json::Value(parsed.error())));
        return;
    }
    // The command is copied, not moved: members are initialised left to right, and make_responder
    // still needs the text at the end.
    Invoke call{parsed->command, std::move(parsed->body), std::move(parsed->headers),
                window_handle(window), make_responder(request, parsed->command)};
    // window cannot be null here, as trusted_caller required it.
    route_command(call, *window);
}

void AppCore::route_command(Invoke& call, WindowCore& window) {
    // The order decides which error the page sees: a command that is not admitted is refused
    // before anyone looks whether it exists. Admitted ones go to the shell commands or to the
    // program's handler, and false from either means not found. The origin is passed as Local
    // because handle_ipc_request has already turned away every other one.
    if (!ctx.authority.admits(call.command, window.label, context::CallerOrigin::Local)) {
        call.responder.reject_text(context::refused_text(call.command));
        return;
    }
    if (context::is_shell_command(call.command)) {
        if (!run_shell_command(call, window)) {
            call.responder.reject_text(context::not_found_text(call.command));
        }
        return;
    }
    if (!handler || !handler(call))
        call.responder.reject_text(context::not_found_text(call.command));
}

// The shell commands the page interface uses; the other allowed ones are not provided.
bool AppCore::run_shell_command(Invoke& call, WindowCore& window) {
    const std::string& name = call.command;
    const json::Value& args = call.body.json();
    // Rejects the call itself when the key is missing or not a text, so a caller that gets nullopt
    // just returns true: the call is already answered.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object() || !args.contains(key)) {
            call.responder.reject_text("command " + name + " missing required key " + key);
            return std::nullopt;
        }
        if (!args.at(key).is_string()) {
            call.responder.reject_text(invalid_arg(key, name, "expected a text"));
            return std::nullopt;
        }
        return args.at(key).get<std::string>();
    };
    if (name == "plugin:app|version") {
        call.responder.resolve(ctx.config.version);
    } else if (name == "plugin:event|listen") {
        auto event = text_arg("event");
        if (!event) return true;
        // Each listen call gets its own id, even for an event already listened to, so removing one
        // listener leaves the others of that event in place.
        const std::uint32_t id = window.next_listener++;
        window.page_listeners.emplace(id, *event);
        call.responder.resolve(id);
    } else if (name == "plugin:event|unlisten") {
        // The unsigned check turns away -1, 1.5 and "3" alike. Erasing an id that is not
        // registered changes nothing and still resolves.
        if (!args.is_object() || !args.contains("eventId") ||
            !args.at("eventId").is_number_unsigned()) {
            call.responder.reject_text(invalid_arg("eventId", name, "expected a listener id"));
            return true;
        }
        window.page_listeners.erase(args.at("eventId").get<std::uint32_t>());
        call.responder.resolve(nullptr);
    } else if (name == "plugin:window|hide") {
        gtk_widget_hide(window.window);
        call.responder.resolve(nullptr);
    } else if (name == "plugin:window|set_fullscreen") {
        if (!args.is_object() || !args.contains("value") || !args.at("value").is_boolean()) {
            call.responder.reject_text(invalid_arg("value", name, "expected a boolean"));
            return true;
        }
        if (args.at("value").get<bool>())
            gtk_window_fullscreen(GTK_WINDOW(window.window));
        else
            gtk_window_unfullscreen(GTK_WINDOW(window.window));
        call.responder.resolve(nullptr);
    } else if (name == "plugin:window|destroy") {
        // Answer first: the call's own request goes away with the web view.
        call.responder.resolve(nullptr);
        auto target = call.window;
        // The destruction waits for an idle turn of the main loop, after this request handler has
        // returned. The heap copy of the handle keeps the window's core alive until then, and the
        // notify function deletes it once the source is removed.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Window*>(data);
                (void)w->destroy();
                return G_SOURCE_REMOVE;
            },
            new Window(target), [](gpointer data) { delete static_cast<Window*>(data); });
    } else {
        // Nothing has been answered on this path; route_command sends the not-found text. On every
        // path that returns true the call has been answered.
        return false;
    }
    return true;
}

}  // namespace detail

// ---- Responder handle

void Responder::resolve(const json::Value& value) const {
    core_->answer(true, value);
}
// Dumps the ordered value directly instead of passing through json::Value, whose objects need not
// keep the key order.
void Responder::resolve_ordered(const json::Ordered& value) const {
    core_->answer_text(true, json::dump_compact(value));
}
void Responder::reject(const json::Value& value) const {
    core_->answer(false, value);
}
bool Responder::answered() const {
    return core_->answered.load();
}

}  // namespace pelsar::shell
