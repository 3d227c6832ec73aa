#include "lookup_table.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vyn/net/discovery/addr_record.hpp"

namespace vyn::net::discovery {

bool LookupTable::held(const proto::Key32& key, Clock::time_point now, bool silent) {
    if (gets_.contains(key) || pace_.wanted(key, now)) return false;
    // Wanted once: held after a miss as any other, but not while silent.
    if (pace_.wanted_once(key, now)) return pace_.held(key, now);
    // The bootstrap nodes answer no one of ours now: only a join's lookups go.
    return silent || (!found_at_.contains(key) && pace_.held(key, now));
}

bool LookupTable::resolve(const proto::NodePublicKey& id, Resolved done, Clock::time_point now,
                          TableWindow& window) {
    const auto key = proto::public_key_bytes(id);
    bool start = false;
    auto it = gets_.find(key);
    const bool fresh = it == gets_.end();
    if (fresh) {
        it = gets_.emplace(key, Get{id, {}, {}, {}, {}, {}, -1}).first;
        it->second.kind = pace_.wanted(key, now)        ? Kind::Now
                          : pace_.wanted_once(key, now) ? Kind::Once
                          : recently_found(key, now)    ? Kind::Refresh
                                                        : Kind::Idle;
    } else if (it->second.kind != Kind::Now && pace_.wanted(key, now)) {
        // Someone now waits on a lookup that went at an idle pace.
        if (it->second.queued && it->second.kind == Kind::Idle) ++queued_gets_;
        it->second.kind = Kind::Now;
    }
    auto& g = it->second;
    const double limit = get_limit(g);
    if (!fresh) {
        // Someone new waits on a lookup that has found nothing: the
        // table is asked again once the last ask is
        // `lookup_ask_spacing` old. A meet probe looks its identity up
        // again every second, and each look joined the lookup begun
        // before it, whose one second ask had come too early for a
        // member's record put a moment late (a member busy renewing
        // a dozen subnets, a loaded machine): nothing asked again
        // until the lookup's bound, and the join waited seconds for
        // a record long there.
        if (g.kind == Kind::Now && !g.queued && !g.best && now - g.asked >= lookup_ask_spacing &&
            window.try_spend(now, TableBudget::get_cost, limit)) {
            g.asked = now;
            g.reask = Clock::time_point::max();
            start = true;
        }
    } else {
        // Held to the budget as a put is: a joiner looking up a dozen
        // subnets' meet records in a row, each again and again until
        // a member answers, sent a bootstrap node past what it allows
        // and was cut off for five minutes. A lookup the window has
        // no room for waits for it, first in line before any put.
        start = window.try_spend(now, TableBudget::get_cost, limit);
        if (start) {
            g.deadline = now + lookup_bound;
            g.reask = reask_after(g, now);
            g.asked = now;
        } else {
            g.deadline = now + TableBudget::window + lookup_bound;
            g.reask = Clock::time_point::max();
            g.queued = true;
            if (g.kind != Kind::Idle) ++queued_gets_;
        }
    }
    g.waiting.push_back(std::move(done));
    return start;
}

LookupTable::Steps LookupTable::on_item(const vyn_dht_item& a, Clock::time_point now, std::int64_t unix_now,
                                        TableWindow& window, SeedSilence& silence) {
    Steps steps;
    proto::Key32 key{};
    std::memcpy(key.data(), a.key, key.size());
    auto it = gets_.find(key);
    // A lookup still waiting for the budget has asked nothing yet.
    if (it == gets_.end() || it->second.queued) return steps;
    auto& g = it->second;
    if (a.has_item) {
        AddrRecordItem item;
        item.key = key;
        item.seq = a.seq;
        item.value.assign(a.value, a.value_len);
        std::memcpy(item.sig.data(), a.sig, item.sig.size());
        item.salt.assign(a.salt, a.salt_len);
        // A record that does not hold is dropped here, before any dial sees it.
        if (auto addr = addr_record_read(item, g.id, unix_now); addr && a.seq > g.best_seq) {
            g.best = std::move(*addr);
            g.best_seq = a.seq;
            g.deadline = std::min(g.deadline, now + lookup_gather);
        }
    }
    if (!a.authoritative) return steps;
    Answer answer{std::move(g.waiting), {}};
    lookup_ended(key, g.best.has_value(), now);
    if (g.best) {
        found_at_[key] = now;
        answer.found.push_back(std::move(*g.best));
    } else {
        steps.ping = silence.ping_due(now, window);
    }
    gets_.erase(it);
    steps.answers.push_back(std::move(answer));
    return steps;
}

LookupTable::Steps LookupTable::expire(Clock::time_point now, TableWindow& window, SeedSilence& silence) {
    Steps steps;
    std::erase_if(found_at_, [&](const auto& kv) { return now - kv.second >= refresh_recent; });
    pace_.sweep(now);
    for (auto it = gets_.begin(); it != gets_.end();) {
        if (it->second.deadline > now) {
            if (it->second.queued) {
                if (window.try_spend(now, TableBudget::get_cost, get_limit(it->second))) {
                    it->second.queued = false;
                    if (it->second.kind != Kind::Idle) --queued_gets_;
                    it->second.deadline = now + lookup_bound;
                    it->second.reask = reask_after(it->second, now);
                    it->second.asked = now;
                    steps.ask.push_back(it->first);
                }
            } else if (!it->second.best && it->second.reask <= now &&
                       window.try_spend(now, TableBudget::get_cost, get_limit(it->second))) {
                it->second.reask = Clock::time_point::max();
                it->second.asked = now;
                steps.ask.push_back(it->first);
            }
            ++it;
            continue;
        }
        if (it->second.queued && it->second.kind != Kind::Idle) --queued_gets_;
        // One that asked and heard nothing by its bound (the
        // bootstrap nodes silent, restarting, or holding us off)
        // waits as one that found nothing: asked again at once, it
        // only adds to what they count against us.
        if (!it->second.queued) lookup_ended(it->first, it->second.best.has_value(), now);
        std::vector<EndpointAddr> found;
        if (it->second.best) {
            found_at_[it->first] = now;
            found.push_back(std::move(*it->second.best));
        }
        if (found.empty() && !it->second.queued) steps.ping = silence.ping_due(now, window) || steps.ping;
        steps.answers.push_back({std::move(it->second.waiting), std::move(found)});
        it = gets_.erase(it);
    }
    return steps;
}

double LookupTable::get_limit(const Get& g) {
    switch (g.kind) {
        case Kind::Now:
        case Kind::Once: return TableBudget::at_once_packets;
        case Kind::Refresh: return TableBudget::window_packets;
        case Kind::Idle: break;
    }
    return LookupPace::idle_packets;
}

// A lookup that found nothing asks once more a second later, unless it
// goes at an idle pace: a record put just after a join's first ask is
// found within the lookup, but a roster entry that never comes online is
// not asked twice per dial.
LookupTable::Clock::time_point LookupTable::reask_after(const Get& g, Clock::time_point now) {
    return g.kind == Kind::Idle || g.kind == Kind::Once ? Clock::time_point::max() : now + lookup_reask;
}

// As a lookup that asked ends: what it found (or not) sets when the key
// may be asked again.
void LookupTable::lookup_ended(const proto::Key32& key, bool found, Clock::time_point now) {
    if (found)
        pace_.found(key);
    else
        pace_.missed(key, now);
}

// Entries older than `refresh_recent` go as they are met, and all of them
// at the sweep in `expire`, so the map holds only the keys found within it.
bool LookupTable::recently_found(const proto::Key32& key, Clock::time_point now) {
    const auto it = found_at_.find(key);
    if (it == found_at_.end()) return false;
    if (now - it->second < refresh_recent) return true;
    found_at_.erase(it);
    return false;
}

}  // namespace vyn::net::discovery
