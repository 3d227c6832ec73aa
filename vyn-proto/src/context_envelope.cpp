#include "vyn/proto/context_envelope.hpp"

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

std::optional<std::string> extract_tag_content(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(start + open.size());
    const std::size_t end = after.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_unicode_white_space(after.substr(0, end)));
}

ContextEnvelope split_context_envelope(std::string_view text) {
    ContextEnvelope env{extract_tag_content(text, "live-context"),
                        extract_tag_content(text, "project-context")};
    if (!env.live && !env.project) env.live = std::string(trim_unicode_white_space(text));
    return env;
}

}  // namespace vyn::proto
