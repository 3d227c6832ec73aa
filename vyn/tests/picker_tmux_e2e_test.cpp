// A bare `vyn` on a real terminal (a private tmux server) over a fixture home
// with a live daemon: the picker lists the endpoints, keys move the cursor
// and filter, a key starts an offline endpoint headless, a purge runs inside
// the picker, and leaving puts the terminal back as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "tmux_pane.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::picker_tmux_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test::tmux_program;
using test::TmuxPane;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// A harness adapter whose session binds and waits, as a harness's hooks do.
void write_adapter(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testh\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh {id}\"\n";
    write_script(
        dir / "session.sh",
        fmt::format("#!/bin/sh\n'{0}' api bind \"$1\" >/dev/null 2>&1\nexec sleep 600\n", VYN_BINARY));
}

class PickerHome : public test::BinaryHome {
  public:
    PickerHome() : work_(file("work")) {
        fs::create_directories(work_);
        keep_access_policy();
    }
    ~PickerHome() { (void)run_vyn({"node", "stop", "--force"}); }
    const fs::path& work() const { return work_; }
    bool hosts(const std::string& id) const {
        auto client = wire::broker_connect(
            daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker), wire::now_unix_ms());
        if (!client) return false;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return false;
        return std::ranges::any_of(*sessions, [&](const auto& s) { return s.endpoint == id; });
    }
    // The picker run in the work folder; its exit code and terminal settings
    // land in files once it ends, and the pane stays for the screen to be read.
    std::string picker_command() const {
        return fmt::format("'{0}'; echo $? > '{1}'; stty -a > '{2}'; exec sleep 120", VYN_BINARY,
                           file("exit").string(), file("stty").string());
    }
    std::string exit_code() const { return read_file(file("exit")); }
    // Written after the exit code, once the picker's process is gone.
    bool finished() const { return !read_file(file("stty")).empty(); }

  private:
    fs::path work_;
};

// Runs `vyn` with the work folder as the current directory.
test::Run run_in(const fs::path& dir, const std::vector<std::string>& args) {
    const auto before = fs::current_path();
    fs::current_path(dir);
    auto ran = run_vyn(args);
    fs::current_path(before);
    return ran;
}

// An endpoint that ran here once and is offline now.
void write_offline_perch(const fs::path& home, const std::string& id, const fs::path& cwd,
                         std::optional<bool> controllable = std::nullopt) {
    const auto dir = store::endpoint_root_dir_in(home) / id;
    fs::create_directories(dir);
    auto record = store::info_json_new(id, "2026-12-18T10:00:00Z", 0, "s-" + id, "live_agent");
    record.status = "offline";
    record.controllable = controllable;
    record.adapter = "testh";
    record.cwd = cwd.string();
    if (!store::info_write_locked(dir, record)) throw std::runtime_error("cannot write info.json of " + id);
}

// The screen line that shows `text`.
std::string line_with(const std::string& screen, std::string_view text) {
    const auto at = screen.find(text);
    if (at == std::string::npos) return {};
    const auto start = screen.rfind('\n', at);
    const auto end = screen.find('\n', at);
    return screen.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST(PickerTmuxE2e, ListMoveFilterStartHeadlessPurgeAndRestore) {
    const auto tmux = tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    PickerHome h;
    write_adapter(h.file("testh"));
    auto added = runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1);
    ASSERT_TRUE(added) << added.error().text();
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto created = run_in(h.work(), {"endpoint", "create", "ep-live", "--adapter", "testh"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    write_offline_perch(h.home(), "ep-idle", h.work());
    write_offline_perch(h.home(), "ep-old", h.work());
    auto live = run_in(h.work(), {"endpoint", "start", "ep-live"});
    ASSERT_EQ(live.exit_code, 0) << live.err;
    ASSERT_TRUE(eventually([&] { return h.hosts("ep-live"); }, 30s));

    {
        TmuxPane pane(*tmux, h.work(), h.picker_command());
        ASSERT_TRUE(pane.ok()) << pane.error();
        // The current project's tab first, then this node's.
        pane.wait_for("Available endpoints:");
        EXPECT_EQ(pane.display("#{pane_title}|#{alternate_on}"), "VYN Endpoint Picker|1\n");
        pane.keys({"Right"});
        std::string shot = pane.wait_for("ep-old");
        EXPECT_THAT(shot, HasSubstr("\u276f \u25a2 ep-idle"));
        EXPECT_THAT(shot, HasSubstr("  \u25a2 ep-old"));
        EXPECT_THAT(shot, HasSubstr("ep-live"));
        EXPECT_THAT(shot, HasSubstr("x purge"));  // an offline local row is under the cursor
        pane.keys({"Down"});
        shot = pane.wait_screen([](const std::string& s) {
            return line_with(s, " ep-live").find("\u276f") != std::string::npos;
        });
        EXPECT_THAT(line_with(shot, " ep-live"), HasSubstr("\u276f ")) << shot;
        EXPECT_THAT(line_with(shot, "ep-idle"), Not(HasSubstr("\u276f"))) << shot;
        EXPECT_THAT(shot, Not(HasSubstr("x purge")));  // the live row cannot be purged
        // Filtered to one row, then the filter input is left with its text.
        pane.literal("/idle");
        shot = pane.wait_screen([](const std::string& s) {
            return s.find("/idle_") != std::string::npos && s.find("ep-old") == std::string::npos;
        });
        EXPECT_THAT(shot, HasSubstr("\u276f \u25a2 ep-idle"));
        EXPECT_THAT(shot, Not(HasSubstr("ep-live")));
        pane.keys({"Escape"});
        pane.keys({"Enter"});
        shot = pane.wait_for("Confirm selection");
        EXPECT_THAT(shot, HasSubstr("\u276f Start now"));
        EXPECT_THAT(shot, HasSubstr("h headless \u00b7 s shortcut"));
        pane.literal("s");
        shot = pane.wait_for("\u2713 shortcut written:");
        EXPECT_TRUE(fs::exists(h.work() / "vyn-ep-idle.sh")) << shot;
        // A headless start leaves the picker and brings the session up.
        pane.literal("h");
        shot = pane.wait_for("ENDPOINT_RUN_STARTED:ep-idle");
        (void)pane.wait_screen([&](const std::string&) { return h.finished(); });
        EXPECT_EQ(h.exit_code(), "0\n") << shot;
        EXPECT_EQ(pane.display("#{alternate_on}"), "0\n");
        const std::string stty = read_file(h.file("stty"));
        EXPECT_THAT(stty, Not(HasSubstr("-icanon")));
        EXPECT_THAT(stty, Not(HasSubstr("-echo ")));
        EXPECT_THAT(stty, HasSubstr("isig"));
    }
    EXPECT_TRUE(eventually([&] { return h.hosts("ep-idle"); }, 30s));

    {
        fs::remove(h.file("exit"));
        fs::remove(h.file("stty"));
        TmuxPane pane(*tmux, h.work(), h.picker_command());
        ASSERT_TRUE(pane.ok()) << pane.error();
        pane.wait_for("Available endpoints:");
        pane.keys({"Right"});
        pane.wait_for("ep-old");
        pane.keys({"Down"});
        pane.wait_screen([](const std::string& s) {
            return line_with(s, " ep-live").find("\u276f") != std::string::npos;
        });
        pane.keys({"Down"});
        pane.wait_for("\u276f \u25a2 ep-old");
        pane.literal("x");
        std::string shot = pane.wait_for("Purge ep-old?");
        pane.keys({"Enter"});
        shot = pane.wait_for("PURGED:ep-old");
        EXPECT_THAT(shot, Not(HasSubstr(" ep-old")));
        EXPECT_THAT(line_with(shot, " ep-live"), HasSubstr("\u276f "));  // the cursor stays on a row
        EXPECT_FALSE(fs::exists(store::endpoint_root_dir_in(h.home()) / "ep-old"));
        // Back to the kind menu, then out.
        pane.keys({"Escape"});
        pane.wait_for("What kind of endpoint?");
        pane.keys({"Escape"});
        shot = pane.wait_screen([&](const std::string&) { return h.finished(); });
        EXPECT_EQ(h.exit_code(), "0\n") << shot;
        EXPECT_EQ(pane.display("#{alternate_on}"), "0\n");
        EXPECT_THAT(read_file(h.file("stty")), Not(HasSubstr("-icanon")));
    }
}

TEST(PickerTmuxE2e, AnAttachThatCannotHappenSaysWhyOnTheNormalScreen) {
    const auto tmux = tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    PickerHome h;
    // No daemon may start, so the remote-control client finds nothing to attach to.
    ASSERT_TRUE(store::operator_stop_set_in(h.home()).has_value());
    // Hosted by this node's broker, so the client tries to reach it.
    write_offline_perch(h.home(), "ep-on", h.work(), true);
    const auto dir = store::endpoint_root_dir_in(h.home()) / "ep-on";
    ASSERT_TRUE(store::info_set_status(dir, "online"));
    TmuxPane pane(*tmux, h.work(), h.picker_command());
    ASSERT_TRUE(pane.ok()) << pane.error();
    pane.wait_for("Available endpoints:");
    pane.keys({"Right"});
    pane.wait_for("ep-on");
    pane.keys({"Enter"});
    pane.wait_for("\u276f Attach now");
    pane.keys({"Enter"});
    (void)pane.wait_screen([&](const std::string&) { return h.finished(); });
    const std::string shot = pane.screen();
    // The client's guidance (why nothing was attached) is no failure.
    EXPECT_EQ(h.exit_code(), "0\n") << shot;
    EXPECT_THAT(shot, HasSubstr("The vyn daemon isn't running \u2014 nothing to attach to."));
    EXPECT_EQ(pane.display("#{alternate_on}"), "0\n");
}

// The pane's shell runs the picker as its one child.
std::optional<pid_t> picker_pid(TmuxPane& pane) {
    const std::string shell = pane.display("#{pane_pid}");
    const std::string children =
        read_file(fmt::format("/proc/{0}/task/{0}/children", shell.substr(0, shell.find('\n'))));
    if (children.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(children));
}

TEST(PickerTmuxE2e, AResizeRedrawsAndATerminatingSignalPutsTheTerminalBack) {
    const auto tmux = tmux_program();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    PickerHome h;
    ASSERT_TRUE(store::operator_stop_set_in(h.home()).has_value());
    write_offline_perch(h.home(), "ep-a", h.work());
    TmuxPane pane(*tmux, h.work(), h.picker_command());
    ASSERT_TRUE(pane.ok()) << pane.error();
    std::string shot = pane.wait_for("Available endpoints:");
    pane.resize(60, 12);
    shot = pane.wait_screen([](const std::string& s) {
        return s.find("\u2510\u250cDescription") != std::string::npos && s.find("\n") == s.find("]") + 1;
    });
    // Two panes of 30 cells on the narrower window.
    EXPECT_THAT(shot,
                HasSubstr("\u250cAvailable endpoints:\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510"))
        << shot;
    const auto pid = picker_pid(pane);
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    (void)pane.wait_screen([&](const std::string&) { return h.finished(); });
    EXPECT_EQ(h.exit_code(), "143\n");
    EXPECT_EQ(pane.display("#{alternate_on}"), "0\n");
    const std::string stty = read_file(h.file("stty"));
    EXPECT_THAT(stty, Not(HasSubstr("-icanon")));
    EXPECT_THAT(stty, Not(HasSubstr("-echo ")));
}

TEST(PickerTmuxE2e, OffATerminalTheBareCommandPrintsTheShortHelp) {
    test::BinaryHome h;
    auto bare = run_vyn({});
    EXPECT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_THAT(bare.out, HasSubstr("Usage:"));
    EXPECT_EQ(bare.err, "");
}

}  // namespace
}  // namespace vyn::picker_tmux_e2e_test
