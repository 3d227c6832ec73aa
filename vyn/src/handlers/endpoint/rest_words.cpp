/*
 * Translates rest event and state codes into words and target states, and reads an endpoint's live
 * role from the tracked directory.
 */
#include "vyn/cli/handlers/endpoint/rest_words.hpp"

#include "vyn/policy/engineroom/seat_text.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

std::optional<std::string_view> rest_event_word(unsigned event) {
    if (event == rest_event_suspend) return "suspend";
    if (event == rest_event_wake) return "wake";
    return std::nullopt;
}

// Anything other than suspend maps to awake, an unknown code included, so check rest_event_word
// first where the code may be something else.
std::uint8_t rest_target_state(unsigned event) {
    return event == rest_event_suspend ? rest_state_suspended : rest_state_awake;
}

// A code outside the four known states gives no word, leaving the caller to decide what to show.
std::optional<std::string_view> rest_state_word(std::uint8_t state) {
    switch (state) {
        case rest_state_awake:
            return "awake";
        case rest_state_dormant:
            return "dormant";
        case rest_state_suspended:
            return "suspended";
        case rest_state_offline:
            return "offline";
        default:
            return std::nullopt;
    }
}

store::IoResult<std::string> endpoint_live_role(std::string_view id) {
    auto root = store::tracked_dir();
    if (!root) return std::unexpected(root.error());
    return policy::engineroom::read_live_role(*root, id);
}

}  // namespace vyn::cli
