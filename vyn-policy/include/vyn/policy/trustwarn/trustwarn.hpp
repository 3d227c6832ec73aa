// Trust warnings: the caution block put ahead of a message from a stranger (a
// sender admitted only by an access rule, about whom the recipient holds no
// note), the per-owner overrides of its advisory paragraph, and the markers
// that make a session hear the warning once per sender.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/store/home.hpp"

namespace vyn::policy::trustwarn {

using Path = store::Path;

// The sender as the message proved it: its endpoint, or only its node.
struct SenderEndpoint {
    std::string id;
};
struct SenderNode {
    std::string node;
};
using SenderRef = std::variant<SenderEndpoint, SenderNode>;

inline constexpr std::size_t override_char_limit = 2000;
// The advisory a block carries when its owner has no override.
extern const std::string_view default_advisory;
// What `show` and `set` compose the preview block for.
inline constexpr std::string_view preview_peer = "<the peer who reached you>";

struct OverrideTextError {
    enum class Kind { Empty, TooLong } kind = Kind::Empty;
    std::size_t count = 0;  // characters of the trimmed text (TooLong)
    std::string text() const;
};

// The endpoint id unchanged ("<the peer who reached you>" too), or
// "an unnamed sender on node {node}"; control characters become "?" so a
// peer's id never adds lines to the block.
std::string trust_warning_sender_label(const SenderRef& sender);
// The whole block; `override_text` replaces only the advisory paragraph.
std::string trust_warning_block(const SenderRef& sender, std::optional<std::string_view> override_text);

// The trimmed text, or why it cannot be an override (Unicode characters counted).
std::expected<std::string, OverrideTextError> trust_warning_check_text(std::string_view text);

// The owner's override file: <trust dir>/trust-warnings/<owner>.
Path trust_warning_override_path_in(const Path& home, std::string_view owner);
// The owner's override, nothing for the default (also for an invalid owner, a
// missing, unreadable or blank file).
std::optional<std::string> trust_warning_override(const Path& home, std::string_view owner);
// Checks the owner, then the text, then writes the trimmed text and a line break.
std::expected<void, std::string> trust_warning_set(const Path& home, std::string_view owner,
                                                   std::string_view text);
// Whether an override was removed.
std::expected<bool, std::string> trust_warning_reset(const Path& home, std::string_view owner);

// The marker file name for a sender; none when no safe name can be formed.
std::optional<std::string> trust_warning_marker_name(const SenderRef& sender);
// True unless the session already has the sender's marker. An empty session
// id, or a sender with no marker name, is always due.
bool trust_warning_due(const Path& home, std::string_view session, const SenderRef& sender);
// Records that the session has been warned; failures are ignored.
void trust_warning_mark(const Path& home, std::string_view session, const SenderRef& sender);

}  // namespace vyn::policy::trustwarn
