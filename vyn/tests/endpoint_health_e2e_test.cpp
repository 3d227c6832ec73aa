// An endpoint whose setup went wrong, through the built binary on a fresh home
// and a real daemon: a hosted bash whose translation program fails is never
// shown healthy (the start, the listing in text and JSON, and each send that
// queues behind it name the fault, and the mail stays in the spool); an
// endpoint whose working folder was removed is refused by start, resume and
// go with the folder and the fix named, before anything claims a start, and
// the daemon's wake of it gives up and says why in the listing; a stop
// whose record cannot be written says so before its STOPPED; and a terminals'
// loop whose every wait fails backs off instead of spinning a core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::test::endpoint_health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

class HealthHome : public BinaryHome {
  public:
    HealthHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~HealthHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    // A copy of the shipped bash adapter, named `name`, whose translation
    // program fails at once (or after `delay`, as one that reads its
    // configuration first), as a user's broken edit of it would.
    void broken_bash_copy(const std::string& name = "bashx", const std::string& delay = "0") const {
        const fs::path shipped = vyn_bin_dir.parent_path() / "share" / "vyn" / "adapters" / "bash";
        const fs::path copy = file(name);
        fs::copy(shipped, copy, fs::copy_options::recursive);
        std::string manifest = read_file(copy / "manifest.toml");
        const auto at = manifest.find("name = \"bash\"");
        ASSERT_NE(at, std::string::npos) << manifest;
        manifest.replace(at, 13, "name = \"" + name + "\"");
        std::ofstream(copy / "manifest.toml", std::ios::trunc) << manifest;
        fs::remove(copy / "translate");
        write_executable(copy / "translate",
                         "#!/bin/sh\necho 'loading keymap' >&2\nsleep " + delay +
                             "\necho 'translate: no keymap for this terminal' >&2\nexit 1\n");
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home()), copy, 1));
    }
};

std::uint64_t waiting_in_spool(const fs::path& dir) {
    auto count = store::spool_count_pending(dir);
    return count ? *count : 0;
}

TEST(EndpointHealth, AFailedTranslationProgramIsNamedByTheStartTheListingAndEverySend) {
    HealthHome h;
    ASSERT_NO_FATAL_FAILURE(h.broken_bash_copy());
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);

    // A detached start that spawned ends as one (its line last, exit 0), the
    // fault said before it with a mend that works on a running session.
    auto started = run_vyn({"endpoint", "start", "bx"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(started.err.ends_with("ENDPOINT_RUN_STARTED:bx (attach with vyn rc bx)\n")) << started.err;
    EXPECT_THAT(started.err, HasSubstr("ENDPOINT_RUN_DEGRADED:bx: the session runs"));
    EXPECT_THAT(started.err, HasSubstr("its translation program failed (it ended by itself)"));
    EXPECT_THAT(started.err,
                HasSubstr("the session takes it up by itself, then types them (no restart needed)\n"));
    // What the program printed as it failed, which only the daemon's log
    // held before, with where the rest of it is.
    EXPECT_THAT(started.err, HasSubstr("\n  its translation program printed (the last of " +
                                       (h.dir("bx") / ".translation-errors").string() +
                                       "):\n    loading keymap\n    translate: no keymap for this terminal\n"
                                       "ENDPOINT_RUN_STARTED:bx"))
        << started.err;

    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, HasSubstr("bx: its translation program failed"));
    auto json = nlohmann::json::parse(run_vyn({"--json", "endpoint", "list"}).out);
    bool shown = false;
    for (const auto& row : json.at("local"))
        if (row.at("id") == "bx") shown = row.contains("translation_fault");
    EXPECT_TRUE(shown) << json.dump();

    // Each send queues and says why; past the respawn budget the fault says
    // the program is given up; nothing is lost. Only a send to a session at
    // its prompt tries the program again (one still starting up queues with
    // no try), so the sends wait for the shell's first prompt.
    ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir("bx")); }, 30s)) << h.log();
    std::string last;
    for (int i = 0; i < 5; ++i) {
        auto sent = run_vyn_with(fmt::format("echo m{}\n", i), {"send", "bx"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_THAT(sent.err, HasSubstr("QUEUED:bx"));
        EXPECT_THAT(sent.err, HasSubstr("TRANSLATION_FAULT:bx: its translation program failed")) << i;
        last = sent.err;
    }
    EXPECT_THAT(last, HasSubstr("is not started again for this session")) << h.log();
    EXPECT_EQ(waiting_in_spool(h.dir("bx")), 5u) << h.log();
}

// What the failed program printed, under the fault, as the start, the
// listing and a send show it.
std::string printed_lines(const HealthHome& h, const std::string& id, const std::string& indent) {
    return "\n" + indent + "its translation program printed (the last of " +
           (h.dir(id) / ".translation-errors").string() + "):\n" + indent + "  loading keymap\n" + indent +
           "  translate: no keymap for this terminal\n";
}

// A translation program that fails a little after its start, once the
// session has bound, is named by the start as one that fails at once is,
// each time; one that fails later than a start looks is named by the listing
// and by the next send, with what it printed.
TEST(EndpointHealth, ATranslationProgramThatFailsSoonAfterTheStartIsNamedByTheStart) {
    HealthHome h;
    ASSERT_NO_FATAL_FAILURE(h.broken_bash_copy("bash-soon", "0.1"));
    ASSERT_NO_FATAL_FAILURE(h.broken_bash_copy("bash-later", "0.25"));
    ASSERT_NO_FATAL_FAILURE(h.broken_bash_copy("bash-late", "3"));
    ASSERT_EQ(start_node().exit_code, 0);
    for (const std::string adapter : {"bash-soon", "bash-later"}) {
        for (int run = 0; run < 3; ++run) {
            const std::string id = fmt::format("{}-{}", adapter, run);
            SCOPED_TRACE(id);
            ASSERT_EQ(run_vyn({"endpoint", "create", id, "--adapter", adapter}).exit_code, 0);
            auto started = run_vyn({"endpoint", "start", id});
            EXPECT_EQ(started.exit_code, 0) << started.err;
            EXPECT_THAT(started.err, HasSubstr("ENDPOINT_RUN_DEGRADED:" + id + ": the session runs"))
                << started.err;
            EXPECT_THAT(started.err, HasSubstr(printed_lines(h, id, "  ") + "ENDPOINT_RUN_STARTED:" + id));
        }
    }

    ASSERT_EQ(run_vyn({"endpoint", "create", "late", "--adapter", "bash-late"}).exit_code, 0);
    auto started = run_vyn({"endpoint", "start", "late"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_THAT(started.err, Not(HasSubstr("ENDPOINT_RUN_DEGRADED"))) << "the fault was yet to come";
    ASSERT_TRUE(eventually(
        [&] {
            auto record = store::info_read(h.dir("late"));
            return record && record->translation_fault;
        },
        30s))
        << h.log();
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err,
                HasSubstr("late: its translation program failed (it ended by itself)"));
    EXPECT_THAT(listed.out + listed.err, HasSubstr(printed_lines(h, "late", "    ")))
        << listed.out << listed.err;
    ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir("late")); }, 30s)) << h.log();
    auto sent = run_vyn_with("echo m\n", {"send", "late"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err, HasSubstr("TRANSLATION_FAULT:late: its translation program failed"));
    EXPECT_THAT(sent.err, HasSubstr(printed_lines(h, "late", "  "))) << sent.err;
}

TEST(EndpointHealth, AStopWhoseRecordCannotBeWrittenSaysSo) {
    HealthHome h;
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "b1", "--adapter", "bash"}).exit_code, 0);
    auto started = run_vyn({"endpoint", "start", "b1"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // The record's lock cannot be taken: no write of the record can be made.
    fs::remove(h.dir("b1") / ".info.lock");
    fs::create_directory(h.dir("b1") / ".info.lock");
    auto stopped = run_vyn({"endpoint", "stop", "b1"});
    fs::remove(h.dir("b1") / ".info.lock");
    // The session ended: the stop's own line and exit 0 stand, the record's
    // failure said before them.
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_THAT(stopped.err,
                HasSubstr("STOP_RECORD_WARN:b1: the session was ended, but its record could not"));
    // The last line is the stop's own.
    const auto last = stopped.err.rfind('\n', stopped.err.size() - 2);
    EXPECT_TRUE(stopped.err.substr(last + 1).starts_with("STOPPED:b1")) << stopped.err;
}

std::string without_backticks(std::string text) {
    std::erase(text, '`');
    return text;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST(EndpointHealth, AnEndpointWhoseFolderWasRemovedIsRefusedWithTheFixAndNotWokenForEver) {
    HealthHome h;
    const fs::path clone = h.file("clone");
    fs::create_directories(clone);
    ASSERT_EQ(start_node().exit_code, 0);
    auto created = run_vyn({"endpoint", "create", "bot1", "--adapter", "bash", "--cwd", clone.string()});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    ASSERT_EQ(run_vyn({"endpoint", "start", "bot1"}).exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "stop", "bot1"}).exit_code, 0);
    fs::remove_all(clone);

    const std::string refusal = fmt::format(
        "ENDPOINT_RUN_NO_FOLDER:bot1: its working folder {} is gone (no directory there) — start it in another "
        "folder with `vyn endpoint start bot1 --cwd <folder>`, which it then remembers\n",
        clone.string());
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"endpoint", "start", "bot1"},
                                                 std::vector<std::string>{"endpoint", "resume", "bot1"},
                                                 std::vector<std::string>{"go", "bot1"}}) {
        auto run = run_vyn(argv);
        EXPECT_EQ(run.exit_code, 1) << argv[0] << " " << argv[1];
        // Nothing before it: no FRESH session announced, nothing woken (go
        // styles its line, which drops the backticks).
        EXPECT_EQ(without_backticks(run.err + run.out), without_backticks(refusal)) << argv[0] << " " << argv[1];
    }
    auto record = store::info_read(h.dir("bot1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->rest_state, "suspended");

    // Woken behind the command line's back (as a peer's wake would), the
    // daemon tries no spawn in a folder that is gone: it gives up at once,
    // rests the endpoint, and the listing says why.
    ASSERT_TRUE(store::info_set_rest_state(h.dir("bot1"), "active", std::nullopt));
    ASSERT_TRUE(eventually([&] { return h.log().find("WAKE_RESUME_GAVE_UP:bot1") != std::string::npos; }, 30s))
        << h.log();
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, HasSubstr(fmt::format("bot1: its working folder {} is gone", clone.string())));
    const auto tries = count_of(h.log(), "WAKE_RESUME");
    // Two passes of the daemon's host later, nothing more was tried.
    std::this_thread::sleep_for(11s);
    EXPECT_EQ(count_of(h.log(), "WAKE_RESUME"), tries) << h.log();

    // The fix the lines name works, and is remembered.
    fs::create_directories(h.file("elsewhere"));
    auto moved = run_vyn({"endpoint", "start", "bot1", "--cwd", h.file("elsewhere").string()});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_THAT(run_vyn({"endpoint", "list"}).out, Not(HasSubstr("is gone")));
}

// The lines of a run's standard error.
std::vector<std::string> err_lines(const Run& run) {
    std::vector<std::string> out;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A send that queues for an endpoint that cannot start says why before its
// QUEUED line (still its last, exit 0): the folder gone, the adapter broken,
// the program ended at its start. Nothing of it is said for one that can.
TEST(EndpointHealth, ASendQueuedForAnEndpointThatCannotStartSaysWhyFirst) {
    HealthHome h;
    const fs::path clone = h.file("clone");
    fs::create_directories(clone);
    // A copy of the shipped bash whose session program ends at once.
    const fs::path dead = h.file("bashdead");
    fs::copy(h.home() / "adapters" / "_shipped" / "bash", dead, fs::copy_options::recursive);
    std::string manifest = read_file(dead / "manifest.toml");
    for (const auto& [was, now] :
         {std::pair<std::string, std::string>{"name = \"bash\"", "name = \"bashdead\""},
          {"bash --rcfile {adapter_dir}/session.bashrc -i", "{adapter_dir}/dead"}}) {
        const auto at = manifest.find(was);
        ASSERT_NE(at, std::string::npos) << was;
        manifest.replace(at, was.size(), now);
    }
    std::ofstream(dead / "manifest.toml", std::ios::trunc) << manifest;
    write_executable(dead / "dead", "#!/bin/sh\necho dead-says-goodbye\nexit 3\n");
    ASSERT_EQ(run_vyn({"adapter", "add", dead.string()}).exit_code, 0);
    // A copy whose translation program goes missing once it is registered.
    const fs::path broken = h.file("bashgone");
    fs::copy(h.home() / "adapters" / "_shipped" / "bash", broken, fs::copy_options::recursive);
    manifest = read_file(broken / "manifest.toml");
    manifest.replace(manifest.find("name = \"bash\""), 13, "name = \"bashgone\"");
    std::ofstream(broken / "manifest.toml", std::ios::trunc) << manifest;
    ASSERT_EQ(run_vyn({"adapter", "add", broken.string()}).exit_code, 0);
    fs::remove(broken / "translate");

    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "fine", "--adapter", "bash"}).exit_code, 0);
    ASSERT_EQ(
        run_vyn({"endpoint", "create", "nofolder", "--adapter", "bash", "--cwd", clone.string()}).exit_code,
        0);
    fs::remove_all(clone);
    ASSERT_EQ(run_vyn({"endpoint", "create", "noadapter", "--adapter", "bashgone"}).exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "ended", "--adapter", "bashdead"}).exit_code, 0);
    auto started = run_vyn({"endpoint", "start", "ended"});
    ASSERT_EQ(started.exit_code, 1) << started.err;
    ASSERT_THAT(started.err, HasSubstr("ENDPOINT_RUN_EXITED:ended"));

    struct Row {
        std::string id;
        std::string why;  // the start of the line before QUEUED; empty: none
    };
    const Row rows[] = {
        {"fine", ""},
        {"nofolder",
         fmt::format("QUEUED_CANNOT_START:nofolder: its working folder {} is gone (no directory there) — "
                     "it cannot start, so the message waits in its spool; start it in another folder with "
                     "`vyn endpoint start nofolder --cwd <folder>`",
                     clone.string())},
        {"noadapter", fmt::format("QUEUED_CANNOT_START:noadapter: its adapter bashgone cannot run: "
                                  "[message-idle-translation-binary] command names {}, which is not there",
                                  (broken / "translate").string())},
        {"ended",
         "QUEUED_CANNOT_START:ended: its last start failed — it cannot start, so the message waits in its "
         "spool; mend what ended it, then `vyn endpoint start ended`: the hosted program ended at its start "
         "with status 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        auto sent = run_vyn_with("hello\n", {"send", row.id});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        const auto lines = err_lines(sent);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "QUEUED:" + row.id) << sent.err;
        if (row.why.empty()) {
            EXPECT_THAT(sent.err, Not(HasSubstr("QUEUED_CANNOT_START"))) << sent.err;
        } else {
            ASSERT_GE(lines.size(), 2u) << sent.err;
            EXPECT_THAT(sent.err, HasSubstr(row.why)) << sent.err;
            EXPECT_LT(sent.err.find("QUEUED_CANNOT_START:" + row.id), sent.err.rfind("QUEUED:" + row.id));
        }
        // What the ended program printed is a line of its own, as `endpoint
        // start` shows it, never run on after a written-out "\n".
        if (row.id == "ended") {
            EXPECT_THAT(lines, ::testing::Contains("    dead-says-goodbye")) << sent.err;
        }
        EXPECT_THAT(sent.err, Not(HasSubstr("\\n"))) << sent.err;
        EXPECT_EQ(waiting_in_spool(h.dir(row.id)), 1u);
    }
}

// The last `count` lines the command said on its standard error.
std::vector<std::string> last_lines(const Run& run, std::size_t count) {
    auto lines = err_lines(run);
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

// A hosted bash, started and at its prompt, with a file for what it runs.
void bring_up_bash(const HealthHome& h, const std::string& id) {
    ASSERT_EQ(run_vyn({"endpoint", "create", id, "--adapter", "bash"}).exit_code, 0);
    auto started = run_vyn({"endpoint", "start", id});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return store::is_idle_in(h.dir(id)); }, 30s)) << h.log();
}

// Whether process `pid` is gone (or only a zombie nobody here reaps).
bool process_gone(sys::Pid pid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// `vyn node stop --force`, which its own refusal suggests, ends the sessions'
// translation programs: no fault of theirs. A send afterwards names the stop
// and what brings the endpoint back, not a program to mend, and the message
// waits in the spool as before, typed once the node runs again.
TEST(EndpointHealth, ASendAfterAForcedStopNamesTheStoppedDaemonNotAFault) {
    HealthHome h;
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(bring_up_bash(h, "b1"));
    auto stopped = run_vyn({"node", "stop", "--force"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(store::info_read(h.dir("b1"))->translation_fault, std::nullopt) << h.log();

    const auto out = h.file("ran.log");
    auto sent = run_vyn_with(fmt::format("echo after-stop >> {}\n", out.string()), {"send", "b1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(last_lines(sent, 2),
                ::testing::ElementsAre("DAEMON_STOPPED:b1: the daemon is stopped (`vyn node stop`), so b1 does "
                                       "not run — the message waits in its spool and is typed once it runs "
                                       "again (`vyn node start`)",
                                       "QUEUED:b1"))
        << sent.err;
    EXPECT_THAT(sent.err, Not(HasSubstr("TRANSLATION_FAULT")));
    EXPECT_EQ(waiting_in_spool(h.dir("b1")), 1u);
    EXPECT_FALSE(h.daemon_pid() && !process_gone(*h.daemon_pid())) << "the send started a daemon";
    ASSERT_EQ(start_node().exit_code, 0);
    EXPECT_TRUE(eventually([&] { return read_file(out) == "after-stop\n"; }, 60s)) << h.log();
}

// A daemon that was killed leaves its endpoints' records saying they run: a
// send starts a daemon, as any command that needs one does, and says the
// message waits for the endpoint's start. An endpoint stopped, or whose shell
// ended, while the daemon runs has its sender told the same before QUEUED.
TEST(EndpointHealth, ASendToAnEndpointThatDoesNotRunSaysItWaitsForItsStart) {
    HealthHome h;
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(bring_up_bash(h, "b1"));
    const auto killed = h.daemon_pid();
    ASSERT_TRUE(killed);
    ASSERT_EQ(::kill(static_cast<pid_t>(*killed), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return process_gone(*killed); }, 10s));

    const auto out = h.file("ran.log");
    auto sent = run_vyn_with(fmt::format("echo after-kill >> {}\n", out.string()), {"send", "b1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(last_lines(sent, 2),
                ::testing::ElementsAre("DAEMON_STARTED:b1: no daemon ran, so this send started one — the message "
                                       "waits in b1's spool and is typed once b1 has started again",
                                       "QUEUED:b1"))
        << sent.err;
    const auto again = h.daemon_pid();
    ASSERT_TRUE(again && *again != *killed && !process_gone(*again)) << h.log();
    EXPECT_TRUE(eventually([&] { return read_file(out) == "after-kill\n"; }, 60s)) << h.log();

    // Stopped by its user, and ended by its own shell: the same wait.
    ASSERT_NO_FATAL_FAILURE(bring_up_bash(h, "b2"));
    ASSERT_EQ(run_vyn({"endpoint", "stop", "b2"}).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(bring_up_bash(h, "b3"));
    ASSERT_EQ(run_vyn_with("exit\n", {"send", "b3"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return store::info_read(h.dir("b3"))->status == "offline"; }, 30s)) << h.log();
    for (const std::string id : {"b2", "b3"}) {
        SCOPED_TRACE(id);
        auto queued = run_vyn_with("echo two\n", {"send", id});
        EXPECT_EQ(queued.exit_code, 0) << queued.err;
        const auto lines = err_lines(queued);
        ASSERT_GE(lines.size(), 2u) << queued.err;
        EXPECT_EQ(lines[lines.size() - 2],
                  fmt::format("QUEUED_UNTIL_START:{0}: {0} is not running (it was stopped, or its session ended) "
                              "— the message waits in its spool and is typed once it starts (`vyn endpoint start "
                              "{0}`)",
                              id))
            << queued.err;
        EXPECT_EQ(lines.back(), "QUEUED:" + id);
    }
}

// A session that is busy takes its mail once it is idle again: its sender is
// told the message is queued, never that the endpoint does not run (the
// record names the short-lived process of the hook that bound the session,
// long gone by then), nor that it cannot start.
TEST(EndpointHealth, ASendToABusySessionIsQueuedWithoutSayingItDoesNotRun) {
    HealthHome h;
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(bring_up_bash(h, "b4"));
    const auto go = h.file("go");
    const auto out = h.file("ran.log");
    auto held = run_vyn_with(fmt::format("while [ ! -e {} ]; do sleep 0.1; done\n", go.string()), {"send", "b4"});
    ASSERT_EQ(held.exit_code, 0) << held.err;
    ASSERT_TRUE(eventually([&] { return !store::is_idle_in(h.dir("b4")); }, 30s)) << h.log();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto queued = run_vyn_with(fmt::format("echo queued-{} >> {}\n", i, out.string()), {"send", "b4"});
        EXPECT_EQ(queued.exit_code, 0) << queued.err;
        EXPECT_EQ(err_lines(queued), std::vector<std::string>{"QUEUED:b4"}) << queued.err;
    }
    std::ofstream(go) << "";
    EXPECT_TRUE(eventually([&] { return read_file(out) == "queued-0\nqueued-1\n"; }, 60s)) << read_file(out)
                                                                                            << h.log();
}

// An adapter's manifest edited after `vyn adapter add` is not what a start
// uses: the start says so and how to take the edit, the send's hint to mend a
// start that ended names the same step, and once added again both are quiet
// and the edit is what starts.
TEST(EndpointHealth, AManifestEditedAfterItsAdapterWasAddedIsNamedAtTheStartAndInTheMend) {
    HealthHome h;
    const fs::path folder = h.file("bashedit");
    fs::copy(h.home() / "adapters" / "_shipped" / "bash", folder, fs::copy_options::recursive);
    const std::string shipped = read_file(folder / "manifest.toml");
    std::string manifest = shipped;
    manifest.replace(manifest.find("name = \"bash\""), 13, "name = \"bashedit\"");
    std::ofstream(folder / "manifest.toml", std::ios::trunc) << manifest;
    write_executable(folder / "dead", "#!/bin/sh\necho dead-says-goodbye\nexit 3\n");
    ASSERT_EQ(run_vyn({"adapter", "add", folder.string()}).exit_code, 0);
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "ed", "--adapter", "bashedit"}).exit_code, 0);
    const std::string stale = fmt::format(
        "ADAPTER_COPY_STALE:bashedit: {} was edited after vyn adapter add, and a start uses the copy "
        "registered "
        "then (the programs it names run from the folder as they are now) — vyn adapter add {} takes the "
        "edit\n",
        (folder / "manifest.toml").string(), folder.string());

    // Unedited: nothing said.
    auto first = run_vyn({"endpoint", "start", "ed"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_THAT(first.err, Not(HasSubstr("ADAPTER_COPY_STALE")));
    ASSERT_EQ(run_vyn({"endpoint", "stop", "ed"}).exit_code, 0);

    // The session command edited to one that ends at once: the start still
    // runs the registered bash, and says why before its own line.
    const std::string bash_command = "bash --rcfile {adapter_dir}/session.bashrc -i";
    std::string dead_manifest = manifest;
    dead_manifest.replace(dead_manifest.find(bash_command), bash_command.size(), "{adapter_dir}/dead");
    std::ofstream(folder / "manifest.toml", std::ios::trunc) << dead_manifest;
    auto edited = run_vyn({"endpoint", "start", "ed"});
    EXPECT_EQ(edited.exit_code, 0) << edited.err;
    EXPECT_THAT(edited.err, HasSubstr(stale));
    EXPECT_LT(edited.err.find("ADAPTER_COPY_STALE"), edited.err.find("ENDPOINT_RUN_STARTED:ed"));
    ASSERT_EQ(run_vyn({"endpoint", "stop", "ed"}).exit_code, 0);

    // Added again: the edit is what starts, and nothing is stale.
    ASSERT_EQ(run_vyn({"adapter", "add", folder.string()}).exit_code, 0);
    auto ended = run_vyn({"endpoint", "start", "ed"});
    EXPECT_EQ(ended.exit_code, 1) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr("ENDPOINT_RUN_EXITED:ed"));
    EXPECT_THAT(ended.err, Not(HasSubstr("ADAPTER_COPY_STALE")));

    // The manifest mended in the folder: the mend a send names takes the
    // re-add first, since a start alone would run the copy that ends.
    std::ofstream(folder / "manifest.toml", std::ios::trunc) << manifest;
    auto sent = run_vyn_with("hello\n", {"send", "ed"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err,
                HasSubstr(fmt::format(
                    "mend what ended it, then `vyn adapter add {}` (its manifest was edited since it was "
                    "added, and a start uses the copy registered then), `vyn endpoint start ed`: the "
                    "hosted program ended at its start",
                    folder.string())))
        << sent.err;
    ASSERT_EQ(run_vyn({"adapter", "add", folder.string()}).exit_code, 0);
    auto after = run_vyn_with("hello\n", {"send", "ed"});
    EXPECT_THAT(after.err,
                HasSubstr("mend what ended it, then `vyn endpoint start ed`: the hosted program ended"))
        << after.err;
    auto mended = run_vyn({"endpoint", "start", "ed"});
    EXPECT_EQ(mended.exit_code, 0) << mended.err;
    EXPECT_THAT(mended.err, Not(HasSubstr("ADAPTER_COPY_STALE")));
}

// On a full disk the short-ID and the spool both fail: the warning claims no
// delivery, and the send ends with its failure line and exit 1. (A folder in
// the place of each file fails them as a full disk would.)
TEST(EndpointHealth, AShortIdFailureBeforeAFailedSpoolClaimsNoDelivery) {
    HealthHome h;
    ASSERT_EQ(run_vyn({"endpoint", "create", "e1", "--adapter", "bash"}).exit_code, 0);
    fs::create_directories(h.home() / "messages" / "index.db");
    fs::create_directories(h.dir("e1") / "spool.db");
    auto sent = run_vyn_with("hello\n", {"send", "e1"});
    EXPECT_EQ(sent.exit_code, 1) << sent.err;
    EXPECT_THAT(sent.err, Not(HasSubstr("delivered without a short-ID")));
    const auto lines = err_lines(sent);
    ASSERT_GE(lines.size(), 2u) << sent.err;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("MSG_ID_WARN:e1: ")) << sent.err;
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(" (the message has no short-ID)")) << sent.err;
    EXPECT_TRUE(lines.back().starts_with("SPOOL_FAIL:e1: ")) << sent.err;
    EXPECT_TRUE(lines.back().ends_with(" (not delivered, nothing was queued)")) << sent.err;
}

// Processor time the process has used, in clock ticks.
long cpu_ticks(int pid) {
    std::istringstream stat(read_file(fs::path("/proc") / std::to_string(pid) / "stat"));
    std::string field;
    std::getline(stat, field, ')');
    long value = 0, total = 0;
    // After the name: state, then fields 4..13, then utime (14) and stime (15).
    stat >> field;
    for (int i = 4; i <= 15; ++i) {
        stat >> value;
        if (i >= 14) total += value;
    }
    return total;
}

TEST(EndpointHealth, ATerminalLoopWhoseWaitsFailBacksOffInsteadOfSpinning) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_TERM_LOOP_WAIT_FAILS");
    HealthHome h;
    test_support::ScopedEnv fail("VYN_TEST_TERM_LOOP_WAIT_FAILS", "1");
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "b1", "--adapter", "bash"}).exit_code, 0);
    // Whatever the start makes of a loop that sees nothing, the loop runs
    // once the session's terminal is handed to it.
    (void)run_vyn({"endpoint", "start", "b1"});
    ASSERT_TRUE(eventually([&] { return h.log().find("phase=drain_armed") != std::string::npos; }, 30s))
        << h.log();
    const auto pid = h.daemon_pid();
    ASSERT_TRUE(pid);
    const long before = cpu_ticks(static_cast<int>(*pid));
    std::this_thread::sleep_for(2s);
    const long used = cpu_ticks(static_cast<int>(*pid)) - before;
    // A spinning loop takes a whole processor: about 200 ticks in 2 s.
    EXPECT_LT(used, 60) << "ticks in 2 s";
    const std::string log = h.log();
    const auto first = log.find("TERM_LOOP_WAIT_FAILED");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("TERM_LOOP_WAIT_FAILED", first + 1), std::string::npos) << "told more than once";
}

}  // namespace
}  // namespace vyn::test::endpoint_health
