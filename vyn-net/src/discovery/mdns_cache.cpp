#include "vyn/net/discovery/mdns_cache.hpp"

#include <algorithm>

#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {

namespace limits = proto::limits;

bool MdnsCache::learn(const MdnsRecord& record, Clock::time_point now) {
    auto text = proto::endpoint_addr_text(record.addr);
    auto it = records_.find(text);
    if (it != records_.end()) by_expiry_.erase({it->second.expires, &it->first});
    if (record.ttl == 0) {
        if (it != records_.end()) records_.erase(it);
        return false;
    }
    const auto expires =
        now + std::min<std::chrono::seconds>(std::chrono::seconds(record.ttl), limits::mdns_record_ttl);
    if (it == records_.end()) {
        drop_expired(now);
        if (records_.size() >= limits::mdns_cached_records) {
            const auto soonest = by_expiry_.begin();
            records_.erase(*soonest->second);
            by_expiry_.erase(soonest);
        }
        // The record as its text holds it: one key, one form.
        auto addr = proto::endpoint_addr_bounded(record.addr);
        it = records_.emplace(std::move(text), Held{std::move(addr), expires}).first;
    } else {
        it->second.expires = expires;
    }
    by_expiry_.emplace(expires, &it->first);
    return true;
}

std::vector<proto::EndpointAddr> MdnsCache::find(const proto::NodePublicKey& id, Clock::time_point now) {
    drop_expired(now);
    std::vector<proto::EndpointAddr> out;
    for (const auto& [text, held] : records_)
        if (held.addr.id == id) out.push_back(held.addr);
    return out;
}

void MdnsCache::drop_expired(Clock::time_point now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
        records_.erase(*by_expiry_.begin()->second);
        by_expiry_.erase(by_expiry_.begin());
    }
}

bool MdnsAnswerPacer::ready(const proto::NodePublicKey& id, Clock::time_point now) {
    auto [it, fresh] = last_.try_emplace(proto::public_key_hex(id), now);
    if (fresh) return true;
    if (now - it->second < limits::mdns_answer_interval) return false;
    it->second = now;
    return true;
}

void MdnsAnswerPacer::forget(const proto::NodePublicKey& id) {
    last_.erase(proto::public_key_hex(id));
}

}  // namespace vyn::net::discovery
