// `vyn how-to [TOPIC]`: the program's own guidance for agents, a list of
// topics or the text of one. The topic table is here so the list, the help
// and the tests read the same names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyn::cli {

struct HowToTopic {
    std::string_view name;
    std::string_view summary;
    std::string_view body;  // its first line is the heading, "# how-to: <name> — ..."
};

// ready, send, subnet, live, in that order.
std::span<const HowToTopic> how_to_topics();

// The topic of exactly this name (case counts), or none.
const HowToTopic* how_to_topic_find(std::string_view name);

// "Topics (`vyn how-to <topic>`):" and one line per topic, names padded to
// the longest; every line ends with a line break. Unstyled.
std::string how_to_list_text();

// The handler: a list, a topic, or NO_SUCH_TOPIC (exit 2, in either mode).
int how_to_command(const std::optional<std::string>& topic, bool json);

}  // namespace vyn::cli
