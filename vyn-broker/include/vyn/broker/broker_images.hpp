#pragma once
// The broker's answers about what runs: its own image, the coordinator (brain)
// image the running brain announced, the network reactor's health and the
// controller stall counters. The coordinator image is this feature's state.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/broker_hosts.hpp"

namespace vyn::broker {

class BrokerServer;

struct CoordinatorImage {
    std::string version;
    std::uint64_t generation = 0;
};

bool generation_is_current(std::optional<std::uint64_t> current, std::uint64_t generation);
// The slot's version, only while the brain that announced it is the running one.
std::optional<std::string> coordinator_image_version_if_current(const std::optional<CoordinatorImage>& slot,
                                                                std::optional<std::uint64_t> current);

// The image the running brain announced, judged against the running brain
// generation under the slot's lock.
class CoordinatorImageSlot {
  public:
    // Kept, and true, only when its generation is the running one's.
    bool announce(CoordinatorImage image);
    std::optional<std::string> version_if_current() const;

  private:
    mutable std::mutex mu_;
    std::optional<CoordinatorImage> image_;
};

void broker_image_reply(BrokerConn& conn);
void coordinator_image_reply(const CoordinatorImageSlot& slot, BrokerConn& conn);
// A payload that does not read, or a generation that is not the running one's,
// is answered `accepted` false and leaves the slot alone.
void coordinator_image_announce(CoordinatorImageSlot& slot, const Envelope& request, BrokerConn& conn);
void net_reactor_diag_reply(const BrokerHosts& hosts, BrokerConn& conn);

// "broker-image", "coordinator-image", "coordinator-image-announce",
// "net-reactor-diag" and "stall-evicts".
void images_register_handlers(BrokerServer& server, CoordinatorImageSlot& slot, const BrokerHosts& hosts);

}  // namespace vyn::broker
