#pragma once
// The receiving side of a cross-node message. The brain's message feed hands
// every decoded record of a WanMsg stream here, with the node id the stream's
// handshake proved; the landing's word is the reply to the sending node.
//
// In order: the target must pass the endpoint-id rule (else "no_perch", never
// a path); inbound admission on "MSG" (a refusal records nothing); the inbound
// contact; the target's record (else "no_perch"); the operation id looked up
// in the target's `wan_seen` (known: "duplicate"); the body is downgraded,
// stripped and wrapped for a trust warning as needed; then live listener, else
// the broker, each recording the id after it delivered, else the spool, which
// records the id and stores the message in one transaction ("spooled", or
// "duplicate" when a receipt of the same id came first). Nothing records the
// id of a message that was not kept, so the sender's retry is taken. Once the
// message is kept the sender may be answered (`WanLanded`) before what only
// follows the keeping: the id's record after a delivery, the warning's mark and
// the helper's serving.
//
// The sending endpoint a record claims (`sender_proven`) counts as the sender
// for admission and the trust warning only when the hosted subnet registry
// lists that endpoint on the sending node; otherwise only the node is weighed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/msg/broker_deliver.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/policy/trustwarn/trustwarn.hpp"

namespace vyn::store {
class Database;
}  // namespace vyn::store

namespace vyn::net::xnode {

// Parked: the hosted session took it in part and stopped; it is kept, never
// to be typed again, and answered "spooled" with the reason beside the word.
enum class WanLanding { DeliveredLive, DeliveredBroker, Spooled, Duplicate, Refused, NoPerch, Parked };
std::string_view wan_landing_name(WanLanding landing);  // "DeliveredLive", ...
// The reply word: "delivered" (both deliveries), "spooled", "duplicate", "refused", "no_perch".
std::string_view wan_outcome_word(WanLanding landing);
// DeliveredLive, DeliveredBroker and Spooled.
bool wan_landing_is_landed(WanLanding landing);

// One path the receiver asks the sending node to serve for the recipient.
struct HelperServeJob {
    std::vector<std::string> paths;  // 1 to 5 absolute paths, in the order quoted
    std::string seed_socket;
    std::filesystem::path home;
    std::string sender_display;  // the sending node's short id and "…"
    std::string sender_node;
    std::string recipient;
    std::filesystem::path recipient_dir;
    std::optional<std::string> msg_id;
};

// What one serve request gave.
struct ServeForOutcome {
    enum class Kind { Served, Refused, Failed, Unanswered } kind = Kind::Unanswered;
    std::string text;  // Served: the URL; otherwise the reason
};
// Asks the sending node to serve one path of the job for `ttl_ms`; blocks.
using ServeForRequest =
    std::function<ServeForOutcome(const HelperServeJob& job, std::string_view path, std::uint64_t ttl_ms)>;
// The receiver's answer where no serve-for is wired in (the brain wires the
// real one): every path "unanswered", "no serve-for was given to this receiver".
ServeForOutcome serve_for_unanswered(const HelperServeJob& job, std::string_view path, std::uint64_t ttl_ms);

// What the receiver reaches outside this module, given in by the brain.
struct WanReceiveEnv {
    std::filesystem::path home;           // trust files, contacts and the tracked monics
    std::filesystem::path endpoint_root;  // endpoint directories and their listener registry
    std::string broker_socket;            // this node's broker, for the broker leg
    std::string seed_socket;              // handed to the serve-for job
    // The nodes on which the hosted subnet registry lists an instance of the endpoint.
    std::function<std::vector<std::string>(std::string_view endpoint)> registry_nodes_of;
    // MSG_IN on the io bus once the broker injected a message.
    msg::InjectedHook on_injected;
    ServeForRequest serve_for = serve_for_unanswered;
};

// Called at most once, with the landing of a message that was delivered or
// spooled, as soon as it is kept and before the bookkeeping that follows it;
// the same landing is returned. A repeat of the id meanwhile waits for the
// stream being served (the dispatcher's message turns), so it still finds the
// record.
using WanLanded = std::function<void(WanLanding)>;

// A Parked landing's reason goes to `parked_why`, before `landed` hears of it.
WanLanding wan_receive(const net::wire::WanMessage& message, std::string_view peer_node,
                       const WanReceiveEnv& env, const WanLanded& landed = {}, std::string* parked_why = nullptr);

// The delivery ladder: live, else the broker (not native), each recording the
// operation id once delivered; else the spool's dedup-and-enqueue (Spooled,
// Duplicate, or NoPerch when the spool cannot be written).
WanLanding wan_deliver_local(const net::wire::WanMessage& message, std::string_view sender_label,
                             std::string_view body, const std::filesystem::path& dir,
                             const WanReceiveEnv& env);
// The same on `spool`, the spool of `dir` already open.
WanLanding wan_deliver_local(const net::wire::WanMessage& message, std::string_view sender_label,
                             std::string_view body, const std::filesystem::path& dir,
                             const WanReceiveEnv& env, store::Database& spool, const WanLanded& landed = {},
                             std::string* parked_why = nullptr);

// ---- Steps of the receiver, open for their own tests --------------------------------

// True when the registry lists an instance of `endpoint` on `peer_node`.
bool sender_registered_on_peer(std::string_view endpoint, std::string_view peer_node,
                               const WanReceiveEnv& env);
// A "user-msg" EVENT from a sender the registry does not list on the sending
// node becomes a plain "msg" EVENT with its `from` and body only.
std::string user_msg_downgrade(std::string_view body, bool registered);
// `from`, or the peer's short id and "…" when it is empty.
std::string wan_sender_label(const net::wire::WanMessage& message, std::string_view peer_node);

struct TrustWarningPlan {
    policy::trustwarn::SenderRef subject;
    std::string text;
    std::optional<std::string> session;
};
// A plan only for a sender admitted by an access rule (NamedRule or
// SubnetRule) that the target holds no monic about, and whose warning the
// target's session has not heard yet. `sender` is the proven sender endpoint.
std::optional<TrustWarningPlan> trust_warning_plan(
    std::string_view target, const std::optional<std::string>& sender, std::string_view peer_node,
    policy::access::InboundAdmission admission, const std::filesystem::path& dir, const WanReceiveEnv& env);

// The serve-for step: a declined line, or one detached worker for the paths a
// delivered "user-msg" quotes.
void helper_serve_for_message(const net::wire::WanMessage& message, std::string_view peer_node,
                              std::string_view delivered_body, const std::filesystem::path& dir,
                              const WanReceiveEnv& env);
void helper_serve_declined(const net::wire::WanMessage& message, std::string_view reason);
// The paths one after the other; one line per path that is not served.
void helper_serve_worker(const HelperServeJob& job, const ServeForRequest& serve_for);

}  // namespace vyn::net::xnode
