#pragma once
// How a pairing attempt ends on the broker socket. The pairing ceremony reports
// a refusal as a `PairJoinError`; the broker answers it as a "pair-joined"
// reply with `ok` false, a class word the command line can act on (it asks for
// the code again after "wrong-code") and the failure's text. A refusal is a
// reply, not an "error". Texts never carry the code that was tried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::wire {

struct PairJoinReply;

struct PairJoinError {
    enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other, ExpiredCode };
    Kind kind = Kind::Other;
    // NoSeedHolder: why no member answered; UnknownSubnet: the subnet asked
    // for; Other: the whole text. Empty for the other kinds.
    std::string detail;
    // RateLimited only: the seconds the member asked to wait, when it said.
    std::optional<std::uint64_t> retry_after_secs;

    static PairJoinError no_seed_holder(std::string reason) {
        return {Kind::NoSeedHolder, std::move(reason), {}};
    }
    static PairJoinError wrong_code() { return {Kind::WrongCode, {}, {}}; }
    // The code was right once: the member's answer for an earlier step matched it.
    static PairJoinError expired_code() { return {Kind::ExpiredCode, {}, {}}; }
    static PairJoinError rate_limited(std::optional<std::uint64_t> secs) {
        return {Kind::RateLimited, {}, secs};
    }
    static PairJoinError unknown_subnet(std::string name) {
        return {Kind::UnknownSubnet, std::move(name), {}};
    }
    static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
    static PairJoinError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    // "pairing confirmation failed (wrong code?)", "rate-limited — retry in 30s", ...
    std::string text() const;
};

// The name the broker's first handlers knew it by.
using PairJoinFailure = PairJoinError;

// True for a wrong code, or one whose time has passed: the failures after
// which a meet is kept, so the user can type the code again.
inline bool pairing_failure_is_wrong_code(const PairJoinError& e) {
    return e.kind == PairJoinError::Kind::WrongCode || e.kind == PairJoinError::Kind::ExpiredCode;
}

// "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other",
// "expired-code" (a command line that does not know it shows the text).
std::string_view pair_join_class_word(PairJoinError::Kind kind);

// The answer to a code submitted for a meet the broker no longer holds (never
// issued, or its five minutes passed); it is classed "other".
inline constexpr std::string_view pair_meet_expired_text =
    "the meet expired (the 5-minute wait-for-code window lapsed) — re-run `vyn subnet join`";

// `ok` true, no class, "joined subnet '<name>'".
PairJoinReply pair_join_succeeded(std::string_view subnet);
// `ok` false, the failure's class and text; the wait only for "rate-limited".
PairJoinReply pair_join_failed(const PairJoinError& failure);

}  // namespace vyn::wire
