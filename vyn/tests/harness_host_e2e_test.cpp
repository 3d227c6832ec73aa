// A real daemon on a fresh home brings a startup endpoint up through the
// harness host: a registered adapter whose session is a shell script and whose
// translation program is another, the launch phases and the auto-start line in
// the daemon's log, the session's arguments, working directory and injected
// variable, and an idle message typed into the session through the lane. A
// second entry, whose program exists nowhere, is refused by the broker and
// leaves no session. A hosted endpoint whose messages the broker cannot type
// keeps its normal mail at the idle drain and lets its ephemeral mail go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::harness_host_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// The adapter's directory: manifest, session script and translation script.
fs::path write_adapter(const fs::path& dir, const std::string& name, const std::string& session_command,
                       const fs::path& out) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << fmt::format(
        "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
        "[session.self]\ncommand = \"{}\"\n"
        "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{{session_id}}\"\n"
        "[message-idle-translation-binary]\ncommand = \"translate.sh\"\n",
        name, session_command);
    write_script(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
printf 'args %s\n' "$*" >> "$out"
printf 'cwd %s\n' "$(pwd)" >> "$out"
printf 'env %s\n' "$QAV_SESSION_ID" >> "$out"
while IFS= read -r line; do
  printf 'line %s\n' "$line" >> "$out"
done
)SH",
                                                 out.string()));
    write_script(dir / "translate.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
while IFS= read -r line; do
  case "$line" in
    *'"type":"init"'*) printf 'init\n' >> "$out" ;;
    *'"type":"event"'*) printf '{{"text":"seen"}}\n{{"key":"Enter"}}\n{{"commit":true}}\n' ;;
  esac
done
)SH",
                                                   (out.string() + ".translate")));
    return dir;
}

class HarnessHome : public test::BinaryHome {
  public:
    std::string broker_name() const {
        return daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker);
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

// The lines of `log` that start with `prefix`.
std::vector<std::string> lines_with(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

TEST(HarnessHostE2e, AStartupEndpointComesUpAndTakesAnIdleMessage) {
    HarnessHome h;
    const auto out = h.file("session.out");
    const auto adapter = write_adapter(h.file("testh"), "testh", "session.sh {id} {session_id}", out);
    write_adapter(h.file("testmiss"), "testmiss", "no-such-program-anywhere {id}", h.file("miss.out"));
    const auto adapters = store::adapters_dir_in(h.home());
    for (const auto& name : {"testh", "testmiss"}) {
        auto added = runtime::registry::registry_add(adapters, h.file(name), 1);
        ASSERT_TRUE(added) << added.error().text();
    }
    const auto cwd = h.file("work");
    fs::create_directories(cwd);
    std::ofstream(h.home() / "daemon.json") << fmt::format(
        R"({{"startup_endpoints": [{{"id": "ep1", "adapter": "testh", "cwd": "{}"}},)"
        R"( {{"id": "ep2", "adapter": "testmiss"}}]}})",
        cwd.string());

    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_TRUE(eventually([&] { return h.log().find("ENDPOINT_AUTOSTART_FAIL:ep2") != std::string::npos; }, 60s))
        << h.log();
    const std::string log = h.log();

    // ep1: six phases in order, then the auto-start line with a provisional id.
    const auto phases = lines_with(log, "ER_LAUNCH_PHASE:ep1 ");
    ASSERT_EQ(phases.size(), 6u) << log;
    const std::vector<std::string> shapes = {
        R"(ER_LAUNCH_PHASE:ep1 phase=enter t_ms=\d+ adapter=testh)",
        R"(ER_LAUNCH_PHASE:ep1 phase=prepared t_ms=\d+)",
        "ER_LAUNCH_PHASE:ep1 phase=connecting t_ms=\\d+ program=" + (adapter / "session.sh").string(),
        R"(ER_LAUNCH_PHASE:ep1 phase=connected t_ms=\d+)",
        R"(ER_LAUNCH_PHASE:ep1 phase=requested t_ms=\d+)",
        R"(ER_LAUNCH_PHASE:ep1 phase=spawned t_ms=\d+ session=\d+ pid=Some\((\d+)\))",
    };
    std::smatch pid_match;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(phases[i], m, std::regex(shapes[i]))) << phases[i];
        if (i == 5) pid_match = m;
    }
    ASSERT_EQ(pid_match.size(), 2u);
    const std::string pid = pid_match[1];
    const auto autostart = lines_with(log, "ENDPOINT_AUTOSTART:ep1 ");
    ASSERT_EQ(autostart.size(), 1u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        autostart[0], m,
        std::regex(R"(ENDPOINT_AUTOSTART:ep1 adapter=testh session=([0-9a-f]{16}) pid=(\d+) \(startup default\))")))
        << autostart[0];
    EXPECT_EQ(m[2], pid);
    const std::string session_id = m[1];

    // The session got its id as an argument and as the injected variable, and the cwd.
    ASSERT_TRUE(eventually([&] { return read_file(out).find("env ") != std::string::npos; }, 20s));
    EXPECT_EQ(read_file(out), fmt::format("args ep1 {0}\ncwd {1}\nenv {0}\n", session_id, cwd.string()));

    // ep2: its program exists nowhere; the broker refuses each attempt and keeps nothing.
    EXPECT_THAT(lines_with(log, "ENDPOINT_AUTOSTART_FAIL:ep2: broker spawn: "), ::testing::SizeIs(1)) << log;
    EXPECT_THAT(lines_with(log, "ER_LAUNCH_PHASE:ep2 phase=spawn_failed "), ::testing::SizeIs(3)) << log;
    EXPECT_FALSE(fs::exists(h.file("miss.out.translate")));

    auto client = wire::broker_connect(h.broker_name(), wire::now_unix_ms());
    ASSERT_TRUE(client) << client.error().text();
    auto sessions = wire::broker_sessions(*client);
    ASSERT_TRUE(sessions) << sessions.error().text();
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().endpoint, "ep1");

    // Idle: a message goes through the translation program and reaches the session.
    ASSERT_TRUE(eventually([&] { return read_file(out.string() + ".translate") == "init\n"; }, 20s));
    const auto ep_dir = h.home() / "qavery" / "ep1";
    fs::create_directories(ep_dir);
    std::ofstream(ep_dir / ".idle");
    auto injected = wire::broker_endpoint_input(*client, "ep1", "hello", false);
    ASSERT_TRUE(injected) << injected.error().text();
    EXPECT_TRUE(injected->delivered);
    EXPECT_TRUE(eventually([&] { return read_file(out).find("line seen\n") != std::string::npos; }, 20s))
        << read_file(out) << "\n" << h.log();

    // The hosted session holds the stop back unless forced; forced, it goes with the daemon.
    auto stop = run_vyn({"node", "stop", "--force"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    const auto session_pid = static_cast<sys::Pid>(std::stoul(pid));
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(session_pid); }, 20s)) << "session " << pid;
}

// The session of `id` that the daemon's log names in its auto-start line.
std::string autostarted_session(const HarnessHome& h, const std::string& id) {
    std::string session;
    EXPECT_TRUE(eventually(
        [&] {
            std::smatch m;
            const std::string log = h.log();
            if (!std::regex_search(
                    log, m, std::regex("ENDPOINT_AUTOSTART:" + id + " adapter=\\S+ session=([0-9a-f]{16})")))
                return false;
            session = m[1];
            return true;
        },
        60s))
        << h.log();
    return session;
}

TEST(HarnessHostE2e, AnEphemeralMessageTheIdleDrainCannotDeliverEvaporatesAndANormalOneStays) {
    HarnessHome h;
    h.keep_access_policy();
    // No translation program: the broker types nothing, so every drain misses.
    const auto dir = h.file("plain");
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"plain\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n";
    // The session binds its perch as a harness's start-up hook does, then waits for input.
    const auto bound = h.file("bind.err");
    write_script(dir / "session.sh", fmt::format("#!/bin/sh\nVYN_HOME='{}' '{}' api bind ep1 2>'{}'\n"
                                                 "while IFS= read -r line; do :; done\n",
                                                 h.home().string(), VYN_BINARY, bound.string()));
    auto added = runtime::registry::registry_add(store::adapters_dir_in(h.home()), dir, 1);
    ASSERT_TRUE(added) << added.error().text();
    std::ofstream(h.home() / "daemon.json")
        << R"({"startup_endpoints": [{"id": "ep1", "adapter": "plain"}]})";
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const std::string session = autostarted_session(h, "ep1");
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(eventually([&] { return read_file(bound).find("BOUND:ep1") != std::string::npos; }, 30s))
        << read_file(bound) << h.log();

    // Busy: both are queued, the broker declining while the agent works.
    auto busy = run_vyn({"api", "state", "busy", "ep1", "--session-id", session});
    ASSERT_EQ(busy.exit_code, 0) << busy.err;
    auto gone = test::run_vyn_with("only now", {"send", "ep1", "--from", "alice", "--ephemeral"});
    EXPECT_EQ(gone.err, "QUEUED:ep1\n");
    auto kept = test::run_vyn_with("whenever", {"send", "ep1", "--from", "alice"});
    EXPECT_EQ(kept.err, "QUEUED:ep1\n");

    // Idle: the drain offers both, the broker types neither; the ephemeral one goes.
    auto idle = run_vyn({"api", "state", "idle", "ep1", "--session-id", session});
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_THAT(idle.err, HasSubstr("IDLE_PARKED_DRAIN:ep1: 0 injected, 1 evaporated\n"));
    const auto ep_dir = h.home() / "qavery" / "ep1";
    auto waiting = store::spool_peek_pending(ep_dir);
    ASSERT_TRUE(waiting) << waiting.error().text();
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_THAT(waiting->front().body, HasSubstr(">whenever</EVENT>"));

    // The next idle drain offers the normal one again and has nothing left to drop.
    auto again = run_vyn({"api", "state", "idle", "ep1", "--session-id", session});
    EXPECT_THAT(again.err, HasSubstr("IDLE_PARKED_DRAIN:ep1: 0 injected, 0 evaporated\n"));
    auto still = store::spool_peek_pending(ep_dir);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), 1u);
    EXPECT_EQ(run_vyn({"node", "stop", "--force"}).exit_code, 0);
}

}  // namespace vyn::harness_host_e2e_test
