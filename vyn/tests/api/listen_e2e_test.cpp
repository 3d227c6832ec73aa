// A harness session through the built binary with a daemon up: a fake
// harness (a shell, so it can die while its listener lives on) seeds its
// session and starts `vyn api listen` as its own child; messages reach the
// listener spooled and live; turn-state hooks run beside it; the listener
// follows the harness out. Then the seed rules, a single pass over a spool
// the test fills, and a reader that has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::listen_e2e_test {

namespace fs = std::filesystem;
using test::Run;
using test_support::eventually;
using test_support::read_file;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

const std::string stale_line =
    "NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row [REQ-NOTIF-DRAIN-ROW-VALIDITY]\n";
const std::string deduped_line =
    "NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain [REQ-NOTIF-DRAIN-ROW-VALIDITY]\n";

std::uint32_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

class ListenHome : public test::BinaryHome {
  public:
    ListenHome() {
        std::ofstream(file("m.toml"))
            << "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
               "hostable_types = [\"LiveAgent\"]\n";
    }
    ~ListenHome() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            (void)test::wait_vyn(pid);
        }
    }
    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(home() / "qavery", id); }
    Run api(std::vector<std::string> args, const std::string* input = nullptr) {
        args.insert(args.begin(), "api");
        return test::run_vyn_input(args, input);
    }
    // One pass of a listener that takes no seed: it binds from the session id
    // under this test process as its harness.
    Run listen_once(const std::string& id, bool close_stdout = false) {
        return test::run_vyn({"api", "--adapter", "fakeh", "listen", id, "--once", "--parent-pid",
                              std::to_string(own_pid()), "--session-id", "s1"},
                             close_stdout);
    }
    void spool(const std::string& id, const std::string& from, const std::string& body) {
        ASSERT_TRUE(store::spool_enqueue(dir(id), from, body));
    }
    void adopt(pid_t pid) { children_.push_back(pid); }
    int reap(pid_t pid) {
        std::erase(children_, pid);
        return test::wait_vyn(pid);
    }

  private:
    std::vector<pid_t> children_;
};

// The harness: seeds its session, starts the listener as its own child, and
// lives until its standard input closes.
constexpr const char* harness_script =
    "\"$1\" api seed --pid $$ --session-id s1 2>\"$2/seed.err\"\n"
    "\"$1\" api --adapter fakeh --manifest \"$2/m.toml\" listen a1 >\"$2/listen.out\" 2>\"$2/listen.err\" &\n"
    "echo $! >\"$2/listen.pid\"\n"
    "read line\n";

pid_t start_harness(const fs::path& dir, int& stdin_writer) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<std::string> words{"sh", "-c", harness_script, "harness", VYN_BINARY, dir.string()};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_writer = in[1];
    return rc == 0 ? pid : -1;
}

// Orphans of this process's descendants come to it while set, so the test
// can wait for the listener once the harness has gone.
struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(ApiListen, AHarnessSessionFromSeedToOrphanExit) {
    ListenHome h;
    ScopedEnv session("QAV_SESSION_ID", "s1");
    h.spool("a1", "t0", "early");
    // The daemon first: started later, it would be orphaned to this process too.
    auto warm = h.api({"seed", "--pid", std::to_string(own_pid()), "--session-id", "warm-up"});
    ASSERT_EQ(warm.exit_code, 0) << warm.err;
    Subreaper subreaper;

    int harness_in = -1;
    const pid_t harness = start_harness(h.file(""), harness_in);
    ASSERT_GT(harness, 0);
    h.adopt(harness);
    // The first call starts the daemon, which may take a while on a loaded machine.
    ASSERT_TRUE(eventually(
        [&] {
            return read_file(h.file("listen.err")).find("READY:a1\n") != std::string::npos &&
                   read_file(h.file("listen.pid")).ends_with("\n");
        },
        30s))
        << read_file(h.file("seed.err")) << read_file(h.file("listen.err"));
    EXPECT_EQ(read_file(h.file("seed.err")), "SEEDED:" + std::to_string(harness) + "\n");
    const pid_t listener = std::stoi(read_file(h.file("listen.pid")));
    h.adopt(listener);

    std::smatch m;
    const std::string started = read_file(h.file("listen.err"));
    ASSERT_TRUE(std::regex_match(started, m, std::regex("BOUND:a1 token=([0-9a-f]{32})\nREADY:a1\n"))) << started;
    const std::string token = m[1].str();
    auto record = store::info_read(h.dir("a1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session_id, "s1");
    EXPECT_EQ(record->parent_pid, static_cast<std::uint32_t>(harness));
    EXPECT_EQ(record->pid.as_number(), static_cast<std::uint32_t>(listener));

    // The spooled message is relayed first; then the session plants its io-event cursor.
    ASSERT_TRUE(eventually([&] {
        return read_file(h.file("listen.out")).find("early") != std::string::npos &&
               read_file(h.dir("a1") / "io-events.log").find("MSG_IN") != std::string::npos;
    }));
    auto seeded = h.api({"io-events", "a1", "--session-id", "s1", "--json"});
    EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
    EXPECT_TRUE(std::regex_match(seeded.out, std::regex("\\{\n  \"cursor\": [0-9]+,\n  \"seeded\": true,\n  "
                                                        "\"more\": false,\n  \"events\": \\[\\]\n\\}\n")))
        << seeded.out;

    const std::string input = "hello\nworld";
    auto busy = h.api({"state", "busy", "a1", "--payload-stdin"}, &input);
    EXPECT_EQ(busy.exit_code, 0);
    EXPECT_EQ(busy.err, "BUSY:a1\n");
    // With no id the report is of this session's own perch.
    const auto info_of = [&](std::string_view activity) {
        auto info = h.api({"endpoint-info"});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        EXPECT_TRUE(info.out.starts_with("{\n  \"id\": \"a1\",\n  \"endpoint_type\": \"live_agent\",\n"))
            << info.out;
        EXPECT_TRUE(info.out.ends_with("\n  \"activity\": \"" + std::string(activity) + "\"\n}\n")) << info.out;
        const auto at = [&](const char* key) { return info.out.find(std::string("\n  \"") + key + "\":"); };
        EXPECT_TRUE(at("adapter") < at("local_node") && at("local_node") < at("attached_node") &&
                    at("attached_node") < at("controlled") &&
                    at("controlled") < at("project") && at("project") < at("cwd") && at("cwd") < at("subnets") &&
                    at("subnets") < at("activity"))
            << info.out;
    };
    info_of("busy");

    auto sent = [] {
        // Sent from outside the session, so the sender is t1 and not the harness's own perch.
        ScopedEnv outside("QAV_SESSION_ID", nullptr);
        return test::run_vyn_with("hi", {"send", "a1", "--from", "t1"});
    }();
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_NE(sent.err.find("SENT:a1"), std::string::npos) << sent.err;
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(h.file("listen.out"))).size() >= 2; }, 10s))
        << read_file(h.file("listen.out"));
    const auto shown = lines_of(read_file(h.file("listen.out")));
    ASSERT_EQ(shown.size(), 2u) << read_file(h.file("listen.out"));
    // The spooled message first, then the live one.
    EXPECT_NE(shown[0].find("early"), std::string::npos) << shown[0];
    EXPECT_TRUE(std::regex_match(shown[1], std::regex(R"(<EVENT type="msg" from="t1" msg-id="[^"]+">hi</EVENT>)")))
        << shown[1];
    ASSERT_TRUE(eventually([&] {
        const auto log = read_file(h.dir("a1") / "io-events.log");
        return read_file(h.dir("a1") / "digest.log").find("qav_message") != std::string::npos &&
               log.find("MSG_IN") != log.rfind("MSG_IN");
    }));

    auto polled = h.api({"io-events", "a1", "--session-id", "s1"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    const auto events = lines_of(polled.out);
    ASSERT_EQ(events.size(), 2u) << polled.out;
    EXPECT_TRUE(std::regex_match(events[0], std::regex("[0-9]+ USER_INPUT hello"))) << events[0];
    EXPECT_TRUE(std::regex_match(events[1], std::regex("[0-9]+ MSG_IN peer=t1 <EVENT.*"))) << events[1];
    const std::string last_seq = events[1].substr(0, events[1].find(' '));

    auto idle = h.api({"state", "idle", "a1"});
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_EQ(idle.err, "IDLE:a1 (gate-armed)\n");
    EXPECT_TRUE(fs::exists(h.dir("a1") / ".idle"));
    EXPECT_TRUE(fs::exists(h.dir("a1") / ".more-done"));
    EXPECT_TRUE(read_file(h.dir("a1") / ".activity").starts_with("idle "));
    EXPECT_EQ(h.api({"io-events", "a1", "--session-id", "s1"}).out, "");
    EXPECT_EQ(read_file(h.home() / "sessions" / "s1" / "io-events" / "a1.cursor"), last_seq);
    info_of("idle");

    // A compact boundary moves the perch to s2 and keeps everything else.
    auto boundary = h.api({"boundary", "compact", "a1", "--to-session-id", "s2"});
    EXPECT_EQ(boundary.exit_code, 0) << boundary.err;
    EXPECT_EQ(boundary.err, "BOUNDARY:compact:a1 -> s2\n");
    EXPECT_EQ(read_file(h.dir("a1") / ".boundary-echo"), "s1");
    const auto sessions = lines_of(read_file(h.dir("a1") / "sessions.log"));
    ASSERT_FALSE(sessions.empty());
    EXPECT_NE(sessions.back().find("\"compact\""), std::string::npos) << sessions.back();
    EXPECT_NE(sessions.back().find("\"s2\""), std::string::npos) << sessions.back();
    const auto sessions_size = read_file(h.dir("a1") / "sessions.log").size();
    const auto io_size = read_file(h.dir("a1") / "io-events.log").size();
    auto repeated = h.api({"boundary", "compact", "a1", "--to-session-id", "s2", "--session-id", "s2"});
    EXPECT_EQ(repeated.err, "BOUNDARY:compact:a1 -> s2\n");
    EXPECT_EQ(read_file(h.dir("a1") / "sessions.log").size(), sessions_size);
    EXPECT_EQ(read_file(h.dir("a1") / "io-events.log").size(), io_size);
    auto after = [] {
        ScopedEnv outside("QAV_SESSION_ID", nullptr);
        return test::run_vyn_with("again", {"send", "a1", "--from", "t1"});
    }();
    EXPECT_NE(after.err.find("SENT:a1"), std::string::npos) << after.err;
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(h.file("listen.out"))).size() >= 3; }, 10s))
        << read_file(h.file("listen.out"));
    EXPECT_NE(lines_of(read_file(h.file("listen.out")))[2].find(">again</EVENT>"), std::string::npos);
    auto ended = h.api({"session-end", "a1", "--session-id", "s2"});
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(ended.err, "SESSION_END:a1 (soft; spool + history preserved)\n");

    // The harness ends; its listener follows within one watchdog period.
    ::close(harness_in);
    (void)h.reap(harness);
    const auto gone_at = std::chrono::steady_clock::now();
    EXPECT_EQ(h.reap(listener), 3);
    // Two seconds is the watchdog's period; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - gone_at, 4s);
    const auto err_lines = lines_of(read_file(h.file("listen.err")));
    ASSERT_FALSE(err_lines.empty());
    EXPECT_TRUE(err_lines.back().starts_with("LISTEN_ORPHAN_EXIT:a1: parent pid " + std::to_string(harness) +
                                             " is gone — "))
        << err_lines.back();

    auto rebound = h.api({"bind", "a1", "--set-session-id", "s2"});
    EXPECT_EQ(rebound.exit_code, 0) << rebound.err;
    EXPECT_TRUE(rebound.err.starts_with("BOUND:a1 token=" + token + "\n")) << rebound.err;
}

TEST(ApiListen, AStaleSeedIsDroppedAndAConflictPutsTheSeedBack) {
    ListenHome h;
    const auto dead = gone_pid();
    auto seeded = h.api({"seed", "--pid", std::to_string(dead), "--session-id", "s1"});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    auto listen = [&](const std::string& id, std::uint32_t parent) {
        return h.api({"--adapter", "fakeh", "listen", id, "--once", "--parent-pid", std::to_string(parent)});
    };
    auto stale = listen("a1", dead);
    EXPECT_EQ(stale.exit_code, 1);
    EXPECT_EQ(stale.err, "STALE_SEED:" + std::to_string(dead) + " (anchor process is dead)\n");
    auto again = listen("a1", dead);
    EXPECT_EQ(again.err, "NO_SEED:" + std::to_string(dead) + " (no seed for this parent pid)\n");
    EXPECT_FALSE(fs::exists(h.dir("a1") / "info.json"));

    // b1 is held by a live process (this one) under another session.
    fs::create_directories(h.dir("b1"));
    ASSERT_TRUE(store::info_write_locked(h.dir("b1"), store::info_json_new("b1", "1", own_pid(), "s0", "live_agent")));
    ASSERT_EQ(h.api({"seed", "--pid", std::to_string(own_pid()), "--session-id", "s2"}).exit_code, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto conflict = listen("b1", own_pid());
        EXPECT_EQ(conflict.exit_code, 1);
        EXPECT_TRUE(conflict.err.starts_with("CONFLICT:b1 is live under session s0\n")) << conflict.err;
    }
    // The seed is still there for the session once the perch is free.
    fs::remove(h.dir("b1") / "info.json");
    auto taken = listen("b1", own_pid());
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_EQ(store::info_read(h.dir("b1"))->session_id, "s2");

    // No seed at all: the session id on the line binds instead.
    auto by_sid = h.listen_once("c1");
    EXPECT_EQ(by_sid.exit_code, 0);
    EXPECT_TRUE(std::regex_match(by_sid.err, std::regex("SID_BIND:c1: no live seed — bound from --session-id\n"
                                                        "BOUND:c1 token=[0-9a-f]{32}\nREADY:c1\n")))
        << by_sid.err;
    EXPECT_EQ(by_sid.out, "");
}

// `vyn how-to live` gives `vyn api --manifest <manifest> listen <id>`: the
// manifest alone names the adapter the endpoint is bound with.
TEST(ApiListen, TheManifestAloneNamesTheAdapter) {
    ListenHome h;
    auto bound = h.api({"--manifest", h.file("m.toml").string(), "listen", "m1", "--once", "--parent-pid",
                        std::to_string(own_pid()), "--session-id", "s1"});
    EXPECT_EQ(bound.exit_code, 0) << bound.err;
    // After whatever the daemon's start says.
    EXPECT_TRUE(
        std::regex_search(bound.err, std::regex("(^|\n)SID_BIND:m1: no live seed — bound from --session-id\n"
                                                "BOUND:m1 token=[0-9a-f]{32}\nREADY:m1\n$")))
        << bound.err;
    auto record = store::info_read(h.dir("m1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->adapter, "fakeh");
}

TEST(ApiListen, OnePassOverAFilledSpool) {
    ListenHome h;
    const auto notifs = store::notifs_db_path_in(h.home());
    h.spool("a1", "t1", "one");
    h.spool("a1", "t2", "two");
    auto plain = h.listen_once("a1");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const auto plain_lines = lines_of(plain.out);
    ASSERT_EQ(plain_lines.size(), 2u) << plain.out;
    EXPECT_NE(plain_lines[0].find(">one<"), std::string::npos);
    EXPECT_NE(plain_lines[1].find(">two<"), std::string::npos);
    EXPECT_FALSE(fs::exists(notifs)) << "no notify: the store stays unopened";
    EXPECT_EQ(h.listen_once("a1").out, "") << "what was written out is not shown again";

    {
        auto db = store::notifs_open(notifs);
        ASSERT_TRUE(db);
        auto epoch = store::epoch_open_at(h.home() / "epoch");
        auto row = store::notif_insert(*db, "node", epoch, "lab", "k", "f", "b", store::NotifScope::Subnet,
                                       std::nullopt, std::nullopt);
        ASSERT_TRUE(row);
        ASSERT_TRUE(store::notif_dismiss(*db, row->notif_id));
        const std::string notify = "<EVENT type=\"notify\" notif_id=\"" + row->notif_id + "\">n</EVENT>";
        h.spool("a1", "t1", "three");
        h.spool("a1", "node", notify);
        h.spool("a1", "node", notify);
        h.spool("a1", "t1", "four");
    }
    auto drained = h.listen_once("a1");
    const auto drained_lines = lines_of(drained.out);
    ASSERT_EQ(drained_lines.size(), 2u) << drained.out;
    EXPECT_NE(drained_lines[0].find(">three<"), std::string::npos);
    EXPECT_NE(drained_lines[1].find(">four<"), std::string::npos);
    EXPECT_NE(drained.err.find(stale_line + deduped_line), std::string::npos) << drained.err;
    EXPECT_EQ(h.listen_once("a1").out, "") << "dropped notifies are not put back";
}

TEST(ApiListen, AReaderThatHasGoneGetsNothingAndLosesNothing) {
    ListenHome h;
    h.spool("a1", "t1", "one");
    h.spool("a1", "t1", "two");
    auto closed = h.listen_once("a1", /*close_stdout=*/true);
    EXPECT_EQ(closed.exit_code, 0);
    EXPECT_TRUE(closed.err.ends_with("READY:a1\n")) << closed.err;
    auto next = h.listen_once("a1");
    const auto shown = lines_of(next.out);
    ASSERT_EQ(shown.size(), 2u) << next.out;
    EXPECT_NE(shown[0].find(">one<"), std::string::npos);
    EXPECT_NE(shown[1].find(">two<"), std::string::npos);
}

TEST(ApiListen, TurnStateReportsThroughABrokenSinkAndWithoutADaemon) {
    ListenHome h;
    ScopedEnv session("QAV_SESSION_ID", "s1");
    ASSERT_EQ(h.listen_once("a1").exit_code, 0);
    fs::remove(h.dir("a1") / "io-events.log");
    fs::create_directories(h.dir("a1") / "io-events.log");
    const std::string input = "hello";
    auto busy = h.api({"state", "busy", "a1", "--payload-stdin"}, &input);
    EXPECT_EQ(busy.exit_code, 0);
    EXPECT_TRUE(busy.err.starts_with("BUSY:a1\n")) << busy.err;
    EXPECT_NE(busy.err.find("IO_SINK_WARN:io-log: "), std::string::npos) << busy.err;

    {
        // The operator stops the daemon, from outside any session.
        ScopedEnv outside("QAV_SESSION_ID", nullptr);
        auto stopped = test::run_vyn({"node", "stop"});
        ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    }
    ASSERT_TRUE(store::operator_stop_standing_in(h.home()) || store::operator_stop_set_in(h.home()));
    auto idle = h.api({"state", "idle", "a1", "--no-gate"});
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_TRUE(idle.err.starts_with("DAEMON_START_WARN: daemon stopped by operator")) << idle.err;
    EXPECT_NE(idle.err.find("IDLE:a1 (no-gate)\n"), std::string::npos) << idle.err;
    EXPECT_FALSE(fs::exists(h.dir("a1") / ".more-done"));
    auto repeat = h.api({"state", "idle", "a1"});
    EXPECT_NE(repeat.err.find("IDLE:a1 (gate-armed)\n"), std::string::npos) << repeat.err;
    EXPECT_TRUE(fs::exists(h.dir("a1") / ".more-done"));

    auto wrong = h.api({"state", "Idle", "a1"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("USAGE: state must be busy|idle, got Idle\n"), std::string::npos) << wrong.err;

    auto set = h.api({"echo-gate", "set", "a1"});
    EXPECT_EQ(set.exit_code, 0);
    EXPECT_TRUE(fs::exists(h.dir("a1") / ".echo-edge"));
    for (int i = 0; i < 2; ++i) {
        auto clear = h.api({"echo-gate", "clear", "a1"});
        EXPECT_EQ(clear.exit_code, 0);
        EXPECT_NE(clear.err.find("ECHO_GATE_CLEAR:a1\n"), std::string::npos) << clear.err;
    }
    EXPECT_FALSE(fs::exists(h.dir("a1") / ".echo-edge"));
    EXPECT_FALSE(fs::exists(h.dir("a1") / ".more-done"));
}

}  // namespace vyn::cli::api::listen_e2e_test
