// The remote-control client's entry as other commands reach it: `vyn rc`, the
// endpoint picker, `vyn go` and the endpoint start path attach the person's
// console to an endpoint's session with an intent (watch, drive or take
// over). Every case in which there is nothing to attach, or the intent does
// not fit, is answered with a short piece of guidance on standard output and
// counts as success; only a failed negotiation or a session error is a
// failure, whose text the caller prints.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/wire/op_words.hpp"

namespace vyn::cli {

// The mode of `--view` and `--take`: viewer wins over take, else control.
// The intent's order is the mode's number: viewer 0, control 1, take 2.
wire::AttachIntent rc_mode_from_flags(bool view, bool take);

// Attaches to `target` and runs the session until it is left, the daemon and
// endpoint checks skipped (the caller has just brought the session up); the
// error text of a failure.
std::expected<void, std::string> rc_command_prechecked(std::string_view target, wire::AttachIntent intent);

// The same with the daemon and endpoint checks first, and the engine room's
// bring-up code when one was given or asked for.
std::expected<void, std::string> rc_command(std::string_view target, wire::AttachIntent intent,
                                            const std::optional<std::string>& code);

// Asks the person at the console for the engine room's bring-up code: the
// code, none when they cancelled, or the error text.
std::expected<std::optional<std::string>, std::string> rc_prompt_bringup_code(std::string_view target);

// "the engine room needs a member or admin code for subnet <subnet> (Esc cancels): ".
std::string bringup_code_prompt_text(std::string_view subnet);

// A digit prompt in raw mode on standard error: the code, none when Esc or
// Ctrl+C cancelled it, or the error text.
std::expected<std::optional<std::string>, std::string> prompt_digits_raw(std::string_view prompt);

namespace rc {

// Where the local checks send an attach.
enum class SessionState { Live, Defunct, NoSession };
enum class PrecheckClass { Live, Defunct, Offline, GoOn };
PrecheckClass rc_precheck_class(SessionState state, bool offline, bool engine_room_with_code);

// The suggestion line of the defunct and offline guidance, or the engine
// room's own.
std::string rc_suggestion_line(std::string_view endpoint, std::string_view text);

// The failure text of a session error: the error, or the deadline advice when
// the daemon did not answer in time.
std::string rc_deadline_text(std::string_view target, std::string_view error);

}  // namespace rc

}  // namespace vyn::cli
