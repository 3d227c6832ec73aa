/*
 * Announces node address records on the local network over multicast DNS and looks up those of
 * other nodes. Providers are thin handles on one Service per process, which owns the socket and a
 * thread; their publish, withdraw and resolve calls post work to that thread, so the records and
 * pending lookups need no lock. Questions that arrive are answered from the published records,
 * while answers go to the cache and set waiting lookups to finish. A lookup ends in its callback,
 * on the same thread, with what the cache and this process's own records hold by then, perhaps
 * nothing.
 */
#include "vyn/net/discovery/mdns.hpp"

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "vyn/net/discovery/mdns_cache.hpp"
#include "vyn/net/discovery/mdns_wire.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/net_if.hpp"
#include "vyn/sys/socket_addr_raw.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/sys/udp_datagram.hpp"

namespace vyn::net::discovery {

namespace {

using Clock = std::chrono::steady_clock;
namespace limits = proto::limits;

// The TTL of our records: at most what others believe of any record.
constexpr std::uint32_t record_ttl = static_cast<std::uint32_t>(limits::mdns_record_ttl.count());
// A query that went unanswered is asked again this long after the first.
constexpr std::chrono::milliseconds requery_after{300};
// A published record is announced again this long after the first announcement.
constexpr std::chrono::milliseconds reannounce_after{1'000};
// How long the machine's interfaces must stay put before the groups are joined again.
constexpr std::chrono::milliseconds interfaces_settle{200};

// Once the thread runs, the socket, records, cache and pending lookups are touched only from
// handlers of `io_`. New code that needs them has to be posted there too.
class Service {
  public:
    static std::expected<Service*, std::string> instance() {
        // One per process, for its whole life: endpoints come and go, the
        // shared port and the thread stay.
        static std::mutex mutex;
        static std::unique_ptr<Service> service;
        std::lock_guard lock(mutex);
        // A socket that could not be opened leaves `service` empty: this caller gets the error,
        // and the next call tries again.
        if (!service) {
            auto fd = sys::udp_multicast_v4(mdns_port);
            if (!fd) return std::unexpected(fmt::format("mDNS socket: {}", fd.error().message()));
            service.reset(new Service(std::move(*fd)));
        }
        return service.get();
    }

    ~Service() {
        // `stop` makes `run` return without waiting for timers, and the join must come before the
        // members go, since handlers use them. Lookups still pending then are dropped without
        // their callback being called.
        guard_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Runs on the caller's thread, not the service's, hence the atomic.
    std::uint64_t add_publisher() { return next_publisher_.fetch_add(1); }

    void publish(std::uint64_t who, EndpointAddr addr) {
        asio::post(io_, [this, who, addr = std::move(addr)]() mutable {
            auto& slot = published_[who];
            // Publishing the same record again sends nothing and starts no new announcement.
            if (slot && endpoint_addr_equal(*slot, addr)) return;
            // A record that changed: the old one is taken back first.
            if (slot) send_all(mdns_response({MdnsRecord{*slot, 0}}));
            // The slot is filled before `announce`, whose timer looks the record up in
            // `published_` again.
            slot = proto::endpoint_addr_canonical(std::move(addr));
            announce(*slot);
        });
    }

    void withdraw(std::uint64_t who) {
        asio::post(io_, [this, who] {
            auto it = published_.find(who);
            if (it == published_.end()) return;
            const auto record = std::move(it->second);
            // Erased before the pacer check below, which would otherwise find this very record and
            // never forget the id.
            published_.erase(it);
            if (!record) return;
            send_all(mdns_response({MdnsRecord{*record, 0}}));
            // Meet identities come and go all day: an id no endpoint holds any
            // more leaves the pacer too.
            if (std::none_of(published_.begin(), published_.end(),
                             [&](const auto& p) { return p.second && p.second->id == record->id; }))
                pacer_.forget(record->id);
        });
    }

    // `done` runs on the service's thread, at once when something is known, so a callback that
    // blocks holds up receiving and the other lookups.
    void resolve(const proto::NodePublicKey& id, Resolved done) {
        asio::post(io_, [this, id, done = std::move(done)]() mutable {
            auto known = cached(id);
            if (!known.empty()) return done(std::move(known));
            auto& p = pending_.emplace_back(io_, id, std::move(done));
            send_all({mdns_query(id)});
            arm(p, requery_after, false);
        });
    }

  private:
    explicit Service(sys::SocketFd fd)
        : guard_(asio::make_work_guard(io_)), socket_(io_), settle_(io_), rx_(limits::mdns_packet_bytes + 1) {
        asio::error_code ec;
        socket_.assign(asio::ip::udp::v4(), fd.release(), ec);
        // `slot_` receives into `rx_` and `receive` reads the bytes back from there, so `rx_` must
        // not be resized after this.
        slot_.buffer = rx_;
        asio::post(io_, [this] {
            refresh_interfaces();
            watch_interfaces();
            receive();
        });
        // Started last, when the members its handlers use are set up. `guard_` keeps `run` from
        // returning while there is nothing to do.
        thread_ = std::thread([this] {
            sys::set_thread_name("vyn-mdns");
            io_.run();
        });
    }

    struct Pending {
        Pending(asio::io_context& io, const proto::NodePublicKey& key, Resolved d)
            : id(key), done(std::move(d)), timer(io) {}
        proto::NodePublicKey id;
        Resolved done;
        asio::steady_timer timer;
        bool answered = false;
        bool asked_twice = false;
    };

    // --------------------------------------------------------------- sending

    void send_all(const std::vector<std::vector<std::uint8_t>>& datagrams) {
        const auto group = sys::socket_addr_to_raw(mdns_group_v4());
        // With no interface joined nothing goes out, but a published record stays in its slot and
        // is sent when `refresh_interfaces` joins one. A failed send does not stop the others.
        for (unsigned ifindex : joined_)
            for (const auto& d : datagrams)
                (void)sys::udp_send(socket_.native_handle(), d, group, nullptr, ifindex);
    }

    void send_on(unsigned ifindex, const std::vector<std::vector<std::uint8_t>>& datagrams) {
        const auto group = sys::socket_addr_to_raw(mdns_group_v4());
        for (const auto& d : datagrams)
            (void)sys::udp_send(socket_.native_handle(), d, group, nullptr, ifindex);
    }

    void announce(const EndpointAddr& addr) {
        send_all(mdns_response({MdnsRecord{addr, record_ttl}}));
        // The handler holds a copy of the pointer; without it the timer would be destroyed on
        // return and its wait cancelled.
        auto again = std::make_shared<asio::steady_timer>(io_, reannounce_after);
        // Matched by text against what is published now, so a record changed or withdrawn within
        // the second is not announced anew. Several publishers of one record cause one send.
        again->async_wait([this, again, text = proto::endpoint_addr_text(addr)](const asio::error_code& ec) {
            if (ec) return;
            for (const auto& [who, rec] : published_)
                if (rec && proto::endpoint_addr_text(*rec) == text) {
                    send_all(mdns_response({MdnsRecord{*rec, record_ttl}}));
                    return;
                }
        });
    }

    // ------------------------------------------------------------- receiving

    void receive() {
        socket_.async_wait(asio::ip::udp::socket::wait_read, [this](const asio::error_code& ec) {
            if (ec) return;
            // Bounded so that a busy network leaves timers and posted calls their turn: of 100
            // queued datagrams 64 are read now and 36 at the next wake.
            for (int i = 0; i < 64; ++i) {
                std::span<sys::UdpDatagram> one(&slot_, 1);
                auto n = sys::udp_receive_queued(socket_.native_handle(), one);
                if (!n || *n == 0) break;
                if (!slot_.truncated)
                    handle(std::span<const std::uint8_t>(rx_.data(), slot_.size), slot_.ifindex);
            }
            receive();
        });
    }

    void handle(std::span<const std::uint8_t> datagram, unsigned ifindex) {
        auto msg = mdns_decode(datagram);
        if (!msg) return;
        if (!msg->response) {
            for (const auto& id : msg->questions)
                answer(id, ifindex);
            return;
        }
        const auto now = Clock::now();
        for (const auto& rec : msg->answers)
            learn(rec, now);
    }

    void answer(const proto::NodePublicKey& id, unsigned ifindex) {
        std::vector<MdnsRecord> records;
        for (const auto& [who, rec] : published_)
            if (rec && rec->id == id) records.push_back(MdnsRecord{*rec, record_ttl});
        // The pacer is asked only when there is a record to send, so ids no one here publishes
        // never reach it.
        if (records.empty() || !pacer_.ready(id, Clock::now())) return;
        send_on(ifindex, mdns_response(records));
    }

    void learn(const MdnsRecord& rec, Clock::time_point now) {
        if (!cache_.learn(rec, now)) return;
        // Someone waits for this id: others holding it may answer too, so
        // give them a moment before completing.
        for (auto& p : pending_)
            if (p.id == rec.addr.id && !p.answered) {
                // Only the first answer moves the timer; later ones would otherwise keep pushing
                // the end out.
                p.answered = true;
                arm(p, mdns_gather_wait, true);
            }
    }

    // What other nodes announced for `id`, and what this process publishes for it.
    std::vector<EndpointAddr> cached(const proto::NodePublicKey& id) {
        auto out = cache_.find(id, Clock::now());
        for (const auto& [who, rec] : published_)
            if (rec && rec->id == id) out.push_back(*rec);
        return out;
    }

    // ------------------------------------------------------------- resolving

    void arm(Pending& p, std::chrono::milliseconds after, bool final) {
        // Setting a new expiry cancels the wait before it, whose handler then returns on `ec`.
        p.timer.expires_after(after);
        Pending* at = &p;
        p.timer.async_wait([this, at, final](const asio::error_code& ec) {
            if (ec) return;
            // With no answer, the second query goes at 300 ms and the lookup ends at
            // `mdns_resolve_wait` from the first. An answer at 120 ms moves the end to 120 ms plus
            // `mdns_gather_wait`, and no second query is sent.
            if (!final && !at->answered && !at->asked_twice) {
                at->asked_twice = true;
                send_all({mdns_query(at->id)});
                arm(*at, mdns_resolve_wait - requery_after, true);
                return;
            }
            // Sought by address, not by id, since two lookups of one id can be pending together.
            auto it =
                std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) { return &q == at; });
            if (it == pending_.end()) return;
            auto done = std::move(it->done);
            auto found = cached(it->id);
            pending_.erase(it);
            done(std::move(found));
        });
    }

    // ------------------------------------------------------------ interfaces

    void refresh_interfaces() {
        auto list = sys::interface_addrs();
        // When the list cannot be read, the groups joined so far are kept.
        if (!list) return;
        std::set<unsigned> now;
        for (const auto& i : *list)
            if (i.up && i.multicast && !i.loopback && i.addr.family == sys::SocketAddr::Family::V4 && i.index)
                now.insert(i.index);
        std::set<unsigned> joined;
        for (unsigned ifindex : now) {
            auto r = sys::multicast_join_v4(socket_.native_handle(), mdns_group_v4(), ifindex);
            // Interfaces already joined are joined again, and `address_in_use` counts as success.
            // One whose join failed stays out of the set and is tried at the next refresh.
            if (r || r.error() == std::errc::address_in_use) joined.insert(ifindex);
        }
        for (unsigned gone : joined_)
            if (!now.contains(gone))
                (void)sys::multicast_leave_v4(socket_.native_handle(), mdns_group_v4(), gone);
        // Worked out before `joined_` is replaced. From {2, 3} to {3, 4}, 2 is left, 4 is new, and
        // the records go out on both 3 and 4.
        const bool grew =
            std::any_of(joined.begin(), joined.end(), [&](unsigned i) { return !joined_.contains(i); });
        joined_ = std::move(joined);
        // A new interface has not heard our records yet.
        if (grew)
            for (const auto& [who, rec] : published_)
                if (rec) send_all(mdns_response({MdnsRecord{*rec, record_ttl}}));
    }

    void watch_interfaces() {
        auto fd = sys::addr_change_watch();
        if (!fd) return;
        watch_.emplace(io_, fd->release());
        wait_interfaces();
    }

    void wait_interfaces() {
        watch_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
            if (ec) return;
            auto changed = sys::addr_change_drain(watch_->native_handle());
            if (!changed) return;
            if (*changed) {
                // Each change starts the wait over: changes at 0, 150 and 300 ms give one refresh,
                // at 500 ms.
                settle_.expires_after(interfaces_settle);
                settle_.async_wait([this](const asio::error_code& e) {
                    if (!e) refresh_interfaces();
                });
            }
            wait_interfaces();
        });
    }

    // Declared before the guard, socket and timers, which are built on it and must be destroyed
    // before it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::ip::udp::socket socket_;
    std::optional<asio::posix::stream_descriptor> watch_;
    asio::steady_timer settle_;
    std::vector<std::uint8_t> rx_;
    sys::UdpDatagram slot_;
    std::set<unsigned> joined_;
    std::map<std::uint64_t, std::optional<EndpointAddr>> published_;
    MdnsAnswerPacer pacer_;
    MdnsCache cache_;
    // A list, because wait handlers keep a pointer to their entry while others are added and
    // erased.
    std::list<Pending> pending_;
    std::atomic<std::uint64_t> next_publisher_{1};
    std::thread thread_;
};

class MdnsProvider final : public Provider {
  public:
    explicit MdnsProvider(Service& s) : service_(s), who_(s.add_publisher()) {}
    // The posted withdrawal carries the publisher number, not this object, so it may run after the
    // provider is gone. Lookups begun here are not cancelled either: their callbacks can still
    // come later.
    ~MdnsProvider() override { withdraw(); }
    void publish(const EndpointAddr& addr) override { service_.publish(who_, addr); }
    void withdraw() override { service_.withdraw(who_); }
    void resolve(const proto::NodePublicKey& id, Resolved done) override {
        service_.resolve(id, std::move(done));
    }

  private:
    Service& service_;
    const std::uint64_t who_;
};

}  // namespace

std::expected<std::unique_ptr<Provider>, std::string> mdns_provider() {
    auto service = Service::instance();
    if (!service) return std::unexpected(service.error());
    return std::make_unique<MdnsProvider>(**service);
}

}  // namespace vyn::net::discovery
