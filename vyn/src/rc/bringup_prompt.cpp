#include <fmt/format.h>

#include <array>

#include "vyn/cli/rc/console_events.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/cli/rc/seal_overlay.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/terminal.hpp"
#include "vyn/sys/tty_screen.hpp"

namespace vyn::cli {

namespace {

void bp_draw(std::string_view prompt, std::string_view code) {
    (void)sys::write_std(sys::StdStream::Err, fmt::format("\r\x1b[K{}{}", prompt, code));
}

// The outcome of one event, or none to read on.
std::optional<std::expected<std::optional<std::string>, std::string>> bp_event(std::string& code,
                                                                             std::string_view prompt,
                                                                             const rc::ConsoleEvent& event) {
    const auto* key = std::get_if<rc::KeyEvent>(&event);
    if (!key || key->kind != rc::KeyKind::Press) return std::nullopt;
    auto step = rc::code_entry_step(code, *key);
    switch (step.kind) {
        case rc::CodeEntry::Kind::Continue:
            code = std::move(step.text);
            bp_draw(prompt, code);
            return std::nullopt;
        case rc::CodeEntry::Kind::Submit:
            return std::optional<std::string>(std::move(step.text));
        case rc::CodeEntry::Kind::Cancel:
            return std::optional<std::string>();
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> bp_read(std::string_view prompt) {
    auto wake = sys::WakeEvent::create();
    if (!wake) return std::unexpected("prompt read failed: " + wake.error().message());
    std::string code;
    bp_draw(prompt, code);
    rc::ConsoleDecoder decoder;
    std::array<char, 256> buffer{};
    for (;;) {
        std::optional<std::chrono::milliseconds> quiet;
        if (decoder.pending()) quiet = std::chrono::milliseconds(rc::console_escape_quiet_ms);
        auto waited = sys::wait_input(0, *wake, quiet);
        if (!waited) return std::unexpected("prompt read failed: " + waited.error().message());
        std::vector<rc::ConsoleEvent> events;
        if (*waited == sys::InputWait::TimedOut) {
            events = decoder.flush();
        } else {
            auto got = sys::read_input(0, buffer);
            if (!got) return std::unexpected("prompt read failed: " + got.error().message());
            if (*got == 0) return std::unexpected(std::string("prompt read failed: end of input"));
            events = decoder.feed(std::string_view(buffer.data(), *got));
        }
        for (const auto& event : events)
            if (auto done = bp_event(code, prompt, event)) return std::move(*done);
    }
}

}  // namespace

std::string bringup_code_prompt_text(std::string_view subnet) {
    return fmt::format("the engine room needs a member or admin code for subnet {} (Esc cancels): ", subnet);
}

std::expected<std::optional<std::string>, std::string> prompt_digits_raw(std::string_view prompt) {
    std::expected<std::optional<std::string>, std::string> outcome = std::optional<std::string>();
    {
        auto raw = sys::RawTerminal::enter();
        if (!raw) return std::unexpected(std::string("the terminal cannot prompt (raw mode unavailable)"));
        outcome = bp_read(prompt);
    }
    (void)sys::write_std(sys::StdStream::Err, "\n");
    return outcome;
}

std::expected<std::optional<std::string>, std::string> rc_prompt_bringup_code(std::string_view target) {
    if (!sys::stdin_is_terminal())
        return std::unexpected(fmt::format("'{}' asks for a bring-up code and stdin is not a terminal \u2014 pass "
                                           "--code <CODE> (the subnet's current member or admin code)",
                                           target));
    auto room = policy::engineroom::engine_room_load();
    if (!room)
        return std::unexpected(fmt::format("'{}': this node has no engine room, so there is no code to ask for \u2014 "
                                           "run the ceremony first (`vyn endpoint engine-room <subnet> --adapter <id>`)",
                                           target));
    auto asked = prompt_digits_raw(bringup_code_prompt_text(room->home_subnet));
    if (!asked) return std::unexpected(fmt::format("'{}' asks for a bring-up code and {} \u2014 pass --code <CODE>",
                                                   target, asked.error()));
    return std::move(*asked);
}

}  // namespace vyn::cli
