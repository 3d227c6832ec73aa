// A machine that has just joined a subnet knows its members but none of
// their endpoints until each member's registry exchange brings its rows, a
// moment after the join. A send that finds no route meanwhile would tell its
// sender that an endpoint listening on a member is not listening; it waits
// for those first exchanges instead, for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/wansend/frame.hpp"

namespace vyn::store {
struct RosterStore;
}

namespace vyn::cli::wansend {

// How long a send waits for the first registries of a subnet's members, and
// for how long after a join a member not heard from yet is waited for.
inline constexpr std::chrono::milliseconds first_registry_wait{3'000};
inline constexpr std::chrono::seconds first_registry_window{60};

// The subnets joined less than `first_registry_window` before `now_s`
// (`joined`: subnet name to its join time, Unix seconds) that list a member
// other than this node, not tombstoned, never heard from (`heard`, the
// registry's heard.meta) and with no row in `snapshot`: endpoints of theirs
// may not be known here yet. In byte order, each once.
std::vector<std::string> subnets_unheard(const RosterSnapshot& snapshot, const store::RosterStore& roster,
                                         const std::map<std::string, std::uint64_t>& heard,
                                         const std::map<std::string, std::uint64_t>& joined, std::uint64_t now_s,
                                         std::string_view own_node);

// What a send that found no route waits for: while some subnet of `home` is
// unheard, the registry directory is watched (no polling) and `routed` asked
// again of each registry read afresh, until it says yes, every such subnet
// has been heard from, or `limit` has passed. The subnets still unheard at
// the end (none when `routed` said yes); nothing at all when there was
// nothing to wait for.
std::optional<std::vector<std::string>> first_registry_wait_in(
    const std::filesystem::path& home, std::string_view own_node, const RosterSnapshot& snapshot,
    const std::function<bool(const RosterSnapshot&)>& routed, std::chrono::milliseconds limit = first_registry_wait);

// The warning before a "not listening" outcome that members not heard from
// yet may contradict.
std::string first_registry_warning(std::string_view target, const std::vector<std::string>& unheard);

}  // namespace vyn::cli::wansend
