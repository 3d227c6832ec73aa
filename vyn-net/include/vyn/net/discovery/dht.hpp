#pragma once
// Address lookup beyond the local network: the Mainline DHT's signed mutable
// items (BEP 44), through libtorrent. Each endpoint (the main one and every
// meet endpoint) publishes its signed address record under its own key (a
// meet identity's holders gather into one record), and a dial of a bare id
// looks the id up; a record that does not hold (another
// key's, stale, malformed: addr_record.hpp) is never handed to a dial.
//
// One table node per process, started by the first provider with the
// bootstrap nodes of the settings and kept until exit; it runs on
// libtorrent's threads and one "vyn-dht" thread of ours (alerts, renewals,
// the bound on lookups). No libtorrent type is in this header.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyn/net/discovery/discovery.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::discovery {

struct DhtSettings {
    // "host:port" of the nodes the table is joined through; none: no table.
    std::vector<std::string> bootstrap;
    std::uint16_t port = 0;  // the table node's UDP port; 0 lets the system pick
    // The key is held by other endpoints at once (every member's meet
    // endpoint of a subnet and step): the record put gathers the addresses
    // of those stored with ours.
    bool shared_key = false;
    // The first record goes out at once rather than in its turn within the
    // pace the table's bootstrap nodes allow (record_schedule.hpp): someone
    // is about to look for it.
    bool first_put_at_once = false;
    // The unix second the record's time is over (a meet record's step ends):
    // a change after it is not put, since the next step's record serves
    // whoever would look this one up (record_due.hpp). 0: never.
    std::int64_t current_until = 0;
    // Where the table node keeps what it sent the bootstrap nodes within
    // their window, so that a process started again soon after goes on
    // counting it (none: each process counts from nothing). Read by the
    // first provider, which starts the node.
    std::filesystem::path spent_file = {};
};

// A provider publishing under `key` and looking ids up on the process's
// table node. Fails with the reason when the settings do not read (a
// bootstrap name past its bound, too many of them) or the node cannot start.
std::expected<std::unique_ptr<Provider>, std::string> dht_provider(const DhtSettings& settings,
                                                                   const proto::NodeSigningKey& key);

// The bootstrap list as the settings give it: comma-separated "host:port".
std::expected<std::vector<std::string>, std::string> dht_bootstrap_parse(std::string_view text);

// How long every bootstrap node named by address has left this process's
// table node unanswered, once a lookup that found nothing has asked them;
// none while any answers (or the process has no table node). A table node
// (libtorrent's) stops answering an address that sent it 50 packets within
// 10 s, for five minutes: a join that failed meanwhile says so.
std::optional<std::chrono::seconds> dht_bootstrap_silence();

// Someone waits now on the lookups of `id` (a joiner's of a subnet's meet
// identity): they go at once, and again while they find nothing, where any
// other lookup goes at an idle pace and one that found nothing waits before
// it asks again (the bootstrap nodes count what a whole household behind one
// NAT sends them). With `again` false it is asked once, not again while it
// finds nothing (a joiner's look at the steps either side of its own).
// Nothing while the process has no table node.
void dht_lookup_wanted(const proto::NodePublicKey& id, bool again = true);

}  // namespace vyn::net::discovery
