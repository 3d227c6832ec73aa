#pragma once
// Inbound message headers: the one EVENT element in which every received
// message is handed to an agent (by `vyn ready`, the reply of `vyn ring`, the
// broker's injection, the harness api verbs and the wide-area receiver):
//
//   <EVENT type="msg" from="alice" mnemonics-json="…" trust-warning="…">body</EVENT>
//
// The sender shown is always the one the carrier proved (the frame's or the
// spool row's `from`). A body that is itself an EVENT element is re-rendered
// only when it is a "msg" element whose `from` equals that sender; any other
// element (another sender, "user-msg", "notify", markup that does not parse)
// is wrapped as escaped text, so a body can forge neither sender nor type.
// The advisory attributes are computed here, on the receiving side.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::msg {

// The recipient's monics that a message sets off, as JSON text, or nothing:
// (tracked root, recipient, from, body).
using MonicMatcher = std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view,
                                                              std::string_view, std::string_view)>;

// The matcher used by the render entries below: the recipient's monics that
// fire on the message (store::monic_mnemonics_json), read afresh each time.
std::optional<std::string> monic_match_json(const std::filesystem::path& tracked_root,
                                            std::string_view recipient, std::string_view from,
                                            std::string_view body);

// Chunk limit of the command-line form, in bytes.
inline constexpr std::size_t header_cli_chunk_limit = 400;

struct HeaderResult {
    std::string text;
    // Whether the text is a rendering rather than the body passed through. Every
    // body is rendered now (markup that may not be re-rendered is wrapped), so it
    // is always true; the wide-area receiver still reads it.
    bool rendered = false;
    bool operator==(const HeaderResult&) const = default;
};

HeaderResult msg_header_core(const std::filesystem::path& tracked_root, std::string_view recipient,
                             std::string_view from, std::string_view body,
                             std::optional<std::string_view> trust_warning, const MonicMatcher& match);

// A "msg" element whose `from` (empty when absent) equals `from`, written again
// without stale advisory attributes and with fresh ones; nothing for anything else.
std::optional<std::string> msg_event_rerender(const std::filesystem::path& tracked_root,
                                              std::string_view recipient, std::string_view from,
                                              std::string_view body,
                                              std::optional<std::string_view> trust_warning,
                                              const MonicMatcher& match);

// The core with the home's tracked root and no trust warning.
std::string msg_header_render(std::string_view recipient, std::string_view from, std::string_view body);
// The same, split for printing: one line up to 400 bytes, else EVENT-PART lines.
std::vector<std::string> msg_header_render_cli(std::string_view recipient, std::string_view from,
                                               std::string_view body);
// The core with the home's tracked root and the given warning.
HeaderResult msg_header_render_wan(std::string_view recipient, std::string_view from, std::string_view body,
                                   std::optional<std::string_view> trust_warning);

// The text as its only line when it fits `limit` bytes, else EVENT-PART lines.
std::vector<std::string> event_chunk_lines(std::string_view text, std::size_t limit);

}  // namespace vyn::msg
