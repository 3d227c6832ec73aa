// The node's subnets, "subnet.json" in the identity directory: reading and
// writing the whole store, finding and removing records, and the locked update
// that the command line and the daemon change it through. Read by the
// home-subnet rules, the visibility resolver and every user of seeds; the
// operations that create records and change seeds are in subnet/subnet_seeds.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::store {

// A posture heard from another member and not adopted yet.
struct DeclaredSeen {
    AccessMode mode = AccessMode::Open;
    std::uint64_t seen_ms = 0;
    bool operator==(const DeclaredSeen&) const = default;
};

struct SubnetRecord {
    std::string name;
    std::string seed_hex;
    std::uint64_t epoch = 0;
    std::optional<std::string> prev_seed_hex;
    std::optional<std::string> admin_seed_hex;
    std::optional<AccessMode> mode;
    std::optional<DeclaredSeen> declared_seen;
    std::optional<std::string> user;
    std::string created;
    bool hide_new_endpoints = false;
    bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
    std::vector<SubnetRecord> subnets;  // in the order they were added
    bool operator==(const SubnetStore&) const = default;
};

// The failure of every subnet store operation; `detail` is the subnet name as
// the caller gave it, or the failure's own text for Io.
struct SubnetStoreError {
    enum class Kind { AlreadyExists, NotFound, Io, ReservedName, EpochExhausted } kind = Kind::Io;
    std::string detail;
    // "subnet already exists: <name>", "subnet not found: <name>", "subnet store io: <text>",
    // "subnet name may not contain ':' (reserved): <name>",
    // "subnet epoch is at its largest value; cannot rotate: <name>"
    std::string text() const;
    bool operator==(const SubnetStoreError&) const = default;
};

// The store of the home's "subnet.json"; empty when it is missing or unreadable.
SubnetStore subnet_store_load();
// The store in a given file; empty when it is missing, unreadable or breaks a rule
// (a key twice, a wrong type, a mode other than "open" or "closed"). A file that
// is there but unusable is never taken silently for "no subnets": the first read
// of each state of it in a process says so on standard error, in one
// SUBNET_STORE_UNUSABLE line naming the file and its fault.
SubnetStore subnet_store_read(const Path& file);
// The store in a given file (empty when it is missing), or why the file that is
// there cannot be used: for a caller that must not go on without its subnets.
std::expected<SubnetStore, WholeFileError> subnet_store_read_checked(const Path& file);

// Writes the whole store (pretty JSON, durable, 0600) under the store's lock.
// Refuses with Io, leaving the file byte for byte, when the file there does not
// parse: a load reads such a file as empty, and saving that would drop every seed.
std::expected<void, SubnetStoreError> subnet_store_save(const SubnetStore& store);
std::expected<void, SubnetStoreError> subnet_store_write(const SubnetStore& store, const Path& file);

// Load, change and save under the store's lock, so that the command line and the
// daemon never lose one another's change. `change` returns whether to save. A
// file that is there but does not parse is refused before the change runs.
std::expected<void, SubnetStoreError> subnet_store_update(const std::function<bool(SubnetStore&)>& change);
std::expected<void, SubnetStoreError> subnet_store_update_at(const Path& file,
                                                             const std::function<bool(SubnetStore&)>& change);

// How subnet.json reads and writes, for callers that hold its lock themselves (lock_store).
const WholeFileFormat<SubnetStore>& subnet_store_format();

// The first record of exactly that name.
const SubnetRecord* subnet_store_find(const SubnetStore& store, std::string_view name);
SubnetRecord* subnet_store_find(SubnetStore& store, std::string_view name);
// The records in list order.
std::span<const SubnetRecord> subnet_records_iter(const SubnetStore& store);
// Removes every record of that name, keeping the others' order; true when one went.
bool subnet_store_remove(SubnetStore& store, std::string_view name);

}  // namespace vyn::store
