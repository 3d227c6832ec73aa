#pragma once
// The broker's answers about what runs: its own image, the coordinator (brain)
// image the running brain announced, and the network reactor's health.

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/broker/broker_state.hpp"

namespace vyn::broker {

bool generation_is_current(std::optional<std::uint64_t> current, std::uint64_t generation);
// The slot's version, only while the brain that announced it is the running one.
std::optional<std::string> coordinator_image_version_if_current(const std::optional<CoordinatorImage>& slot,
                                                                std::optional<std::uint64_t> current);

void broker_image_reply(BrokerConn& conn);
void coordinator_image_reply(BrokerState& broker, BrokerConn& conn);
// A payload that does not read, or a generation that is not the running one's,
// is answered `accepted` false and leaves the slot alone.
void coordinator_image_announce(BrokerState& broker, const Envelope& request, BrokerConn& conn);
void net_reactor_diag_reply(BrokerState& broker, BrokerConn& conn);

}  // namespace vyn::broker
