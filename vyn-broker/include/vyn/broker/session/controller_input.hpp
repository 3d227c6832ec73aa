#pragma once
// The rules of "input" that do not depend on how bytes reach the terminal:
// input minted by the remote-control client belongs to the controller alone,
// and a stamped input is written at most once per (session, minter, op id).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/broker/effect_journal.hpp"
#include "vyn/wire/session_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

struct Session;
class PtyInputWriter;
class TranslationLane;

// Told the endpoint whose person's line turned free while a message waited for it.
using LineFreed = std::function<void(const std::string& endpoint)>;

// A person's keys into a hosted session, however they came (an input, the
// controller's binary keys, a handed terminal): the lane's program is told,
// the session's person's line notes them, and they are typed, or held while
// a message is typed. A line they free while a message waits for it is told
// to `freed`, also when the screen shows it freed a moment after the keys
// (a history key that brought back an empty line).
void person_keys(const std::shared_ptr<Session>& session, const std::shared_ptr<TranslationLane>& lane,
                 PtyInputWriter* input, std::string_view bytes, const LineFreed& freed);

// Has the session's person's line look at its screen at `due` (and again
// while its output still comes): a message that waits for it is told to
// `freed` when the screen shows the line empty.
void line_look_at(std::weak_ptr<Session> weak, LineFreed freed, std::chrono::steady_clock::time_point due);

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
