/*
 * Applies a rest change such as suspend or wake to an endpoint, trying this node first and working
 * out which other node should get it when the endpoint is not hosted here. Nothing is sent from
 * here: the outcome tells the caller whether the change was made locally, failed, or has to go to
 * a named node. Remote candidates come from the roster snapshot on disk, filtered by visibility
 * and reduced to one instance per node.
 */
#include "vyn/cli/handlers/endpoint/rest_route.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <utility>

#include "vyn/cli/handlers/endpoint/rest_words.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::cli {

namespace {

// Matched as a substring of the local transition's error text. It has to stay in step with that
// wording: without a match, each local failure is final and no other node is considered.
constexpr std::string_view not_hosted_here = "is not hosted on this node";

// One instance per other node: its newest over the subnets that show the endpoint.
std::vector<net::registry::Instance> hosting_instances_of(const net::registry::RosterSnapshot& snapshot,
                                                          std::string_view id, std::string_view own_node,
                                                          const store::VisibilityView& view) {
    // Keyed by node, so one that appears in several subnets counts once and the result comes out
    // in node order. Without this, one host seen through two subnets would look like two targets
    // and make the request ambiguous.
    std::map<std::string, net::registry::Instance, std::less<>> newest;
    for (const auto& [subnet, registry] : snapshot) {
        if (store::visibility_view_hides(view, subnet, id)) continue;
        auto it = registry.by_id.find(id);
        if (it == registry.by_id.end()) continue;
        for (const auto& instance : it->second) {
            if (!net::registry::instance_status_not_offline(instance.status)) continue;
            if (instance.node == own_node) continue;
            // The first sighting fills the slot and a later one replaces it only with a strictly
            // higher epoch. Epochs 3 then 5 keep 5; 5 then 3, or 5 then 5, keep the first.
            auto [slot, fresh] = newest.try_emplace(instance.node, instance);
            if (!fresh && slot->second.epoch < instance.epoch) slot->second = instance;
        }
    }
    std::vector<net::registry::Instance> out;
    out.reserve(newest.size());
    for (auto& [node, instance] : newest) out.push_back(std::move(instance));
    return out;
}

std::string rest_route_own_node(const std::filesystem::path& home) {
    return store::local_node_id_or_empty_at(store::node_key_path_in(home));
}

// A record that is there but does not read is this node's endpoint all the
// same: asking another node to change it would act on the wrong instance.
bool rest_route_record_present(std::string_view id) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return false;
    // The error_code overload reports a failed check as false instead of throwing, so such a
    // record counts as absent.
    std::error_code ec;
    return std::filesystem::exists(*dir / "info.json", ec);
}

}  // namespace

// Runs the same lookup that routing uses, for callers that only want the hosts. Without a home
// directory there is no roster to read and the list is empty.
std::vector<net::registry::Instance> hosting_instances(std::string_view id) {
    auto home = store::home_dir();
    if (!home) return {};
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(*home));
    return hosting_instances_of(snapshot, id, rest_route_own_node(*home), store::visibility_view_load_in(*home));
}

// The local attempt always comes first. Other nodes are considered only when remote_fallback is
// set, the error says the endpoint is not hosted here, and no record of it exists on this node.
RouteOutcome route_rest_transition(const daemon::lifecycle::RestEvent& event, const RestTransitionOptions& options,
                                   bool remote_fallback, std::string_view id) {
    using K = RouteOutcome::Kind;
    RouteOutcome out;
    auto local =
        daemon::lifecycle::endpoint_rest_transition(id, event, options.default_period_ms, options.live_hint, options.hooks);
    if (local) {
        out.kind = K::Local;
        out.shift = *local;
        return out;
    }
    const bool not_hosted = local.error().find(not_hosted_here) != std::string::npos;
    // Tested ahead of the fallback flag, so an unreadable record gets this message whether or not
    // remote routing was allowed.
    if (not_hosted && rest_route_record_present(id)) {
        out.kind = K::LocalFailed;
        out.error = "its info.json is there but does not read — nothing was changed";
        return out;
    }
    if (!remote_fallback || !not_hosted) {
        out.kind = K::LocalFailed;
        out.error = local.error();
        return out;
    }
    const auto code = static_cast<unsigned>(event.kind);
    // Only events that have a word can go to another node. This check also protects the
    // rest_target_state call below, which would take an unknown code for a wake.
    if (!rest_event_word(code)) {
        out.kind = K::NoRemoteArm;
        return out;
    }

    auto home = store::home_dir();
    if (!home) {
        out.kind = K::LocalFailed;
        out.error = home.error().text();
        return out;
    }
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(*home));
    const auto instances =
        hosting_instances_of(snapshot, id, rest_route_own_node(*home), store::visibility_view_load_in(*home));
    if (instances.empty()) return out;  // NoInstance

    std::vector<std::pair<std::string, net::registry::Status>> pairs;
    pairs.reserve(instances.size());
    for (const auto& instance : instances) pairs.emplace_back(instance.node, instance.status);
    // The wanted status follows from the event: a suspend looks for Suspended, a wake for Active.
    // The selector uses it to tell nodes that still need the change from those already there.
    const bool suspending = rest_target_state(code) == rest_state_suspended;
    const auto target = net::registry::rest_target_select(
        pairs, suspending, suspending ? net::registry::Status::Suspended : net::registry::Status::Active);
    // Filled for each kind the selector can return, so the caller finds the chosen node or the
    // competing ones in the same field.
    out.nodes = target.nodes;
    using T = net::registry::RestTarget::Kind;
    switch (target.kind) {
        case T::NoInstance:
            out.kind = K::NoInstance;
            break;
        case T::Single:
            out.kind = K::Remote;
            break;
        case T::Already: {
            out.kind = K::AlreadyThere;
            // Two nodes labelled a and b give the text "a, b".
            for (const auto& node : target.nodes) {
                if (!out.text.empty()) out.text += ", ";
                out.text += daemon::lifecycle::listing_safe_text(wansend::node_display_label(node, snapshot));
            }
            break;
        }
        case T::Several:
            out.kind = K::Ambiguous;
            out.text = daemon::lifecycle::listing_safe_text(wansend::ambiguous_target_message(
                id, net::registry::InstanceAmbiguous{std::nullopt, target.nodes}, snapshot));
            break;
    }
    return out;
}

// Adds a line only when the endpoint's record carries a host error. A missing directory or an
// unreadable record prints nothing, because the note is an extra to the caller's own output.
void resume_note(std::string_view id) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return;
    auto record = store::info_read(*dir);
    if (!record || !record->host_error) return;
    proto::emit_line(fmt::format("  note: the daemon could not resume this endpoint \u2014 {}",
                                 daemon::lifecycle::listing_safe_text(*record->host_error)));
}

}  // namespace vyn::cli
