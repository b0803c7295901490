// link-peer: the machine's side of the link for tests and the demo.
//   link-peer prepare --local-ip IP [--stun HOST:PORT] [--role client|server]
// prints the offer as one JSON line on standard output and the preparation's log line on
// standard error.
//   link-peer run --local-ip IP --role server:TARGET_IP|client:LISTEN_IP [--stun HOST:PORT]
//       --offer-out FILE --peer-offer FILE [--echo] [--closed PORT]... [--wrong-cert]
//       [--wrong-pin] [--drop-all] [--connect-timeout S]
// runs the link and prints every link event as one JSON line.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/engine.h"
#include "link/prepare.h"

namespace {

using namespace pelsar;

// Prints to standard error, since standard output carries only JSON, and returns 2 so that callers
// can write `return usage()`. In both commands, 1 means that the arguments were understood but
// something they named or started failed.
int usage() {
    std::fputs(
        "kullanım: link-peer prepare --local-ip IP [--stun HOST:PORT] [--role client|server]\n",
        stderr);
    return 2;
}

// Receives only the arguments after the command word, which is why the loop starts at 0. It
// prepares an endpoint, prints the offer and exits without starting an engine.
int prepare(int argc, char** argv) {
    std::optional<link::IpAddress> local_ip;
    std::optional<std::string> stun;
    link::LinkRole::Kind role = link::LinkRole::Kind::Server;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option here takes a value, so the check comes before the increment. With `--role`
        // as the last argument, i + 1 equals argc and the usage text is printed instead of reading
        // past the end.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--local-ip") {
            local_ip = link::IpAddress::parse(value);
            if (!local_ip) {
                std::fprintf(stderr, "geçersiz adres: %s\n", value.c_str());
                return 1;
            }
        } else if (arg == "--stun") {
            stun = value;
        } else if (arg == "--role") {
            if (value == "client") {
                role = link::LinkRole::Kind::Client;
            } else if (value == "server") {
                role = link::LinkRole::Kind::Server;
            } else {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (!local_ip) return usage();
    link::LinkConfig config = link::default_link_config(*local_ip);
    config.stun_server = stun;
    config.local_ip = local_ip;
    // The role's address is the local address for either kind here, while run takes a separate one
    // from its --role value.
    config.role = link::LinkRole{role, *local_ip};
    auto prepared = link::prepare_endpoint(std::move(config));
    if (!prepared) {
        std::fprintf(stderr, "%s\n", prepared.error().c_str());
        return 1;
    }
    // Log lines go to standard error so that standard output holds exactly one line, the offer,
    // which a script can parse whole.
    for (const auto& line : prepared->log_lines) std::fprintf(stderr, "%s\n", line.c_str());
    std::printf("%s\n", json::dump_compact(link::offer_to_json(prepared->offer())).c_str());
    return 0;
}

// Shared between the signal handler and the two loops that poll it, in wait_for_file and in run's
// event loop. Both look at it about every 50 ms, so a signal takes effect at their next turn.
std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop = true;
}

// The flush matters when standard output is a pipe: it is then fully buffered, and a test waiting
// for an event would not see the line until the buffer filled or the process ended.
void print_event(const json::Ordered& line) {
    std::printf("%s\n", json::dump_compact(line).c_str());
    std::fflush(stdout);
}

// Returns a bound descriptor that the caller owns, or -1 after closing it when the bind fails.
// SO_REUSEADDR lets a new run take a TCP port while connections of the previous one are still in
// TIME_WAIT.
int bound_socket(int type, const link::SocketAddress& at) {
    int fd = ::socket(at.ip.v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sockaddr_storage has room for either address family; bind gets the length that to_sockaddr
    // reports for the one in use.
    sockaddr_storage ss;
    const socklen_t len = at.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The streaming software's stand-in: TCP echo that answers once its input has ended, and a UDP
// echo. The threads are detached; they end with the process.
void start_echo(const link::IpAddress& ip, const std::vector<std::uint16_t>& tcp,
                const std::vector<std::uint16_t>& udp) {
    for (const auto port : tcp) {
        const int fd = bound_socket(SOCK_STREAM, {ip, port});
        // One port that cannot be opened is reported and passed over, so the remaining ports still
        // get their echo.
        if (fd < 0 || ::listen(fd, 16) != 0) {
            std::fprintf(stderr, "echo %u dinlenemedi: %s\n", port, std::strerror(errno));
            continue;
        }
        std::thread([fd] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                // Each connection gets its own thread because the echo waits for the end of input;
                // a client that stays open would otherwise hold up accept for the others.
                std::thread([c] {
                    std::string all;
                    char buf[65536];
                    ssize_t n;
                    // Collects everything until recv returns 0, when the client has shut down its
                    // sending side, or a negative error. A client that waits for the answer before
                    // shutting down gets nothing back.
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        all.append(buf, static_cast<std::size_t>(n));
                    std::size_t at = 0;
                    while (at < all.size()) {
                        // send may take only part of the data, so `at` moves on by what was
                        // accepted: of 100000 bytes with 60000 taken, the next call offers the
                        // last 40000. MSG_NOSIGNAL turns a vanished client into an error return;
                        // SIGPIPE would end the whole process.
                        const auto sent = ::send(c, all.data() + at, all.size() - at, MSG_NOSIGNAL);
                        if (sent <= 0) break;
                        at += static_cast<std::size_t>(sent);
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    for (const auto port : udp) {
        const int fd = bound_socket(SOCK_DGRAM, {ip, port});
        if (fd < 0) continue;
        std::thread([fd] {
            char buf[65536];
            for (;;) {
                sockaddr_storage from{};
                // recvfrom overwrites the length with the sender's address size, so it is set
                // again for each datagram.
                socklen_t len = sizeof from;
                const auto n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Only a negative result ends the thread. An empty datagram gives 0 and is echoed
                // as an empty datagram.
                if (n < 0) return;
                ::sendto(fd, buf, static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
        }).detach();
    }
}

// Polls by reopening the file, up to 600 times with 50 ms pauses, so about 30 seconds. Returns
// nothing when that time runs out or a stop signal arrives; a file that does not exist yet just
// reads as empty text.
std::optional<std::string> wait_for_file(const std::string& path) {
    for (int i = 0; i < 600 && !g_stop; ++i) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        const std::string text = s.str();
        // The final newline marks a complete offer. Text without it counts as still being written
        // and is read again on the next turn.
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Goes through fixed stages: parse the options, start the echo, prepare the endpoint, publish the
// offer, wait for the peer's offer, start the engine and print its events until the link ends.
int run(int argc, char** argv) {
    std::optional<link::IpAddress> local_ip;
    std::optional<link::LinkRole> role;
    std::optional<std::string> stun, offer_out, peer_offer;
    std::vector<std::uint16_t> closed;
    bool echo = false, wrong_cert = false, wrong_pin = false, drop_all = false;
    std::optional<int> timeout_s;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The four flags without a value are handled before the check for a following argument, so
        // any of them may come last on the command line.
        if (arg == "--echo") {
            echo = true;
            continue;
        }
        if (arg == "--wrong-cert") {
            wrong_cert = true;
            continue;
        }
        if (arg == "--wrong-pin") {
            wrong_pin = true;
            continue;
        }
        if (arg == "--drop-all") {
            drop_all = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--local-ip") {
            local_ip = link::IpAddress::parse(value);
        } else if (arg == "--role") {
            // Splits at the first colon, so an IPv6 address keeps its own: `server:fe80::1` gives
            // the kind `server` and the address `fe80::1`.
            const auto colon = value.find(':');
            const auto ip = colon == std::string::npos
                                ? std::nullopt
                                : link::IpAddress::parse(value.substr(colon + 1));
            if (!ip) return usage();
            const auto kind = value.substr(0, colon);
            if (kind != "server" && kind != "client") return usage();
            role = link::LinkRole{
                kind == "server" ? link::LinkRole::Kind::Server : link::LinkRole::Kind::Client,
                *ip};
        } else if (arg == "--stun") {
            stun = value;
        } else if (arg == "--offer-out") {
            offer_out = value;
        } else if (arg == "--peer-offer") {
            peer_offer = value;
        } else if (arg == "--closed") {
            closed.push_back(static_cast<std::uint16_t>(std::stoi(value)));
        } else if (arg == "--connect-timeout") {
            timeout_s = std::stoi(value);
        } else {
            return usage();
        }
    }
    // A --local-ip that did not parse is still empty here and ends in the usage text with code 2,
    // whereas prepare names the bad address and returns 1.
    if (!local_ip || !role || !offer_out || !peer_offer) return usage();
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    link::LinkConfig config = link::default_link_config(role->ip);
    config.stun_server = stun;
    config.local_ip = local_ip;
    config.role = *role;
    if (timeout_s) config.connect_timeout = std::chrono::seconds(*timeout_s);
    if (echo && role->kind == link::LinkRole::Kind::Server) {
        auto tcp = config.tcp_ports;
        auto udp = config.udp_ports;
        // Only the copies lose the --closed ports. The config keeps its full lists, so the link is
        // still set up for ports the echo does not answer.
        std::erase_if(tcp, [&](auto p) { return std::count(closed.begin(), closed.end(), p) > 0; });
        std::erase_if(udp, [&](auto p) { return std::count(closed.begin(), closed.end(), p) > 0; });
        start_echo(role->ip, tcp, udp);
    }
    auto prepared = link::prepare_endpoint(std::move(config));
    if (!prepared) {
        std::fprintf(stderr, "%s\n", prepared.error().c_str());
        return 1;
    }
    {
        const std::string tmp = *offer_out + ".tmp";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename. The rename then puts the finished file in place in one step,
        // so a polling peer does not meet a half-written offer.
        std::ofstream(tmp) << json::dump_compact(link::offer_to_json(prepared->offer())) << "\n";
        std::rename(tmp.c_str(), offer_out->c_str());
    }
    // The own offer is already published at this point. Waiting first would leave two peers
    // started against each other both waiting for a file.
    const auto text = wait_for_file(*peer_offer);
    if (!text) return 1;
    auto value = json::parse_strict(*text);
    if (!value) return 1;
    auto offer = link::offer_from_json(*value);
    if (!offer) {
        std::fprintf(stderr, "%s\n", offer.error().c_str());
        return 1;
    }
    // Expecting another certificate than the one the desktop presents: the machine refuses it.
    if (wrong_pin) offer->fingerprint = link::generate_link_certificate().value().fingerprint;
    link::EngineOptions options;
    // This certificate is generated after the offer was written, so the offer the peer reads
    // cannot describe it.
    if (wrong_cert) options.present_instead = link::generate_link_certificate().value();
    options.drop_all = drop_all;
    auto handle = link::start_engine(std::move(*prepared), *offer, std::move(options));
    if (!handle) {
        std::fprintf(stderr, "%s\n", handle.error().c_str());
        return 1;
    }
    for (;;) {
        // A stop request does not leave the loop. It is passed to the engine, and events are still
        // printed until Ended arrives or the queue closes.
        if (g_stop) handle->stop->store(true);
        // The 50 ms deadline on receive brings the loop back to check g_stop even when the link is
        // silent.
        link::LinkEvent event;
        const auto got = handle->events->receive(
            event, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (got == link::LinkEvents::Wait::Timeout) continue;
        if (got == link::LinkEvents::Wait::Closed) break;
        json::Ordered line = json::Ordered::object();
        if (auto* l = std::get_if<link::LinkEvent::Log>(&event.value)) {
            line["event"] = "Log";
            line["line"] = l->line;
        } else if (auto* c = std::get_if<link::LinkEvent::Connected>(&event.value)) {
            line["event"] = "Connected";
            line["remote"] = c->remote.to_string();
            // duration_cast cuts off the fraction, so a round trip of 1900 microseconds is printed
            // as 1.
            line["rtt_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(c->rtt).count();
        } else if (auto* t = std::get_if<link::LinkEvent::TargetUnreachable>(&event.value)) {
            line["event"] = "TargetUnreachable";
            line["port"] = t->port;
            line["error"] = t->error;
        } else if (auto* e = std::get_if<link::LinkEvent::Ended>(&event.value)) {
            line["event"] = "Ended";
            line["error"] = link::link_error_text(e->error);
        }
        print_event(line);
        if (std::holds_alternative<link::LinkEvent::Ended>(event.value)) break;
    }
    // Reached from both ways out of the loop. The exit code is 0 even if Ended carried an error; a
    // test has to read the outcome from the event lines.
    link::stop_link_handle(*handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "prepare") == 0) return prepare(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "run") == 0) return run(argc - 2, argv + 2);
    return usage();
}
