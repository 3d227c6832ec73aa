// The road of one local message through the built binary, in a temporary home:
// a ready receiver, live delivery, the spool while the receiver is gone and its
// collection, the refusals, a ring round trip, and the broker leg asked (and
// missed) while a daemon runs. Every process a test starts is ended by it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test::run_vyn_with;
using test::spawn_vyn;
using test::wait_vyn;
using test_support::eventually;
using test_support::read_file;
using test_support::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// A home of its own; background processes are ended when the test ends,
// before any daemon left behind.
class RoadHome : public test::BinaryHome {
  public:
    ~RoadHome() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            (void)wait_vyn(pid);
        }
    }

    // `vyn <args>` in the background, streams in files named after `tag`.
    pid_t start(const std::string& tag, const std::vector<std::string>& args, const std::string& input = {}) {
        std::string in = "/dev/null";
        if (!input.empty()) {
            in = file(tag + ".in").string();
            std::ofstream(in) << input;
        }
        pid_t pid = spawn_vyn(args, file(tag + ".out"), file(tag + ".err"), in);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    int finish(pid_t pid) {
        std::erase(children_, pid);
        return wait_vyn(pid);
    }
    void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        (void)finish(pid);
    }
    std::string out(const std::string& tag) const { return read_file(file(tag + ".out")); }
    std::string err(const std::string& tag) const { return read_file(file(tag + ".err")); }

  private:
    std::vector<pid_t> children_;
};

const std::string sid = "[A-Z2-7]+";

TEST(LocalRoad, LiveSpooledCollectedAndRefused) {
    RoadHome h;
    pid_t bob = h.start("bob", {"ready", "bob"});
    ASSERT_TRUE(eventually([&] { return h.err("bob") == "READY:bob\n"; }, 20s)) << h.err("bob");

    // The first send of a fresh home mints its access policy, and says so.
    auto sent = run_vyn_with("hello bob\n", {"send", "bob", "--from", "alice"});
    EXPECT_EQ(sent.err, h.access_minted_line() + "SENT:bob\n");
    EXPECT_EQ(sent.exit_code, 0);
    EXPECT_EQ(sent.out, "");
    ASSERT_TRUE(eventually([&] { return !h.out("bob").empty(); }, 10s));
    EXPECT_THAT(h.out("bob"), MatchesRegex("<EVENT type=\"msg\" from=\"alice\" msg-id=\"" + sid +
                                           "\">hello bob</EVENT>\n"));
    // A sender named with --from that has no perch here stays a label: no
    // directory is made for it to log its MSG_OUT in.
    EXPECT_FALSE(std::filesystem::exists(h.home() / "qavery" / "alice"));

    h.stop(bob);
    struct Case {
        std::string body;
        std::vector<std::string> flags;
        std::string line;
    };
    for (const Case& c :
         {Case{"second", {}, "QUEUED:bob\n"}, Case{"third", {"--idle-only"}, "QUEUED(idle-only):bob\n"},
          Case{"fourth", {"--active-only"}, "DEFERRED:bob\n"}}) {
        std::vector<std::string> args{"send", "bob", "--from", "alice"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = run_vyn_with(c.body, args);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.exit_code, 0);
    }

    auto once = run_vyn({"ready", "bob", "--once"});
    EXPECT_EQ(once.exit_code, 0);
    EXPECT_EQ(once.err, "READY:bob\n");
    EXPECT_THAT(once.out, MatchesRegex("<EVENT type=\"msg\" from=\"alice\" msg-id=\"" + sid +
                                       "\">second</EVENT>\n<EVENT type=\"msg\" from=\"alice\" msg-id=\"" +
                                       sid + "\">third</EVENT>\n"));
    EXPECT_THAT(once.out, Not(HasSubstr("fourth")));  // deferred mail waits for the target's own poll

    auto empty = run_vyn_with(" \n\t\n", {"send", "bob", "--from", "alice"});
    EXPECT_EQ(empty.err, "EMPTY_MSG: refusing to send empty message to bob\n");
    EXPECT_EQ(empty.exit_code, 1);

    // Input that is not UTF-8 reads as nothing at all, which is said first,
    // so the refusal of an empty message is not taken for "no input".
    auto garbled = run_vyn_with("caf\xc3 \xff", {"send", "bob", "--from", "alice"});
    EXPECT_EQ(garbled.err,
              "STDIN_NOT_TEXT: standard input is 6 bytes that are not UTF-8 text, so the message reads as empty "
              "(to send a file, name it with --attachment)\n"
              "EMPTY_MSG: refusing to send empty message to bob\n");
    EXPECT_EQ(garbled.exit_code, 1);

    auto nobody = run_vyn_with("x", {"send", "nobody", "--active-only"});
    EXPECT_EQ(nobody.err, "NO_PERCH:nobody is not listening (active-only stays local-only)\n");
    EXPECT_EQ(nobody.exit_code, 1);

    // With an operator stop standing, the cross-node leg's daemon declines.
    ASSERT_TRUE(store::operator_stop_set_in(h.home()));
    auto declined = run_vyn_with("x", {"send", "nobody"});
    EXPECT_EQ(declined.err,
              "DAEMON_START_DECLINED: daemon stopped by operator — vyn node start to resume\n"
              "WAN_FAIL:nobody — not listening here, and the daemon that would reach the other nodes was stopped "
              "by the operator (`vyn node start` brings it back)\n");
    EXPECT_EQ(declined.exit_code, 1);
    // ...while the local leg still spools. FORCE_COLOR paints the outcome line
    // even on a pipe and with NO_COLOR set.
    ScopedEnv force("FORCE_COLOR", "1");
    auto still = run_vyn_with("fifth", {"send", "bob"});
    EXPECT_EQ(still.err, "\x1b[94mQUEUED:bob\x1b[0m\n");
}

TEST(LocalRoad, RingRoundTrip) {
    RoadHome h;
    h.keep_access_policy();
    pid_t bob = h.start("bob", {"ready", "bob"});
    ASSERT_TRUE(eventually([&] { return h.err("bob") == "READY:bob\n"; }, 20s)) << h.err("bob");

    pid_t ring = h.start("ring", {"ring", "bob", "--from", "carol", "--timeout", "60s"}, "ping\n");
    ASSERT_TRUE(eventually([&] { return !h.out("bob").empty(); }, 20s)) << h.err("ring");
    EXPECT_EQ(h.out("bob"), "<EVENT type=\"msg\" from=\"carol\">ping</EVENT>\n");

    auto reply = run_vyn_with("pong", {"send", "carol", "--from", "bob"});
    EXPECT_EQ(reply.err, "SENT:carol\n");
    EXPECT_EQ(h.finish(ring), 0);
    EXPECT_THAT(h.out("ring"),
                MatchesRegex("<EVENT type=\"msg\" from=\"bob\" msg-id=\"" + sid + "\">pong</EVENT>\n"));
    EXPECT_EQ(h.err("ring"), "");
    h.stop(bob);

    auto no_self = run_vyn_with("x", {"ring", "bob"});
    EXPECT_EQ(no_self.err, "NO_SELF: ring needs a sender id (--from <id> or $QAV_SESSION_ID)\n");
    EXPECT_EQ(no_self.exit_code, 1);
    auto timeout = run_vyn_with("x", {"ring", "bob", "--from", "dave", "--timeout", "1s"});
    EXPECT_EQ(
        timeout.err,
        "QUEUED_NO_REPLY:bob was not listening, so the message is spooled and still uncollected — no reply "
        "within 1s. It will be delivered when bob next listens.\n");
    EXPECT_EQ(timeout.exit_code, 0);
}

// QUEUED is said only once the row is committed and synced: a sender killed
// the moment its line is read has nothing left to do (no checkpoint, no
// close), and a fresh reader finds every row.
TEST(LocalRoad, ASenderKilledRightAfterQueuedLeavesItsRow) {
    RoadHome h;
    h.keep_access_policy();
    ASSERT_EQ(run_vyn({"ready", "bob", "--once"}).exit_code, 0);
    for (int i = 0; i < 3; ++i) {
        const std::string tag = fmt::format("killed{}", i);
        // A pipe for standard error, so the line is seen as it is written;
        // its reading end is open first, so the sender's open does not wait.
        const fs::path err = h.file(tag + ".err");
        ASSERT_EQ(::mkfifo(err.c_str(), 0600), 0);
        const int reader = ::open(err.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
        pid_t sender = h.start(tag, {"send", "bob", "--from", "alice"}, fmt::format("kept {}", i));
        ASSERT_GT(sender, 0);
        std::string line;
        char c = 0;
        while (line.find('\n') == std::string::npos && ::read(reader, &c, 1) == 1)
            line.push_back(c);
        ::kill(sender, SIGKILL);
        (void)h.finish(sender);
        ::close(reader);
        EXPECT_EQ(line, "QUEUED:bob\n");
    }
    auto once = run_vyn({"ready", "bob", "--once"});
    EXPECT_EQ(once.exit_code, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(once.out, HasSubstr(fmt::format(">kept {}</EVENT>", i)));
}

TEST(LocalRoad, BrokerLegIsAskedAndMissesToTheSpool) {
    RoadHome h;
    h.keep_access_policy();
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;

    // A live endpoint the broker would host: controllable, no listener of its
    // own. Until the broker injects, its answer is a miss and the spool takes it.
    auto dir = store::endpoint_dir_in(h.home() / "qavery", "hosted");
    fs::create_directories(*dir);
    std::ofstream(*dir / "info.json") << fmt::format(
        R"({{"id":"hosted","started":"1","pid":{},"session_id":"s1","state":"live_agent","controlled":false,)"
        R"("status":"online","controllable":true}})",
        sys::current_pid());
    std::ofstream(*dir / "ready");
    auto sent = run_vyn_with("to the hosted one", {"send", "hosted", "--from", "alice"});
    EXPECT_EQ(sent.err, "QUEUED:hosted\n");
    EXPECT_EQ(sent.exit_code, 0);
    EXPECT_TRUE(fs::exists(*dir / "spool.db"));

    // An unknown target crosses to the net-less cross-node leg: a counted
    // operation that finds no node. It took the daemon's first number, so the
    // next ask gets the second.
    auto unknown = run_vyn_with("x", {"send", "nobody"});
    EXPECT_EQ(unknown.err, "NO_PERCH:nobody is not listening\n");
    EXPECT_EQ(unknown.exit_code, 1);
    auto next = daemon::daemon_probe_cli_op_in(h.home());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->cli_op, std::optional<std::uint64_t>(2));

    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

// Another node can hold a name only in a subnet this node shares with another
// member: elsewhere a send by the plain name has no registry to read, and a
// snapshot left there (a stale row, one that cannot be read) changes nothing.
// With the other member the send says, before its outcome, which endpoint the
// subnet reaches by the name.
TEST(LocalRoad, ANameHeldElsewhereIsLookedForOnlyInASubnetWithAnotherMember) {
    const std::string other(64, 'b');
    const std::string warning =
        "warning: this went to this node's 'bob'; in subnet 'lab', node beta-box (bbbbbbbb\u2026) holds 'bob' "
        "too, and the subnet's other nodes reach that one by the name (send to bob@bbbbbbbb for it)\n";
    enum class Snapshot { HoldsBob, Unreadable };
    struct Case {
        std::string name;
        bool holds_lab;                    // subnet.json lists lab
        std::vector<std::string> members;  // lab's roster members besides this node
        Snapshot snapshot;
        std::string said;
    };
    for (const Case& c : {Case{"in no subnet, a stale row", false, {}, Snapshot::HoldsBob, ""},
                          Case{"in no subnet, a snapshot that cannot be read", false, {}, Snapshot::Unreadable, ""},
                          Case{"alone in lab", true, {}, Snapshot::HoldsBob, ""},
                          Case{"in lab with another member", true, {other}, Snapshot::HoldsBob, warning}}) {
        SCOPED_TRACE(c.name);
        RoadHome h;
        h.keep_access_policy();
        ASSERT_EQ(run_vyn({"ready", "bob", "--once"}).exit_code, 0);
        auto key = store::node_key_load_or_create_at(store::node_key_path_in(h.home()));
        ASSERT_TRUE(key);
        const std::string own = proto::public_key_hex(proto::signing_key_public(*key));
        if (c.holds_lab) {
            store::SubnetRecord lab;
            lab.name = "lab";
            lab.seed_hex = std::string(64, '1');
            lab.epoch = 1;
            ASSERT_TRUE(store::subnet_store_write(store::SubnetStore{{lab}}, store::subnet_path_in(h.home())));
            store::RosterStore roster;
            for (const auto& member : c.members)
                store::roster_upsert(roster, "lab", member, "beta-box", "m-" + member.substr(0, 4), std::nullopt,
                                     "1", 1);
            store::roster_upsert(roster, "lab", own, "this-box", "m-own", std::nullopt, "1", 1);
            ASSERT_TRUE(store::roster_store_save_at(roster, store::roster_path_in(h.home())));
        }
        const auto registry = store::registry_dir_in(h.home());
        fs::create_directories(registry);
        if (c.snapshot == Snapshot::Unreadable) {
            fs::create_directories(registry / "lab.json");
        } else {
            net::registry::SubnetRegistry lab;
            net::registry::Instance row;
            row.node = other;
            row.epoch = 1;
            row.endpoint_type = "ready_agent";
            row.node_label = "beta-box";
            lab.by_id["bob"] = {row};
            std::ofstream(registry / "lab.json") << net::registry::subnet_registry_file_text(lab);
        }
        auto sent = run_vyn_with("to bob", {"send", "bob", "--from", "alice"});
        EXPECT_EQ(sent.err, c.said + "QUEUED:bob\n");
        EXPECT_EQ(sent.exit_code, 0);
    }
}

// The names `endpoint list` gives this node ("This node: <label> (<short
// id>…)") each pin a send to it: a local one, on a node in no subnet too,
// where no registry row carries the label.
TEST(LocalRoad, AnAddressPinnedToThisNodeByTheNamesTheListingGivesIsLocal) {
    RoadHome h;
    h.keep_access_policy();
    pid_t e1 = h.start("e1", {"ready", "e1"});
    ASSERT_TRUE(eventually([&] { return h.err("e1") == "READY:e1\n"; }, 20s)) << h.err("e1");
    const auto listed = run_vyn({"endpoint", "list"});
    std::smatch named;
    const std::string shown = listed.out + listed.err;
    ASSERT_TRUE(std::regex_search(shown, named, std::regex("This node: (\\S+) \\(([0-9a-f]{8})\u2026\\)")))
        << shown;
    std::string upper = named[1];
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& node : {named[1].str(), upper, named[2].str()}) {
        SCOPED_TRACE(node);
        auto sent = run_vyn_with("to " + node, {"send", "e1@" + node, "--from", "alice"});
        EXPECT_EQ(sent.err, "SENT:e1\n");
        EXPECT_EQ(sent.exit_code, 0);
        ASSERT_TRUE(eventually([&] { return h.out("e1").find("to " + node) != std::string::npos; }, 10s))
            << h.out("e1");
    }
    h.stop(e1);
}

}  // namespace
}  // namespace vyn
