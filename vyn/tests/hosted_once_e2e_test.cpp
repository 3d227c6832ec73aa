// A daemon short of descriptors types each message once. Started under a low
// open-file limit, with a few hundred idle connections held on its broker
// socket, it pauses its accepts: a send's request waits in the listen backlog
// past the send's wait, the send stores the message and its nudge's drain
// takes the row, and the request itself is served later still. Whichever of
// them comes first types the message; the others find it typed. Each command
// counts its runs in a file, through the built binary, the shipped bash
// adapter and real hosted shells. And a message id, which its sender
// chooses, makes a copy only of the same sender's same message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/endpoint_input_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::test::hosted_once {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

class ShortHome : public BinaryHome {
  public:
    ShortHome() {
        keep_access_policy();
        // No identity to be had, so the daemon hosts its sessions net-less:
        // the fault is the local broker's. (A sanitized build checks an
        // object's type, the first time it meets its kind, through a pipe it
        // cannot open once every descriptor is spent, and takes the object
        // for a bad one: the peer endpoint's would end the daemon.)
        fs::create_directories(store::node_key_path_in(home()));
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
        fs::create_directories(out());
    }
    ~ShortHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path out() const { return file("out"); }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    // `vyn node start` from a shell whose open-file limit (soft and hard) is `limit`.
    Run start_limited(int limit) const {
        return run_program_input("/bin/sh",
                                 {"-c", fmt::format("ulimit -n {} && exec \"$0\" node start", limit), VYN_BINARY},
                                 nullptr);
    }
    void bring_up(const std::string& id) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "bash"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return store::is_idle_in(dir(id)); }, 30s)) << log();
    }
    std::uint64_t pending(const std::string& id) const {
        return store::spool_count_pending(dir(id)).value_or(0);
    }
};

// Holds `count` connections on the broker socket that never say their hello,
// each one the broker closes replaced at once, until it is destroyed: the
// daemon's descriptors stay spent, and a new connection waits in the backlog.
class IdleConnections {
  public:
    IdleConnections(std::string socket, std::size_t count) : socket_(std::move(socket)), count_(count) {
        thread_ = std::thread([this] { run(); });
    }
    ~IdleConnections() {
        stop_.store(true);
        thread_.join();
    }
    std::size_t held() const { return held_.load(); }

  private:
    void run() {
        std::vector<wire::Stream> conns;
        while (!stop_.load()) {
            while (conns.size() < count_ && !stop_.load()) {
                auto made = wire::transport_connect(socket_);
                if (!made) break;
                conns.push_back(std::move(*made));
            }
            held_.store(conns.size());
            std::vector<pollfd> fds;
            for (const auto& c : conns)
                fds.push_back(pollfd{c.socket().raw_handle(), POLLIN, 0});
            // Woken by the broker closing one; the bound only lets the stop be seen.
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            std::vector<wire::Stream> kept;
            for (std::size_t i = 0; i < conns.size(); ++i)
                if (fds[i].revents == 0) kept.push_back(std::move(conns[i]));
            conns = std::move(kept);
        }
    }

    const std::string socket_;
    const std::size_t count_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> held_{0};
    std::thread thread_;
};

std::map<std::string, int> runs_of(const fs::path& file) {
    std::map<std::string, int> seen;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) ++seen[line];
    return seen;
}

TEST(HostedOnce, ShortOfDescriptorsEachMessageRunsOnce) {
    ShortHome h;
    auto started = h.start_limited(256);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::vector<std::string> ids = {"b1", "b2", "b3", "b4", "b5"};
    for (const auto& id : ids)
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id));
    const fs::path runs = h.out() / "runs";
    // Each shell types once while descriptors are to be had, for the same
    // reason: the typing's own kinds of object are met before the flood.
    const fs::path warm = h.out() / "warm";
    for (const auto& id : ids) {
        auto sent = run_vyn_with(fmt::format("echo W-{} >> {}", id, warm.string()), {"send", id});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }
    ASSERT_TRUE(eventually([&] { return runs_of(warm).size() == ids.size(); }, 60s)) << h.log();
    {
        IdleConnections idle(daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker), 1500);
        ASSERT_TRUE(eventually([&] { return idle.held() >= 1500; }, 60s));
        // The sends at once, one into each shell, while every descriptor is spent.
        const auto flood_end = std::chrono::steady_clock::now() + 30s;
        std::vector<std::thread> senders;
        std::vector<test::Run> sent(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            senders.emplace_back([&, i] {
                sent[i] = run_vyn_with(fmt::format("echo M{} >> {}", i + 1, runs.string()), {"send", ids[i]});
            });
        for (auto& s : senders)
            s.join();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(sent[i].exit_code, 0) << ids[i] << ": " << sent[i].err;
            std::cout << "[ figure   ] " << ids[i] << ": " << sent[i].err;
        }
        // The flood lasts its 30 s whatever the sends did meanwhile: the
        // daemon's own drain takes the stored rows while its requests, and
        // the sends' own, still wait in the backlog behind the flood.
        std::this_thread::sleep_until(flood_end);
    }
    // Every message ran, every stored row is settled, and a last command in
    // each shell, sent once the backlog has gone, ran after whatever was still
    // to be typed there: any copy typed late has run by then.
    ASSERT_TRUE(eventually([&] { return runs_of(runs).size() >= ids.size(); }, 120s)) << read_file(runs) << h.log();
    for (const auto& id : ids) {
        ASSERT_TRUE(eventually([&] { return h.pending(id) == 0; }, 120s)) << id << h.log();
        auto last = run_vyn_with(fmt::format("echo END-{} >> {}", id, runs.string()), {"send", id});
        EXPECT_EQ(last.exit_code, 0) << last.err;
    }
    ASSERT_TRUE(eventually(
        [&] {
            auto seen = runs_of(runs);
            for (const auto& id : ids)
                if (!seen.contains("END-" + id)) return false;
            return true;
        },
        120s))
        << read_file(runs) << h.log();
    const auto seen = runs_of(runs);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string m = fmt::format("M{}", i + 1);
        const int ran = seen.contains(m) ? seen.at(m) : 0;
        std::cout << "[ figure   ] " << m << " ran " << ran << " time(s)\n";
        EXPECT_EQ(ran, 1) << m << " into " << ids[i] << "\n" << read_file(runs) << h.log();
    }
}

// The id a message carries is chosen by whoever sends it, a peer node
// included: a message of another sender that bears an id already typed is its
// own message and is typed, and only a true copy (the same sender, the same
// id, the same words) is not typed again. Brought to the broker as a peer's
// delivery brings it, one request each, into a hosted shell.
TEST(HostedOnce, AnIdOfAnotherSendersMessageDoesNotStandForIt) {
    ShortHome h;
    auto started = run_vyn({"node", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_NO_FATAL_FAILURE(h.bring_up("b1"));
    const fs::path runs = h.out() / "runs";
    auto client = wire::broker_connect(daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker),
                                       wire::now_unix_ms());
    ASSERT_TRUE(client) << client.error().text();
    struct Case {
        const char* what;
        const char* from;
        const char* line;  // what it runs
        bool typed_before;
    };
    const Case cases[] = {
        {"the first", "alice", "A1", false},
        {"another sender's, with its id", "mallory", "M1", false},
        {"the same sender's other words, with its id", "alice", "A2", false},
        {"a copy of the first", "alice", "A1", true},
    };
    std::size_t ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir("b1")); }, 30s)) << h.log();
        const std::string body = fmt::format("echo {} >> {}", c.line, runs.string());
        const std::string message = proto::render_msg_event(c.from, {{"msg-id", "K1FORGED"}}, body) + "\n";
        auto injected = wire::broker_endpoint_input(*client, "b1", message, false);
        ASSERT_TRUE(injected) << injected.error().text();
        EXPECT_TRUE(injected->delivered) << h.log();
        EXPECT_EQ(injected->typed_before, c.typed_before) << h.log();
        if (!c.typed_before) ++ran;
        ASSERT_TRUE(eventually([&] { return runs_of(runs).size() >= ran; }, 30s)) << read_file(runs) << h.log();
    }
    // A last command, typed after all of them: a copy typed late has run by then.
    ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir("b1")); }, 30s)) << h.log();
    auto last = run_vyn_with(fmt::format("echo END >> {}", runs.string()), {"send", "b1"});
    EXPECT_EQ(last.exit_code, 0) << last.err;
    ASSERT_TRUE(eventually([&] { return runs_of(runs).contains("END"); }, 30s)) << read_file(runs) << h.log();
    EXPECT_EQ(runs_of(runs), (std::map<std::string, int>{{"A1", 1}, {"M1", 1}, {"A2", 1}, {"END", 1}}))
        << read_file(runs) << h.log();
}

// An id longer than the record keeps could not make a copy known: a message
// bearing one is refused, never typed, each time it comes (as a peer's retry
// brings it again), and kept in the spool as a stopped message is. One whose id
// is just within the bound is typed once however often it comes.
TEST(HostedOnce, AMessageWhoseIdTheRecordCannotKeepIsRefusedNotTypedTwice) {
    ShortHome h;
    auto started = run_vyn({"node", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_NO_FATAL_FAILURE(h.bring_up("b1"));
    const fs::path runs = h.out() / "runs";
    auto client = wire::broker_connect(daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker),
                                       wire::now_unix_ms());
    ASSERT_TRUE(client) << client.error().text();
    struct Case {
        std::size_t id_bytes;
        const char* line;
        bool refused;
    };
    const Case cases[] = {{proto::limits::typed_once_id_bytes + 1, "LONG", true},
                          {proto::limits::typed_once_id_bytes, "EDGE", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string body = fmt::format("echo {} >> {}", c.line, runs.string());
        const std::string message =
            proto::render_msg_event("alice", {{"msg-id", std::string(c.id_bytes, 'K')}}, body) + "\n";
        for (int copy = 0; copy < 2; ++copy) {
            ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir("b1")); }, 30s)) << h.log();
            auto injected = wire::broker_endpoint_input(*client, "b1", message, false);
            ASSERT_TRUE(injected) << injected.error().text();
            if (c.refused) {
                EXPECT_FALSE(injected->delivered);
                EXPECT_THAT(injected->parked.value_or(""),
                            ::testing::HasSubstr(fmt::format("not typed: its msg-id is {} bytes, longer than the {}",
                                                             c.id_bytes, proto::limits::typed_once_id_bytes)));
            } else {
                EXPECT_TRUE(injected->delivered) << h.log();
                EXPECT_EQ(injected->typed_before, copy == 1) << h.log();
            }
        }
    }
    ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir("b1")); }, 30s)) << h.log();
    auto last = run_vyn_with(fmt::format("echo END >> {}", runs.string()), {"send", "b1"});
    EXPECT_EQ(last.exit_code, 0) << last.err;
    ASSERT_TRUE(eventually([&] { return runs_of(runs).contains("END"); }, 30s)) << read_file(runs) << h.log();
    EXPECT_EQ(runs_of(runs), (std::map<std::string, int>{{"EDGE", 1}, {"END", 1}})) << read_file(runs) << h.log();
    // Both refused copies are kept, parked, never typed. The last one's row is
    // marked once its typing is done, which may be just after the shell ran it.
    EXPECT_TRUE(eventually([&] { return store::spool_count_pending(h.dir("b1")).value_or(99) == 0u; }, 30s))
        << h.log();
    auto parked = store::spool_parked_tally(h.dir("b1"));
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->count, 2u);
}

}  // namespace
}  // namespace vyn::test::hosted_once
