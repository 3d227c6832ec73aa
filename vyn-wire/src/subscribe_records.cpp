/*
 * Translates subscribe outcomes to role words and back through one shared table.
 */
#include "vyn/wire/subscribe_records.hpp"

#include <array>
#include <utility>

namespace vyn::wire {

namespace {

using Kind = SubscribeOutcome::Kind;

// Both lookups take the first match, so kinds and words must each stay unique for a word to lead
// back to its kind.
constexpr std::array role_words{
    std::pair{Kind::Controller, std::string_view("controller")},
    std::pair{Kind::Viewer, std::string_view("viewer")},
    std::pair{Kind::BusyControlled, std::string_view("busy_controlled")},
    std::pair{Kind::TookControl, std::string_view("took_control")},
};

}  // namespace

std::string_view subscribe_role_word(SubscribeOutcome::Kind kind) {
    for (const auto& [k, word] : role_words)
        if (k == kind) return word;
    // A kind without a row gives an empty view, not an error.
    return {};
}

std::optional<SubscribeOutcome::Kind> subscribe_role_from_word(std::string_view word) {
    for (const auto& [k, w] : role_words)
        if (w == word) return k;
    return std::nullopt;
}

}  // namespace vyn::wire
