#pragma once
// The seed-proof exchange that gates every connection of the main peer
// protocol. On one stream the two nodes offer the subnets they hold, then
// prove, subnet by subnet, that they hold its seed (the current one, and
// around a rotation the previous one too). The result is the set of subnets
// in which the peer proved the current seed; a peer that proved only the
// previous seed of a subnet (a member that missed a rotation) is admitted
// with an empty set and handed the current seeds on the same stream, and a
// peer that proved nothing is turned away. After the proofs the two sides
// exchange roster rows (roster_exchange.hpp) and seeds (seed_share.hpp).
//
// The node's stores are reached only through the hooks the daemon hands in
// (SeedProofHooks); they block on files and locks, so the exchange runs them
// on a small pool of its own ("seedproof-io"), never on the network
// runtime's threads. The whole exchange is bounded by limits::seed_proof_time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/seedproof/proof_message.hpp"
#include "vyn/net/seedproof/proof_stream.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::net {

// A dial's failure when the membership proof admitted the peer in no subnet:
// this side's verdict, or the peer's, which closes the connection instead.
inline constexpr std::string_view seed_proof_refused_text = "seed-proof failed: peer is not a subnet member";

struct PreviousSeed {
    SeedSecret seed;
    std::uint64_t epoch = 0;
};

// One subnet's seed material as the seed source gives it for one connection.
struct SubnetSeed {
    std::string name;
    SeedSecret seed;
    std::uint64_t epoch = 0;
    std::optional<PreviousSeed> previous;  // none at epoch 0 or without a readable previous seed
    std::optional<SeedSecret> admin_seed;  // handed to a member that missed a rotation
};

// Gives each new connection a fresh list (every call reads the subnets again).
using SeedSource = std::function<std::vector<SubnetSeed>()>;

// Which proofs of a peer count in one subnet.
enum class SeedPolicy {
    AnySeed,      // the current or the previous seed
    Refuse,       // none
    CurrentOnly,  // the current seed only
};

struct ProofOutcome {
    std::set<std::string> verified;  // proven with the current seed
    std::vector<std::string> stale;  // proven only with the previous seed
    bool operator==(const ProofOutcome&) const = default;
};

// The store operations of the exchange, shared by every connection (a copy
// shares the same operations and their state). Each may block on files and
// locks. An operation left empty does nothing: an empty roster goes (the
// steps stay in line), nothing is merged, no seed is stored, and a peer is
// judged CurrentOnly.
struct SeedProofHooks {
    // This node's rows refreshed and the rows and tombstones of the verified
    // subnets, to send. `own_addr` is null when the endpoint has no address.
    std::function<RosterRows(const std::set<std::string>& verified, const store::RosterAddress& own_addr)>
        collect_roster;
    // A peer's rows, of which only those of verified subnets are taken.
    std::function<void(const RosterRows& received, const std::set<std::string>& verified)> merge_roster;
    std::function<SeedPolicy(std::string_view subnet, std::string_view peer_hex)> classify_peer;
    // Whether the subnet no longer admits the peer, from memory: a tombstone
    // refuses it there, or this node left the subnet. Asked on the network
    // runtime at each use of a connection (a stream either way). Empty:
    // classify_peer's Refuse answers it.
    std::function<bool(std::string_view subnet, std::string_view peer_hex)> peer_refused;
    // Takes a call to make each time peer_refused's answers may have changed
    // (a leave, a revocation learned): the host then closes every connection
    // they now refuse, so neither side goes on using it. Empty: only the check
    // at each use sees the change.
    std::function<void(std::function<void()> changed)> watch_refusals;
    // Takes a call to make each time a revocation lands (the tombstones gain
    // one, written here or learned from a peer), after the refused
    // connections are closed: the host then dials each peer it holds a
    // connection to afresh, since only a new connection's roster exchange
    // carries the tombstone, and the members it reaches refuse the revoked
    // node within a round trip instead of at the peer pump's next pass. Empty:
    // the pump's pass carries it.
    std::function<void(std::function<void()> revoked)> watch_revocations;
    // What the host learns of a peer's verdict on this node: `refused` when
    // the peer closed a dial with the proof refusal or a held connection as
    // no longer admitting this node, not `refused` each time a connection to
    // it is admitted. Runs on the network runtime. Empty: nothing is kept.
    std::function<void(std::string_view peer_hex, bool refused)> note_refused_by;
    // What the host learns of a peer's going: `departed` when its connection
    // closed with its goodbye as it stopped, not `departed` when it connects
    // again. Runs on the network runtime. Empty: nothing is kept.
    std::function<void(std::string_view peer_hex, bool departed)> note_departed;
    // What the host learns of a peer gone without a goodbye: `offline` when
    // its dial went unanswered while no connection to it was held, not
    // `offline` when it connects again. Empty: nothing is kept.
    std::function<void(std::string_view peer_hex, bool offline)> note_offline;
    // True when stored; only a 20-byte seed of a newer epoch (member) or a
    // different admin seed of no older epoch (admin) is.
    std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
        apply_admin_seed;
    std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
        apply_member_seed;
};

// The step a dial is in, shared between the network host and the dialing
// side of the exchange: "quic-connect", "seed-proof-send", "seed-proof-recv"
// or "roster-exchange". The accepting side never writes it.
class ProofPhase {
  public:
    ProofPhase();
    void set(std::string_view word);
    std::string get() const;

  private:
    struct Cell;
    std::shared_ptr<Cell> cell_;
};
ProofPhase proof_phase_new();  // holds "quic-connect"
void proof_phase_set(const ProofPhase& phase, std::string_view word);
std::string proof_phase_get(const ProofPhase& phase);

ProofNonce proof_nonce_new();

struct KeyedContext {
    ProofContext context;
    MeshKey key;
};
struct SubnetProofEntry {
    std::string subnet;
    KeyedContext current;
    std::optional<KeyedContext> previous;
};

// The seed list by name, pointing into the list; a name given twice keeps its
// first record.
using SeedMap = std::map<std::string, const SubnetSeed*, std::less<>>;
SeedMap seed_map_of(const std::vector<SubnetSeed>& seeds);

// One entry per name in order; none as soon as a name has no seed.
std::optional<std::vector<SubnetProofEntry>> proof_entries_build(const std::vector<std::string>& names,
                                                                 const SeedMap& seeds,
                                                                 const proto::NodePublicKey& dialer_key,
                                                                 const proto::NodePublicKey& acceptor_key,
                                                                 const ProofNonce& dialer_nonce,
                                                                 const ProofNonce& acceptor_nonce);
// The current epoch's proof, then the previous one's when there is one.
Proofs proofs_make(const SubnetProofEntry& entry, ProofRole own_role);
// The subnet's verdict for one received proofs message under the policy.
enum class ProofVerdict { Verified, Stale, Rejected };
ProofVerdict proof_verdict(const SubnetProofEntry& entry, const Proofs& received, ProofRole peer,
                           SeedPolicy policy);
// Every entry judged against its received list (same order); `policy_of`
// gives each subnet's policy (AnySeed everywhere without hooks).
ProofOutcome proofs_verify(const std::vector<SubnetProofEntry>& entries, const std::vector<Proofs>& received,
                           ProofRole peer, const std::function<SeedPolicy(std::string_view)>& policy_of);
// verified when it holds any; an empty set when only stale ones; else none.
std::optional<std::set<std::string>> proof_outcome_result(const ProofOutcome& outcome);

// The accepting side's answer list: the offered names it holds, sorted by
// bytes, each once.
std::vector<std::string> common_subnets(const std::vector<std::string>& offered, const SeedMap& seeds);

using ProofResult = std::optional<std::set<std::string>>;

// The exchange on one connection of the main protocol: the dialing side
// opens the stream, the accepting side takes the first one the peer opens.
// The peer's key is the one its handshake proved. `done` runs once, on any
// thread, with the subnets the peer proved, an empty set (stale only), or
// none (nothing proven, or the exchange broke off).
// `bound` limits the whole exchange (tests shorten it).
void seed_proof_exchange(quic::Connection connection, const proto::NodePublicKey& local_key, ProofRole role,
                         std::vector<SubnetSeed> seeds, std::optional<SeedProofHooks> hooks,
                         store::RosterAddress own_addr, ProofPhase phase, quic::Handler<ProofResult> done,
                         std::chrono::milliseconds bound = proto::limits::seed_proof_time);

// The same, with `admitted` told once the peer's admission is settled and
// before the rows and seeds spread, so that the connection may carry traffic
// meanwhile: on the accepting side once the dialer's proofs are judged and
// admit it (a refusal ends the exchange there, before this side's proofs); on
// the dialing side once the acceptor's proofs, which a refusing acceptor never
// shows, pass its own check. Without that point (a refusal, a break) it is not
// told at all. `done` runs at the end as above.
void seed_proof_exchange_admitting(quic::Connection connection, const proto::NodePublicKey& local_key,
                                   ProofRole role, std::vector<SubnetSeed> seeds,
                                   std::optional<SeedProofHooks> hooks, store::RosterAddress own_addr,
                                   ProofPhase phase, quic::Handler<ProofResult> admitted,
                                   quic::Handler<ProofResult> done,
                                   std::chrono::milliseconds bound = proto::limits::seed_proof_time);

// The same over a stream already open, with the peer's proven key, and the
// nonce the acceptor's greeting carried when there was one.
void seed_proof_exchange_on(std::unique_ptr<ProofStream> stream, const proto::NodePublicKey& local_key,
                            const proto::NodePublicKey& peer_key, ProofRole role,
                            std::vector<SubnetSeed> seeds, std::optional<SeedProofHooks> hooks,
                            store::RosterAddress own_addr, ProofPhase phase, quic::Handler<ProofResult> done,
                            std::chrono::milliseconds bound = proto::limits::seed_proof_time,
                            std::optional<ProofNonce> greeting = std::nullopt);

// Waits until no hook call the "seedproof-io" pool runs for an exchange on
// `context` still has its answer to hand back there. The owner of a runtime
// calls it once its threads have stopped and before the context goes: an
// exchange cut short by the stop may still be in a hook, and the hand-back
// reaches into the context.
void seed_proof_pool_calls_wait(const asio::io_context& context);

// The greeting of the main protocol's accepting side (quic::Greeting): a
// frame holding its nonce as a kind-0 message, sent before the client has
// proven anything, which a nonce may be. With it the dialer proves right
// after its offer, for every subnet it offers in sorted order, under that
// nonce; the acceptor answers the offer with the same nonce, still judges
// the dialer's proofs before it shows its own, and the admission costs one
// round trip less. Ends that take no greeting speak as before.
proto::Bytes proof_greeting_encode(const ProofNonce& nonce);
// The nonce, or none unless the bytes are exactly one such frame.
std::optional<ProofNonce> proof_greeting_decode(std::span<const std::uint8_t> bytes);

}  // namespace vyn::net
