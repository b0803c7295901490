/*
 * Builds the stream errors and their texts, along with small helpers for input results, host
 * versions, decode buffers and Opus settings. An error's kind decides which extra fields have a
 * meaning: the code for EventSendError, the position and bytes for StringNulError. message() gives
 * a fixed sentence without these values, while debug() includes them.
 */
#include <fmt/format.h>

#include "tessaline/stream.h"

namespace tessaline {

StreamConnectionError StreamConnectionError::event_send(std::int32_t code) {
    StreamConnectionError e(Kind::EventSendError);
    e.code_ = code;
    return e;
}

StreamConnectionError StreamConnectionError::nul_in_text(std::size_t position, std::string bytes) {
    StreamConnectionError e(Kind::StringNulError);
    e.nul_position_ = position;
    e.nul_bytes_ = std::move(bytes);
    return e;
}

std::string StreamConnectionError::message() const {
    switch (kind_) {
        case Kind::InstanceAquire:
            return "couldn't aquire an instance";
        case Kind::ConnectionAlreadyExists:
            return "a connection is already active";
        case Kind::NotSupportedOnHost:
            return "the host doesn't support this feature";
        case Kind::EventSendError:
            return "an error happened whilst sending an event";
        case Kind::ENetRequired:
            return "this call requires a GFE version which uses ENet";
        case Kind::StringNulError:
            return "a string contained a nul byte which is not allowed in c strings";
        case Kind::ConnectionFailed:
            return "couldn't establish a connection";
        case Kind::NotPaired:
            return "the client is not paired";
    }
    // Reached only when kind_ holds a value outside the enumerators above.
    return {};
}

std::string StreamConnectionError::debug() const {
    switch (kind_) {
        case Kind::InstanceAquire:
            return "InstanceAquire";
        case Kind::ConnectionAlreadyExists:
            return "ConnectionAlreadyExists";
        case Kind::NotSupportedOnHost:
            return "NotSupportedOnHost";
        case Kind::EventSendError:
            return fmt::format("EventSendError({})", code_);
        case Kind::ENetRequired:
            return "ENetRequired";
        case Kind::StringNulError: {
            std::string bytes;
            // Reading each byte as unsigned char prints 200 as 200, not as a negative number where
            // char is signed. The bytes a, nul, b with position 1 give StringNulError(NulError(1,
            // [97, 0, 98])).
            for (const unsigned char c : nul_bytes_) {
                bytes += bytes.empty() ? "" : ", ";
                bytes += std::to_string(c);
            }
            return fmt::format("StringNulError(NulError({}, [{}]))", nul_position_, bytes);
        }
        case Kind::ConnectionFailed:
            return "ConnectionFailed";
        case Kind::NotPaired:
            return "NotPaired";
    }
    return {};
}

StreamConnection::SendResult map_input_result(int result) {
    // Zero is success and -5501 becomes NotSupportedOnHost. Other values are kept as the error's
    // code, so -1 appears as EventSendError(-1) in debug().
    if (result == 0) return {};
    if (result == -5501)
        return tl::unexpected(
            StreamConnectionError::of(StreamConnectionError::Kind::NotSupportedOnHost));
    return tl::unexpected(StreamConnectionError::event_send(result));
}

std::string app_version_text(const ServerVersion& v) {
    return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.patch, v.fourth);
}

void DecodeBuffers::push_back(DecodeBuffer buffer) {
    // The first kInline buffers are stored in the object and later ones in more_, so buffer i past
    // that limit is more_[i - kInline]. count_ covers both parts.
    if (count_ < kInline) {
        inline_[count_] = buffer;
    } else {
        more_.push_back(buffer);
    }
    ++count_;
}

std::string debug_text(const OpusMultistreamConfig& c) {
    // Doubled braces in the format print as single ones.
    return fmt::format(
        "OpusMultistreamConfig {{ sample_rate: {}, channel_count: {}, streams: {}, "
        "coupled_streams: {}, samples_per_frame: {}, mapping: [{}] }}",
        c.sample_rate, c.channel_count, c.streams, c.coupled_streams, c.samples_per_frame,
        fmt::join(c.mapping, ", "));
}

}  // namespace tessaline
