#pragma once
// The rules of "input" that do not depend on how bytes reach the terminal:
// input minted by the remote-control client belongs to the controller alone,
// and a stamped input is written at most once per (session, minter, op id).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vyn/broker/effect_journal.hpp"
#include "vyn/wire/session_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

// True when the minter is "rc" and the connection does not hold the controller slot.
bool input_rc_displaced(const std::optional<Minter>& minter, bool holds_controller);
// "input is controller-exclusive: this rc lease was displaced on session {id} (a newer controller holds the
// slot)"
std::string input_displaced_text(std::uint64_t session_id);

inline constexpr std::string_view resize_not_controller =
    "resize is controller-exclusive: only the interactive controller may resize";

// Runs `write` once: without an op id always, with one through the journal.
// Answers the "applied" record to send (an op id and `ack`), or the journal's error.
std::expected<std::optional<AppliedEvent>, std::string> input_apply(EffectJournal& journal,
                                                                    const InputReq& req,
                                                                    const std::function<void()>& write);

}  // namespace vyn::broker
