/*
 * Decides whether an endpoint may be advertised to a given node. A context is loaded once from the
 * stores under the home directory and then passed to each decision, so that many rows can be
 * judged against the same snapshot. The decision itself reads no store file; a changed store takes
 * effect with the next load.
 */
#include "vyn/brain/pumpsteps/discover.hpp"

#include <fmt/format.h>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"

namespace vyn::brain::pumpsteps {

DiscoverContext discover_context_load(const std::filesystem::path& home, std::optional<std::string> own_node,
                                      const std::function<void(std::string_view)>& log) {
    DiscoverContext context;
    auto access = policy::access::access_store_load_at(store::access_path_in(home));
    if (access) {
        context.access = std::move(*access);
    } else {
        // context.access stays empty here, which makes discover_allows refuse each node except our
        // own. The load still completes, so the caller gets a usable context.
        const std::string line = fmt::format(
            "ACCESS_STORE_DEGRADED withholding all {} advertisement: {} — repair or re-mint the store; peers "
            "keep their last-known rows until those decay",
            "DISCOVER", access.error().text());
        if (log)
            log(line);
        else
            (void)proto::emit_line(line);
    }
    context.subnets = store::subnet_store_read(store::subnet_path_in(home));
    context.roster = store::roster_store_load_at(store::roster_path_in(home));
    context.engine_room = policy::engineroom::engine_room_load_at(store::engine_room_path_in(home));
    // Without a record there is no engine room to bring online.
    context.engine_room_offline = !context.engine_room || policy::engineroom::engine_room_offline();
    context.own_node = std::move(own_node);
    return context;
}

// The order matters: the engine room test comes first, so an offline engine room is withheld even
// from our own node. Our own node then passes without the access store, and other nodes need an
// explicit allow from it.
bool discover_allows(const DiscoverContext& context, std::string_view endpoint, std::string_view node) {
    if (policy::engineroom::is_engine_room_id(endpoint)) {
        if (context.engine_room_offline || !context.engine_room ||
            !policy::engineroom::engine_room_advertises_to(*context.engine_room, node))
            return false;
    }
    if (context.own_node && *context.own_node == node) return true;
    if (!context.access) return false;
    policy::access::AccessRequest request;
    request.endpoint = std::string(endpoint);
    request.surface = "DISCOVER";
    request.sender_node = std::string(node);
    request.shared_subnets = policy::access::subnets_shared_with_node(context.subnets, context.roster, node);
    return policy::access::access_evaluate(*context.access, request).allowed;
}

}  // namespace vyn::brain::pumpsteps
