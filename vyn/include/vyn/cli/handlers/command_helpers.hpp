// Small decisions that several command handlers share: the kick prompt of
// `vyn go`, the home-subnet choice of endpoint creation, the legs of the
// composite update, the adapter update's message directive, and a few labels.
// Each holds one rule so that its callers cannot drift apart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/model/preference_order.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::cli {

// `vyn go` on an endpoint someone is driving (`driver` names where from, when
// known). Without a terminal on standard input: the GO_CONTROLLED line on
// standard error and no, with nothing read. Otherwise the question on
// standard error and one line read: yes for exactly "y", "Y", "yes" or "YES"
// after trimming; anything else, a read error or end of input is no.
bool go_take_confirm(std::string_view id, const std::optional<std::string>& driver);

// What endpoint creation does about the home subnet.
struct HomeSubnetChoice {
    enum class Kind {
        NotMember,  // --subnet names a subnet this node is not in: `name`
        Use,        // home is `home` (none: the node is in no subnet)
        Ambiguous,  // several subnets and no one to ask: `names`, preferred first
        Propose,    // several subnets, asked interactively: `home` proposed from `names`
    } kind = Kind::Use;
    std::optional<std::string> home{};  // Use, Propose
    std::string name{};                 // NotMember
    std::vector<std::string> names{};   // Ambiguous, Propose
    bool operator==(const HomeSubnetChoice&) const = default;
};

// `decision` is the store's resolution (resolve_home_subnet); `interactive`
// is true when standard input and standard error are both terminals;
// `preferred` are the recent homes, most recent first.
HomeSubnetChoice home_subnet_choice(
    const std::expected<std::optional<std::string>, store::HomeError>& decision, bool interactive,
    std::span<const std::string> preferred);

// The legs of a bare `vyn update`, run in plan order.
enum class UpdateLeg : std::uint8_t {
    FetchApply = 0,   // fetch with --apply (finish off)
    FetchOnly = 1,    // fetch only
    Adapters = 2,     // update every release-shipped adapter
    ApplyFinish = 3,  // update apply --finish
};
std::vector<UpdateLeg> composite_update_plan(bool core_only, bool restart);

// What an adapter update's post step asked to be shown.
struct UpdateMessageDirective {
    enum class Kind { Nothing, ManifestMessage, Text } kind = Kind::Nothing;
    std::string text{};  // Text: the trimmed output
    bool operator==(const UpdateMessageDirective&) const = default;
};
inline constexpr std::string_view update_message_marker = "!!update-message!!";
UpdateMessageDirective update_message_directive(std::string_view post_step_output);

// "<subnet> (admin)": the authenticator account of a subnet's admin key.
std::string admin_key_label(std::string_view subnet);

// "open" or "closed".
std::string_view subnet_mode_word(store::AccessMode mode);

bool any_of_four_flags(bool a, bool b, bool c, bool d);

}  // namespace vyn::cli
