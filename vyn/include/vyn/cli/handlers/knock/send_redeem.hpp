// `vyn knock send` and `vyn knock redeem`: asking a target for access, and
// presenting an invite code, here or on the node that minted it. What reaches
// beyond this process (the knock and the redemption sent to another node, the
// reading of a sealed code) comes in through the hooks below, so the handlers
// run in process against fakes as well as against two daemons.
//
// A code is a credential: no line of these handlers ever repeats it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/handlers/knock/pieces.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/cli/wansend/sealed_code.hpp"
#include "vyn/policy/knock/knock_records.hpp"

namespace vyn::cli::knockcmd {

// The hourly budget of knocks and local redemptions from this machine.
inline constexpr std::size_t knock_send_limit = 10;

// ---- Reports ----

// Where a knock that did not leave the machine is recorded.
enum class KnockDestination { Remote, Local, NotFound };

// Without --surfaces a knock asks for MSG alone; "ALL" asks for every surface
// (the empty list); otherwise the parsed list, or the refusal text.
std::expected<std::vector<std::string>, std::string> knock_send_surfaces(std::optional<std::string_view> option);

// Whether the target names an endpoint of this machine: a text that is no
// qualified address is looked up whole; a node part must name this node.
bool knock_target_is_local(std::string_view target, std::string_view own_node);

// The closing note of a knock: "It is waiting in their inbox on …", "Recorded
// locally — …", or the three-line KNOCK_NOTFOUND text.
std::string knock_send_outcome_line(KnockDestination where, std::string_view node, std::string_view target);
// The --send-receive note, for a remote or a local target.
std::string send_receive_note(bool remote);
// The refusal text of a remote node's answer that recorded nothing; none for
// any other outcome.
std::optional<std::string> knock_send_failure_text(const wansend::KnockSendOutcome& outcome);

// The lines after a granted remote redemption.
std::vector<std::string> redeem_success_lines(std::string_view target, const std::vector<std::string>& granted,
                                              bool admit_node, bool reverse_opened);
std::string reach_one_way_line(std::string_view target);
std::string admit_node_redeem_line();
// `node` already in its short display form.
std::string redeem_unconfirmed_text(std::string_view node);
std::string redeem_peer_silent_text(std::string_view node);

// A request of the code's issuer to reach the redeemer back, filed as a
// pending knock on the redeemer's endpoint; from a bare terminal nothing is
// filed. Whether it was recorded, and the lines to print.
struct ReverseRequestLines {
    bool recorded = false;
    std::vector<std::string> lines;
};
ReverseRequestLines reverse_request_record(policy::knock::KnockStore& store, std::string_view issuer,
                                           std::string_view issuer_node, const std::optional<std::string>& own,
                                           const std::vector<std::string>& surfaces, std::uint64_t now);

// ---- Handlers ----

struct KnockWanEnv {
    std::function<std::string()> local_node_id = knockcmd::local_node_id;
    std::function<wansend::KnockSendOutcome(const wansend::KnockSendFields&)> knock_send;
    std::function<wansend::SealedCodeRoute(std::string_view)> code_route;
    // (node, inner code, redeemer endpoint or empty, as_user)
    std::function<wansend::RedeemRemoteOutcome(std::string_view, std::string_view, std::string_view, bool)> redeem;
    // (owner endpoint, redeemer, text)
    std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view)>
        notice_post;
};
KnockWanEnv knock_wan_env_of_process();

struct KnockSendRequest {
    std::string target;
    std::optional<std::string> surfaces;
    std::optional<std::string> for_endpoint;
    bool send_receive = false;
};
int knock_send_command(const KnockSendRequest& request, const KnockWanEnv& env);

int knock_redeem_command(std::string_view code, bool send_receive, const KnockWanEnv& env);
// Against this machine's store: a plain code as typed, or a sealed one's inner code.
int knock_redeem_local(std::string_view code, bool send_receive, const KnockWanEnv& env);

}  // namespace vyn::cli::knockcmd
