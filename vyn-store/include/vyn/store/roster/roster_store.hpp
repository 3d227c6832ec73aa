// The roster, "roster.json" in the identity directory: the nodes this node
// knows as members of its subnets (one entry per node and subnet, with the
// lease epoch the node announced) and the (subnet, key) pairs removed from a
// subnet (tombstones). The pairing ceremony records new members into it, the
// seed-proof exchange merges peers' rosters, the peer pump reads whom to dial
// and refreshes the node's own entries, and the subnet and node commands list,
// prune and revoke.
//
// Readers load it whole without a lock; every change goes through
// roster_store_update (load, change and save under "roster.json.lock"), and a
// save never replaces a file that exists but does not read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Every target precompiles the JSON header, so holding a value costs nothing here.
#include <nlohmann/json.hpp>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// An entry's network address record, kept and returned as the network layer
// gave it (keys in their order).
using RosterAddress = nlohmann::ordered_json;

struct RosterEntry {
    std::string pubkey_hex;  // 64 lower-case hex digits
    std::string subnet;
    std::string label;
    std::string machine_id;
    std::optional<RosterAddress> address;  // absent when the network layer gave none
    std::string last_seen;                 // decimal Unix seconds
    std::uint64_t lease_epoch = 0;
    bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
    std::string pubkey_hex;
    std::string subnet;
    std::string stamp;  // decimal Unix seconds; a peer's stamp is kept
    bool operator==(const Tombstone&) const = default;
};

struct RosterStore {
    std::vector<RosterEntry> members;  // in the order they were first added
    std::vector<Tombstone> tombstones;
    bool operator==(const RosterStore&) const = default;
};

struct RosterStoreError {
    enum class Kind { Io } kind = Kind::Io;
    std::string detail;
    std::string text() const;  // "roster store io: <detail>"
    bool operator==(const RosterStoreError&) const = default;
};

enum class RosterMergeOutcome { Added, Replaced, Kept };

// ---- The file ----

// The file's text: pretty, two spaces, "members" then "tombstones", an absent
// address left out, no line feed at the end.
std::string roster_store_text(const RosterStore& store);
// A text as a roster; why not, when it is not one. Every object refuses a
// repeated key; a member or tombstone may be an array of its values in order.
std::expected<RosterStore, std::string> roster_store_parse(std::string_view text);

// The roster of the home's "roster.json"; empty when the file is missing,
// unreadable or not a roster (nothing is reported).
RosterStore roster_store_load();
RosterStore roster_store_load_at(const Path& file);

// Writes the whole store durably under the lock. Refuses, leaving the file as
// it is, when the file there exists and does not read: a load saw it as empty,
// and saving that would drop every member. A file of nothing but NUL bytes or
// blank space holds nothing and is replaced.
std::expected<void, RosterStoreError> roster_store_save(const RosterStore& store);
std::expected<void, RosterStoreError> roster_store_save_at(const RosterStore& store, const Path& file);
// Load, change and save under the lock, so that the command line, the daemon
// and the brain never lose one another's change. `change` returns whether to
// save. A file that exists and does not read is refused before the change runs.
std::expected<void, RosterStoreError> roster_store_update(const std::function<bool(RosterStore&)>& change);
std::expected<void, RosterStoreError> roster_store_update_at(const Path& file,
                                                             const std::function<bool(RosterStore&)>& change);

// identity/attachment.json, the attachment records of the access policy.
IoResult<Path> attachment_json_path();

// ---- Queries (subnet first, key second) ----

// The first entry of that pair, tombstoned or not.
const RosterEntry* roster_find(const RosterStore& store, std::string_view subnet,
                               std::string_view pubkey_hex);
bool roster_is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);
// Found and not tombstoned: a live member of that subnet.
bool roster_is_member(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);
// The live entries of a subnet, in list order.
std::vector<const RosterEntry*> roster_members_of_subnet(const RosterStore& store, std::string_view subnet);
// A live member of any subnet: an entry with that key whose own subnet holds no
// tombstone for it.
bool roster_knows_live(const RosterStore& store, std::string_view pubkey_hex);
// The highest lease epoch of any entry with that key, tombstoned ones
// included; 0 when there is none.
std::uint64_t roster_max_lease_epoch(const RosterStore& store, std::string_view pubkey_hex);
// Copies of a subnet's entries (tombstoned ones included) and its tombstones:
// what a peer of that subnet is handed.
RosterStore roster_subnet_slice(const RosterStore& store, std::string_view subnet);

// ---- Changes in memory (tombstones are not consulted) ----

// Replaces the pair's first entry in its place, every field included (an
// absent address removes the stored one), or appends a new entry.
void roster_upsert(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view label, std::string_view machine_id, std::optional<RosterAddress> address,
                   std::string_view last_seen, std::uint64_t lease_epoch);
// Added when the pair is new (appended); Replaced in place when the incoming
// lease epoch is strictly higher; Kept otherwise (the incoming entry dropped).
RosterMergeOutcome roster_merge_entry(RosterStore& store, RosterEntry entry);
// roster_merge_entry for each entry in order, with the outcomes in order: a
// peer's whole roster is looked up by key in one index, never with a pass
// over the store per entry.
std::vector<RosterMergeOutcome> roster_merge_entries(RosterStore& store,
                                                     std::span<const RosterEntry> entries);
// Appends a tombstone unless the pair has one already (whatever its stamp).
void roster_add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                          std::string_view stamp);
// Removes every tombstone of the pair; true when one went.
bool roster_lift_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);

}  // namespace vyn::store
