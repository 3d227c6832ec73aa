#pragma once
// The pairing host: the joiner's join (reach a member, run the joiner's half
// with the typed code, retry once against the previous step, record the
// subnet, the roster and this node's own entries) and the member's serving of
// one incoming pairing connection (the node-wide gate, the member's half under
// its time limit, the joiner recorded in the roster). Both read the stores of
// the node's home, and save them through the stores' locked updates, applying
// this ceremony's changes again under the lock, so that the command line, the
// brain and the seed-proof exchange never lose one another's rows.
//
// Threads: the join blocks its caller (a broker thread) while its network
// steps run on the endpoint's runtime; the member's serving takes the gate on
// the runtime thread and then runs on a thread of its own, since it loads and
// saves files and reads the ceremony clock: one of the host's pairing
// threads, which the host joins before it goes. Neither ever blocks a runtime
// thread. The code never appears in a line, an error or a journal entry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/host/net_host.hpp"
#include "vyn/net/pairing/join_outcome.hpp"
#include "vyn/net/pairing/pairing_frame.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/wire/pair_join.hpp"

namespace vyn::net {

struct PairHostTimes {
    std::chrono::milliseconds ceremony{60'000};      // one attempt, either side
    std::chrono::milliseconds retry_pause{1'200};    // before the joiner's second connection
    std::chrono::milliseconds closing_wait{10'000};  // the member's wait for the joiner to close
    std::chrono::milliseconds rendezvous{75'000};    // the joiner's search without an address
    std::chrono::milliseconds rendezvous_period{500};
};

// What a machine that rejoined under a new node id claims about itself.
struct RekeyClaim {
    std::string subnet;
    std::string new_node;
    std::string label;
    std::string machine_id;
};

// Posts the advisory that a subnet now declares another mode than the one
// this node captured: empty text on success, else why it was not raised.
using ModeAdvisoryPost =
    std::function<std::expected<void, std::string>(std::string_view subnet, std::string_view own_node,
                                                    std::string_view text)>;

struct PairHostEnv {
    store::Path home;
    // Ceremony clock seconds; called off the runtimes only.
    std::function<std::uint64_t()> clock;
    // One line on the daemon's standard error.
    std::function<void(std::string_view)> log;
    std::function<std::optional<std::string>()> label;       // the computer name
    std::function<std::optional<std::string>()> machine_id;  // the machine's id
    // Tombstones in `roster` the earlier ids of a machine that rejoined under a
    // new one (never this node's own); empty: nothing is superseded.
    std::function<void(store::RosterStore& roster, const RekeyClaim& claim)> rekey_sweep;
    ModeAdvisoryPost post_advisory;  // empty: posted in `home` (mode_advisory_post_in)
    PairHostTimes times;
};

// The process's own: the home of VYN_HOME (or the default), the ceremony
// clock, standard error, the computer name and machine identity. No rekey
// sweep: the daemon fills it in.
PairHostEnv pair_host_env_default();

// Posts the advisory into the notification store of `home`: a subnet-wide
// "agent" notification from "vyn-subnet" whose id is the own node's, routed
// at once to the subnet's most recently active live endpoint. A failure is the
// store's or the post's text; the caller writes the
// "SUBNET_MODE_ADVISORY_UNRAISED:" line with it.
ModeAdvisoryPost mode_advisory_post_in(store::Path home);

// ---- the joiner ----

// Joins `subnet` with the typed `code`: to `responder` when given (one
// connection attempt), else through the rendezvous. Blocks the caller, which
// must not be a thread of the endpoint's runtime. "joined subnet '<subnet>'",
// or the join error to answer with.
std::expected<std::string, ::vyn::wire::PairJoinError> pairing_join(quic::Endpoint endpoint, std::string subnet,
                                                             std::string code,
                                                             std::optional<proto::EndpointAddr> responder,
                                                             const PairHostEnv& env);

// ---- the member ----

// Serves one connection on "vyn-core/pair/0". Called on the runtime thread
// that accepted it; returns at once. A connection that finds the gate taken is
// closed with code 1 and "pairing busy", and nothing is logged.
void pairing_serve_member(quic::Connection conn, proto::NodePublicKey own_key,
                          std::shared_ptr<host::PairingLimiter> gate, PairHostEnv env);

// The host's plugins for both sides, with `env`.
decltype(host::NetHostPlugins::pair_member) pair_member_hook(PairHostEnv env);
decltype(host::NetHostPlugins::pair_join) pair_join_hook(PairHostEnv env);

// ---- the recording steps ----

// The node id text of a key: 64 lower-case hex.
std::string remote_node_id_hex(const proto::NodePublicKey& key);
// The address a connection proved for its peer as its record's JSON; none
// without any transport address.
std::optional<store::RosterAddress> remote_addr_json(const proto::EndpointAddr& addr);
// Remembers the peer's address in peer-addrs.json; a failure is one
// "PEER_ADDR_SEED_FAIL:" line.
void peer_addr_seed(const PairHostEnv& env, std::string_view node_hex, const std::optional<store::RosterAddress>& addr);
// The joiner's note of the member it paired with, and its warnings for the
// members it learned whose label is a reserved served prefix.
void roster_note_responder(store::RosterStore& roster, std::string_view subnet, std::string_view responder_hex,
                           const std::optional<store::RosterAddress>& addr, std::uint64_t now,
                           const std::function<void(std::string_view)>& log);
// The member's entry for a joiner; an earlier entry of that joiner stays.
store::RosterMergeOutcome roster_record_joiner(store::RosterStore& roster, std::string_view subnet,
                                               std::string_view joiner_hex, const std::optional<JoinerIntro>& intro,
                                               const std::optional<store::RosterAddress>& addr, std::uint64_t now,
                                               const std::function<void(std::string_view)>& log);
// This node's own entry in every subnet of the store, under the node's
// current lease epoch (not advanced).
void roster_refresh_self(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                         const PairHostEnv& env, std::uint64_t now);
// The joiner's capture of the subnet's declared mode into its access policy,
// or the advisory when it captured another one before. Never fails the join.
void capture_subnet_mode(const PairHostEnv& env, std::string_view subnet, std::optional<store::AccessMode> declared,
                         std::string_view own_hex);
std::string mode_advisory_text(std::string_view subnet, store::AccessMode old_mode, store::AccessMode new_mode);

// A ceremony error as the join error its user sees.
::vyn::wire::PairJoinError pair_join_error_from(const CeremonyError& error);

}  // namespace vyn::net
