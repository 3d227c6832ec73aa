#pragma once
// The hosts the daemon hands the broker after binding it: the peer network host,
// the brain supervisor and the service hub, each an interface in a slot filled
// at most once, so the broker does not depend on their modules. The requests
// that reach them (the network's, "brain-restart") are registered here; while
// no network host is attached, the network's answer that it is disabled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/wire/broker_status_records.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/op_words.hpp"
#include "vyn/wire/pair_join.hpp"

namespace vyn::broker {

class BrokerServer;

class BrokerConn;

// A connection of the network host's table: its id and the peer's node id.
struct NetConnRow {
    std::uint64_t conn_id = 0;
    std::string node_hex;
    bool reused = false;  // a live connection answered the dial (dial_by with reuse)
};

// The network host's memory of journaled requests: the connection a dial, or
// the stream an open, produced.
enum class NetMemo { Dial, Open };

// A stream's opening line: unknown or retired, not complete yet, or its bytes.
struct NetOpener {
    enum class State { Unavailable, NotYet, Ready } state = State::Unavailable;
    std::string bytes;
};

// A member a pairing meet found: its node id (64 lower-case hex, empty when
// the key was not a valid public key) and its main endpoint address as the
// address record's JSON text, which the ceremony after the code dials.
struct PairMeetHandle {
    std::string member_hex;
    std::string responder_addr;
};

// The broker's view of the peer network host; the daemon adapts the network
// module's host to it. Every call blocks the calling thread; those that touch
// the network are bounded by the host.
class NetHost {
  public:
    virtual ~NetHost() = default;
    virtual wire::NetStatusReply status() const = 0;
    // The subscription of the broker connection `conn_id` goes, silently (it has ended).
    virtual void stream_release(std::uint64_t stream_id, std::uint64_t conn_id) = 0;
    virtual std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                         bool fin) = 0;
    // True when this call retired the stream (terminal: took it out of the table).
    virtual bool stream_retire(std::uint64_t stream_id, bool terminal) = 0;
    virtual void presence_release(std::uint64_t conn_id) = 0;
    // Since the reactor last stamped its canary (0 when the stamp lies ahead).
    virtual std::uint64_t canary_age_ms() const = 0;
    virtual std::uint64_t active_dial_tasks() const = 0;
    // The daemon stops: the host's connections end and its relay allocation is
    // given back now, not whenever the process goes.
    virtual void leave() {}

    // The rest answer that they are not available unless the host serves them.
    virtual std::vector<wire::NetStreamInfo> streams_list() const { return {}; }
    // The list once the host's inbound stream activity has passed `after`, or
    // once `wait` has gone by; with the activity count it was taken at. A host
    // that counts nothing answers after `wait`.
    virtual wire::NetStreamsReply streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const;
    virtual std::expected<NetConnRow, std::string> dial(const proto::EndpointAddr& addr);
    // The live connection to the peer heard from last, else a dial.
    virtual std::expected<NetConnRow, std::string> dial_reusing(const proto::EndpointAddr& addr) { return dial(addr); }
    // Either of the two, within `within` when given and never past the
    // host's bound; the row says whether a live connection answered it.
    virtual std::expected<NetConnRow, std::string> dial_by(const proto::EndpointAddr& addr, bool reuse,
                                                           std::optional<std::chrono::milliseconds> within) {
        (void)within;
        return reuse ? dial_reusing(addr) : dial(addr);
    }
    // A new connection, dialled on the host's own threads.
    virtual void dial_submit(const proto::EndpointAddr& addr, std::string node_hex);
    // The same, where a dial still out or a live connection to the peer stands
    // for the new one and is told as "connected" (for a caller that hears of
    // connections only from events).
    virtual void dial_submit_joining(const proto::EndpointAddr& addr, std::string node_hex) {
        dial_submit(addr, std::move(node_hex));
    }
    virtual std::expected<NetConnRow, std::string> dial_loopback();
    virtual std::optional<std::string> conn_lookup(std::uint64_t conn_id) const;
    // Null when the connection is gone, is the loopback row, or reports no address.
    virtual proto::Json conn_remote_addr(std::uint64_t conn_id) const;
    virtual std::optional<std::uint64_t> memo_get(NetMemo memo, wire::Minter minter, std::uint64_t op_id) const;
    virtual void memo_put(NetMemo memo, wire::Minter minter, std::uint64_t op_id, std::uint64_t id);
    virtual std::expected<std::uint64_t, std::string> stream_open(std::uint64_t conn_id, bool conn_bound);
    // A stream opened with `bytes` and its end written (a message send's):
    // the opening end, and why the write failed when the open went but it did
    // not. A host that has it as one step of its own answers once they are
    // queued; this one opens, then writes.
    struct OpenedSent {
        std::uint64_t stream_id = 0;
        std::optional<std::string> send_error;
    };
    virtual std::expected<OpenedSent, std::string> stream_open_send(std::uint64_t conn_id, std::string_view bytes);
    virtual NetOpener stream_opener(std::uint64_t stream_id) const;
    // Whether the peer's transport acknowledged all that this side wrote on
    // the stream, its end with it; none when the host cannot tell.
    virtual std::optional<bool> stream_end_acknowledged(std::uint64_t stream_id) const {
        (void)stream_id;
        return std::nullopt;
    }
    virtual std::expected<void, std::string> stream_subscribe(std::uint64_t stream_id,
                                                              std::shared_ptr<BrokerConn> conn,
                                                              std::uint64_t from_seq);
    // True when `conn`'s subscription was taken out.
    virtual bool stream_unsubscribe(std::uint64_t stream_id, std::shared_ptr<BrokerConn> conn);
    virtual std::expected<void, std::string> presence_subscribe(std::shared_ptr<BrokerConn> conn,
                                                                std::uint64_t from_seq);
    // Finds a member of `subnet` through the rendezvous, blocking the caller
    // until one answers or the search gives up (a no-seed-holder failure).
    virtual std::expected<PairMeetHandle, wire::PairJoinError> pair_meet(std::string_view subnet, bool verbose);
    // Runs the joiner's ceremony with the typed code, to `responder` when
    // given, else through the rendezvous, blocking the caller until it ends:
    // the success text, or the join error to answer with.
    virtual std::expected<std::string, wire::PairJoinError> pair_join(std::string_view subnet, std::string_view code,
                                                                      std::optional<proto::EndpointAddr> responder);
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

// The last "net-status" answer and its frame. The brain asks twice a second
// and an idle network answers the same each time: the frame is written again
// as it was, and made anew only for an answer that reads differently.
class NetStatusFrames {
  public:
    // The frame of `reply`; none when it cannot be encoded.
    std::optional<std::string> frame_of(const wire::NetStatusReply& reply);

  private:
    std::mutex mu_;
    std::optional<wire::NetStatusReply> last_;
    std::string frame_;
};

struct BrokerHosts {
    SetOnce<NetHost> net_host;
    SetOnce<BrainSupervisor> brain_supervisor;
    SetOnce<ServiceHub> service_hub;
    NetStatusFrames net_status_frames;
};

// "net-status", the pairing requests and "brain-restart".
void hosts_register_handlers(BrokerServer& server, BrokerHosts& hosts);

struct BrokerState;
// The network's requests: dials, streams and presence, through the attached host.
void net_register_handlers(BrokerServer& server, BrokerState& broker);

}  // namespace vyn::broker
