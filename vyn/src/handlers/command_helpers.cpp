// The small shared decisions of the command handlers.
#include "vyn/cli/handlers/command_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

// Returns true only for an explicit yes at a terminal. An unknown driver leaves `by` empty, so the
// same sentence reads correctly with or without " (currently driven from X)".
bool go_take_confirm(std::string_view id, const std::optional<std::string>& driver) {
    const std::string by = driver ? fmt::format(" (currently driven from {})", *driver) : std::string();
    if (!sys::stdin_is_terminal()) {
        // A script's standard input is never read: it may be carrying
        // something else, and no one is there to answer.
        (void)proto::emit_line(fmt::format(
            "GO_CONTROLLED:{0}: someone is at its controls{1} and there is no terminal here to confirm a "
            "kick — take it deliberately with `vyn rc {0} --take`, or watch without disturbing them with "
            "`vyn rc {0} --view`",
            id, by));
        return false;
    }
    // Standard error is written unbuffered, so the question is on the screen
    // before the read blocks.
    (void)sys::write_std(
        sys::StdStream::Err,
        fmt::format("'{}' is being driven{}. Kick them off and take control? [y/N]: ", id, by));
    std::string line;
    // End of input counts as no, so closing the terminal never takes control.
    if (!std::getline(std::cin, line)) return false;
    const std::string_view answer = proto::trim_unicode_white_space(line);
    // Surrounding white space is dropped first, so " y " passes. The four spellings are compared
    // exactly: "Yes" and an empty line both mean no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Translates the store's decision into what the caller should do: use a home, report a missing
// membership, propose a subnet or list the candidates.
HomeSubnetChoice home_subnet_choice(
    const std::expected<std::optional<std::string>, store::HomeError>& decision, bool interactive,
    std::span<const std::string> preferred) {
    HomeSubnetChoice choice;
    if (decision) {
        // A success may still carry no home at all; the kind then keeps its default.
        choice.home = *decision;
        return choice;
    }
    const store::HomeError& error = decision.error();
    if (error.kind == store::HomeError::Kind::NotMember) {
        choice.kind = HomeSubnetChoice::Kind::NotMember;
        choice.name = error.requested;
        return choice;
    }
    // Every error other than NotMember ends here, and the ordered names are passed on in both
    // cases below.
    choice.names = order_by_preference(error.subnets, preferred);
    // Only an interactive caller gets a proposal, the first name in preference order. Otherwise,
    // or without candidates, the choice stays open as Ambiguous.
    if (interactive && !choice.names.empty()) {
        choice.kind = HomeSubnetChoice::Kind::Propose;
        choice.home = choice.names.front();
    } else {
        choice.kind = HomeSubnetChoice::Kind::Ambiguous;
    }
    return choice;
}

// The order of the list is the order of the legs. With a restart the core is only fetched first
// and applied last, after the adapters: FetchOnly, Adapters, ApplyFinish. Without one it is
// FetchApply, Adapters.
std::vector<UpdateLeg> composite_update_plan(bool core_only, bool restart) {
    std::vector<UpdateLeg> legs{restart ? UpdateLeg::FetchOnly : UpdateLeg::FetchApply};
    if (!core_only) legs.push_back(UpdateLeg::Adapters);
    if (restart) legs.push_back(UpdateLeg::ApplyFinish);
    return legs;
}

// The marker counts only when it is the whole output apart from surrounding white space; inside a
// longer text it is passed on as ordinary text.
UpdateMessageDirective update_message_directive(std::string_view post_step_output) {
    const std::string_view trimmed = proto::trim_unicode_white_space(post_step_output);
    if (trimmed.empty()) return {};
    if (trimmed == update_message_marker) return {UpdateMessageDirective::Kind::ManifestMessage, {}};
    return {UpdateMessageDirective::Kind::Text, std::string(trimmed)};
}

std::string admin_key_label(std::string_view subnet) {
    return fmt::format("{} (admin)", subnet);
}

std::string_view subnet_mode_word(store::AccessMode mode) {
    return store::access_mode_word(mode);
}

bool any_of_four_flags(bool a, bool b, bool c, bool d) {
    return a || b || c || d;
}

}  // namespace vyn::cli
