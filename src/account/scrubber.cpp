#include "account/scrubber.h"

#include "base/utf8.h"

namespace pelsar::account {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kHomePrefixes[] = {"/home/", "C:\\Users\\", "c:\\users\\"};

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
    return is_letter(c) || is_digit(c);
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool is_scheme_char(char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '.';
}

bool is_url_terminator(char32_t c) {
    return utf8::is_whitespace(c) || c == '"' || c == '\'' || c == ')' || c == '>' || c == ']';
}
bool is_name_terminator(char32_t c) {
    return utf8::is_whitespace(c) || c == '/' || c == '\\';
}

// Alphanumerics are ASCII only, so the byte before `p` decides on its own.
bool at_word_boundary(std::string_view s, std::size_t p) {
    return p == 0 || !is_alnum(s[p - 1]);
}

class Scrubber {
  public:
    explicit Scrubber(std::string_view s) : s_(s) { out_.reserve(s.size()); }

    std::string run() {
        while (p_ < s_.size()) {
            if (!(try_url() || try_home() || try_ipv4() || try_ipv6())) copy_char();
        }
        return std::move(out_);
    }

    std::size_t examined() const { return examined_; }

  private:
    // Index just past the first character at or after `from` that satisfies `stop`.
    template <typename Stop>
    std::size_t scan_until(std::size_t from, Stop stop) {
        std::size_t q = from;
        while (q < s_.size()) {
            std::size_t next = q;
            if (stop(utf8::next_char(s_, next))) break;
            q = next;
        }
        examined_ += q - from;
        return q;
    }

    bool try_url() {
        if (!is_letter(s_[p_])) return false;
        // Every start inside a run that already failed shares that run's end, so it fails too;
        // without this a long run of letters would be rescanned from each of them.
        if (p_ < url_failed_until_) return false;
        std::size_t q = p_;
        while (q < s_.size() && is_scheme_char(s_[q])) ++q;
        examined_ += q - p_;
        if (s_.substr(q, 3) != "://") {
            url_failed_until_ = q;
            return false;
        }
        p_ = scan_until(q + 3, is_url_terminator);
        out_ += "<url>";
        return true;
    }

    bool try_home() {
        const char c = s_[p_];
        if (c != '/' && c != 'C' && c != 'c') return false;
        for (std::string_view prefix : kHomePrefixes) {
            if (s_.substr(p_, prefix.size()) != prefix) continue;
            out_ += prefix;
            out_ += kEllipsis;
            p_ = scan_until(p_ + prefix.size(), is_name_terminator);
            return true;
        }
        return false;
    }

    // Length of the digit run at `q` when it is 1 to 3 digits long, else 0.
    std::size_t short_digit_group(std::size_t q) {
        std::size_t n = 0;
        while (n < 4 && q + n < s_.size() && is_digit(s_[q + n])) ++n;
        examined_ += n;
        return n <= 3 ? n : 0;
    }

    bool try_ipv4() {
        if (!is_digit(s_[p_]) || !at_word_boundary(s_, p_)) return false;
        std::size_t q = p_;
        for (int group = 0; group < 4; ++group) {
            if (group > 0) {
                if (q >= s_.size() || s_[q] != '.') return false;
                ++q;
            }
            const std::size_t n = short_digit_group(q);
            if (n == 0) return false;
            q += n;
        }
        if (q + 1 < s_.size() && s_[q] == '.' && is_digit(s_[q + 1])) return false;
        out_ += "<ip>";
        p_ = q;
        return true;
    }

    bool try_ipv6() {
        const char c = s_[p_];
        if (!(is_hex(c) || c == ':') || !at_word_boundary(s_, p_)) return false;
        // A run that failed fails from every later start inside it: its tails have no more
        // colons, no adjacent pair it lacked, and no hex digit it lacked.
        if (p_ < ipv6_failed_until_) return false;
        std::size_t q = p_, colons = 0, hex = 0;
        bool adjacent = false;
        for (; q < s_.size() && (is_hex(s_[q]) || s_[q] == ':'); ++q) {
            if (s_[q] == ':') {
                if (q > p_ && s_[q - 1] == ':') adjacent = true;
                ++colons;
            } else {
                ++hex;
            }
        }
        examined_ += q - p_;
        if (colons < 2 || !(adjacent || colons >= 3) || hex == 0) {
            ipv6_failed_until_ = q;
            return false;
        }
        if (q < s_.size() && s_[q] == '/') {
            const std::size_t start = ++q;
            while (q < s_.size() && is_digit(s_[q])) ++q;
            examined_ += q - start;
        }
        out_ += "<ip>";
        p_ = q;
        return true;
    }

    void copy_char() {
        std::size_t next = p_;
        utf8::next_char(s_, next);
        out_.append(s_.substr(p_, next - p_));
        p_ = next;
    }

    std::string_view s_;
    std::string out_;
    std::size_t p_ = 0;
    std::size_t url_failed_until_ = 0;
    std::size_t ipv6_failed_until_ = 0;
    std::size_t examined_ = 0;
};

}  // namespace

std::string scrub_private_text(std::string_view text, std::size_t* examined) {
    std::string lossy;
    if (!utf8::is_valid(text)) {
        lossy = utf8::decode_lossy(text);
        text = lossy;
    }
    Scrubber scrubber(text);
    std::string out = scrubber.run();
    if (examined != nullptr) *examined += scrubber.examined();
    return out;
}

std::string scrub_private_text(std::string_view text) {
    return scrub_private_text(text, nullptr);
}

}  // namespace pelsar::account
