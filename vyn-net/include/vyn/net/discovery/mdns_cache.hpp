#pragma once
// What the mDNS responder keeps of what other hosts send it: the records
// other nodes announced, believed for limits::mdns_record_ttl at most and
// limits::mdns_cached_records at once, and when a record of ours may be
// multicast again in answer to a query (limits::mdns_answer_interval). Plain
// values over a given clock: the responder's thread owns them.

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vyn/net/discovery/mdns_wire.hpp"

namespace vyn::net::discovery {

class MdnsCache {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes a record heard at `now`. A TTL of 0 takes back the equal record;
    // any other is believed until now + min(TTL, mdns_record_ttl), renewing an
    // equal one. A new record past the bound pushes out the one soonest to
    // expire. True unless it was a goodbye.
    bool learn(const MdnsRecord& record, Clock::time_point now);
    // The records believed for `id` at `now`, one per publisher.
    std::vector<proto::EndpointAddr> find(const proto::NodePublicKey& id, Clock::time_point now);
    // The records held, expired ones not yet dropped included.
    std::size_t size() const { return records_.size(); }

  private:
    void drop_expired(Clock::time_point now);

    struct Held {
        proto::EndpointAddr addr;
        Clock::time_point expires;
    };
    std::map<std::string, Held> records_;  // by canonical text: one entry per publisher's record
    std::set<std::pair<Clock::time_point, const std::string*>> by_expiry_;
};

// When a query may be answered: at most once per mdns_answer_interval for one
// id, however often any host asks.
class MdnsAnswerPacer {
  public:
    using Clock = std::chrono::steady_clock;
    // True (and the answer counted) when the last answer for `id` was
    // mdns_answer_interval or more before `now`.
    bool ready(const proto::NodePublicKey& id, Clock::time_point now);
    // Forgets an id no endpoint of the process holds any longer.
    void forget(const proto::NodePublicKey& id);
    std::size_t size() const { return last_.size(); }

  private:
    std::map<std::string, Clock::time_point> last_;  // by node id text
};

}  // namespace vyn::net::discovery
