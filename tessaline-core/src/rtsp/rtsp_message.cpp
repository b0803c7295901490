#include "rtsp/rtsp_message.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <unordered_map>

namespace tessaline::core {
namespace {

// Walks the header text the way a C string tokenizer does: leading separators are skipped, a
// token ends at the next separator, and the walk resumes one past that separator. The header
// ends at the given length or at the first NUL byte, whichever comes first.
class Tokens {
  public:
    Tokens(const char* text, std::size_t end) : text_(text), end_(end) {}

    struct Token {
        std::size_t begin;
        std::size_t end;  // index of the separator that ended it, or the header end
    };

    std::optional<Token> next(std::string_view separators) {
        while (pos_ < end_ && is_separator(text_[pos_], separators)) ++pos_;
        if (pos_ >= end_) return std::nullopt;
        const std::size_t begin = pos_;
        while (pos_ < end_ && !is_separator(text_[pos_], separators)) ++pos_;
        const Token token{begin, pos_};
        if (pos_ < end_) ++pos_;
        return token;
    }
    // The rest of the current line (possibly empty); the walk resumes past its line end.
    Token rest_of_line() {
        const std::size_t begin = pos_;
        while (pos_ < end_ && text_[pos_] != '\r' && text_[pos_] != '\n') ++pos_;
        const Token token{begin, pos_};
        if (pos_ < end_) ++pos_;
        return token;
    }
    std::string_view view(Token t) const { return {text_ + t.begin, t.end - t.begin}; }
    // The header byte at `i`, or NUL past its end.
    char at(std::size_t i) const { return i < end_ ? text_[i] : '\0'; }
    std::size_t end() const { return end_; }

  private:
    static bool is_separator(char c, std::string_view separators) {
        return separators.find(c) != std::string_view::npos;
    }
    const char* text_;
    std::size_t end_;
    std::size_t pos_ = 0;
};

std::int32_t decimal(std::string_view text) {
    // The same leniency as atoi: leading blanks and a sign, digits up to the first non-digit.
    std::string copy(text);
    errno = 0;
    const long value = std::strtol(copy.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

int parse(RtspMessage& out, const char* text, std::size_t length) {
    const std::size_t header_end = std::find(text, text + length, '\0') - text;
    Tokens tokens(text, header_end);
    RtspMessage m;

    const auto first = tokens.next(" \r\n");
    if (!first) return kRtspMalformed;
    const std::string_view first_text = tokens.view(*first);
    if (first_text.substr(0, 4) == "RTSP") {
        m.kind = RtspMessage::Kind::Response;
        m.protocol = first_text;
        const auto status = tokens.next(" \r\n");
        if (!status) return kRtspMalformed;
        m.status_code = decimal(tokens.view(*status));
        if (tokens.at(status->end) == ' ') m.status_text = tokens.view(tokens.rest_of_line());
    } else {
        m.kind = RtspMessage::Kind::Request;
        m.method = first_text;
        const auto target = tokens.next(" \r\n");
        if (!target) return kRtspMalformed;
        m.target = tokens.view(*target);
        const auto protocol = tokens.next(" \r\n");
        if (!protocol) return kRtspMalformed;
        m.protocol = tokens.view(*protocol);
    }
    if (m.protocol != kRtspProtocol) return kRtspMalformed;

    // Where each name sits in `m.options`, so that a reply of many options parses in linear
    // time; a repeated name replaces the value, as rtsp_add_option does.
    std::unordered_map<std::string_view, std::size_t> index;
    for (;;) {
        const auto name = tokens.next(" :\r\n");
        if (!name) return kRtspMalformed;
        const auto value = tokens.next("\r\n");
        if (!value) return kRtspMalformed;
        // The value starts one past the colon: the space that conventionally follows it.
        const std::string_view name_text = tokens.view(*name);
        const std::string_view value_text = tokens.view(*value).substr(1);
        const auto [slot, added] = index.try_emplace(name_text, m.options.size());
        if (added) {
            m.options.emplace_back(std::string(name_text), std::string(value_text));
        } else {
            m.options[slot->second].second = value_text;
        }
        const std::size_t at = value->end;
        if (tokens.at(at) != '\r' || tokens.at(at + 1) != '\n') continue;
        if (at + 2 >= tokens.end()) break;
        if (tokens.at(at + 2) == '\r' && at + 3 >= tokens.end()) break;
        if (tokens.at(at + 2) == '\r' && tokens.at(at + 3) == '\n') {
            if (at + 4 < length) m.payload = std::string(text + at + 4, length - at - 4);
            break;
        }
    }
    const auto cseq = rtsp_find_option(m, "CSeq");
    m.sequence_number = cseq ? decimal(*cseq) : -1;
    out = std::move(m);
    return kRtspParsed;
}

}  // namespace

RtspMessage rtsp_init_request(std::string_view method, std::string_view target) {
    RtspMessage m;
    m.kind = RtspMessage::Kind::Request;
    m.method = method;
    m.target = target;
    return m;
}

bool rtsp_add_option(RtspMessage& message, std::string_view name, std::string_view value) {
    try {
        for (auto& option : message.options) {
            if (option.first == name) {
                option.second = value;
                return true;
            }
        }
        message.options.emplace_back(std::string(name), std::string(value));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::optional<std::string_view> rtsp_find_option(const RtspMessage& message,
                                                 std::string_view name) {
    for (const auto& option : message.options) {
        if (option.first == name) return std::string_view(option.second);
    }
    return std::nullopt;
}

std::optional<std::string> rtsp_serialize_message(const RtspMessage& message) {
    try {
        std::string out;
        if (message.kind == RtspMessage::Kind::Request) {
            out += message.method;
            out += ' ';
            out += message.target;
            out += ' ';
            out += message.protocol;
        } else {
            out += message.protocol;
            out += ' ';
            out += std::to_string(message.status_code);
            out += ' ';
            out += message.status_text;
        }
        out += "\r\n";
        for (const auto& [name, value] : message.options) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "\r\n";
        if (message.payload) out += *message.payload;
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

int rtsp_parse_message(RtspMessage& out, const char* text, std::size_t length) {
    try {
        return parse(out, text, length);
    } catch (const std::bad_alloc&) {
        return kRtspOutOfMemory;
    }
}

}  // namespace tessaline::core
