// Failures of a stream start as kinds: the start decides by kind, and the text is made only
// where a failure leaves for the page or the log.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pelsar::stream {

enum class StreamErrorKind {
    Busy,             // another start holds the operation
    AlreadyLive,      // a connection is already in the slot
    Abandoned,        // a stop came during the setup
    Unreachable,      // the link says the machine cannot reach its streaming software
    PairingRejected,  // the host refused the stored pairing
    NotPaired,        // no pairing record for the host
    IdentityChanged,  // the host showed another certificate at pairing
    PairingDropped,   // the pairing connection dropped (retried); the detail says how
    PairingFailed,    // the host refused the pairing (a wrong PIN); the detail says why
    Other,            // any other failure; the detail is its whole text
};

struct StreamErrorText {
    StreamErrorKind kind;
    std::string_view text;
    // The page's constant that compares this text (ui/src/native/bridge.ts); empty when the
    // page compares none. A test holds the page's copies to these.
    std::string_view page_name;
};

// The one list of the kinds' texts.
inline constexpr std::array kStreamErrorTexts{
    StreamErrorText{StreamErrorKind::Busy, "başka bir işlem sürüyor", "BUSY_TEXT"},
    StreamErrorText{StreamErrorKind::AlreadyLive, "zaten canlı bir stream var", ""},
    StreamErrorText{StreamErrorKind::Abandoned, "kurulum bırakıldı", ""},
    StreamErrorText{StreamErrorKind::Unreachable, "makinenin yayın yazılımına ulaşılamadı",
                    "UNREACHABLE_TEXT"},
    StreamErrorText{StreamErrorKind::PairingRejected, "makinenin kimliği doğrulanamadı", ""},
    StreamErrorText{StreamErrorKind::NotPaired, "bu makineyle eşleştirme yok", ""},
    StreamErrorText{StreamErrorKind::IdentityChanged, "makinenin kimliği değişti", ""},
    StreamErrorText{StreamErrorKind::PairingDropped, "eşleştirme bağlantısı koptu", ""},
    StreamErrorText{StreamErrorKind::PairingFailed, "eşleştirme başarısız", "PAIRING_FAILED_TEXT"},
};

// The kind's text; empty for Other.
constexpr std::string_view text_of(StreamErrorKind kind) {
    for (const auto& entry : kStreamErrorTexts)
        if (entry.kind == kind) return entry.text;
    return {};
}

class StreamError {
  public:
    explicit StreamError(StreamErrorKind kind, std::string detail = {})
        : kind_(kind), detail_(std::move(detail)) {}
    static StreamError other(std::string text) {
        return StreamError(StreamErrorKind::Other, std::move(text));
    }

    StreamErrorKind kind() const { return kind_; }
    bool is(StreamErrorKind kind) const { return kind_ == kind; }

    // For the page and the log: the kind's text, then ": " and the detail when there is one.
    std::string text() const {
        if (kind_ == StreamErrorKind::Other) return detail_;
        std::string out(text_of(kind_));
        if (!detail_.empty()) out.append(": ").append(detail_);
        return out;
    }

  private:
    StreamErrorKind kind_;
    std::string detail_;
};

}  // namespace pelsar::stream
