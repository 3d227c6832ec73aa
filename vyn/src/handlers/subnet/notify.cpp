// `vyn subnet notify`: resolve the issuer, the subnet and the body, then post.
#include "vyn/cli/handlers/subnet/notify.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/consent.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/send/services.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli {

namespace {

// Hands back exit code 1, so a step can refuse and end the run in a single return. The emit result
// is dropped: a line that could not be written does not change the exit code.
int notify_refuse(std::string_view line) {
    (void)proto::emit_line(line);
    return 1;
}

}  // namespace

// Turns the routing that the post settled on into one line that starts with a fixed tag and the
// notification's id. `subnet` is read only for the pending line, since the other kinds name an
// endpoint or need no place.
std::string subnet_notify_outcome_line(const msg::NotifPosted& posted, std::string_view subnet) {
    const std::string& id = posted.row.notif_id;
    const auto& routing = posted.routing;
    switch (routing.kind) {
        case msg::NotifRouting::Kind::Delivered:
            return fmt::format("NOTIFIED:{} -> {}", id, routing.endpoint_id);
        case msg::NotifRouting::Kind::Routed:
            // Both names come from another node's registry.
            return fmt::format("NOTIF_ROUTED:{} -> {}@{} (surfaces there via replication)", id,
                               daemon::lifecycle::listing_safe_text(routing.endpoint_id),
                               daemon::lifecycle::listing_safe_text(routing.node_id));
        case msg::NotifRouting::Kind::Expired:
            return fmt::format("NOTIF_EXPIRED:{} (TTL passed; auto-dismissed)", id);
        // Leaves the switch for the return below it, which also keeps a string coming back if
        // `kind` holds none of the listed values.
        case msg::NotifRouting::Kind::Pending:
            break;
    }
    return fmt::format("NOTIF_PENDING:{} (no live endpoint in {}; surfaces at the next boundary)", id,
                       subnet);
}

// The home is looked up once, here, and may hold an error that the run reports later. The three
// callables are only stored, so building the environment neither reads stdin nor resolves the
// session.
SubnetNotifyEnv subnet_notify_env_of_process() {
    SubnetNotifyEnv env{store::home_dir(), {}, {}, {}};
    env.session_endpoint = [] { return msg::resolve_session_endpoint(); };
    env.read_stdin = [] { return read_stdin_string(); };
    env.now_ms = [] { return since_epoch_now(); };
    return env;
}

// The steps run in order and the first one that fails returns 1. The node key, which may be
// created on loading, and the notification store come after the issuer, subnet and body checks, so
// a call refused by those touches neither.
int subnet_notify_run(const SubnetNotifyEnv& env, const std::optional<std::string>& body,
                      const std::optional<std::string>& target, const std::optional<std::string>& from) {
    // 1. Issuer: named, else the calling session's endpoint; no stand-in.
    std::string issuer;
    // A given `from` wins even when it is empty: the session is not asked then, and the check
    // below refuses the call.
    if (from)
        issuer = *from;
    else if (auto self = env.session_endpoint())
        issuer = std::move(*self);
    if (issuer.empty())
        return notify_refuse("NO_SELF: notify needs an issuer (--from <id> or $QAV_SESSION_ID)");

    // 2. Subnet: the target, else the issuer's anchor, either one held here.
    // Without a home there is no subnet store, and so no subnet.
    const store::SubnetStore subnets =
        env.home ? store::subnet_store_read(store::subnet_path_in(*env.home)) : store::SubnetStore{};
    std::optional<std::string> anchor;
    // With a target the anchor is not looked up, so an issuer that has none can still notify a
    // named subnet.
    if (!target && env.home) anchor = endpoint_anchor_subnet(store::endpoint_root_dir_in(*env.home), issuer);
    auto subnet = notify_target_subnet(subnets, target, anchor);
    if (!subnet) return notify_refuse(subnet.error());

    // 3. Body, read only once the subnet is settled.
    const std::string raw = body ? *body : env.read_stdin();
    // The check comes after the trim, so a body of blanks alone is refused like an empty one. A
    // body given as "" still counts as given: stdin is not read and the call ends in EMPTY_BODY.
    const std::string text(proto::trim_unicode_white_space(raw));
    if (text.empty()) return notify_refuse("EMPTY_BODY: nothing to notify");

    // 4. Node identity.
    if (!env.home) return notify_refuse(fmt::format("NODE_ID_FAIL: {}", env.home.error().text()));
    // Can be dereferenced only because of the check above; the steps before it manage without a
    // home.
    const store::Path& home = *env.home;
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
    if (!key)
        return notify_refuse(fmt::format("NODE_ID_FAIL: {}", store::node_key_error_display(key.error())));
    const std::string node_id = proto::public_key_hex(proto::signing_key_public(*key));

    // 5. Store.
    auto db = store::notifs_open(store::notifs_db_path_in(home));
    if (!db) return notify_refuse(fmt::format("NOTIF_STORE_FAIL: {}", db.error().text()));

    // 6.-8. Post as "<issuer>@<node id>", kind "agent".
    store::EpochCounter epoch = store::epoch_open_at(store::epoch_path_in(home));
    // Issuer "ep1" on a node whose public key hex starts "ab12" posts as "ep1@ab12…".
    const std::string sender = fmt::format("{}@{}", issuer, node_id);
    // The clock is read here, not at the start, so time spent waiting for a body on stdin does not
    // make the notification older.
    auto posted = msg::notif_post_simple(*db, node_id, epoch, *subnet, "agent", sender, text,
                                         msg::notif_audience_load_in(home), store::endpoint_root_dir_in(home),
                                         env.now_ms(), net::notif::notif_hooks_in(home));
    if (!posted) return notify_refuse(fmt::format("NOTIFY_FAIL: {}", posted.error()));

    print_stdout(subnet_notify_outcome_line(*posted, *subnet) + "\n");
    // Success means posted, not seen: a pending or expired notification also exits 0, and only the
    // printed line tells them apart.
    return 0;
}

int subnet_notify_command(const std::optional<std::string>& body, const std::optional<std::string>& target,
                          const std::optional<std::string>& from) {
    return subnet_notify_run(subnet_notify_env_of_process(), body, target, from);
}

void subnet_action::define_notify(Command& cmd) {
    // No argument is marked required, so the parser lets each one be left out, and the run finds a
    // fallback or refuses.
    describe(cmd, "Issue a subnet-wide user notification",
             "Produced into the replicated notification spool and first-fired at the user's "
             "most-recently-active endpoint in that subnet. Body from the trailing arg, or stdin when "
             "omitted. Targets the calling endpoint's ANCHOR subnet unless `--target` names another (M8 "
             "decision 25: no resolvable anchor + no `--target` = refuse).")
        .arg(positional(&Notify::body).help("Notification body (read from stdin when omitted)"))
        .arg(option(&Notify::target).help("Target subnet (defaults to the calling endpoint's anchor subnet)"))
        .arg(option(&Notify::from).help("Issuer endpoint id (auto-detected from session if omitted)"));
}

// Unlike join and leave, this has no elevation step and takes the home from `home_dir()`, so there
// is no elevated home to give back afterwards.
int subnet_action::handle_notify(const Notify& notify, const Invocation&) {
    return subnet_notify_command(notify.body, notify.target, notify.from);
}

}  // namespace vyn::cli
