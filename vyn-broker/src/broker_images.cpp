#include "vyn/broker/broker_images.hpp"

#include <unistd.h>

#include <chrono>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/wire/net_reactor_diag.hpp"

namespace vyn::broker {

namespace {

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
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
    send_envelope(conn, envelope_of<kind::BrokerImageReply>(reply));
}

bool CoordinatorImageSlot::announce(CoordinatorImage image) {
    std::lock_guard lock(mu_);
    if (!generation_is_current(brain_generation_current(), image.generation)) return false;
    image_ = std::move(image);
    return true;
}

std::optional<std::string> CoordinatorImageSlot::version_if_current() const {
    std::lock_guard lock(mu_);
    return coordinator_image_version_if_current(image_, brain_generation_current());
}

void coordinator_image_reply(const CoordinatorImageSlot& slot, BrokerConn& conn) {
    CoordinatorImageReply reply;
    reply.version = slot.version_if_current();
    send_envelope(conn, envelope_of<kind::CoordinatorImageReply>(reply));
}

void coordinator_image_announce(CoordinatorImageSlot& slot, const Envelope& request, BrokerConn& conn) {
    CoordinatorImageAnnounceReply reply;
    if (auto announce = proto::decode_record<CoordinatorImageAnnounce>(request.payload))
        reply.accepted = slot.announce(CoordinatorImage{announce->version, announce->generation});
    send_envelope(conn, envelope_of<kind::CoordinatorImageAnnounceReply>(reply));
}

void net_reactor_diag_reply(const BrokerHosts& hosts, BrokerConn& conn) {
    auto host = hosts.net_host.get();
    NetReactorDiag diag;
    diag.broker_pid = own_pid();
    diag.broker_version = std::string(broker_version);
    diag.sampled_at_ms = wall_now_ms();
    diag.net_enabled = host != nullptr;
    if (host) {
        diag.net_canary_age_ms = host->canary_age_ms();
        diag.active_dial_tasks = host->active_dial_tasks();
    }
    send_envelope(conn, envelope_of<kind::NetReactorDiagReply>(diag));
}

void images_register_handlers(BrokerServer& server, CoordinatorImageSlot& slot, const BrokerHosts& hosts) {
    register_replying<kind::BrokerImage>(server, [](BrokerRequest& r) { broker_image_reply(*r.conn); });
    register_replying<kind::CoordinatorImage>(
        server, [&slot](BrokerRequest& r) { coordinator_image_reply(slot, *r.conn); });
    register_replying<kind::CoordinatorImageAnnounce>(
        server, [&slot](BrokerRequest& r) { coordinator_image_announce(slot, r.envelope, *r.conn); });
    register_replying<kind::NetReactorDiag>(
        server, [&hosts](BrokerRequest& r) { net_reactor_diag_reply(hosts, *r.conn); });
    register_replying<kind::StallEvicts>(server, [](BrokerRequest& r) {
        auto [count, last_ms] = stall_counters();
        send_envelope(*r.conn, envelope_of<kind::StallEvictsReply>(StallEvictsReply{count, last_ms}));
    });
}

}  // namespace vyn::broker
