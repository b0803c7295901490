/*
 * Builds the error values of pairing and of the host client and turns them into text. Each factory
 * sets a kind together with the payload that belongs to it, and the text functions choose by kind
 * and read that payload without checking it, so the two must be set together. Texts nest: an outer
 * error puts its prefix or name around the text of the error it wraps.
 */
#include "tessaline/host/errors.h"

namespace tessaline::host {

PairingError PairingError::crypto(ErrorStack stack) {
    PairingError e(Kind::Crypto);
    e.crypto_ = std::move(stack);
    return e;
}

// A crypto failure with an empty stack reads "crypto: OpenSSL error", and "pairing: crypto:
// OpenSSL error" once a HostClientError wraps it.
std::string PairingError::message() const {
    switch (kind_) {
        case Kind::FailedAlreadyInProgress:
            return "another device is currently pairing with the server";
        case Kind::FailedWrongPin:
            return "failed to pair because the pin was incorrect";
        case Kind::Failed:
            return "failed";
        case Kind::Crypto:
            return "crypto: " + crypto_->message();
    }
    // The switch has no default, so a compiler that checks enum switches can point out a kind
    // without a case.
    return {};
}

std::string PairingError::debug() const {
    switch (kind_) {
        case Kind::FailedAlreadyInProgress:
            return "FailedAlreadyInProgress";
        case Kind::FailedWrongPin:
            return "FailedWrongPin";
        case Kind::Failed:
            return "Failed";
        case Kind::Crypto:
            return "Crypto(" + crypto_->debug() + ")";
    }
    return {};
}

HostClientError HostClientError::tessaline(EngineError e) {
    HostClientError out(Kind::Tessaline);
    out.engine_ = std::move(e);
    return out;
}

HostClientError HostClientError::stream_config(StreamConfigError e) {
    HostClientError out(Kind::StreamConfig);
    out.stream_config_ = e;
    return out;
}

// A Backend error holds either a request error, set here, or a nested client error, set by the
// other overload. The readers below test for one and take the other as given.
HostClientError HostClientError::backend(HttpClientError e) {
    HostClientError out(Kind::Backend);
    out.request_ = std::make_shared<const HttpClientError>(std::move(e));
    return out;
}

// The nested error sits behind a pointer because a class cannot contain itself by value.
HostClientError HostClientError::backend(HostClientError e) {
    HostClientError out(Kind::Backend);
    out.nested_ = std::make_shared<const HostClientError>(std::move(e));
    return out;
}

HostClientError HostClientError::pairing(PairingError e) {
    HostClientError out(Kind::Pairing);
    out.pairing_ = std::make_shared<const PairingError>(std::move(e));
    return out;
}

// Follows nested Backend errors down to the request error and returns its transport's I/O kind.
// The result is empty when the chain ends in another kind, or when the request failed without a
// transport error.
std::optional<IoKind> HostClientError::io_kind() const {
    if (kind_ != Kind::Backend) return std::nullopt;
    if (nested_) return nested_->io_kind();
    const TransportError* transport = request_ ? request_->transport_error() : nullptr;
    return transport ? transport->io : std::nullopt;
}

std::string HostClientError::message() const {
    switch (kind_) {
        case Kind::Tessaline:
            return engine_->message;
        case Kind::NotPaired:
            return "this action requires pairing";
        case Kind::StreamConfig:
            return std::string(host::message(*stream_config_));
        case Kind::Offline:
            return "the host is likely offline";
        case Kind::Unauthenticated:
            return "unauthenticated";
        case Kind::Backend:
            // Even the readable message uses the debug form of the wrapped error here, unlike the
            // pairing case below.
            return "request: " + (request_ ? request_->debug() : nested_->debug());
        case Kind::Pairing:
            return "pairing: " + pairing_->message();
        case Kind::Poisoned:
            return "failed to make a request because the client is poisoned";
        case Kind::ResumeRefused:
            return "the host refused to resume the session";
    }
    return {};
}

// Names the kind with its payload in brackets, recursively: a pairing error over an empty crypto
// stack gives Pairing(Crypto(ErrorStack([]))).
std::string HostClientError::debug() const {
    switch (kind_) {
        case Kind::Tessaline:
            return "Tessaline(" + engine_->debug + ")";
        case Kind::NotPaired:
            return "NotPaired";
        case Kind::StreamConfig:
            return "StreamConfig(" + std::string(host::debug(*stream_config_)) + ")";
        case Kind::Offline:
            return "Offline";
        case Kind::Unauthenticated:
            return "Unauthenticated";
        case Kind::Backend:
            return "Backend(" + (request_ ? request_->debug() : nested_->debug()) + ")";
        case Kind::Pairing:
            return "Pairing(" + pairing_->debug() + ")";
        case Kind::Poisoned:
            return "Poisoned(PoisonError)";
        case Kind::ResumeRefused:
            return "ResumeRefused";
    }
    return {};
}

}  // namespace tessaline::host
