#pragma once
// The context envelope: the optional "<live-context>" and "<project-context>"
// sections of a context text handed to a long-running agent's context
// pipeline. Without either section, the whole text counts as live context.

#include <optional>
#include <string>
#include <string_view>

namespace vyn::proto {

struct ContextEnvelope {
    std::optional<std::string> live;
    std::optional<std::string> project;
    bool operator==(const ContextEnvelope&) const = default;
};

// The content of the first <tag>...</tag> section, trimmed of white space;
// nothing when the opening or the closing tag is missing. Tags with
// attributes are not recognised and nesting is not considered.
std::optional<std::string> extract_tag_content(std::string_view text, std::string_view tag);

ContextEnvelope split_context_envelope(std::string_view text);

}  // namespace vyn::proto
