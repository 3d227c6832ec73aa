/*
 * Maps event kinds and session triggers to fixed words and back, and cuts event text to a byte
 * cap. Words are matched exactly, case included, and an unknown one gives nullopt.
 */
#include "vyn/proto/io_event.hpp"

#include <array>

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

// Must keep the order of kind_words and of the enum's own values: a kind is cast to an index into
// the words, and a word's position picks the kind here.
constexpr std::array kinds{IoEventKind::UserInput, IoEventKind::AgentOutput, IoEventKind::MsgIn,
                           IoEventKind::MsgOut,    IoEventKind::Commune,     IoEventKind::CommuneFail,
                           IoEventKind::ToolUse};
constexpr std::array<std::string_view, 7> kind_words{"USER_INPUT", "AGENT_OUTPUT", "MSG_IN",  "MSG_OUT",
                                                     "COMMUNE",    "COMMUNE_FAIL", "TOOL_USE"};
// Tied to trigger_words by position in the same way.
constexpr std::array triggers{SessionTrigger::Boot, SessionTrigger::Clear, SessionTrigger::Compact};
constexpr std::array<std::string_view, 3> trigger_words{"boot", "clear", "compact"};

}  // namespace

std::span<const IoEventKind> io_event_kinds() {
    return kinds;
}

std::string_view io_event_kind_word(IoEventKind k) {
    return kind_words[static_cast<std::size_t>(k)];
}

std::optional<IoEventKind> io_event_kind_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kind_words.size(); ++i) {
        if (kind_words[i] == word) return kinds[i];
    }
    return std::nullopt;
}

bool is_io_event_kind(std::string_view word) {
    return io_event_kind_from_word(word).has_value();
}

std::string_view session_trigger_word(SessionTrigger t) {
    return trigger_words[static_cast<std::size_t>(t)];
}

std::optional<SessionTrigger> session_trigger_from_word(std::string_view word) {
    for (std::size_t i = 0; i < trigger_words.size(); ++i) {
        if (trigger_words[i] == word) return triggers[i];
    }
    return std::nullopt;
}

bool is_session_trigger(std::string_view word) {
    return session_trigger_from_word(word).has_value();
}

CappedText cap_io_event_text(std::string_view text) {
    if (text.size() <= io_event_text_cap) return {text, false};
    // Steps back from the cap to a character boundary, so a character straddling it is dropped
    // whole: one that starts a byte before the cap leaves cap - 1 bytes. The flag tells the caller
    // that text was cut.
    std::size_t end = io_event_text_cap;
    while (end > 0 && !is_char_boundary(text, end))
        --end;
    return {text.substr(0, end), true};
}

}  // namespace vyn::proto
