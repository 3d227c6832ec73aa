// The meet on loopback: a member's meet endpoint answering probes with its
// main address (whatever the probe holds, up to its 4,096-byte bound), the
// joiner's bound on the reply's length and on a probe's time, a window that
// finds a member one step apart, the responder's endpoints step by step on an
// injected clock, and a search that finds no member.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../quic/quic_harness.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/net/discovery/file_provider.hpp"
#include "vyn/net/pairing/meet.hpp"
#include "vyn/net/pairing/meet_find.hpp"
#include "vyn/net/pairing/meet_responder.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/sys/socket_addr.hpp"
#include "vyn/sys/udp_datagram.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net {
namespace {

namespace fs = std::filesystem;
using quic::testing::Closer;
using quic::testing::Runtime;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using test_support::TempDir;

constexpr const char* meet_alpn = "vyn-core/pair-meet/0";

// Lines from every thread of the runtime, kept in order.
class LockedSink final : public proto::Sink {
  public:
    proto::WriteResult write_all(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        text_ += bytes;
        return {};
    }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

std::shared_ptr<discovery::Discovery> discovery_in(const fs::path& dir) {
    std::vector<std::unique_ptr<discovery::Provider>> providers;
    providers.push_back(discovery::file_provider(dir));
    return std::make_shared<discovery::Discovery>(std::move(providers));
}

// An endpoint on 127.0.0.1 with the records of `dir` as its discovery.
quic::Endpoint bind_at(Runtime& rt, const proto::NodeSigningKey& key, std::vector<std::string> alpns,
                       const fs::path& dir) {
    auto config = quic::testing::config_for(key, std::move(alpns));
    config.discovery = discovery_in(dir);
    return quic::testing::bind_endpoint(rt.io, std::move(config));
}

awaitable<std::expected<void, MeetError>> serve(quic::Endpoint meet, proto::EndpointAddr main) {
    co_return co_await meet_serve_one(std::move(meet), std::move(main));
}

// A member that answers probe after probe until its endpoint is closed.
awaitable<void> serve_until_closed(quic::Endpoint meet, proto::EndpointAddr main) {
    for (;;) {
        auto served = co_await meet_serve_one(meet, main);
        if (!served && served.error().kind == MeetError::Kind::Endpoint) co_return;
    }
}

// A future holds only what has a default value: the results come optional.
using Probed = std::optional<std::expected<proto::EndpointAddr, MeetError>>;

awaitable<Probed> probe_once(quic::Endpoint from, proto::NodePublicKey id, std::chrono::milliseconds bound) {
    co_return co_await meet_probe_once(std::move(from), id, bound);
}

awaitable<Probed> probe_window(quic::Endpoint from, std::string subnet, std::uint64_t step) {
    co_return co_await meet_probe(std::move(from), std::move(subnet), step);
}

// A probe of `size` bytes of any content: the reply's bytes, or why none came.
awaitable<std::expected<quic::Bytes, std::string>> raw_probe(quic::Endpoint from, proto::EndpointAddr to,
                                                             std::size_t size) {
    auto conn = co_await quic::endpoint_connect(from, std::move(to), meet_alpn, use_awaitable);
    if (!conn) co_return std::unexpected(conn.error().text());
    auto bi = co_await quic::async_open_bi(*conn, use_awaitable);
    if (!bi) co_return std::unexpected(bi.error().text());
    const quic::Bytes probe(size, 0xAB);
    if (auto w = co_await quic::async_write_all(bi->send, probe, use_awaitable); !w)
        co_return std::unexpected(w.error().text());
    if (auto f = co_await quic::async_finish(bi->send, use_awaitable); !f) co_return std::unexpected(f.error().text());
    auto reply = co_await quic::async_read_to_end(bi->recv, 8192, use_awaitable);
    if (!reply) co_return std::unexpected(reply.error().text());
    conn->close(0, "met");
    co_return *reply;
}

// A member that answers any probe with `reply` as it is.
awaitable<void> fake_member(quic::Endpoint meet, quic::Bytes reply) {
    auto conn = co_await quic::async_accept(meet, use_awaitable);
    if (!conn) co_return;
    auto bi = co_await quic::async_accept_bi(*conn, use_awaitable);
    if (!bi) co_return;
    (void)co_await quic::async_read_to_end(bi->recv, 4096, use_awaitable);
    if (!reply.empty()) {
        (void)co_await quic::async_write_all(bi->send, reply, use_awaitable);
        (void)co_await quic::async_finish(bi->send, use_awaitable);
    }
    (void)co_await quic::async_closed(*conn, use_awaitable);
}

quic::Bytes length_word(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

bool has_ipv6_loopback() {
    return sys::udp_bind(*sys::parse_socket_addr("[::1]:0")).has_value();
}

struct MeetFixture : ::testing::Test {
    Runtime rt;
    Closer closer;
    TempDir dir;
    proto::NodeSigningKey main_key = proto::signing_key_generate();
    quic::Endpoint main = bind_at(rt, main_key, {quic::testing::net_alpn}, dir.path);
    quic::Endpoint joiner = bind_at(rt, proto::signing_key_generate(), {quic::testing::net_alpn}, dir.path);
    MeetFixture() { closer.endpoints = {main, joiner}; }

    quic::Endpoint meet_endpoint(std::string_view subnet, std::uint64_t step) {
        auto ep = bind_at(rt, rendezvous_id(rendezvous_key(subnet, step)), {meet_alpn}, dir.path);
        closer.endpoints.push_back(ep);
        return ep;
    }
};

TEST_F(MeetFixture, AProbeByIdAloneGetsTheMainAddressAndTheServeEndsAtTheClose) {
    auto meet = meet_endpoint("lab", 40);
    auto served = rt.spawn([](quic::Endpoint m, proto::EndpointAddr a) -> awaitable<void> {
        auto r = co_await meet_serve_one(std::move(m), std::move(a));
        if (!r) throw std::runtime_error(r.error().text());
    }(meet, quic::endpoint_addr(main)));
    auto found = *rt.run(probe_once(joiner, quic::endpoint_public_key(meet), 7s));
    ASSERT_TRUE(found) << found.error().text();
    // The main endpoint's address, never the meet endpoint's.
    EXPECT_TRUE(proto::endpoint_addr_equal(*found, quic::endpoint_addr(main)));
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    served.get();
}

TEST_F(MeetFixture, AProbeOfUpTo4096BytesIsAnsweredAndOneMoreIsNot) {
    auto meet = meet_endpoint("lab", 41);
    const auto meet_addr = proto::EndpointAddr{quic::endpoint_public_key(meet), quic::endpoint_local_addrs(meet)};
    const auto main_text = proto::endpoint_addr_text(quic::endpoint_addr(main));
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
        auto served = asio::co_spawn(asio::make_strand(rt.io), serve(meet, quic::endpoint_addr(main)),
                                     asio::use_future);
        auto reply = rt.run(raw_probe(joiner, meet_addr, size));
        ASSERT_TRUE(reply) << size << ": " << reply.error();
        ASSERT_EQ(reply->size(), 4 + main_text.size()) << size;
        EXPECT_EQ(quic::Bytes(reply->begin(), reply->begin() + 4), length_word(main_text.size()));
        EXPECT_EQ(std::string(reply->begin() + 4, reply->end()), main_text);
        ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
        auto result = served.get();
        EXPECT_TRUE(result) << size << ": " << result.error().text();
    }
    auto served = asio::co_spawn(asio::make_strand(rt.io), serve(meet, quic::endpoint_addr(main)), asio::use_future);
    auto reply = rt.run(raw_probe(joiner, meet_addr, 4097));
    EXPECT_TRUE(!reply || reply->empty()) << "a reply of " << reply->size() << " bytes";
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    auto result = served.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("rendezvous meet protocol error: read probe: "))
        << result.error().text();
}

TEST_F(MeetFixture, TheJoinerBoundsTheReplyLengthAndTheProbeTime) {
    const auto key = proto::signing_key_generate();
    const std::string id_hex = proto::public_key_hex(key.public_key());
    // A reply of exactly 4,096 bytes still reads; blanks pad the JSON.
    std::string json = R"({"id":")" + id_hex + R"(","addrs":[]})";
    json.resize(4096, ' ');
    struct Case {
        quic::Bytes reply;
        std::string want;  // empty: an address with the key's id
    } cases[] = {
        {length_word(4097), "rendezvous meet protocol error: meet reply too large: 4097"},
        {[&] {
             auto b = length_word(4096);
             b.insert(b.end(), json.begin(), json.end());
             return b;
         }(),
         ""},
        {[] {
             auto b = length_word(5);
             b.insert(b.end(), {'h', 'e', 'l', 'l', 'o'});
             return b;
         }(),
         "rendezvous meet protocol error: decode addr: "},
        {length_word(10), "rendezvous meet protocol error: read addr: "},
    };
    std::uint64_t step = 50;
    for (auto& c : cases) {
        auto meet = meet_endpoint("lab", ++step);
        rt.spawn(fake_member(meet, c.reply));
        auto got = *rt.run(probe_once(joiner, quic::endpoint_public_key(meet), 7s));
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(proto::public_key_hex(got->id), id_hex);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
        }
    }
    // A member that never answers: the probe's bound ends it.
    auto silent = meet_endpoint("lab", ++step);
    rt.spawn(fake_member(silent, {}));
    auto late = *rt.run(probe_once(joiner, quic::endpoint_public_key(silent), 300ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "rendezvous meet protocol error: meet probe timed out");
}

TEST_F(MeetFixture, TheWindowFindsAMemberOneStepApartAndNoFurther) {
    auto meet = meet_endpoint("lab", 1000);
    rt.spawn(serve_until_closed(meet, quic::endpoint_addr(main)));
    for (const std::uint64_t joiner_step : {999u, 1000u, 1001u}) {
        auto found = *rt.run(probe_window(joiner, "lab", joiner_step));
        ASSERT_TRUE(found) << joiner_step << ": " << found.error().text();
        EXPECT_EQ(found->id, main_key.public_key());
    }
    auto missed = *rt.run(probe_window(joiner, "lab", 1002));
    ASSERT_FALSE(missed);
    EXPECT_TRUE(missed.error().text().starts_with("rendezvous meet: connect failed: ")) << missed.error().text();
    auto other_case = *rt.run(probe_window(joiner, "Lab", 1000));
    EXPECT_FALSE(other_case);
}

// A member whose record changed just after the joiner looked it up (its relay
// restarted and handed out a new allocation): the probe looks it up again,
// and again, while its dials wait on the old address, and finds the member
// soon after the change, well within the probe, rather than timing out on
// it: the change may come half a second in or after the first look again. A
// window with no member still fails at once, not after the second look-up.
TEST_F(MeetFixture, AProbeLooksAMemberUpAgainWhileItsFirstDialIsNotAnswered) {
  for (const auto& [change_at, step] : {std::pair{500ms, 60u}, std::pair{2500ms, 70u}}) {
    SCOPED_TRACE(fmt::format("the record changes {} ms in", change_at.count()));
    auto meet = meet_endpoint("lab", step);
    rt.spawn(serve_until_closed(meet, quic::endpoint_addr(main)));
    const auto id = quic::endpoint_public_key(meet);
    const fs::path record = dir.path / (proto::public_key_hex(id) + ".json");
    auto put = [&](const proto::EndpointAddr& addr) {
        const fs::path next = record.string() + ".next";
        std::ofstream(next, std::ios::trunc) << proto::endpoint_addr_text(addr);
        fs::rename(next, record);
    };
    // An address whose socket never answers: a dial there waits out its bound.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const auto live = quic::endpoint_addr(meet);
    put(proto::EndpointAddr{id, {*sys::parse_socket_addr(fmt::format("127.0.0.1:{}", ntohs(at.sin_port)))}});

    std::thread change([&] {
        std::this_thread::sleep_for(change_at);
        put(live);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto found = *rt.run(probe_window(joiner, "lab", step));
    const auto took = std::chrono::steady_clock::now() - t0;
    change.join();
    ::close(silent);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->id, main_key.public_key());
    EXPECT_LT(took, change_at + meet_relook + 1s);
  }

    const auto t1 = std::chrono::steady_clock::now();
    auto missed = *rt.run(probe_window(joiner, "nobody", 60));
    EXPECT_FALSE(missed);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, meet_relook);
}

awaitable<Probed> probe_passing(quic::Endpoint from, proto::NodePublicKey id,
                                std::vector<proto::NodePublicKey> passed) {
    co_return co_await meet_probe_once(std::move(from), id, meet_probe_bound, std::move(passed));
}

// Two members hold the meet identity; the one whose node the joiner could not
// reach is first in the record, and a dial of the identity keeps whichever
// handshake completes first. Passed over, its answer is put aside and the
// other member's is taken, every time; with both passed over none is left.
TEST_F(MeetFixture, AProbePassesOverAMemberWhoseNodeWasNotReached) {
    auto a_meet = meet_endpoint("lab", 70);
    auto b_meet = meet_endpoint("lab", 70);
    const auto b_key = proto::signing_key_generate();
    rt.spawn(serve_until_closed(a_meet, quic::endpoint_addr(main)));
    rt.spawn(serve_until_closed(b_meet, proto::EndpointAddr{b_key.public_key(), quic::endpoint_local_addrs(main)}));
    const auto id = quic::endpoint_public_key(a_meet);
    ASSERT_EQ(id, quic::endpoint_public_key(b_meet));
    auto both = quic::endpoint_local_addrs(b_meet);
    for (const auto& a : quic::endpoint_local_addrs(a_meet))
        both.push_back(a);
    const fs::path record = dir.path / (proto::public_key_hex(id) + ".json");
    std::ofstream(record.string() + ".next", std::ios::trunc) << proto::endpoint_addr_text({id, both});
    fs::rename(record.string() + ".next", record);

    for (int i = 0; i < 6; ++i) {
        auto found = *rt.run(probe_passing(joiner, id, {b_key.public_key()}));
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->id, main_key.public_key()) << "probe " << i;
    }
    auto none = *rt.run(probe_passing(joiner, id, {b_key.public_key(), main_key.public_key()}));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find(meet_only_passed_text), std::string::npos) << none.error().text();
}

// A clock that stands in the last second of a step and moves one step on at
// every second reading: the supervisor's two readings per boundary.
struct SteppingClock {
    std::shared_ptr<std::atomic<std::uint64_t>> reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    ClockReading reading() const {
        return [reads = reads](std::move_only_function<void(std::uint64_t)> done) {
            const auto n = reads->fetch_add(1);
            done(30 * (n / 2) + 29);
        };
    }
};

// Stops the responder however the test ends, before the runtime goes.
struct StopAtEnd {
    MeetResponderHandle& handle;
    ~StopAtEnd() { meet_responder_stop(handle); }
};

MeetResponderConfig responder_config(const fs::path& dir, LockedSink& log) {
    MeetResponderConfig config;
    config.relay = quic::RelayChoice::disabled();
    config.bind_mode = quic::BindMode::loopback();
    config.no_local_discovery = true;
    config.subnets = [] { return std::vector<std::string>{"lab"}; };
    config.log = &log;
    quic::NetSettings settings;
    settings.discovery_dir = dir;
    config.settings = settings;
    return config;
}

TEST_F(MeetFixture, TheResponderKeepsTheCurrentAndThePreviousStepAndAbortsTheOlder) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "loopback binds ::1 too; this machine has no IPv6";
    LockedSink log;
    SteppingClock clock;
    auto config = responder_config(dir.path, log);
    config.clock = clock.reading();
    auto handle = meet_responder_start(rt.io, main, std::move(config));
    StopAtEnd stop_at_end{handle};

    std::set<std::vector<std::uint64_t>> seen;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::uint64_t> steps;
        for (const auto& [subnet, step] : meet_responders_alive(handle)) {
            EXPECT_EQ(subnet, "lab");
            steps.push_back(step);
        }
        std::sort(steps.begin(), steps.end());
        // Never more than the step now and the one before it.
        ASSERT_LE(steps.size(), 2u);
        if (steps.size() == 2) {
            EXPECT_EQ(steps[1], steps[0] + 1);
        }
        seen.insert(steps);
        if (seen.count({2, 3})) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen.count({0, 1}));
    EXPECT_TRUE(seen.count({1, 2}));
    EXPECT_TRUE(seen.count({2, 3}));

    // A probe reaches one of them; its answer is logged once.
    auto found = *rt.run(probe_window(joiner, "lab", 3));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->id, main_key.public_key());
    // The responder logs its answer after sending it: the probe can read the
    // reply first.
    EXPECT_TRUE(test_support::eventually(
        [&] { return log.text().find("PAIR_MEET_ANSWERED:lab step=") != std::string::npos; }, 10s))
        << log.text();

    meet_responder_stop(handle);
    EXPECT_TRUE(meet_responders_alive(handle).empty());
    const auto lines = log.text();
    for (int step : {0, 1, 2, 3}) {
        const std::string up = fmt::format("PAIR_MEET_UP:lab step={} id=", step);
        ASSERT_NE(lines.find(up), std::string::npos) << lines;
        const std::string id = proto::public_key_hex(rendezvous_id(rendezvous_key("lab", step)).public_key());
        EXPECT_NE(lines.find(up + id + " addr="), std::string::npos) << lines;
    }
    EXPECT_NE(lines.find("PAIR_MEET_ANSWERED:lab step="), std::string::npos) << lines;
    meet_responder_stop(handle);  // a second stop returns at once
}

TEST_F(MeetFixture, AStopWhileWaitingForTheBoundaryReturnsWithEveryResponderEnded) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "loopback binds ::1 too; this machine has no IPv6";
    LockedSink log;
    auto config = responder_config(dir.path, log);
    config.subnets = [] { return std::vector<std::string>{"lab", "home"}; };
    config.clock = [](std::move_only_function<void(std::uint64_t)> done) { done(30 * 7); };  // 30 s to go
    auto handle = meet_responder_start(rt.io, main, std::move(config));
    StopAtEnd stop_at_end{handle};
    ASSERT_TRUE(test_support::eventually([&] { return log.text().find("PAIR_MEET_UP:home step=7") != std::string::npos; }, 10s))
        << log.text();
    EXPECT_EQ(meet_responders_alive(handle).size(), 2u);
    const auto asked = std::chrono::steady_clock::now();
    meet_responder_stop(handle);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(meet_responders_alive(handle).empty());
    // Its endpoints went with it: nothing answers the rendezvous now.
    auto missed = *rt.run(probe_window(joiner, "lab", 7));
    EXPECT_FALSE(missed);
}

TEST_F(MeetFixture, ASubnetSavedWithinAStepIsServedAtOnceForThatStep) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "loopback binds ::1 too; this machine has no IPv6";
    LockedSink log;
    TempDir stores;
    auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"lab"});
    auto names_mu = std::make_shared<std::mutex>();
    auto config = responder_config(dir.path, log);
    config.subnets = [names, names_mu] {
        std::lock_guard lock(*names_mu);
        return *names;
    };
    config.watch_dir = stores.path;
    config.clock = [](std::move_only_function<void(std::uint64_t)> done) { done(30 * 7); };  // 30 s to go
    auto handle = meet_responder_start(rt.io, main, std::move(config));
    StopAtEnd stop_at_end{handle};
    ASSERT_TRUE(test_support::eventually([&] { return log.text().find("PAIR_MEET_UP:lab step=7") != std::string::npos; }, 10s))
        << log.text();

    // The store is saved as a store saves: a new file takes its name.
    {
        std::lock_guard lock(*names_mu);
        names->push_back("home");
    }
    { std::ofstream(stores.path / "subnet.json.tmp") << "{}"; }
    fs::rename(stores.path / "subnet.json.tmp", stores.path / "subnet.json");
    // Long before the boundary, 30 s away.
    ASSERT_TRUE(test_support::eventually([&] { return log.text().find("PAIR_MEET_UP:home step=7") != std::string::npos; }, 10s))
        << log.text();
    auto found = *rt.run(probe_window(joiner, "home", 7));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->id, main_key.public_key());

    // A subnet already served is not bound twice for the step.
    { std::ofstream(stores.path / "attachment.json.tmp") << "{}"; }
    fs::rename(stores.path / "attachment.json.tmp", stores.path / "attachment.json");
    std::vector<std::pair<std::string, std::uint64_t>> alive;
    ASSERT_TRUE(test_support::eventually([&] {
        alive = meet_responders_alive(handle);
        std::sort(alive.begin(), alive.end());
        return alive.size() >= 2;
    }));
    meet_responder_refresh(handle);
    std::this_thread::sleep_for(300ms);  // what a second bind would need to show up; none must
    alive = meet_responders_alive(handle);
    std::sort(alive.begin(), alive.end());
    EXPECT_EQ(alive, (std::vector<std::pair<std::string, std::uint64_t>>{{"home", 7}, {"lab", 7}})) << log.text();
    EXPECT_EQ(log.text().find("PAIR_MEET_UP:lab step=7"), log.text().rfind("PAIR_MEET_UP:lab step=7")) << log.text();
}

// A subnet left (or detached) within a step: neither its responder of this
// step nor the one of the step before answers or stays bound, while the
// subnets kept go on answering.
TEST_F(MeetFixture, ASubnetLeftWithinAStepIsServedNoMoreByEitherStep) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "loopback binds ::1 too; this machine has no IPv6";
    LockedSink log;
    TempDir stores;
    auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"lab", "home"});
    auto names_mu = std::make_shared<std::mutex>();
    auto config = responder_config(dir.path, log);
    config.subnets = [names, names_mu] {
        std::lock_guard lock(*names_mu);
        return *names;
    };
    config.watch_dir = stores.path;
    // The last second of step 7, then step 8 with 30 s to go.
    auto reads = std::make_shared<std::atomic<int>>(0);
    config.clock = [reads](std::move_only_function<void(std::uint64_t)> done) {
        done(reads->fetch_add(1) < 2 ? 30 * 7 + 29 : 30 * 8);
    };
    auto handle = meet_responder_start(rt.io, main, std::move(config));
    StopAtEnd stop_at_end{handle};
    using Alive = std::vector<std::pair<std::string, std::uint64_t>>;
    Alive alive;
    const Alive both{{"home", 7}, {"home", 8}, {"lab", 7}, {"lab", 8}};
    ASSERT_TRUE(test_support::eventually([&] {
        alive = meet_responders_alive(handle);
        std::sort(alive.begin(), alive.end());
        return alive == both && log.text().find("PAIR_MEET_UP:lab step=8") != std::string::npos;
    }, 10s)) << log.text();
    ASSERT_TRUE(*rt.run(probe_window(joiner, "lab", 8)));

    {
        std::lock_guard lock(*names_mu);
        names->erase(names->begin());
    }
    { std::ofstream(stores.path / "subnet.json.tmp") << "{}"; }
    fs::rename(stores.path / "subnet.json.tmp", stores.path / "subnet.json");
    const Alive kept{{"home", 7}, {"home", 8}};
    ASSERT_TRUE(test_support::eventually([&] {
        alive = meet_responders_alive(handle);
        std::sort(alive.begin(), alive.end());
        return alive == kept;
    }, 10s)) << log.text();
    const auto answered = log.text();
    for (std::uint64_t step : {7, 8}) {
        auto gone = *rt.run(probe_once(joiner, rendezvous_id(rendezvous_key("lab", step)).public_key(), 2s));
        EXPECT_FALSE(gone) << "lab step " << step << " still answers";
    }
    auto home = *rt.run(probe_window(joiner, "home", 8));
    ASSERT_TRUE(home) << home.error().text();
    EXPECT_EQ(home->id, main_key.public_key());
    // Nothing answered for the subnet left after it went.
    const auto lines = log.text();
    EXPECT_EQ(lines.find("PAIR_MEET_ANSWERED:lab", answered.size()), std::string::npos) << lines;
}

awaitable<std::expected<proto::EndpointAddr, MeetError>> failing_probe(std::shared_ptr<std::atomic<int>> calls,
                                                                       int succeed_at, std::uint64_t) {
    const int n = ++*calls;
    if (n == succeed_at) co_return proto::EndpointAddr{proto::signing_key_generate().public_key(), {}};
    co_return std::unexpected(MeetError::protocol(fmt::format("probe {} failed", n)));
}

awaitable<MeetLoopResult> loop_with(std::shared_ptr<std::atomic<int>> calls, int succeed_at, MeetFindTimes times) {
    MeetProbeFn probe = [calls, succeed_at](std::uint64_t step) { return failing_probe(calls, succeed_at, step); };
    ClockReading clock = [](std::move_only_function<void(std::uint64_t)> done) { done(3000); };
    co_return co_await pairing_probe_loop(std::move(probe), times, std::move(clock));
}

TEST(MeetFind, TheLoopCountsEveryProbeTheLastOneIncluded) {
    Runtime rt;
    const MeetFindTimes times{1000ms, 100ms};
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failed = rt.run(loop_with(calls, -1, times));
    ASSERT_FALSE(failed.found);
    EXPECT_EQ(failed.attempts, static_cast<std::uint32_t>(calls->load()));
    EXPECT_GE(failed.attempts, 3u);
    EXPECT_EQ(failed.found.error().text(),
              fmt::format("rendezvous meet protocol error: probe {} failed", calls->load()));

    const CeremonyClockReading clock{100, 0, true};
    const auto plain = pairing_meet_failure(failed, times, "IPv4-only", clock, false);
    EXPECT_EQ(plain.kind, ::vyn::wire::PairJoinError::Kind::NoSeedHolder);
    EXPECT_EQ(plain.text(), "no seed-holder found: " + failed.found.error().text());
    const auto verbose = pairing_meet_failure(failed, times, "IPv4-only", clock, true);
    EXPECT_TRUE(verbose.text().starts_with(fmt::format(
        "no seed-holder found: no member answered after {} rendezvous attempt(s) over 1s (deadline 1s).\n",
        calls->load())))
        << verbose.text();

    auto third = std::make_shared<std::atomic<int>>(0);
    auto found = rt.run(loop_with(third, 3, times));
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.attempts, 3u);
}

TEST_F(MeetFixture, AMeetWithNoMemberEndsAsNoSeedHolderAfterItsWindow) {
    MeetFindSettings settings;
    settings.times = {600ms, 100ms};
    settings.clock = [](std::move_only_function<void(std::uint64_t)> done) { done(90'000); };
    settings.clock_state = [](std::move_only_function<void(CeremonyClockReading)> done) {
        done(CeremonyClockReading{3000, 0, false});
    };
    auto got = *rt.run(
        [](quic::Endpoint ep,
           MeetFindSettings s) -> awaitable<std::optional<std::expected<proto::EndpointAddr, ::vyn::wire::PairJoinError>>> {
            co_return co_await pairing_meet_find(std::move(ep), "lab", true, std::move(s));
        }(joiner, settings));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ::vyn::wire::PairJoinError::Kind::NoSeedHolder);
    const auto text = got.error().text();
    EXPECT_TRUE(text.starts_with("no seed-holder found: no member answered after ")) << text;
    EXPECT_NE(text.find("  bound families: IPv4-only\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  joiner clock: TOTP step 3000, offset +0s, UNCORRECTED"), std::string::npos) << text;
    EXPECT_NE(text.find("  last error: rendezvous meet: connect failed: "), std::string::npos) << text;
}

}  // namespace
}  // namespace vyn::net
