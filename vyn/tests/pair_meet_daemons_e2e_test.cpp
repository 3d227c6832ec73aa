// Two daemons of the built binary on loopback, finding each other only through
// a shared directory of address records.
// - A holds the subnet "lab" and a detached "old"; its meet responder comes up
//   for "lab" alone, and B's broker answers "pair-meet" for "lab" with A's
//   node id, which A logs as answered.
// - A makes "lab" with `vyn subnet create lab --open` on a terminal, the admin
//   code typed from the key it shows; B joins it with `vyn subnet join lab --code`: a wrong code fails
//   after two connections and then runs into A's back-off, with nothing
//   recorded on either side; after the back-off, A's current code joins, and
//   both rosters list each other.
// - An interactive `vyn subnet join lab --verbose` on a terminal, on a home
//   whose endpoints came before any subnet: the ceremony clock, the member
//   found, the typed code, and lab as the home of both endpoints.
// - A join that no member answers ticks every 3 s until the search gives up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/proto/base32.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/pty.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/session_list_records.hpp"

namespace vyn::pair_meet_daemons_e2e_test {
namespace {

using test::run_vyn;
using test_support::eventually;
using namespace std::chrono_literals;

// Named apart from the shared helpers of two_daemons.hpp, which a unity batch
// may bring into reach by argument lookup.
void meet_start_daemon(const test::BinaryHome& h, std::string_view config) {
    std::ofstream(h.home() / "daemon.json") << config;
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
}

void meet_stop_daemon(const test::BinaryHome& h) {
    auto pid = h.daemon_pid();
    auto stopped = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n");
    if (pid) {
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*pid); }));
    }
}

std::string log_of(const test::BinaryHome& h) {
    return test_support::read_file(h.home() / "logs" / "daemon.stderr.log");
}

TEST(PairMeetDaemons, AMemberOfLabIsMetThroughTheRendezvousAndTheDetachedSubnetIsNot) {
    test_support::TempDir records;
    test_support::ScopedEnv discovery("VYN_NET_DISCOVERY_DIR", records.path.c_str());
    test::BinaryHome a;
    // Written through the subnet store, as `vyn subnet create` does.
    ASSERT_TRUE(store::subnet_store_update([](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Open).has_value() &&
               store::subnet_store_create(s, "old", store::AccessMode::Open).has_value();
    }));
    ASSERT_NO_FATAL_FAILURE(meet_start_daemon(a, R"({"relay": "disabled", "detached_subnets": ["old"]})"));
    const auto a_key = store::node_key_read_at(store::node_key_path_in(a.home()));
    ASSERT_TRUE(a_key);
    const auto a_hex = proto::public_key_hex(a_key->public_key());

    // The responder comes up within a step and a bit.
    const std::regex up_line(R"(PAIR_MEET_UP:lab step=\d+ id=[0-9a-f]{64} addr=)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(log_of(a), up_line); }, 35s)) << log_of(a);
    EXPECT_THAT(log_of(a), ::testing::Not(::testing::HasSubstr("PAIR_MEET_UP:old")));

    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(meet_start_daemon(b, R"({"relay": "disabled"})"));
        const auto broker_name = daemon::daemon_socket_name_in(b.home(), daemon::DaemonSocket::Broker);
        auto client = wire::broker_connect_with_reader(broker_name, 0, 5s, true);
        ASSERT_TRUE(client) << client.error().text();
        ASSERT_TRUE(eventually(
            [&] {
                auto got = wire::broker_net_status(*client);
                return got && got->enabled;
            },
            20s));

        std::vector<std::uint64_t> ids;
        for (int round = 0; round < 2; ++round) {
            auto met = wire::broker_pair_meet(*client, "lab", false);
            ASSERT_TRUE(met) << met.error().text();
            auto* member = std::get_if<wire::MetMember>(&*met);
            ASSERT_TRUE(member) << std::get<wire::PairJoinReply>(*met).detail << "\n" << log_of(a);
            EXPECT_EQ(member->member_hex, a_hex);
            ids.push_back(member->session_id);
        }
        EXPECT_NE(ids[0], ids[1]);
        auto sessions = wire::broker_sessions(*client);
        ASSERT_TRUE(sessions) << sessions.error().text();
        for (const auto& s : *sessions)
            EXPECT_TRUE(s.session_id != ids[0] && s.session_id != ids[1]);
        meet_stop_daemon(b);
    }
    EXPECT_TRUE(eventually([&] { return log_of(a).find("PAIR_MEET_ANSWERED:lab step=") != std::string::npos; }, 10s))
        << log_of(a);
    EXPECT_THAT(log_of(a), ::testing::Not(::testing::HasSubstr("PAIR_MEET_UP:old")));
    meet_stop_daemon(a);
}


std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string node_hex(const test::BinaryHome& h) {
    const auto key = store::node_key_read_at(store::node_key_path_in(h.home()));
    return key ? proto::public_key_hex(key->public_key()) : std::string();
}

net::TotpSeed lab_seed(const std::filesystem::path& home) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    return *store::subnet_record_seed(*store::subnet_store_find(subnets, "lab"));
}

// The member's code now, a few seconds clear of the step's end.
std::string current_code(const std::filesystem::path& home) {
    while (net::totp_step(static_cast<std::uint64_t>(std::time(nullptr))).secs_into > 25)
        std::this_thread::sleep_for(1s);
    return net::totp_code_at(lab_seed(home), static_cast<std::uint64_t>(std::time(nullptr)));
}

// A code that is none of the window's around now, for the wrong-code runs.
std::string wrong_code(const std::filesystem::path& home) {
    const auto seed = lab_seed(home);
    const std::uint64_t step = net::totp_step(static_cast<std::uint64_t>(std::time(nullptr))).step;
    std::set<std::string> held;
    for (std::uint64_t s = step - 2; s <= step + 2; ++s)
        held.insert(net::totp_code_at(seed, s * net::TOTP_PERIOD_SECS));
    for (const char* candidate : {"000000", "111111", "222222", "333333", "444444", "555555"})
        if (!held.contains(candidate)) return candidate;
    return "999999";
}

bool roster_lists(const std::filesystem::path& home, std::string_view subnet, std::string_view node) {
    return store::roster_is_member(store::roster_store_load_at(store::roster_path_in(home)), subnet, node);
}

// A run of the binary on a pseudo-terminal of its own, read as it goes.
struct TerminalRun {
    sys::PtyMaster master;
    int pid = 0;
    std::string out;
    std::optional<int> status;

    // Reads until `done` holds, the run has ended, or the bound has passed.
    bool read_until(const std::function<bool()>& done, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool ended = false;  // the terminal is finished; the exit may still be on its way
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master.fd(), POLLIN, 0};
            if (ended) {
                std::this_thread::sleep_for(50ms);
            } else if (::poll(&p, 1, 100) > 0) {
                std::array<char, 4096> buf{};
                auto n = master.read(buf);
                if (!n || *n == 0)
                    ended = true;
                else
                    out.append(buf.data(), *n);
            }
            int st = 0;
            if (!status && ::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return done();
    }
};

// `vyn subnet create lab --open` on a terminal, with the admin code typed from
// the key it shows, as a person with an authenticator would.
void create_lab_on_a_terminal() {
    auto spawned = sys::pty_spawn(sys::PtySpawnRequest{VYN_BINARY,
                                                      {"vyn", "subnet", "create", "lab", "--open"},
                                                      sys::environment_entries(),
                                                      std::nullopt,
                                                      {}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    TerminalRun run{std::move(spawned->master), spawned->pid, {}, std::nullopt};
    const std::regex secret(R"(secret=([A-Z2-7]+))");
    std::smatch m;
    ASSERT_TRUE(run.read_until(
        [&] { return std::regex_search(run.out, m, secret) && run.out.find("current admin code") != std::string::npos; },
        30s))
        << run.out;
    auto seed = proto::base32_decode(m[1].str());
    ASSERT_TRUE(seed && seed->size() == net::TOTP_SEED_LEN) << m[1].str();
    net::TotpSeed admin{};
    std::copy(seed->begin(), seed->end(), admin.begin());
    while (net::totp_step(static_cast<std::uint64_t>(std::time(nullptr))).secs_into > 26)
        std::this_thread::sleep_for(1s);
    ASSERT_TRUE(run.master.write_all(net::totp_code_at(admin, static_cast<std::uint64_t>(std::time(nullptr))) + "\r"));
    ASSERT_TRUE(run.read_until([&] { return run.status.has_value(); }, 60s)) << run.out;
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.out;
}

TEST(PairJoinDaemons, AWrongCodeIsRefusedThenRateLimitedAndTheCurrentCodeJoins) {
    if (::geteuid() != 0) GTEST_SKIP() << "joining with a code is elevation-gated: run as root, as CI does";
    test_support::TempDir records;
    test_support::ScopedEnv discovery("VYN_NET_DISCOVERY_DIR", records.path.c_str());
    test::BinaryHome a;
    std::ofstream(a.home() / "daemon.json") << R"({"relay": "disabled"})";
    // The create brings A's daemon up.
    ASSERT_NO_FATAL_FAILURE(create_lab_on_a_terminal());
    ASSERT_TRUE(eventually([&] { return a.daemon_pid().has_value(); }, 20s));
    const std::string a_hex = node_hex(a);
    ASSERT_FALSE(a_hex.empty());
    ASSERT_TRUE(eventually([&] { return log_of(a).find("PAIR_MEET_UP:lab") != std::string::npos; }, 35s))
        << log_of(a);

    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(meet_start_daemon(b, R"({"relay": "disabled"})"));
        const std::string b_hex = node_hex(b);
        ASSERT_FALSE(b_hex.empty());
        {
            auto client = wire::broker_connect_with_reader(
                daemon::daemon_socket_name_in(b.home(), daemon::DaemonSocket::Broker), 0, 5s, true);
            ASSERT_TRUE(client) << client.error().text();
            ASSERT_TRUE(eventually(
                [&] {
                    auto got = wire::broker_net_status(*client);
                    return got && got->enabled;
                },
                20s));
        }

        const std::string wrong = wrong_code(a.home());
        auto refused = run_vyn({"subnet", "join", "lab", "--code", wrong});
        EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
        EXPECT_THAT(refused.err, ::testing::HasSubstr("JOIN_FAIL:lab: wrong code — read the CURRENT code off the "
                                                      "member machine (`vyn subnet show-code`) and retry"));
        EXPECT_THAT(refused.err + refused.out, ::testing::Not(::testing::HasSubstr(wrong)));
        const std::string attempt_fail = "PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted";
        EXPECT_TRUE(eventually([&] { return count_of(log_of(a), attempt_fail) == 2; }, 10s)) << log_of(a);

        // At once again: A's back-off refuses within a few tries.
        const std::regex limited(R"(JOIN_RATE_LIMITED:lab: too many failed attempts — retry in (\d+)s)");
        std::smatch m;
        std::string last;
        for (int i = 0; i < 4; ++i) {
            auto again = run_vyn({"subnet", "join", "lab", "--code", wrong});
            EXPECT_EQ(again.exit_code, 1);
            last = again.err;
            if (std::regex_search(last, m, limited)) break;
        }
        ASSERT_TRUE(std::regex_search(last, m, limited)) << last << "\n" << log_of(a);
        EXPECT_FALSE(store::subnet_store_find(store::subnet_store_read(store::subnet_path_in(b.home())), "lab"));
        EXPECT_FALSE(roster_lists(a.home(), "lab", b_hex));
        EXPECT_THAT(log_of(a), ::testing::Not(::testing::HasSubstr("PAIRED:")));

        std::this_thread::sleep_for(std::chrono::seconds(std::stoul(m[1].str()) + 1));
        const std::string code = current_code(a.home());
        auto joined = run_vyn({"subnet", "join", "lab", "--code", code});
        EXPECT_EQ(joined.exit_code, 0) << joined.out << joined.err << "\n" << log_of(a) << "\n" << log_of(b);
        EXPECT_THAT(joined.out, ::testing::HasSubstr("JOINED SUBNET: lab"));
        EXPECT_THAT(log_of(a), ::testing::HasSubstr("PAIRED: joiner " + b_hex + " recorded in subnet 'lab'"));
        EXPECT_TRUE(roster_lists(a.home(), "lab", b_hex));
        EXPECT_TRUE(roster_lists(b.home(), "lab", a_hex));
        const auto held = store::subnet_store_read(store::subnet_path_in(b.home()));
        ASSERT_TRUE(store::subnet_store_find(held, "lab"));
        const auto original = store::subnet_store_read(store::subnet_path_in(a.home()));
        EXPECT_EQ(store::subnet_store_find(held, "lab")->seed_hex, store::subnet_store_find(original, "lab")->seed_hex);
        meet_stop_daemon(b);
    }
    meet_stop_daemon(a);
}

// A run of `vyn <args>` on a pseudo-terminal of its own.
TerminalRun on_a_terminal(std::vector<std::string> args) {
    args.insert(args.begin(), "vyn");
    auto spawned = sys::pty_spawn(
        sys::PtySpawnRequest{VYN_BINARY, std::move(args), sys::environment_entries(), std::nullopt, {}});
    EXPECT_TRUE(spawned) << spawned.error().message();
    if (!spawned) return TerminalRun{};
    return TerminalRun{std::move(spawned->master), spawned->pid, {}, std::nullopt};
}

TEST(PairJoinDaemons, AnInteractiveJoinShowsItsClockAndHomesTheEndpointsThatCameBefore) {
    if (::geteuid() != 0) GTEST_SKIP() << "joining with a code is elevation-gated: run as root, as CI does";
    test_support::TempDir records;
    test_support::ScopedEnv discovery("VYN_NET_DISCOVERY_DIR", records.path.c_str());
    test::BinaryHome a;
    std::ofstream(a.home() / "daemon.json") << R"({"relay": "disabled"})";
    ASSERT_NO_FATAL_FAILURE(create_lab_on_a_terminal());
    ASSERT_TRUE(eventually([&] { return log_of(a).find("PAIR_MEET_UP:lab") != std::string::npos; }, 35s))
        << log_of(a);
    {
        test::BinaryHome b;
        for (const char* id : {"a1", "a2"})
            ASSERT_EQ(run_vyn({"ready", id, "--once"}).exit_code, 0) << id;
        ASSERT_NO_FATAL_FAILURE(meet_start_daemon(b, R"({"relay": "disabled"})"));

        auto run = on_a_terminal({"subnet", "join", "lab", "--verbose"});
        ASSERT_TRUE(run.read_until([&] { return run.out.find("6-digit code: ") != std::string::npos; }, 90s))
            << run.out << "\n"
            << log_of(b);
        ASSERT_TRUE(run.master.write_all(current_code(a.home()) + "\r"));
        ASSERT_TRUE(run.read_until([&] { return run.status.has_value(); }, 60s)) << run.out;
        EXPECT_EQ(run.status, std::optional<int>(0)) << run.out << "\n" << log_of(a) << "\n" << log_of(b);
        // The lines in this order, the clock's right after the search's.
        const auto searching = run.out.find("Searching for a \"lab\" member (LAN)…\r\n");
        ASSERT_NE(searching, std::string::npos) << run.out;
        const std::regex clock(
            "  ceremony clock: TOTP step \\d+, offset [+-]\\d+s, UNCORRECTED \\(raw system clock — no NTP "
            "server "
            "answered\\)\r\n");
        std::smatch m;
        const std::string after_search = run.out.substr(searching);
        ASSERT_TRUE(std::regex_search(after_search, m, clock)) << run.out;
        // Only the clock's own word on its servers may come between.
        const std::string between = after_search.substr(0, static_cast<std::size_t>(m.position()));
        EXPECT_TRUE(between.find("\r\n") + 2 == between.size() ||
                    between.find("\r\nNTP_TOTP_") != std::string::npos)
            << run.out;
        EXPECT_EQ(std::ranges::count(between, '\n'), between.find("NTP_TOTP_") == std::string::npos ? 1 : 2)
            << run.out;
        std::size_t at = searching + static_cast<std::size_t>(m.position());
        for (const char* line :
             {"Found a \"lab\" member (", "JOINED SUBNET: lab\r\nNOW THE SYNC HOME FOR: a1, a2\r\n",
              "Machines in \"lab\" will see each other shortly"}) {
            const auto next = run.out.find(line, at);
            EXPECT_NE(next, std::string::npos) << line << "\n" << run.out;
            if (next != std::string::npos) at = next;
        }
        for (const char* id : {"a1", "a2"}) {
            auto record = store::info_read(b.home() / "qavery" / id);
            ASSERT_TRUE(record) << id;
            EXPECT_EQ(record->home_subnet, std::optional<std::string>("lab")) << id;
        }
        meet_stop_daemon(b);
    }
    meet_stop_daemon(a);
}

// Nobody holds "lab": the search says how long it has looked every 3 s, then
// gives up with the rendezvous failure and asks for no code.
TEST(PairJoinDaemons, AJoinNoMemberAnswersTicksUntilTheSearchGivesUp) {
    test_support::TempDir records;
    test_support::ScopedEnv discovery("VYN_NET_DISCOVERY_DIR", records.path.c_str());
    test::BinaryHome b;
    ASSERT_NO_FATAL_FAILURE(meet_start_daemon(b, R"({"relay": "disabled"})"));
    auto run = on_a_terminal({"subnet", "join", "lab"});
    ASSERT_TRUE(run.read_until([&] { return run.status.has_value(); }, 150s)) << run.out;
    EXPECT_EQ(run.status, std::optional<int>(1)) << run.out;
    const auto failed = run.out.find("NO_SEED_HOLDER:lab: no member answered the rendezvous.\r\n");
    ASSERT_NE(failed, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("6-digit code"), std::string::npos) << run.out;
    const std::regex tick("  …still searching \\((\\d+)s elapsed, ~75s deadline\\) — Ctrl-C to stop\r\n");
    std::vector<long> elapsed;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), tick); it != std::sregex_iterator();
         ++it) {
        EXPECT_LT(static_cast<std::size_t>(it->position()), failed) << "a tick after the failure line";
        elapsed.push_back(std::stol((*it)[1].str()));
    }
    // About 75 s of search: a line at 3 s, 6 s, 9 s and on.
    ASSERT_GE(elapsed.size(), 20u) << run.out;
    for (std::size_t i = 0; i < elapsed.size(); ++i) {
        const long due = static_cast<long>(3 * (i + 1));
        EXPECT_TRUE(elapsed[i] == due || elapsed[i] == due + 1) << i << ": " << elapsed[i] << "\n" << run.out;
    }
    meet_stop_daemon(b);
}

}  // namespace
}  // namespace vyn::pair_meet_daemons_e2e_test
