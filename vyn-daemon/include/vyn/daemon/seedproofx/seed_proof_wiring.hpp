#pragma once
// How the seed-proof exchange reaches this node's stores: the seed source,
// which gives each new connection a fresh list of subnet seeds read from
// subnet.json, and the hooks, which judge a peer by the roster, refresh and
// merge roster rows, learn peer addresses and adopt seeds handed over by a
// member that rotated. The daemon builds one of each before it starts the
// network host and hands both to it in its start configuration, so no
// connection is ever judged without them.
//
// Every change of roster.json, peer-addrs.json and subnet.json is one locked
// update (load, change and save under the file's lock), so exchanges running
// at once, and the command line and the brain beside them, never drop one
// another's rows or an adopted seed. The operations block on those files;
// the exchange runs them off the network runtime's threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"

namespace vyn::daemon {

// The node's epoch counter shared by every copy of the hooks: one roster
// collection heals and reads it at a time.
struct SharedEpoch {
    std::mutex mutex;
    store::EpochCounter counter;
};

// What this node writes into its own roster rows besides its address.
struct OwnRowFacts {
    std::string label;       // the computer name, or empty
    std::string machine_id;  // the hashed machine identity, or empty
    std::string last_seen;   // decimal Unix seconds of the ceremony clock
};
OwnRowFacts own_row_facts(const store::Path& home);

// The subnet seeds of the home's subnet.json in file order. A record whose
// seed is not 40 hexadecimal digits is left out; the previous seed is there
// only above epoch 0 and when it reads, the admin seed only when it reads.
std::vector<net::SubnetSeed> subnet_seeds_load_in(const store::Path& home);
std::vector<net::SubnetSeed> subnet_seeds_load();
net::SeedSource seed_source_new_in(store::Path home);
net::SeedSource seed_source_new();

// The hook operations over one home.
// Refuse for a peer tombstoned in the subnet, AnySeed for a member of it,
// CurrentOnly for any other peer.
net::SeedPolicy classify_peer(const store::Path& home, std::string_view subnet, std::string_view peer_hex);
// Refreshes this node's row in each verified subnet (lease healed past our
// replicated rows), saves, and returns the rows and tombstones of those
// subnets. With nothing verified no row is refreshed and nothing is sent.
net::RosterRows collect_roster(const store::Path& home, std::string_view node_hex, SharedEpoch& epoch,
                               const std::set<std::string>& verified, const store::RosterAddress& own_addr,
                               const OwnRowFacts& facts);
// Merges the received rows and tombstones of verified subnets (a row only
// replaces one with a lower lease), then learns the addresses they advertise.
void merge_roster(const store::Path& home, std::string_view node_hex, const net::RosterRows& received,
                  const std::set<std::string>& verified);
// A 20-byte seed of an epoch above the record's becomes its seed (the old one
// its previous seed); true when stored.
bool apply_member_seed(const store::Path& home, std::string_view subnet, std::span<const std::uint8_t> seed,
                       std::uint64_t epoch);
// A 20-byte admin seed of no older epoch that differs from the stored one is
// stored; true when stored.
bool apply_admin_seed(const store::Path& home, std::string_view subnet, std::span<const std::uint8_t> seed,
                      std::uint64_t epoch);

// The bundle over a home: the node id from its node key (empty when the key
// can be neither read nor made) and its epoch counter, shared by all copies.
net::SeedProofHooks seed_proof_hooks_new_in(store::Path home);
net::SeedProofHooks seed_proof_hooks_new();
// A copy sharing the same operations and their state.
net::SeedProofHooks seed_proof_hooks_clone(const net::SeedProofHooks& hooks);

}  // namespace vyn::daemon
