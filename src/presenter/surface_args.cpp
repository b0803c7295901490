/*
 * Checks and converts what a caller sends for the surface: a JSON rectangle, and an overlay bitmap
 * whose size and flags travel in request headers. Each reader returns either the finished value or
 * an error text and changes nothing else. read_overlay_request builds on header_u32, and both go
 * through header(), which makes an unprintable header look absent.
 */
#include "presenter/surface_args.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

namespace pelsar::stream {
namespace {

std::string describe(const json::Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    // Unsigned is tested before signed so that a number above the signed 64-bit range is printed
    // as it is.
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_array()) return "sequence";
    return "map";
}

// Tab and printable ASCII only: anything else makes a header count as absent.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// The lookup name is lowercased, so the map must hold lowercase keys. The returned view points
// into `headers` and must not outlive it.
std::optional<std::string_view> header(const RequestHeaders& headers, std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(lower);
    if (it == headers.end() || !visible_ascii(it->second)) return std::nullopt;
    return std::string_view(it->second);
}

}  // namespace

tl::expected<SurfaceRect, std::string> read_surface_rect(const json::Value& value) {
    if (!value.is_object())
        return tl::unexpected(
            fmt::format("invalid type: {}, expected struct SurfaceRect", describe(value)));
    constexpr std::array<const char*, 4> kKeys = {"x", "y", "width", "height"};
    std::array<std::int32_t, 4> out{};
    std::optional<const char*> missing;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        auto it = value.find(kKeys[i]);
        if (it == value.end()) {
            // A missing key is only noted, so a wrong type in a later key is reported first: {"y":
            // "a"} complains about the string, not about the absent x.
            if (!missing) missing = kKeys[i];
            continue;
        }
        const json::Value& v = *it;
        const bool integer = v.is_number_integer() || v.is_number_unsigned();
        if (!integer)
            return tl::unexpected(fmt::format("invalid type: {}, expected i32", describe(v)));
        // Unsigned values are compared as unsigned; read as signed, a huge one could turn negative
        // and pass the upper bound. A float such as 3.0 has already been refused above.
        const bool fits =
            v.is_number_unsigned()
                ? v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                      v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (!fits)
            return tl::unexpected(fmt::format("invalid value: {}, expected i32", describe(v)));
        out[i] = static_cast<std::int32_t>(v.get<std::int64_t>());
    }
    if (missing) return tl::unexpected(fmt::format("missing field `{}`", *missing));
    return SurfaceRect{out[0], out[1], out[2], out[3]};
}

tl::expected<std::uint32_t, std::string> header_u32(const RequestHeaders& headers,
                                                    std::string_view name) {
    auto fault = [&] {
        return tl::unexpected(fmt::format("{} başlığı eksik ya da geçersiz", name));
    };
    auto value = header(headers, name);
    if (!value || value->empty()) return fault();
    std::string_view digits = *value;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fault();
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fault();
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow. "4294967295" passes; "4294967296" fails on its last digit.
        if (n > std::numeric_limits<std::uint32_t>::max()) return fault();
    }
    return static_cast<std::uint32_t>(n);
}

tl::expected<OverlayBitmap, std::string> read_overlay_request(const std::string* body,
                                                              const RequestHeaders& headers) {
    auto width = header_u32(headers, "x-width");
    if (!width) return tl::unexpected(width.error());
    auto height = header_u32(headers, "x-height");
    if (!height) return tl::unexpected(height.error());
    if (body == nullptr) return tl::unexpected(std::string("gövde ham bayt değil"));
    // The body must match the size announced by the headers exactly; a longer one is refused as
    // well.
    if (overlay_byte_length(*width, *height) != std::uint64_t{body->size()})
        return tl::unexpected(std::string("bitmap uzunluğu ölçüsüyle uyuşmuyor"));
    OverlayBitmap bitmap;
    bitmap.rgba = *body;
    bitmap.width = *width;
    bitmap.height = *height;
    // Only the exact text "1" sets a flag. An absent header, or "true", leaves it false.
    bitmap.dismissable = header(headers, "x-dismissable") == "1";
    bitmap.windowed = header(headers, "x-windowed") == "1";
    return bitmap;
}

}  // namespace pelsar::stream
