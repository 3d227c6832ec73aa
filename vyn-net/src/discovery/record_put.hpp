// What one put of a node's address record stores: the record signed under a
// sequence past the one stored now and past our last, and, under a key other
// endpoints hold too (a subnet's meet identity), merged with the other
// holders' addresses stored now. The table hands over what it found stored
// as raw bytes (from a bootstrap node, unchecked): it is read as a record of
// that key first, and what does not read is treated as nothing stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dht_table_api.h"
#include "vyn/net/discovery/addr_record.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::discovery {

// The record stored now under `key`, when it reads as one of that key
// signed, within its age at `unix_now`.
std::optional<proto::EndpointAddr> record_stored(const proto::NodePublicKey& key, const vyn_dht_item* stored,
                                                 std::int64_t unix_now);

// The value the table stores (the bencoded string's text) and its signature
// and sequence, for `own` under `key` over `stored` (under a shared key,
// merged with the addresses stored); `last_seq` is our last put's sequence.
// None when the stored record already holds all of ours (nothing to put), or
// the value would pass `cap`.
struct RecordPut {
    std::string text;
    std::array<std::uint8_t, 64> sig{};
    std::int64_t seq = 0;
};
std::optional<RecordPut> record_put(const proto::NodeSigningKey& key, const proto::EndpointAddr& own, bool shared,
                                    const vyn_dht_item* stored, std::int64_t stored_seq, std::int64_t last_seq,
                                    std::size_t cap, std::int64_t unix_now);

// What a key's next put signs: the newest record, and the sequence its
// last put took. A record changed again within the second (an endpoint
// that gets its relayed address just after the bind) must still go past
// the one put before it, and a put that runs after a later one must not
// bring back the older record: every put signs the newest.
struct LatestRecord {
    explicit LatestRecord(proto::EndpointAddr a) : addr(std::move(a)) {}
    std::mutex mu;
    proto::EndpointAddr addr;
    std::int64_t seq = 0;
};

// record_put of the newest record, on the library's thread once the
// table's nodes for the key are found; the sequence it signs becomes the
// last.
std::optional<RecordPut> record_put_latest(const proto::NodeSigningKey& key, LatestRecord& latest, bool shared,
                                           const vyn_dht_item* stored, std::int64_t stored_seq, std::size_t cap,
                                           std::int64_t unix_now);

}  // namespace vyn::net::discovery
