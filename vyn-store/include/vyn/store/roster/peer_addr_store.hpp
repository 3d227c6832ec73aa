// The peer addresses, "peer-addrs.json" in the identity directory: the last
// network address at which this node reached each peer node, keyed by the
// peer's node id, and the set of nodes whose address failed at the last dial
// (suspect: kept, but not handed out). The peer pump records and suspects
// addresses, the seed-proof exchange records those of roster members, and the
// pump and the command line look them up.
//
// Readers load it whole without a lock; every change goes through the locked
// update (load, change and save under "peer-addrs.json.lock"), and a save
// never replaces a file that exists but does not read.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Every target precompiles the JSON header, so holding values costs nothing here.
#include <nlohmann/json.hpp>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// A node's address record as the network layer writes it: an object whose
// "id" is the node id. The store looks at nothing else inside it.
using PeerAddress = nlohmann::ordered_json;

struct PeerAddrStore {
    std::map<std::string, PeerAddress> addrs;  // node id -> address, ordered by bytes
    std::set<std::string> suspect;             // node ids whose address failed at the last dial
    bool operator==(const PeerAddrStore&) const = default;
};

IoResult<Path> peer_addrs_json_path();

// The file's text: pretty, two spaces; "addrs" always, "suspect" only when not
// empty; both sorted; no line feed at the end.
std::string peer_addr_store_text(const PeerAddrStore& store);
// A text as the store; why not, when it is not one. A repeated top-level key
// refuses it, a node id given twice in "addrs" keeps the later value; the top
// level may be an array of its two values.
std::expected<PeerAddrStore, std::string> peer_addr_store_parse(std::string_view text);

// Empty when the file is missing, unreadable or not such a store (nothing is reported).
PeerAddrStore peer_addr_store_load();
PeerAddrStore peer_addr_store_read(const Path& file);

// Writes the whole store under the lock; refuses, leaving the file as it is,
// when the file there exists and does not read (a file of nothing but NUL
// bytes or blank space holds nothing and is replaced).
IoResult<void> peer_addr_store_save_at(const PeerAddrStore& store, const Path& file);
// Load, change and save under the lock; `change` returns whether to save.
IoResult<void> peer_addr_store_update_at(const Path& file, const std::function<bool(PeerAddrStore&)>& change);

// The address's "id" text; none unless it is an object with a string "id".
std::optional<std::string> peer_addr_json_id(const PeerAddress& address);
// The address to dial: only for a node that is not suspect and whose stored
// address names it as its "id".
std::optional<PeerAddress> peer_addrs_lookup(const PeerAddrStore& store, std::string_view node_id);
// The stored value, whatever it is (null included); none when there is none.
std::optional<PeerAddress> peer_addr_get(const PeerAddrStore& store, std::string_view node_id);
bool peer_addr_is_suspect(const PeerAddrStore& store, std::string_view node_id);

// Stores the address and lifts the node's suspicion; true when the store
// changed. An address whose "id" is not the node id is refused with one line
// on standard error, "PEERADDR_INVARIANT_REJECT:<node>: refused a mapping
// whose address.id is Some("<id>") (outer key must equal address.id)" (None
// for an address without a text "id"), and changes nothing. An equal address
// (member order aside) changes the store only by lifting a suspicion.
bool peer_addr_record(PeerAddrStore& store, std::string_view node_id, const PeerAddress& address);
// Marks a node with a stored address suspect; true when it was not yet.
bool peer_addr_mark_suspect(PeerAddrStore& store, std::string_view node_id);
// Removes the node's address and suspicion; true when an address was removed.
bool peer_addr_forget(PeerAddrStore& store, std::string_view node_id);

// peer_addr_record and peer_addr_mark_suspect on the file, under its lock,
// saving only when the store changed.
IoResult<void> peer_addr_record_at(const Path& file, std::string_view node_id, const PeerAddress& address);
IoResult<void> peer_addr_mark_suspect_at(const Path& file, std::string_view node_id);

}  // namespace vyn::store
