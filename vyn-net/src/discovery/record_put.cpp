#include "record_put.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {

std::optional<proto::EndpointAddr> record_stored(const proto::NodePublicKey& key, const vyn_dht_item* stored,
                                                 std::int64_t unix_now) {
    if (!stored || !stored->has_item || !stored->value || !stored->sig) return std::nullopt;
    if (stored->value_len > proto::limits::addr_record_bytes) return std::nullopt;
    AddrRecordItem item;
    std::memcpy(item.key.data(), stored->key, item.key.size());
    item.seq = stored->seq;
    item.value.assign(stored->value, stored->value_len);
    std::memcpy(item.sig.data(), stored->sig, item.sig.size());
    item.salt.assign(stored->salt, stored->salt_len);
    auto addr = addr_record_read(item, key, unix_now);
    if (!addr) return std::nullopt;
    return std::move(*addr);
}

std::optional<RecordPut> record_put(const proto::NodeSigningKey& key, const proto::EndpointAddr& own, bool shared,
                                    const vyn_dht_item* stored, std::int64_t stored_seq, std::int64_t last_seq,
                                    std::size_t cap, std::int64_t unix_now) {
    const auto others = shared ? record_stored(key.public_key(), stored, unix_now) : std::nullopt;
    if (others && addr_record_holds(*others, own)) return std::nullopt;
    const auto seq = std::max({unix_now, stored_seq + 1, last_seq + 1});
    const auto item = others ? addr_record_sign_shared(key, own, *others, seq) : addr_record_sign(key, own, seq);
    // The value is one bencoded string: the table stores what follows its length.
    const auto colon = item.value.find(':');
    if (colon == std::string::npos || item.value.size() - colon - 1 > cap) return std::nullopt;
    RecordPut out;
    out.text = std::string(std::string_view(item.value).substr(colon + 1));
    std::memcpy(out.sig.data(), item.sig.data(), out.sig.size());
    out.seq = item.seq;
    return out;
}

std::optional<RecordPut> record_put_latest(const proto::NodeSigningKey& key, LatestRecord& latest, bool shared,
                                           const vyn_dht_item* stored, std::int64_t stored_seq, std::size_t cap,
                                           std::int64_t unix_now) {
    std::lock_guard lock(latest.mu);
    auto put = record_put(key, latest.addr, shared, stored, stored_seq, latest.seq, cap, unix_now);
    if (put) latest.seq = put->seq;
    return put;
}

}  // namespace vyn::net::discovery
