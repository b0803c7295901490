/*
 * Checks, repairs, decodes and encodes UTF-8 held in plain byte strings. Validation and lossy
 * decoding share one strict scanner that tells how far to move on, so both agree on what is
 * ill-formed. The character functions after them go by the lead byte without checking, so text
 * from outside has to pass through one of the first two before it reaches them. Nothing here keeps
 * state between calls.
 */
#include "base/utf8.h"

namespace pelsar::utf8 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when ill-formed. For an ill-formed
// sequence, `bad_len` receives the length of its maximal prefix that could have started a valid
// sequence (at least 1), which is what gets replaced by one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad_len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // These bounds hold for the second byte alone; later ones may be anything from 80 to BF. The
    // narrowed cases shut out overlong forms (after E0 and F0), surrogates (after ED) and values
    // above U+10FFFF (after F4). Lead bytes C0, C1 and F5 upwards have no valid continuation and
    // end in the last branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Counts the bytes accepted so far. For E2 82 41 the second byte raises it to 2 and the
        // third fails, so one U+FFFD stands for E2 82 and the 41 is read again as a letter.
        bad_len = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            // U+FFFD takes three bytes, so a single bad byte makes the result longer than the
            // input and the string may outgrow its reservation.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    // Reads without a bounds check, so a sequence cut off at the end of the text must not get
    // here. E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C, which is U+20AC.
    auto cont = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k]) & 0x3F);
    };
    char32_t c;
    if (b0 < 0x80) {
        c = b0;
        pos += 1;
    } else if (b0 < 0xE0) {
        c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
        pos += 2;
    } else if (b0 < 0xF0) {
        c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        pos += 3;
    } else {
        c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        pos += 4;
    }
    return c;
}

// Takes the shortest form for the value and expects a Unicode scalar value, as no range is
// checked. U+20AC becomes E2 82 AC, the reverse of next_char.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_whitespace(next_char(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes to the lead byte of the last character, because
        // next_char can decode from there alone.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t probe = begin;
        if (!is_whitespace(next_char(text, probe))) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Each character has exactly one byte that is not a continuation byte, so counting those needs
    // no decoding.
    for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k) next_char(text, pos);
    return text.substr(0, pos);
}

std::size_t boundary_at_or_after(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos < text.size() ? pos : text.size();
}

}  // namespace pelsar::utf8
