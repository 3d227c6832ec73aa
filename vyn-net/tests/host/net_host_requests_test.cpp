// The network host's operations for broker requests, on hosts in one process
// on loopback: the bound on dials (foreground and background) against a peer
// that never answers, a dial that reuses the live connection, the listing that
// waits for a stream's first chunk, the loopback row and its streams, the listing, the
// opener, both retires, the lease a poisoned subscriber cancels, and tunnel
// pairs with their bounded rings and capped drains.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vyn/net/host/net_host.hpp"
#include "vyn/net/host/seat.hpp"
#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net::host::net_host_requests_test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<NetHost> start_host() {
    NetHostConfig config{.relay_choice = quic::RelayChoice::disabled(),
                         .secret_key = proto::signing_key_generate(),
                         .seed_proof = {},
                         .bind_mode = quic::BindMode::loopback(),
                         .no_local_discovery = true,
                         .plugins = {}, .settings = {}};
    auto host = net_host_start(std::move(config));
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    return host ? *host : nullptr;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

// A UDP socket on 127.0.0.1 that answers no datagram (and drops what
// overflows its buffer).
class SilentPeer {
  public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() { ::close(fd_); }
    quic::EndpointAddr addr() const {
        return quic::EndpointAddr{proto::signing_key_generate().public_key(),
                                  {sys::SocketAddr::v4(127, 0, 0, 1, port_)}};
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A broker connection as a seat sees it: it takes every event, or fails every write.
class TestConn : public SeatConn {
  public:
    TestConn(std::uint64_t id, bool fail) : id_(id), fail_(fail) {}
    bool write_event(const vyn::wire::Envelope& envelope) override {
        std::lock_guard lock(mu);
        if (fail_) return false;
        kinds.push_back(envelope.kind);
        return true;
    }
    void append_label(std::string_view) override {}
    void lifecycle_event(std::string_view event, std::string_view) override {
        std::lock_guard lock(mu);
        lifecycle.emplace_back(event);
    }
    std::uint64_t identity() const override { return id_; }
    std::mutex mu;
    std::vector<std::string> kinds;
    std::vector<std::string> lifecycle;

  private:
    std::uint64_t id_;
    bool fail_;
};

std::uint64_t next_seq_of(const NetHost& host, std::uint64_t stream_id) {
    for (const auto& s : host.streams_list())
        if (s.stream_id == stream_id) return s.next_seq;
    return 0;
}

TEST(NetHostRequests, BoundTextsNameTheBoundInItsShortForm) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {10'000, "10s"}, {1'500, "1.5s"}, {1'250, "1.25s"}, {1'000, "1s"}, {250, "250ms"}, {999, "999ms"}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(bound_text(ms), text) << ms;
    EXPECT_EQ(quic_op_bound_message(250),
              "broker QUIC op exceeded the 250ms bound (peer unresponsive) — failing as an ordinary per-peer error");
}

TEST(NetHostRequests, AnUnresponsivePeerFailsBothDialsWithinTheBound) {
    auto a = start_host();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->quic_op_bound_ms(), quic_op_bound_default_ms);
    a->set_quic_op_bound_ms(250);
    SilentPeer peer;

    const auto started = std::chrono::steady_clock::now();
    auto dialed = a->dial(peer.addr());
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), quic_op_bound_message(250));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(a->conn_count(), 0u);

    // In the background: the caller returns at once, the failure is published
    // and the address is remembered as failed.
    const auto target = peer.addr();
    const auto remote = proto::endpoint_addr_to_json(target);
    const auto node = proto::public_key_hex(target.id);
    a->dial_submit(target, node);
    std::optional<vyn::wire::NetPresenceEvent> failed;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : a->presence().events())
            if (e.kind == "dial-failed") failed = e;
        return failed.has_value();
    }));
    EXPECT_EQ(failed->remote_id_hex, node);
    ASSERT_TRUE(failed->reason);
    EXPECT_EQ(*failed->reason, "stage=quic-connect: submit-dial exceeded the 250ms bound (peer unresponsive)");
    {
        auto& registry = failed_addr_registry();
        std::lock_guard lock(registry.mutex);
        EXPECT_TRUE(failed_addr_is_recent(registry.map, remote, FailedAddrClock::now()));
    }
    EXPECT_TRUE(eventually([&] { return a->active_dial_tasks() == 0; }));
}

std::size_t process_threads() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Peers asked for again and again, as a status view polled with members
// offline asks: each is dialled by one at a time (once more at most, for
// the asks that came while it was dialled), on a few threads that end with
// the dials, and a send's dial to a live peer meanwhile takes no wait.
TEST(NetHostRequests, BackgroundDialsRunOnePerPeerOnFewThreadsAndASendNeverWaitsBehindThem) {
    for (const bool joining : {false, true}) {
        SCOPED_TRACE(joining ? "dial_submit_joining" : "dial_submit");
        auto a = start_host();
        auto b = start_host();
        ASSERT_TRUE(a && b);
        a->set_quic_op_bound_ms(1'000);
        constexpr std::size_t peers = 40, asks = 5;
        std::vector<std::unique_ptr<SilentPeer>> silent;
        std::vector<quic::EndpointAddr> targets;
        for (std::size_t i = 0; i < peers; ++i) {
            silent.push_back(std::make_unique<SilentPeer>());
            targets.push_back(silent.back()->addr());
        }
        const auto before = process_threads();
        for (std::size_t ask = 0; ask < asks; ++ask)
            for (const auto& target : targets) {
                if (joining)
                    a->dial_submit_joining(target, proto::public_key_hex(target.id));
                else
                    a->dial_submit(target, proto::public_key_hex(target.id));
            }
        const auto peak = process_threads();
        EXPECT_LE(peak, before + background_dial_workers + 2);

        // Every background dial holds a thread for its whole bound now.
        const auto started = std::chrono::steady_clock::now();
        auto sent = a->dial(b->local_addr());
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

        std::map<std::string, std::size_t> failures;
        ASSERT_TRUE(eventually(
            [&] {
                failures.clear();
                for (auto& e : a->presence().events())
                    if (e.kind == "dial-failed") ++failures[e.remote_id_hex];
                return failures.size() == peers && a->active_dial_tasks() == 0;
            },
            30s));
        for (const auto& [node, count] : failures) EXPECT_LE(count, 2u) << node;
        // Each is told as unanswered until it connects.
        auto status = a->status();
        ASSERT_TRUE(status.unanswered);
        EXPECT_EQ(status.unanswered->size(), peers);
        EXPECT_TRUE(eventually([&] { return process_threads() <= before + 1; }));
    }
}

TEST(NetHostRequests, ADialAndItsMemoAndTheConnectionTableAgree) {
    auto a = start_host();
    auto b = start_host();
    ASSERT_TRUE(a && b);
    auto dialed = a->dial(b->local_addr());
    ASSERT_TRUE(dialed) << dialed.error();
    EXPECT_EQ(dialed->node_hex, b->node_id_hex());
    EXPECT_EQ(a->conn_lookup(dialed->conn_id), b->node_id_hex());
    auto remote = a->conn_remote_addr(dialed->conn_id);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->at("id"), b->node_id_hex());
    EXPECT_FALSE(a->conn_lookup(dialed->conn_id + 100));

    EXPECT_FALSE(a->memo_get(OpMemo::Dial, 1, 7));
    a->memo_put(OpMemo::Dial, 1, 7, dialed->conn_id);
    EXPECT_EQ(a->memo_get(OpMemo::Dial, 1, 7), dialed->conn_id);
    EXPECT_FALSE(a->memo_get(OpMemo::Dial, 2, 7));  // another minter
    EXPECT_FALSE(a->memo_get(OpMemo::Open, 1, 7));  // the other memo

    // A stream to the peer: listed there as the peer's, never here.
    auto stream = a->stream_open(dialed->conn_id, false);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(a->stream_send(*stream, "hi\n", true));
    std::vector<vyn::wire::NetStreamInfo> at_b;
    ASSERT_TRUE(eventually([&] {
        at_b = b->streams_list();
        return !at_b.empty() && at_b.front().finished;
    }));
    EXPECT_FALSE(at_b.front().initiated_locally);
    EXPECT_EQ(at_b.front().remote_id_hex, a->node_id_hex());
    EXPECT_EQ(b->stream_opener(at_b.front().stream_id).bytes, "hi");
    EXPECT_TRUE(a->streams_list().empty());
    EXPECT_EQ(a->stream_open(dialed->conn_id + 100, false).error(),
              "no such conn " + std::to_string(dialed->conn_id + 100));
}

TEST(NetHostRequests, ADialReusesTheLiveConnectionAndAWaitingListingWakesAtTheFirstChunk) {
    auto a = start_host();
    auto b = start_host();
    ASSERT_TRUE(a && b);
    // One address only: a dial races every address it is given, and the peer
    // holds each losing connection until its close arrives, which would make
    // the peer's count below a race.
    auto one_addr = b->local_addr();
    ASSERT_FALSE(one_addr.addrs.empty());
    one_addr.addrs.resize(1);
    auto first = a->dial_reusing(one_addr);
    ASSERT_TRUE(first) << first.error();
    auto second = a->dial_reusing(b->local_addr());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->conn_id, first->conn_id);
    EXPECT_EQ(a->conn_count(), 1u);
    // The peer reaches this node on the connection it accepted.
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
    auto back = b->dial_reusing(a->local_addr());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->node_hex, a->node_id_hex());
    EXPECT_EQ(b->conn_count(), 1u);
    // A plain dial (a presence probe's) always proves the peer anew.
    auto fresh = a->dial(b->local_addr());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(fresh->conn_id, first->conn_id);

    // A waiting listing answers when a stream's first chunk is in, not at its bound.
    const auto before = b->streams_wait(0, 0ms).activity;
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        if (auto s = a->stream_open(first->conn_id, false)) (void)a->stream_send(*s, "hi\n", false);
    });
    const auto start = std::chrono::steady_clock::now();
    auto woke = b->streams_wait(before, 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_GT(woke.activity, before);
    EXPECT_LT(took, 2s);
    ASSERT_EQ(woke.streams.size(), 1u);
    EXPECT_GE(woke.streams.front().next_seq, 1u);
    // With nothing new it answers at its bound, the count unchanged.
    const auto quiet_start = std::chrono::steady_clock::now();
    auto quiet = b->streams_wait(woke.activity, 200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_start, 190ms);
    EXPECT_EQ(quiet.activity, woke.activity);
}

TEST(NetHostRequests, TheLoopbackRowIsMadeOnceAndCarriesStreamsBothWays) {
    auto a = start_host();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->conn_count(), 0u);
    Registered first, second;
    std::thread other([&] { second = a->dial_loopback(); });
    first = a->dial_loopback();
    other.join();
    EXPECT_EQ(first.conn_id, second.conn_id);
    EXPECT_EQ(first.node_hex, a->node_id_hex());
    EXPECT_EQ(a->conn_count(), 1u);
    EXPECT_FALSE(a->conn_remote_addr(first.conn_id));

    auto opening = a->stream_open(first.conn_id, true);
    ASSERT_TRUE(opening) << opening.error();
    auto listed = a->streams_list();
    ASSERT_EQ(listed.size(), 1u);  // the peer end only
    const auto peer_end = listed.front().stream_id;
    EXPECT_EQ(listed.front().conn_id, first.conn_id);
    EXPECT_EQ(listed.front().remote_id_hex, a->node_id_hex());
    EXPECT_EQ(listed.front().lifetime, vyn::wire::StreamLifetime::Durable);
    EXPECT_EQ(a->conn_inbound_streams(first.conn_id), std::set<std::uint64_t>{peer_end});

    auto conn = std::make_shared<TestConn>(1, false);
    ASSERT_TRUE(a->stream_subscribe(peer_end, conn, 0));
    EXPECT_EQ(a->stream_opener(peer_end).state, StreamOpener::State::NotYet);
    // Empty bytes with the end: nothing written, the stream ends.
    ASSERT_TRUE(a->stream_send(*opening, "", true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(conn->mu);
        return !conn->kinds.empty() && conn->kinds.back() == "net-stream-eof";
    }));
    {
        std::lock_guard lock(conn->mu);
        EXPECT_EQ(conn->kinds, std::vector<std::string>{"net-stream-eof"});
    }
    EXPECT_EQ(a->stream_counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
    // Only the subscriber's own connection unsubscribes.
    TestConn stranger(2, false);
    EXPECT_FALSE(a->stream_unsubscribe(peer_end, stranger));
    EXPECT_TRUE(a->stream_unsubscribe(peer_end, *conn));
    EXPECT_EQ(conn->lifecycle.back(), "stream-sub-release");

    // Retired: hidden from the listing and the opener, the row kept until the terminal retire.
    EXPECT_TRUE(a->stream_retire(peer_end));
    EXPECT_FALSE(a->stream_retire(peer_end));
    EXPECT_TRUE(a->streams_list().empty());
    EXPECT_EQ(a->stream_opener(peer_end).state, StreamOpener::State::Unavailable);
    EXPECT_TRUE(a->stream_send(peer_end, "still", false));
    EXPECT_FALSE(a->stream_retire_terminal(peer_end));
    EXPECT_EQ(a->stream_send(peer_end, "x", false).error(), "no such stream " + std::to_string(peer_end));
    EXPECT_FALSE(a->stream_retire_terminal(peer_end));
}

TEST(NetHostRequests, APoisonedSubscriberCancelsSendsUntilANewSubscribe) {
    auto a = start_host();
    ASSERT_TRUE(a);
    auto ids = a->stream_open_loopback(false);
    ASSERT_TRUE(ids);
    auto broken = std::make_shared<TestConn>(1, true);
    ASSERT_TRUE(a->stream_subscribe(ids->inbound, broken, 0));
    ASSERT_TRUE(a->stream_send(ids->outbound, "data", false));
    const auto canceled =
        "stream " + std::to_string(ids->inbound) + " lease canceled (subscriber poisoned) — serve leg terminated";
    ASSERT_TRUE(eventually([&] {
        auto sent = a->stream_send(ids->inbound, "answer", false);
        return !sent && sent.error() == canceled;
    }));
    EXPECT_EQ(a->stream_send(ids->inbound, "again", false).error(), canceled);

    auto healthy = std::make_shared<TestConn>(2, false);
    ASSERT_TRUE(eventually([&] { return a->stream_subscribe(ids->inbound, healthy, 0).has_value(); }));
    EXPECT_TRUE(a->stream_send(ids->inbound, "answer", false));
}

TEST(NetHostRequests, ATunnelPairBoundAt256StopsReadingUntilOneDrainTakesAllInOrder) {
    auto a = start_host();
    ASSERT_TRUE(a);
    auto pair = a->tunnel_pair();
    ASSERT_TRUE(pair) << pair.error();
    auto next = a->tunnel_pair();
    ASSERT_TRUE(next);
    EXPECT_EQ(a->conn_count(), 1u);  // one loopback row for both
    EXPECT_NE(next->inbound, pair->inbound);
    a->stream_set_bound(pair->inbound, 256);
    a->stream_set_bound(999'999, 256);  // unknown: nothing

    auto nothing = a->stream_drain(pair->inbound);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, (std::pair<std::string, bool>{"", false}));
    EXPECT_FALSE(a->stream_drain(999'999));

    // One chunk per write: each waits until the reader has taken the one before.
    std::string sent;
    for (int i = 0; i < 256; ++i) {
        const auto piece = std::to_string(i) + ",";
        sent += piece;
        ASSERT_TRUE(a->stream_send(pair->outbound, piece, false));
        ASSERT_TRUE(eventually([&] { return next_seq_of(*a, pair->inbound) == i + 1u; })) << i;
    }
    // The ring is full: what follows waits in the pipe, and nothing is lost.
    for (int i = 256; i < 300; ++i) {
        const auto piece = std::to_string(i) + ",";
        sent += piece;
        ASSERT_TRUE(a->stream_send(pair->outbound, piece, false));
    }
    ASSERT_TRUE(a->stream_send(pair->outbound, "", true));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(next_seq_of(*a, pair->inbound), 256u) << "the reader went past the bound";
    // A capped drain leaves the rest, and the end waits until nothing is left.
    auto part = a->stream_drain(pair->inbound, 4);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->first, sent.substr(0, 4));
    EXPECT_FALSE(part->second);
    std::string got = part->first;
    bool eof = false;
    ASSERT_TRUE(eventually([&] {
        auto more = a->stream_drain(pair->inbound);
        got += more->first;
        eof = more->second;
        return eof;
    }));
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace vyn::net::host::net_host_requests_test
