#include "vyn/broker/broker_images.hpp"

#include <chrono>

#include "vyn/sys/env.hpp"
#include "vyn/wire/net_reactor_diag.hpp"

namespace vyn::broker {

namespace {

std::uint32_t own_pid() {
    return sys::current_pid();
}

std::uint64_t wall_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

bool generation_is_current(std::optional<std::uint64_t> current, std::uint64_t generation) {
    return current && *current == generation;
}

std::optional<std::string> coordinator_image_version_if_current(const std::optional<CoordinatorImage>& slot,
                                                                std::optional<std::uint64_t> current) {
    if (!slot || !generation_is_current(current, slot->generation)) return std::nullopt;
    return slot->version;
}

void broker_image_reply(BrokerConn& conn) {
    // The daemon supervises and brokers in one process: both ids are its own.
    BrokerImageReply reply{std::string(broker_version), own_pid(), own_pid()};
    send_envelope(conn, envelope_new("broker-image-reply", proto::encode_record(reply)));
}

void coordinator_image_reply(BrokerState& broker, BrokerConn& conn) {
    CoordinatorImageReply reply;
    {
        std::lock_guard lock(broker.coordinator_mu);
        reply.version =
            coordinator_image_version_if_current(broker.coordinator_image, brain_generation_current());
    }
    send_envelope(conn, envelope_new("coordinator-image-reply", proto::encode_record(reply)));
}

void coordinator_image_announce(BrokerState& broker, const Envelope& request, BrokerConn& conn) {
    CoordinatorImageAnnounceReply reply;
    if (auto announce = proto::decode_record<CoordinatorImageAnnounce>(request.payload)) {
        std::lock_guard lock(broker.coordinator_mu);
        if (generation_is_current(brain_generation_current(), announce->generation)) {
            broker.coordinator_image = CoordinatorImage{announce->version, announce->generation};
            reply.accepted = true;
        }
    }
    send_envelope(conn, envelope_new("coordinator-image-announce-reply", proto::encode_record(reply)));
}

void net_reactor_diag_reply(BrokerState& broker, BrokerConn& conn) {
    auto host = broker.net_host.get();
    NetReactorDiag diag;
    diag.broker_pid = own_pid();
    diag.broker_version = std::string(broker_version);
    diag.sampled_at_ms = wall_now_ms();
    diag.net_enabled = host != nullptr;
    if (host) {
        diag.net_canary_age_ms = host->canary_age_ms();
        diag.active_dial_tasks = host->active_dial_tasks();
    }
    send_envelope(conn, envelope_new("net-reactor-diag-reply", encode_record(diag)));
}

}  // namespace vyn::broker
