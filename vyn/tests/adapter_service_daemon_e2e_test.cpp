// An adapter's resident service under a real daemon: started when the adapter
// is added, relaunched after it crashes, reported by `adapter service`,
// stopped when the adapter is removed, swept as an orphan when a daemon that
// died is started again, and stopped with the daemon.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/hubs/servicehost/service_files.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::adapter_service_daemon_e2e_test {

namespace fs = std::filesystem;
namespace svc = hubs::servicehost;
using test::run_vyn;

// Whatever service processes a test saw are killed when it ends, pass or
// fail; each only while its pid still names the process seen, since one that
// ended long before may have handed its pid on to another test's process.
struct SeenServices {
    std::map<sys::Pid, std::uint64_t> started;
    void see(sys::Pid pid) {
        if (auto stamp = sys::process_start_stamp(pid)) started.try_emplace(pid, *stamp);
    }
    ~SeenServices() {
        for (auto [pid, stamp] : started)
            if (sys::process_start_stamp(pid) == stamp) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string daemon_log(const test::BinaryHome& h) {
    return test_support::read_file(h.home() / "logs" / "daemon.stderr.log");
}

TEST(AdapterServiceDaemonE2e, TheDaemonRunsAnAdaptersServiceThroughItsWholeLife) {
    test::BinaryHome h;
    SeenServices seen;
    const fs::path source = h.file("svc-src");
    testing::write_text(
        source / "manifest.toml",
        "[adapter]\nname = \"svc\"\nversion = \"1.0.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
        "host_binaries = [\"svc\"]\n"
        "[service]\ncommand = \"{adapter_dir}/svc.sh\"\nstart = \"boot\"\nstop_grace_ms = 2000\n");
    testing::write_text(source / "svc.sh",
                        "#!/bin/sh\nprintf 'ready\\n' > \"$VYN_SERVICE_DIR/status-advisory\"\n"
                        "exec sleep 600\n");
    fs::permissions(source / "svc.sh", fs::perms::owner_all);
    const fs::path dir = h.home() / "services" / "svc";
    // The pid of the running service once it differs from `before`.
    auto next_pid = [&](std::optional<sys::Pid> before) -> std::optional<sys::Pid> {
        std::optional<sys::Pid> pid;
        eventually([&] {
            auto record = svc::pid_record_read(dir);
            if (!record || record->pid == before.value_or(0) || sys::proc_is_gone(record->pid)) return false;
            pid = record->pid;
            seen.see(*pid);
            return true;
        });
        return pid;
    };

    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    auto added = run_vyn({"adapter", "add", source.string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("ADAPTER_SERVICE:svc: started\n"), std::string::npos) << added.err;
    auto first = next_pid(std::nullopt);
    ASSERT_TRUE(first) << daemon_log(h);
    ASSERT_TRUE(eventually([&] { return !test_support::read_file(dir / "status-advisory").empty(); }));

    auto listed = run_vyn({"adapter", "service", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "svc: start = \"boot\" — running · advisory: ready\n");
    auto status = run_vyn({"--json", "adapter", "service", "status", "svc"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(status.out).dump(),
              R"({"services":[{"option":"svc","start":"boot","supervised":true,"held":false,"latch":"none",)"
              R"("advisory":"ready"}]})");
    auto unknown = run_vyn({"adapter", "service", "status", "svc:nope"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err,
              "ADAPTER_SERVICE_UNKNOWN:svc:nope: no registered adapter declares a service for this "
              "option, and none is supervised\n");

    // A crash is relaunched after the first back-off step.
    ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
    auto second = next_pid(first);
    ASSERT_TRUE(second) << daemon_log(h);
    EXPECT_NE(daemon_log(h).find("SERVICE_EXIT:svc: code 137 after "), std::string::npos);
    EXPECT_NE(daemon_log(h).find("ms (crash 1/6, relaunch in 1000ms)\n"), std::string::npos);

    // Removed: stopped, and still listed as the inactive adapter's declaration.
    auto removed = run_vyn({"adapter", "remove", "svc"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_TRUE(eventually([&] { return sys::proc_is_gone(*second); }));
    EXPECT_FALSE(fs::exists(dir / "service.pid"));
    EXPECT_NE(daemon_log(h).find("SERVICE_STOPPING:svc: no active adapter declares it any longer\n"),
              std::string::npos);
    listed = run_vyn({"adapter", "service", "list"});
    EXPECT_EQ(listed.out, "svc: start = \"boot\" — not running · advisory: ready\n");

    // A daemon that dies leaves its service behind; the next one sweeps it.
    added = run_vyn({"adapter", "add", source.string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("ADAPTER_SERVICE:svc: started\n"), std::string::npos) << added.err;
    auto orphan = next_pid(second);
    ASSERT_TRUE(orphan) << daemon_log(h);
    auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(::kill(static_cast<pid_t>(*daemon), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return sys::proc_is_gone(*daemon); }));
    EXPECT_FALSE(sys::proc_is_gone(*orphan));
    start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    auto swept = next_pid(orphan);
    ASSERT_TRUE(swept) << daemon_log(h);
    EXPECT_TRUE(sys::proc_is_gone(*orphan));
    const std::string log = daemon_log(h);
    EXPECT_NE(log.find("SERVICE_ORPHAN_REAPED:svc: pid " + std::to_string(*orphan) + " (path-verified)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SERVICE_BOOT:svc: Started\n"), std::string::npos) << log;

    // A stopped daemon leaves nothing running.
    auto stopped = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(eventually([&] { return sys::proc_is_gone(*swept); }));
}

// A service that waits for the bind is not started with the adapter; the
// first bind of a session of the adapter starts it, and a later bind leaves
// the running one alone.
TEST(AdapterServiceDaemonE2e, AServiceDeclaredForTheBindStartsAtTheFirstBind) {
    test::BinaryHome h;
    SeenServices seen;
    const fs::path source = h.file("lazy-src");
    testing::write_text(
        source / "manifest.toml",
        "[adapter]\nname = \"lazy\"\nversion = \"1.0.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
        "host_binaries = [\"lazy\"]\n"
        "[service]\ncommand = \"{adapter_dir}/lazy.sh\"\nstart = \"bind\"\nstop_grace_ms = 2000\n");
    testing::write_text(source / "lazy.sh", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(source / "lazy.sh", fs::perms::owner_all);
    const fs::path dir = h.home() / "services" / "lazy";
    auto running = [&]() -> std::optional<sys::Pid> {
        auto record = svc::pid_record_read(dir);
        if (!record || sys::proc_is_gone(record->pid)) return std::nullopt;
        seen.see(record->pid);
        return record->pid;
    };

    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    auto added = run_vyn({"adapter", "add", source.string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("ADAPTER_SERVICE:lazy: start = \"bind\" \u2014 starts at the adapter's first shell "
                             "bind\n"),
              std::string::npos)
        << added.err;
    EXPECT_FALSE(running());

    auto bound = run_vyn({"api", "--adapter", "lazy", "bind", "a1", "--set-session-id", "s1"});
    ASSERT_EQ(bound.exit_code, 0) << bound.err;
    // The pass has started the supervision; its child writes its pid record.
    std::optional<sys::Pid> first;
    EXPECT_TRUE(eventually([&] { return (first = running()).has_value(); })) << daemon_log(h);
    ASSERT_TRUE(first) << daemon_log(h);
    auto listed = run_vyn({"adapter", "service", "list"});
    EXPECT_EQ(listed.out, "lazy: start = \"bind\" \u2014 running\n");

    auto again = run_vyn({"api", "--adapter", "lazy", "bind", "a1", "--set-session-id", "s1"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(running(), first);

    auto stopped = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(eventually([&] { return sys::proc_is_gone(*first); }));
}

}  // namespace vyn::adapter_service_daemon_e2e_test
