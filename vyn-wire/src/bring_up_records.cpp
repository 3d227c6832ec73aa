/*
 * Formats the refusal and failure texts of bringing up the engine room, filling the arguments into
 * fixed wording and keeping no state.
 */
#include "vyn/wire/bring_up_records.hpp"

#include <fmt/format.h>

namespace vyn::wire {

std::string bring_up_entrance_detail(std::string_view endpoint) {
    return fmt::format(
        "bring-up is the engine room's entrance and nothing else's — '{}' is brought up with `vyn go`.",
        endpoint);
}

std::string bring_up_adapter_not_harness_detail(std::string_view adapter) {
    return fmt::format(
        "the engine room's bound adapter ({}) is not a registered harness adapter here, so it cannot host "
        "its own "
        "mind — re-run the engine-room ceremony.",
        adapter);
}

// The text says the code was accepted and nothing is attached, so it fits only a failure after the
// code check that left no session attached.
std::string bring_up_not_up_detail(std::string_view adapter, std::uint32_t seconds) {
    return fmt::format(
        "the code was accepted, but the engine room's harness ({}) did not come up within {}s — nothing is "
        "attached. Check that adapter.",
        adapter, seconds);
}

// `message` is put in the parentheses as given, so the reader sees which answer led to this
// advice.
std::string bring_up_unknown_verb_text(std::string_view message) {
    return fmt::format(
        "this node's daemon does not know how to bring the engine room up ({}) — it predates the bring-up "
        "verb. "
        "Restart the daemon onto the current build: `vyn node stop`, then `vyn node start` (an operator stop "
        "is "
        "lifted only by an explicit start).",
        message);
}

}  // namespace vyn::wire
