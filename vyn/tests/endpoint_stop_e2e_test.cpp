// Taking hosted endpoints down through the built binary on a fresh home and a
// real daemon: a stop ends the session and its script and keeps the spool, a
// second stop finds no ready marker, a purge removes what is left; a purge
// refuses an online endpoint, aborts on "n", and with --force --yes stops and
// purges it; a shutdown ends the session and stamps it down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::endpoint_stop_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

void stop_e2e_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// A harness adapter whose session binds and reports idle through the api
// verbs, then appends every line it reads to `out`; its translation program
// types each event's line and presses Enter.
void stop_e2e_adapter(const fs::path& dir, const fs::path& out) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testh\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh {id}\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
           "[message-idle-translation-binary]\ncommand = \"translate.sh\"\n";
    stop_e2e_script(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
'{1}' api bind "$1" >> "$out.hook" 2>&1
'{1}' api state idle "$1" >> "$out.hook" 2>&1
while IFS= read -r line; do
  printf '%s line %s\n' "$1" "$line" >> "$out"
done
)SH",
                                                    out.string(), VYN_BINARY));
    stop_e2e_script(dir / "translate.sh", R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      text=$(printf '%s' "$line" | tr -d '"\\')
      printf '{"text":"%s"}\n{"key":"Enter"}\n{"commit":true}\n' "$text" ;;
  esac
done
)SH");
}

class StopHome : public test::BinaryHome {
  public:
    ~StopHome() { (void)run_vyn({"node", "stop", "--force"}); }
    bool hosts(const std::string& id) const {
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return false;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return false;
        return std::ranges::any_of(*sessions, [&](const wire::SessionInfo& s) { return s.endpoint == id; });
    }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    bool stamped_down(const std::string& id) const {
        auto record = store::info_read(dir(id));
        return record && record->status == "offline" && record->rest_state == "suspended";
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    // Creates and starts a hosted endpoint; the pid of its session's root.
    std::optional<sys::Pid> bring_up(const std::string& id) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "testh"});
        EXPECT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        std::smatch m;
        if (!std::regex_search(started.err, m, std::regex("pid=(\\d+)"))) return std::nullopt;
        EXPECT_TRUE(eventually([&] { return hosts(id); }, 30s)) << log();
        return static_cast<sys::Pid>(std::stoul(m[1].str()));
    }
};

TEST(EndpointStopE2e, StopThenPurgeAndAForcedPurgeOfHostedEndpoints) {
    StopHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    stop_e2e_adapter(h.file("testh"), out);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    // ---- stop: the session and its script end, the spool stays.
    auto root_pid = h.bring_up("ep1");
    ASSERT_TRUE(root_pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(h.dir("ep1") / ".idle"); }, 30s))
        << read_file(out.string() + ".hook");
    auto sent = test::run_vyn_with("hello\n", {"send", "ep1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(eventually([&] { return read_file(out).find("ep1 line") != std::string::npos; }, 30s))
        << read_file(out) << h.log();
    const bool had_spool = fs::exists(h.dir("ep1") / "spool.db");
    auto stop = run_vyn({"endpoint", "stop", "ep1"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.err, "STOPPED:ep1\n");
    EXPECT_FALSE(h.hosts("ep1"));
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*root_pid); }, 10s));
    EXPECT_TRUE(h.stamped_down("ep1")) << read_file(h.dir("ep1") / "info.json");
    EXPECT_EQ(fs::exists(h.dir("ep1") / "spool.db"), had_spool);
    auto again = run_vyn({"endpoint", "stop", "ep1"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "STOPPED:ep1 (no ready marker)\n");
    auto purged = run_vyn({"endpoint", "purge", "ep1", "--yes"});
    EXPECT_EQ(purged.exit_code, 0) << purged.err;
    EXPECT_EQ(purged.err, "PURGED:ep1\n");
    EXPECT_FALSE(fs::exists(h.dir("ep1")));

    // ---- purge of an online endpoint: refused unasked, aborted on "n", then forced.
    ASSERT_TRUE(h.bring_up("ep2"));
    const std::string ep2_record = read_file(h.dir("ep2") / "info.json");
    auto refused = test::run_vyn_with("y\n", {"endpoint", "purge", "ep2"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err << ep2_record;
    EXPECT_EQ(refused.err, "ERROR: 'ep2' is online \u2014 purge is offline-only. Stop it first (`vyn endpoint stop "
                           "ep2`) or pass --force to stop-then-purge.\n");
    auto declined = test::run_vyn_with("n\n", {"endpoint", "purge", "ep2", "--force"});
    EXPECT_EQ(declined.exit_code, 1);
    EXPECT_THAT(declined.err, ::testing::EndsWith("[y/N]: aborted \u2014 nothing purged\n"));
    EXPECT_TRUE(h.hosts("ep2"));
    EXPECT_TRUE(fs::exists(h.dir("ep2") / "info.json"));
    auto forced = run_vyn({"endpoint", "purge", "ep2", "--force", "--yes"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.err, "--force: stopping 'ep2' before purge ...\nPURGED:ep2\n");
    EXPECT_FALSE(h.hosts("ep2"));
    EXPECT_FALSE(fs::exists(h.dir("ep2")));
}

TEST(EndpointStopE2e, ShutdownEndsTheHostedSessionAndStampsItDown) {
    StopHome h;
    h.keep_access_policy();
    stop_e2e_adapter(h.file("testh"), h.file("session.out"));
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    ASSERT_TRUE(h.bring_up("ep3"));
    auto shutdown = run_vyn({"endpoint", "shutdown", "ep3"});
    EXPECT_FALSE(h.hosts("ep3"));
    EXPECT_TRUE(h.stamped_down("ep3")) << read_file(h.dir("ep3") / "info.json");
    EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
    EXPECT_THAT(shutdown.err, HasSubstr("SHUTDOWN:ep3 (Active -> Suspended)"));
}

}  // namespace vyn::endpoint_stop_e2e_test
