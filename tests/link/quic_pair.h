// Two ends of the link's QUIC connection joined in memory: the test hands the packets across,
// with the clock of the machine.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "link/certificate.h"
#include "link/quic.h"

namespace pelsar::link {

using Clock = std::chrono::steady_clock;

struct Pair {
    LinkCertificate desktop_cert = generate_link_certificate().value();
    LinkCertificate machine_cert = generate_link_certificate().value();
    std::unique_ptr<LinkTlsConfig> desktop_tls =
        link_client_tls_config(desktop_cert, machine_cert.fingerprint).value();
    std::unique_ptr<LinkTlsConfig> machine_tls =
        link_server_tls_config(machine_cert, desktop_cert.fingerprint).value();
    // Only names of the two ends: no socket is bound, the test carries the packets.
    SocketAddress desktop_at{IpAddress::v4(127, 0, 0, 1), 1};
    SocketAddress machine_at{IpAddress::v4(127, 0, 0, 1), 2};
    std::unique_ptr<QuicConnection> desktop =
        QuicConnection::connect(*desktop_tls, desktop_at, machine_at, Clock::now()).value();
    std::unique_ptr<QuicConnection> machine;

    // Hands a packet of the desktop's to the machine's end, which the first one makes.
    void to_machine(std::span<const std::uint8_t> packet, Instant now) {
        if (!machine)
            machine =
                QuicConnection::accept(*machine_tls, machine_at, desktop_at, packet, now).value();
        else
            machine->receive(packet, desktop_at, now);
    }

    // Moves packets both ways and handles due timers until `done` holds (false after 10 s);
    // `events` sees each end's events as they are taken.
    template <typename Done, typename Events>
    bool run(Done done, Events events) {
        std::vector<std::uint8_t> out(65535);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            const auto now = Clock::now();
            while (std::size_t n = desktop->next_packet(out, now))
                to_machine(std::span(out.data(), n), now);
            if (machine)
                while (std::size_t n = machine->next_packet(out, now))
                    desktop->receive(std::span(out.data(), n), machine_at, now);
            for (auto* c : {desktop.get(), machine.get()}) {
                if (!c) continue;
                if (auto t = c->timeout(); t && *t <= Clock::now()) c->handle_timeout(Clock::now());
                while (auto e = c->poll_event()) events(*c, *e);
            }
            if (done()) return true;
        }
        return false;
    }
};

}  // namespace pelsar::link
