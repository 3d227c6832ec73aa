/*
 * Builds the error values a failed pairing is reported with and words them for display. Each
 * factory sets a kind and at most the one payload that text() reads for it: a detail string, a
 * rate-limit refusal or a SPAKE2 error. pairing_abort_error feeds the same factories from a
 * received abort reason, so both routes end in the same wording.
 */
#include "vyn/net/pairing/ceremony_error.hpp"

#include <fmt/format.h>

namespace vyn::net {

std::string CeremonyError::text() const {
    switch (kind) {
        case Kind::Io:
            return "pairing wire io: " + detail;
        case Kind::Protocol:
            return "pairing wire protocol error: " + detail;
        case Kind::Refused:
            return "pairing refused: " + refusal.text();
        case Kind::StepOutsideWindow:
            return "pairing rejected: TOTP step outside the ±1 window";
        case Kind::UnknownSubnet:
            return "pairing rejected: unknown subnet " + detail;
        case Kind::Handshake:
            return spake.text();
        case Kind::CodeExpired:
            return "pairing rejected: the code has expired";
    }
    // A kind without a case above lands here; with no default label, the compiler's switch warning
    // can still point out an enumerator left unhandled.
    return "pairing wire protocol error: " + detail;
}

namespace {

// The payload members keep their defaults here; a factory fills in only what text() will read for
// its kind.
CeremonyError ceremony_error_of(CeremonyError::Kind kind) {
    CeremonyError e;
    e.kind = kind;
    return e;
}

}  // namespace

CeremonyError CeremonyError::io(std::string text) {
    CeremonyError e = ceremony_error_of(Kind::Io);
    e.detail = std::move(text);
    return e;
}
CeremonyError CeremonyError::protocol(std::string text) {
    CeremonyError e = ceremony_error_of(Kind::Protocol);
    e.detail = std::move(text);
    return e;
}
CeremonyError CeremonyError::refused(RateLimitRefusal refusal) {
    CeremonyError e = ceremony_error_of(Kind::Refused);
    e.refusal = refusal;
    return e;
}
CeremonyError CeremonyError::step_outside_window() {
    return ceremony_error_of(Kind::StepOutsideWindow);
}
CeremonyError CeremonyError::unknown_subnet(std::string name) {
    CeremonyError e = ceremony_error_of(Kind::UnknownSubnet);
    e.detail = std::move(name);
    return e;
}
CeremonyError CeremonyError::handshake(SpakeError error) {
    CeremonyError e = ceremony_error_of(Kind::Handshake);
    e.spake = std::move(error);
    return e;
}

CeremonyError CeremonyError::code_expired() {
    return ceremony_error_of(Kind::CodeExpired);
}

// `value` counts only for RateLimited and `subnet` only for UnknownSubnet; for the other reasons
// both are ignored.
CeremonyError pairing_abort_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
    switch (static_cast<AbortReason>(reason)) {
        case AbortReason::Busy:
            return CeremonyError::refused(RateLimitRefusal::busy());
        case AbortReason::RateLimited:
            return CeremonyError::refused(RateLimitRefusal::rate_limited(value));
        case AbortReason::StepOutsideWindow:
            return CeremonyError::step_outside_window();
        case AbortReason::UnknownSubnet:
            return CeremonyError::unknown_subnet(std::string(subnet));
        // Both confirm failures become the same handshake error, so the result no longer tells
        // which side found the mismatch.
        case AbortReason::ConfirmFailedAtMember:
        case AbortReason::ConfirmFailedAtJoiner:
            return CeremonyError::handshake(SpakeError::confirm_failed());
    }
    // A byte matching no case is kept as a number in the text instead of being mapped to a known
    // reason.
    return CeremonyError::protocol(fmt::format("unknown abort reason {}", reason));
}

}  // namespace vyn::net
