// The shell with real windows: WebKitGTK on a private Xvfb, the test page of fixtures/gui-dist.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "context/app_context.h"
#include "gui/x_session.h"
#include "shell/shell.h"

namespace pelsar::testing {
context::AssetTable gui_assets();
}

using namespace pelsar;
namespace pt = pelsar::testing;
using shell::RunEvent;

namespace {

constexpr std::uint32_t kPageBackground = 0x1e3a8a;
constexpr std::uint32_t kViewBackdrop = 0x050505;

std::string sha256_hex(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

// Ends the loop with code 99 if the page never reports, so a broken page fails fast.
void arm_deadline(const shell::App& app, unsigned seconds) {
    auto* copy = new shell::App(app);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer data) -> gboolean {
            static_cast<shell::App*>(data)->exit(99);
            return G_SOURCE_REMOVE;
        },
        copy, [](gpointer data) { delete static_cast<shell::App*>(data); });
}

// Records every navigation the shell asks about and lets it go on.
class NavigationLog final : public shell::Plugin {
  public:
    explicit NavigationLog(std::shared_ptr<std::vector<std::string>> seen)
        : seen_(std::move(seen)) {}
    std::string name() const override { return "navigation-log"; }
    bool on_navigation(const shell::Window& window,
                       const shell::NavigationTarget& target) override {
        seen_->push_back(window.label() + " " + target.scheme + " " + target.host + " " +
                         target.url);
        return target.host != "blocked.invalid" && target.host != "127.0.0.1";
    }

  private:
    std::shared_ptr<std::vector<std::string>> seen_;
};

// Every line the shell logs, as written.
class LineLog final : public log::Layer {
  public:
    void on_event(const log::Event& event) override {
        std::string line;
        log::format_line(line, event, 0);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A loopback HTTP server that answers every request with an empty page and remembers its
// request lines: a navigation refused before its request leaves never shows here.
class RecordingHttpServer {
  public:
    RecordingHttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingHttpServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) {
                std::string text(buffer, static_cast<std::size_t>(n));
                std::lock_guard lock(mutex_);
                requests_.push_back(text.substr(0, text.find("\r\n")));
            }
            const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct PageRun {
    std::mutex mutex;
    int echo_calls = 0;
    json::Value report;
    pt::XWindowFacts window;
    pt::Screenshot shot;
    std::vector<std::string> run_events;
};

// One X server per process: GTK keeps the display it opened first.
class ShellGui : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = new pt::XSession(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_->ok()) GTEST_SKIP() << "no virtual X server: " << session_->error();
    }
    static pt::XSession* session_;
};
pt::XSession* ShellGui::session_ = nullptr;

}  // namespace

TEST_F(ShellGui, PageTalksToTheShellThroughItsInterfaceOnly) {
    auto ctx = context::build_app_context(pelsar::testing::gui_assets());
    const std::string expected_policy =
        context::page_policy(ctx.config.security.csp, ctx.assets.script_hashes_of("/index.html"));
    const std::string version = ctx.config.version;
    PageRun run;
    RecordingHttpServer http;
    ASSERT_GT(http.port(), 0);
    const std::string probe =
        "http://127.0.0.1:" + std::to_string(http.port()) + "/x?secret=s3cr3t-probe";
    auto lines = std::make_shared<LineLog>();
    log::ScopedDispatchForTesting dispatch(*log::Filter::parse("info"), {lines});

    auto navigations = std::make_shared<std::vector<std::string>>();
    shell::Builder builder;
    builder.plugin(std::make_unique<NavigationLog>(navigations));
    builder.invoke_handler([&run, &probe](shell::Invoke& call) -> bool {
        shell::App app = call.window.app();
        if (call.command == "probe_address") {
            call.responder.resolve(probe);
            return true;
        }
        if (call.command == "echo") {
            std::lock_guard lock(run.mutex);
            ++run.echo_calls;
            call.responder.resolve(call.body.json());
            return true;
        }
        if (call.command == "bytes_digest") {
            // Answered from the blocking pool, as the slow commands are.
            app.runtime().spawn_blocking([c = std::move(call)]() mutable {
                c.responder.resolve({{"raw", c.body.is_raw()},
                                     {"size", c.body.bytes().size()},
                                     {"sha256", sha256_hex(c.body.bytes())},
                                     {"width", c.headers.get("x-width").value_or("")},
                                     {"height", c.headers.get("x-height").value_or("")}});
            });
            return true;
        }
        if (call.command == "emit_from_pool") {
            json::Value payload = call.body.json().at("payload");
            app.runtime().spawn_blocking([app, payload] { app.emit("test:ping", payload); });
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "report") {
            {
                std::lock_guard lock(run.mutex);
                run.report = call.body.is_raw() ? json::Value(call.body.bytes()) : call.body.json();
            }
            call.responder.resolve(nullptr);
            // Let the page settle and paint, then read the window back from the X server.
            struct Later {
                shell::Window window;
                PageRun* run;
            };
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 400,
                [](gpointer data) -> gboolean {
                    auto* later = static_cast<Later*>(data);
                    if (auto xid = later->window.x11_window()) {
                        auto facts = pt::inspect_window(*xid);
                        auto shot = pt::grab_screen(facts.x, facts.y, facts.width, facts.height);
                        std::lock_guard lock(later->run->mutex);
                        later->run->window = facts;
                        later->run->shot = std::move(shot);
                    }
                    later->window.app().exit(0);
                    return G_SOURCE_REMOVE;
                },
                new Later{call.window, &run},
                [](gpointer data) { delete static_cast<Later*>(data); });
            return true;
        }
        return false;
    });
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built) << built.error();
    shell::App app = *built;
    arm_deadline(app, 25);
    const int code = app.run([&run](shell::App&, const RunEvent& e) {
        const char* names[] = {"ready", "exit-requested", "exit"};
        run.run_events.push_back(std::string(names[static_cast<int>(e.kind)]) +
                                 (e.exit_code ? ":" + std::to_string(*e.exit_code) : ""));
    });
    EXPECT_EQ(code, 0);

    // The hook sees the top frame's loads, not the frame's; a refused one leaves the page be.
    // An address no frame may load is judged before its request leaves: the server never sees
    // it. An https one may be a frame's, so it is judged at its response.
    EXPECT_EQ(*navigations, (std::vector<std::string>{
                                "main pelsar localhost pelsar://localhost/index.html",
                                "main http 127.0.0.1 " + probe,
                                "main https blocked.invalid https://blocked.invalid/away"}));
    EXPECT_EQ(http.requests(), std::vector<std::string>{});
    // Loop and run events.
    EXPECT_EQ(run.run_events, (std::vector<std::string>{"ready", "exit-requested:0", "exit:0"}));
    EXPECT_FALSE(app.post_to_main_thread([] {}));
    EXPECT_FALSE(app.get_window("main"));

    const json::Value& r = run.report;
    ASSERT_TRUE(r.is_object()) << r.dump();
    SCOPED_TRACE(r.dump().substr(0, 2000));
    EXPECT_EQ(r["hasShell"], true);
    EXPECT_EQ(r["stayed"], true);
    // A frame the policy keeps out is blocked by the web view, which tells the page with a
    // frame-src violation naming the origin alone (what the payment frame's log line relies on).
    EXPECT_EQ(r["refusedFrame"], "frame-src http://127.0.0.1:" + std::to_string(http.port()));

    // A JSON command round-trips with its text intact.
    EXPECT_EQ(r["echo"]["ok"], true);
    EXPECT_EQ(r["echo"]["value"], json::Value({{"text", "Pels\xc3\xa1r \xe2\x9c\x93"},
                                               {"n", 42},
                                               {"list", {1, nullptr, true}}}));

    // An 8 MB raw body arrives intact, headers beside it.
    std::string big(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + 7) & 255);
    EXPECT_EQ(r["bytes"]["ok"], true);
    EXPECT_EQ(r["bytes"]["value"], json::Value({{"raw", true},
                                                {"size", big.size()},
                                                {"sha256", sha256_hex(big)},
                                                {"width", "1024"},
                                                {"height", "2048"}}));

    // Allow-list refusal, unknown commands, an allowed shell command the shell does not provide.
    EXPECT_EQ(r["acl"],
              json::Value({{"ok", false},
                           {"error", "Command plugin:window|set_title not allowed by ACL"}}));
    EXPECT_EQ(r["notFound"],
              json::Value({{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(r["allowedNotProvided"],
              json::Value({{"ok", false}, {"error", "Command plugin:menu|new not found"}}));
    EXPECT_EQ(r["version"], json::Value({{"ok", true}, {"value", version}}));

    // An event emitted from a pool thread reaches the listener once; after release, no more.
    EXPECT_EQ(r["event"], json::Value({{"a", 1}, {"text", "\xc4\x9f\xc3\xbc\xc5\x9f"}}));
    EXPECT_EQ(r["pingCount"], 1);

    // The page is served under the policy with its script hashes, and the web view enforces it:
    // the hashed inline script ran, eval did not.
    EXPECT_EQ(r["csp"], expected_policy);
    EXPECT_EQ(r["pageType"], "text/html");
    EXPECT_EQ(r["inlineRan"], true);
    EXPECT_EQ(r["evalBlocked"], true);

    // A frame of another origin has no page interface and reaches no command.
    const json::Value& frame = r["frame"];
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    EXPECT_EQ(frame["hasShell"], false);
    EXPECT_EQ(frame["origin"], "null");
    for (const char* kind : {"json", "raw"}) {
        const std::string outcome = frame[kind].get<std::string>();
        EXPECT_TRUE(outcome == "failed" || outcome.find("not allowed by ACL") != std::string::npos)
            << outcome;
    }
    EXPECT_EQ(run.echo_calls, 1);

    // A body that is not JSON is answered with the fault's kind and offset; a refused caller's
    // body is not even read, and its command name is quoted in the log line. Nothing of either
    // body reaches an answer or the log.
    EXPECT_EQ(r["malformed"], "status 400 \"invalid JSON body: parse_error.101 at byte 31\"");
    const std::string forged = frame["forged"].get<std::string>();
    EXPECT_TRUE(forged == "failed" || forged.find("not allowed by ACL") != std::string::npos)
        << forged;
    const auto logged = lines->lines();
    bool warned_malformed = false, warned_forged = false;
    for (const std::string& line : logged) {
        EXPECT_EQ(line.find("TOPSECRET"), std::string::npos) << line;
        if (line.find("komut isteği okunamadı: invalid JSON body: parse_error.101 at byte 31") !=
            std::string::npos)
            warned_malformed = true;
        if (line.find(R"(command="x window=main origin=pelsar:trusted")") != std::string::npos)
            warned_forged = true;
    }
    EXPECT_TRUE(warned_malformed) << ::testing::PrintToString(logged);
    EXPECT_TRUE(warned_forged) << ::testing::PrintToString(logged);

    // The window: title, size, centred on the 1280 x 1024 screen, and a painted page.
    EXPECT_TRUE(run.window.mapped);
    EXPECT_EQ(run.window.net_wm_name, "Pels\xc3\xa1r");
    EXPECT_EQ(run.window.width, 1120);
    EXPECT_EQ(run.window.height, 800);
    EXPECT_NEAR(run.window.x, (1280 - 1120) / 2, 2);
    EXPECT_NEAR(run.window.y, (1024 - 800) / 2, 2);
    ASSERT_EQ(run.shot.pixels.size(), std::size_t(1120 * 800));
    std::size_t background = 0, backdrop = 0, other = 0;
    for (auto px : run.shot.pixels)
        (px == kPageBackground ? background : px == kViewBackdrop ? backdrop : other)++;
    EXPECT_GT(background, run.shot.pixels.size() / 2) << "the page background is not on screen";
    EXPECT_GT(other, 500u) << "no text drawn over the background";
    // Where the page paints nothing the view is as dark as the program's page, never the light
    // default a resized window would flash.
    EXPECT_GT(backdrop, run.shot.pixels.size() / 3) << "the view's backdrop is not dark";
}

TEST_F(ShellGui, ClosingTheLastWindowEndsTheLoopWithItsEvents) {
    struct Counter {
        int n = 0;
    };
    std::vector<std::string> events;
    std::atomic<bool> posted_ran_on_main{false};
    shell::Builder builder;
    builder.manage(std::make_shared<Counter>(Counter{7}));
    builder.on_window_event([&events](const shell::Window& w, const shell::WindowEvent& e) {
        if (e.kind == shell::WindowEvent::Kind::Destroyed)
            events.push_back("destroyed:" + w.label());
    });
    builder.setup([&](shell::App& app) -> tl::expected<void, std::string> {
        events.push_back("setup");
        if (!app.state<Counter>() || app.state<Counter>()->n != 7)
            return tl::unexpected(std::string("no state"));
        if (app.state<std::string>())
            return tl::unexpected(std::string("state that was never managed"));
        if (app.get_window("nope"))
            return tl::unexpected(std::string("a window that does not exist"));
        // From a pool thread: a posted task runs on the main thread, window requests wait for it.
        app.runtime().spawn_blocking([app, &posted_ran_on_main] {
            (void)app.post_to_main_thread(
                [app, &posted_ran_on_main] { posted_ran_on_main = app.on_main_thread(); });
            auto window = app.get_window("main");
            if (!window) return;
            (void)window->set_title("Kapan\xc4\xb1yor");
            auto title = window->title();
            if (title && *title == "Kapan\xc4\xb1yor") (void)window->destroy();
        });
        return {};
    });
    auto built = builder.build(context::build_app_context(pelsar::testing::gui_assets()));
    ASSERT_TRUE(built) << built.error();
    shell::App app = *built;
    auto main_window = app.get_window("main");
    ASSERT_TRUE(main_window);
    arm_deadline(app, 20);
    const int code = app.run([&events](shell::App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::ExitRequested)
            events.push_back(e.exit_code ? "exit-requested:code" : "exit-requested");
        if (e.kind == RunEvent::Kind::Exit) events.push_back("exit");
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(posted_ran_on_main.load());
    EXPECT_EQ(events,
              (std::vector<std::string>{"setup", "destroyed:main", "exit-requested", "exit"}));
    auto after = main_window->set_title("x");
    EXPECT_FALSE(after);
}
