// One `vyn rc` session across losses of the daemon connection or of the
// stream: it runs the interactive loop on the current attachment, and when the
// loop ends for a reason a reconnect can cure it negotiates a new attachment
// for up to 30 seconds, once a second, behind a centred countdown. Every other
// end goes back to the rc command, which prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/rc/interactive_loop.hpp"
#include "vyn/cli/rc/negotiate.hpp"

namespace vyn::cli::rc {

// What the reconnect reaches outside; empty members take the real ones.
struct RcSessionEnv {
    std::function<NegotiateResult(std::string_view target, AttachIntent intent)> negotiate;
    std::function<bool()> daemon_alive;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::string_view line)> reconnect_log;
};

struct RcSessionInputs {
    std::string target;
    AttachIntent intent = AttachIntent::Control;
    bool viewer = false;
    RcAttachment attachment;
    InputReceiver* input = nullptr;
    std::shared_ptr<MouseModes> modes;
    RcConsole& console;
    RcLoopState& state;
    // What the person types, read on the command's own thread (instead of `input`).
    KeyReader* keys = nullptr;
};

std::expected<RcEnd, std::string> rc_session(RcSessionInputs in, const RcSessionEnv& env = {});

// "Reconnecting to <label>… <n>s", centred: clear, home, then the text at
// row rows/2 (at least 1), column (cols - length)/2 + 1 (1 when it does not fit).
std::string rc_reconnect_screen(std::uint16_t rows, std::uint16_t cols, std::string_view label,
                                std::uint64_t secs_left);
// The window's time left in whole seconds, rounded up; 0 once it is over.
std::uint64_t rc_reconnect_secs_left(std::chrono::milliseconds elapsed);

// The text the rc command prints when the session is over.
std::string rc_end_text(const RcEnd& end, std::string_view target);

}  // namespace vyn::cli::rc
