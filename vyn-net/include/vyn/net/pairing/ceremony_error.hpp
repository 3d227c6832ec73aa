#pragma once
// The error of the pairing frames and of both ceremony drivers, with its
// fixed display texts (the pairing host logs them and the joiner shows them),
// and the Abort reasons that carry a refusal or failure across the stream.
//
// No variant carries the code, a seed or a key: the texts name what failed.

#include <cstdint>
#include <string>
#include <string_view>

#include "vyn/net/pairing/rate_limit.hpp"
#include "vyn/net/pairing/spake2.hpp"

namespace vyn::net {

// The reason byte of an Abort frame.
enum class AbortReason : std::uint8_t {
    Busy = 1,                   // member, for Announce: a ceremony for the subnet is running
    RateLimited = 2,            // member, for Announce: value = seconds until a retry
    StepOutsideWindow = 3,      // member, for Announce: the steps are 2 or more apart
    UnknownSubnet = 4,          // member, for Announce
    ConfirmFailedAtMember = 5,  // member, for Announce or Spake2: its seed or SPAKE2 failed
    ConfirmFailedAtJoiner = 6,  // joiner, for Confirm: neither member tag verified
};

struct CeremonyError {
    enum class Kind {
        Io,
        Protocol,
        Refused,
        StepOutsideWindow,
        UnknownSubnet,
        Handshake,
        // The joiner's code verified against one of an earlier step, not the current one.
        CodeExpired
    } kind = Kind::Protocol;
    std::string detail;        // Io, Protocol: the text; UnknownSubnet: the subnet name
    RateLimitRefusal refusal;  // Refused only
    SpakeError spake;          // Handshake only

    // "pairing wire io: …", "pairing wire protocol error: …", "pairing refused: …",
    // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet …",
    // the SpakeError's own text, or "pairing rejected: the code has expired".
    std::string text() const;
    bool operator==(const CeremonyError&) const = default;

    static CeremonyError io(std::string text);
    static CeremonyError protocol(std::string text);
    static CeremonyError refused(RateLimitRefusal refusal);
    static CeremonyError step_outside_window();
    static CeremonyError unknown_subnet(std::string name);
    static CeremonyError handshake(SpakeError error);
    static CeremonyError code_expired();
};

// The joiner's error for an Abort received from the member. `subnet` is the
// name the joiner itself asked for, whatever the member knows.
CeremonyError pairing_abort_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet);

}  // namespace vyn::net
