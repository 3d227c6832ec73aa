#pragma once
// The frames of the pairing ceremony on "vyn-core/pair/0": the eight kinds,
// their body codec and the length prefix of the stream. The body comes from
// the other node and is read as hostile: every length is checked against the
// body and the bounds of limits.hpp before anything is taken, and a roster
// address is read through the bounded JSON reader. Pure; the stream reading
// and writing and both drivers use it.
//
// Body: kind byte, then the kind's fields. Integers big-endian; a text or
// bytes field is a 4-byte length and its bytes; a tag is 32 raw bytes and a
// seed 20. An optional group is present when bytes remain where it starts;
// bytes after the last field read are ignored.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/pairing/ceremony_error.hpp"
#include "vyn/net/pairing/ceremony_spake.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::net {

// The label and machine id a joiner introduces itself with; the member
// records it in its roster.
struct JoinerIntro {
    std::string label;
    std::string machine_id;
    bool operator==(const JoinerIntro&) const = default;
};

struct AbortFrame {
    std::uint8_t reason = 0;  // an AbortReason; not checked when read
    std::uint64_t value = 0;  // seconds to wait for RateLimited, else 0
    bool operator==(const AbortFrame&) const = default;
};
struct HelloFrame {
    std::string subnet;
    std::uint64_t step = 0;
    std::optional<JoinerIntro> intro;
    bool operator==(const HelloFrame&) const = default;
};
struct AnnounceFrame {
    std::uint64_t epoch = 0;
    bool operator==(const AnnounceFrame&) const = default;
};
struct Spake1Frame {
    proto::Bytes message;  // msg_a, whatever length came
    bool operator==(const Spake1Frame&) const = default;
};
struct SpakeAnswerFields {
    proto::Bytes message;  // msg_b
    ConfirmTag tag{};      // the member's tag
    bool operator==(const SpakeAnswerFields&) const = default;
};
struct Spake2Frame {
    SpakeAnswerFields answer;                // under the member code
    std::optional<SpakeAnswerFields> admin;  // under the admin code, when the subnet has an admin seed
    // Under the member codes of earlier steps, newest first: a joiner whose tag
    // matches one of these typed a code whose time has passed. On the wire a
    // count and the answers after the admin group; with no admin seed an admin
    // group with an empty message stands in its place, which a reader that
    // knows only the admin group fails to finish, as it would a wrong code.
    std::vector<SpakeAnswerFields> expired = {};
    bool operator==(const Spake2Frame&) const = default;
};
struct ConfirmFrame {
    ConfirmTag tag{};
    bool operator==(const ConfirmFrame&) const = default;
};
struct DoneFrame {
    bool accepted = false;
    bool operator==(const DoneFrame&) const = default;
};
// The subnet handed over. The roster rows travel without their subnet: a
// reader leaves it empty and apply_seed_roster fills it in.
struct SeedFrame {
    TotpSeed seed{};
    std::uint64_t epoch = 0;
    std::vector<store::RosterEntry> members;
    std::vector<store::Tombstone> tombstones;
    std::optional<TotpSeed> admin_seed;
    std::optional<store::AccessMode> mode;  // byte 0 none, 1 open, 2 closed
    bool operator==(const SeedFrame&) const = default;
};

// The index of each alternative is its kind byte.
using PairingFrame = std::variant<AbortFrame, HelloFrame, AnnounceFrame, Spake1Frame, Spake2Frame,
                                  ConfirmFrame, DoneFrame, SeedFrame>;

proto::Bytes pairing_frame_encode(const PairingFrame& frame);
// Every failure is Protocol: "frame truncated", "field length out of range",
// "unknown frame tag 8", "subnet name not utf-8", "roster address not json",
// "admin seed is 19 bytes, want 20", "unknown subnet mode byte 3", ….
std::expected<PairingFrame, CeremonyError> pairing_frame_decode(std::span<const std::uint8_t> body);

// "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed".
std::string_view pairing_frame_kind(const PairingFrame& frame);
// Protocol "expected {expected}, got {kind of frame}".
CeremonyError pairing_unexpected_frame(std::string_view expected, const PairingFrame& frame);

// The body length a 4-byte prefix announces; Protocol "frame length {L} out
// of range" unless it is 1 to limits::pairing_frame_bytes.
std::expected<std::uint32_t, CeremonyError> pairing_frame_length(std::span<const std::uint8_t, 4> prefix);
// The prefix of a body of that length (not checked against the bound: the
// peer's reader refuses an oversized frame).
std::array<std::uint8_t, 4> pairing_length_prefix(std::uint32_t body_length);

// The member's Abort for a refusal of its rate limit (reason 1, or 2 with the seconds).
AbortFrame pairing_refusal_abort(const RateLimitRefusal& refusal);

}  // namespace vyn::net
