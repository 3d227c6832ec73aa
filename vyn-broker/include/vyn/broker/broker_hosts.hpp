#pragma once
// The hosts the daemon hands the broker after binding it: the peer network host,
// the brain supervisor and the service hub, each an interface in a slot filled
// at most once, so the broker does not depend on their modules. The requests
// that reach them (the network's, "brain-restart") are registered here; while
// no network host is attached, the network's answer that it is disabled.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/wire/broker_status_records.hpp"
#include "vyn/wire/pair_join.hpp"

namespace vyn::broker {

class BrokerServer;

// A member a pairing meet found: its node id (64 lower-case hex, empty when
// the key was not a valid public key) and its main endpoint address as the
// address record's JSON text, which the ceremony after the code dials.
struct PairMeetHandle {
    std::string member_hex;
    std::string responder_addr;
};

// The broker's view of the peer network host; the network module implements it.
class NetHost {
  public:
    virtual ~NetHost() = default;
    virtual wire::NetStatusReply status() const = 0;
    virtual void stream_unsubscribe(std::uint64_t stream_id, std::uint64_t conn_id) = 0;
    virtual std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                         bool fin) = 0;
    virtual void stream_retire(std::uint64_t stream_id) = 0;
    virtual void presence_unsubscribe(std::uint64_t conn_id) = 0;
    // Since the reactor last stamped its canary (0 when the stamp lies ahead).
    virtual std::uint64_t canary_age_ms() const = 0;
    virtual std::uint64_t active_dial_tasks() const = 0;
    // Finds a member of `subnet` through the rendezvous, blocking the caller
    // until one answers or the search gives up (a no-seed-holder failure).
    virtual std::expected<PairMeetHandle, wire::PairJoinError> pair_meet(std::string_view subnet, bool verbose);
};

class BrainSupervisor {
  public:
    virtual ~BrainSupervisor() = default;
    virtual void request_restart() = 0;
};

// The resident services of adapters, as the adapter apply needs them: stopped
// while an adapter's files are swapped, then let run again. A service is known
// by its adapter's name.
struct ServiceQuiesce {
    bool stopped = false;
    std::string outcome;  // for the SERVICE_QUIESCE line and a refusal
};
class ServiceHub {
  public:
    virtual ~ServiceHub() = default;
    virtual ServiceQuiesce quiesce(std::string_view service) = 0;
    // The messages the release reports, one line each.
    virtual std::vector<std::string> release(std::string_view service) = 0;
};

// A slot filled at most once and never cleared.
template <class T>
class SetOnce {
  public:
    bool set(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        return value_;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

struct BrokerHosts {
    SetOnce<NetHost> net_host;
    SetOnce<BrainSupervisor> brain_supervisor;
    SetOnce<ServiceHub> service_hub;
};

// "net-status", the network's requests and "brain-restart".
void hosts_register_handlers(BrokerServer& server, BrokerHosts& hosts);

}  // namespace vyn::broker
