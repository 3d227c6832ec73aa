// Two small pieces the seal verbs build on: how `vyn api seal describe`
// shows a seal's minter, and the dispatch result that records one seal
// refused because its `;;` marker was left open inside a mid-turn span.
// Pure functions: no state, no files, no failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/dispatchresults/dispatch_results.hpp"

namespace vyn::cli::api {

// Node id (lower-case hex) to its label: this node with its machine name and
// the node labels of the subnet registries.
using KnownNodeLabels = std::map<std::string, std::string, std::less<>>;

// The label of the one known id that begins with `node_text` (compared as
// stored); nothing for none or for two and more.
std::optional<std::string> known_node_label_by_prefix(const KnownNodeLabels& known, std::string_view node_text);

// "<id>@<node>" with the node part shown by its display name, "a@Laptop
// (AB12…)", when it names exactly one known node (letter case ignored);
// anything it cannot resolve is shown unchanged.
std::string minter_display(std::string_view minter, const KnownNodeLabels& known);

// The result recorded for one bare marker of a mid-turn span: from the
// endpoint, no target, seal_refused with "SEAL_BARE_MIDTURN", at `at_ms`.
store::DispatchResult bare_midturn_result(std::string_view endpoint, std::uint64_t at_ms);

}  // namespace vyn::cli::api
