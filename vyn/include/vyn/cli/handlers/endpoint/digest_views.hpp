// The views of a transcript digest that `vyn endpoint digest` prints: the
// plain-text activity view (one line per item) and JSON, for a snapshot and
// for each delta while following. A digest may come from
// another node: every text shown has its white space runs collapsed and its
// control characters replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/handlers/endpoint/digest.hpp"
#include "vyn/hubs/digesthub/digest_hub.hpp"
#include "vyn/term/transcript.hpp"

namespace vyn::cli {

// Every run of white space as one blank, none at either end.
std::string collapse_whitespace(std::string_view text);
// "<name>" when the argument is empty, else "<name>(<arg>)".
std::string tool_label(const term::ToolUse& tool);

// For each turn: "» <input>" when it has one, then per entry "  <agent text>"
// (nothing when it collapses to empty), "  used: <labels>",
// "── /<kind> ──" or "  + [<kind>] <body>"; each line ends in a line feed.
std::string render_digest_text(const std::vector<term::Turn>& turns);

// One line of compact JSON; "{}" when the record cannot be written.
std::string digest_json_text(const term::Digest& digest);
std::string digest_update_json_text(const hubs::digesthub::DigestUpdate& update);

struct RenderedDigest {
    std::string text;                // for standard output; JSON without its last line feed
    std::vector<std::string> notes;  // lines for standard error
};
// The text view, with a note when the cursor predates the window and then
// "DIGEST:<id> version=<n>", so that a script reading standard output gets
// the body alone; or the digest as pretty JSON with its "version" (and
// "after_predates_window" when set), and no notes.
RenderedDigest render_digest_view(const DigestView& view, std::uint64_t version, bool json, std::string_view id);

// One delta while following: its JSON and a line feed, or its text view.
std::string digest_follow_text(const hubs::digesthub::DigestUpdate& update, bool json);

}  // namespace vyn::cli
