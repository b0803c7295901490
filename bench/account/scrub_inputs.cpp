/*
 * Builds the two inputs for the scrubber benchmark, both cut to an exact byte count. The log is
 * put together line by line from fixed tables, with one generator choosing the entries and filling
 * the placeholders in the texts. The other input repeats short units in blocks of nearly equal
 * length and uses no generator. The generator starts from a constant in each call, so the same
 * size gives the same text again.
 */
#include "scrub_inputs.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace pelsar::bench {
namespace {

// A fixed generator, so every run and every machine sees the same bytes.
struct Lcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // In a generator with a power-of-two modulus the low bits repeat after short periods, so
        // the upper 31 bits are used.
        return static_cast<std::uint32_t>(state >> 33);
    }
    template <std::size_t N>
    std::string_view pick(const std::string_view (&items)[N]) {
        return items[next() % N];
    }
};

constexpr std::string_view kTargets[] = {"pelsar_desktop_lib::stream::session",
                                         "pelsar_desktop_lib::link",
                                         "stream",
                                         "ui",
                                         "pelsar_desktop_lib::reporting",
                                         "tessaline::control",
                                         "pelsar_desktop_lib::update"};
// Repeated entries set the weights: half of the lines are INFO. The leading space pads the level
// to five characters.
constexpr std::string_view kLevels[] = {" INFO", " INFO", " INFO", " WARN", "DEBUG", "ERROR"};
constexpr std::string_view kTexts[] = {
    "bağlantı kuruldu, görüntü akışı başladı",
    "oturum açılıyor; makine bilgisi alınıyor",
    "yayın dondu: kareler yarım geliyor, hat bu bit hızını artık taşımıyor",
    "günlük dosyası: /home/{user}/.local/share/Pelsar/pelsar-desktop.log",
    "istek gönderildi: https://api.pelsar.app/api/v1/leases/{n}?channel=stable&x=ğüşiöç",
    "makineye bağlanılıyor host={ip4}:47989 yerel=127.0.{n}.1",
    "ICE adayı: candidate:1 1 udp 2122260223 {ip6} 54321 typ host",
    "pano paylaşımı: açık; çözünürlük 1920x1080 @ 60 Hz, süre 12:34:56",
    "aygıt {mac} bulundu, sürüm v1.2.3.4 yüklü",
    "indirme tamamlandı: C:\\Users\\{user}\\Downloads\\rapor.pdf",
    "tarayıcı açıldı (https://accounts.example.com/o/oauth2/auth?client_id={n})",
};
constexpr std::string_view kUsers[] = {"ayşe", "mehmet", "çağla", "ali.veli", "zeynep_k"};

// Copies `text` up to each '{' and puts a generated value in place of the braces and the key; a
// key not listed adds nothing. Each '{' needs its '}', because without one `close + 1` wraps to 0
// and the scan would start over.
std::string fill(std::string_view text, Lcg& rng) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t open = text.find('{', i);
        if (open == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        const std::size_t close = text.find('}', open);
        const std::string_view key = text.substr(open + 1, close - open - 1);
        if (key == "user") {
            out += rng.pick(kUsers);
        } else if (key == "n") {
            out += std::to_string(rng.next() % 100000);
        } else if (key == "ip4") {
            out += std::to_string(rng.next() % 256) + "." + std::to_string(rng.next() % 256) + "." +
                   std::to_string(rng.next() % 256) + "." + std::to_string(rng.next() % 256);
        } else if (key == "ip6") {
            // Adding 1000 keeps the group at four digits, from 1000 to 9999, so the result stays a
            // well-formed address. The last part of the mac is held to two digits in the same way.
            out += "fe80::" + std::to_string(rng.next() % 9000 + 1000) + ":3aff:fe4d:5e6f";
        } else if (key == "mac") {
            out += "00:1a:2b:3c:4d:" + std::to_string(rng.next() % 90 + 10);
        }
        i = close + 1;
    }
    return out;
}

}  // namespace

std::string realistic_log(std::size_t bytes) {
    Lcg rng;
    std::string log;
    // Room for the last line, which may run past `bytes` before the resize cuts it.
    log.reserve(bytes + 512);
    // The clock starts at midnight and moves on by less than 0.9 s a line. At 3,725,000,123
    // microseconds s is 3725 and the stamp reads 01:02:05.000123. The hour wraps after a day while
    // the date stays the same.
    for (std::uint64_t micros = 0; log.size() < bytes; micros += rng.next() % 900'000) {
        const std::uint64_t s = micros / 1'000'000;
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2026-03-01T%02u:%02u:%02u.%06uZ ",
                      static_cast<unsigned>(s / 3600 % 24), static_cast<unsigned>(s / 60 % 60),
                      static_cast<unsigned>(s % 60), static_cast<unsigned>(micros % 1'000'000));
        log += stamp;
        log += rng.pick(kLevels);
        log += ' ';
        log += rng.pick(kTargets);
        log += ": ";
        log += fill(rng.pick(kTexts), rng);
        log += '\n';
    }
    // The cut can fall in the middle of a line or inside a multi-byte character.
    log.resize(bytes);
    return log;
}

std::string adversarial_text(std::size_t bytes) {
    // Each block would make a scan that restarts at every position quadratic.
    constexpr std::string_view kUnits[] = {
        ":",           // colon runs without a hex digit
        "a",           // one endless scheme-like run without "://"
        "ab+c-d.e",    // the same with every scheme character
        "1.",          // "1.1.1.1..." chains: an IPv4 attempt at every digit
        "deadbeef",    // hex letters: both the address scans
        "1:2",         // hex and colons that never form an address
        "http:/",      // almost a scheme separator
        "0123456789",  // one long digit run
    };
    // Rounded up so that the blocks together reach at least `bytes` and the final resize only
    // shortens. For 100 bytes each of the eight blocks has at least 13, which makes 104 before the
    // spaces.
    const std::size_t block = bytes / std::size(kUnits) + 1;
    std::string out;
    out.reserve(bytes + block);
    for (std::string_view unit : kUnits) {
        const std::size_t end = out.size() + block;
        while (out.size() < end) out += unit;
        // The space ends the run, so the last unit of one block does not join the first of the
        // next.
        out += ' ';
    }
    out.resize(bytes);
    return out;
}

}  // namespace pelsar::bench
