// An installed vyn stands on its own: installed from a copy of the build's
// bin/ and share/ (standing in for a clone), with that copy then removed, the
// quick start still hosts a bash and types a line into it. And a first run
// tells the truth: an adapter folder that lacks its programs is refused, an
// endpoint whose adapter cannot run says so, rows with no daemon are never
// ONLINE, and a docs port another daemon holds is named with its fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::test::standalone_install {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Ran {
    std::string screen;
    int exit = -1;
};

// A user with a home of their own: HOME (so ~/.local/bin is theirs), the vyn
// home and runtime directory of BinaryHome, and a PATH that reaches only the
// system's programs and what the install linked.
class StandaloneHome {
  public:
    StandaloneHome()
        : user_(home_.file("user")),
          env_user_("HOME", user_.c_str()),
          env_config_("XDG_CONFIG_HOME", nullptr),
          env_data_("XDG_DATA_HOME", nullptr),
          env_bin_("VYN_USER_BIN_DIR", nullptr) {
        fs::create_directories(user_);
        home_.keep_access_policy();
    }
    ~StandaloneHome() { stop_daemon(); }

    BinaryHome& home() { return home_; }
    fs::path user_bin() const { return user_ / ".local" / "bin"; }

    // One shell line on a terminal of its own, from the root directory. With
    // `until`, an interactive line (rc) detached with ctrl-b d once the text
    // is on the screen.
    Ran run(const std::string& line, const std::optional<std::string>& until = std::nullopt) {
        const auto env = environment_with({{"PATH", user_bin().string() + ":/usr/bin:/bin"}});
        PtyScreen screen({"/bin/bash", "-c", "cd / && " + line}, {40, 160}, env);
        if (until) {
            EXPECT_TRUE(screen.wait_for(*until, std::chrono::seconds(30))) << line << "\n" << screen.text();
            screen.type("\x02" "d");
        }
        const auto status = screen.wait_exit();
        return Ran{screen.text(), status ? *status : -1};
    }

    // The build's bin/vyn and share/vyn copied to a folder of their own, as a
    // clone's build tree would hold them; its path.
    fs::path make_clone() {
        const fs::path clone = home_.file("clone");
        fs::create_directories(clone / "bin");
        fs::copy_file(VYN_BINARY, clone / "bin" / "vyn");
        fs::create_directories(clone / "share");
        fs::copy(VYN_SHARE_DIR, clone / "share" / "vyn", fs::copy_options::recursive);
        return clone;
    }

    bool wait_idle(const std::string& id) {
        for (int i = 0; i < 300; ++i) {
            if (auto root = store::endpoint_root_dir()) {
                auto dir = store::endpoint_dir_in(*root, id);
                if (dir && store::is_idle_in(*dir)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The daemon runs from the installed copy, which BinaryHome does not know
    // as its own: it is stopped, and killed when it would not stop.
    void stop_daemon() {
        const auto pid = home_.daemon_pid();
        if (!pid || !sys::pid_alive(*pid)) return;
        (void)run("vyn node stop --force");
        if (sys::pid_alive(*pid)) {
            auto exe = sys::process_image_path(*pid);
            std::error_code ec;
            if (exe && fs::equivalent(*exe, home_.home() / "bin" / "vyn", ec))
                ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
    }

  private:
    BinaryHome home_;
    fs::path user_;
    test_support::ScopedEnv env_user_, env_config_, env_data_, env_bin_;
};

std::string adapters_source() {
    return (fs::path(VYN_CLI_TESTS_DIR).parent_path().parent_path() / "adapters").string();
}

TEST(StandaloneInstall, TheQuickStartRunsOnceTheFolderItWasInstalledFromIsGone) {
    StandaloneHome user;
    const fs::path clone = user.make_clone();
    const auto installed = user.run((clone / "bin" / "vyn").string() + " install");
    ASSERT_EQ(installed.exit, 0) << installed.screen;
    const fs::path shipped = user.home().home() / "adapters" / "_shipped";
    EXPECT_THAT(installed.screen, HasSubstr("INSTALL_ADAPTER:bash: registered from " + (shipped / "bash").string()));
    // Nothing to reconcile on a fresh home: no word that reads as an error.
    EXPECT_THAT(installed.screen, Not(HasSubstr("ADAPTER_WEB_PENDING")));
    EXPECT_THAT(installed.screen, Not(HasSubstr("FAIL")));
    fs::remove_all(clone);

    EXPECT_THAT(user.run("vyn endpoint create bot1 --adapter bash").screen, HasSubstr("ENDPOINT_CREATED:bot1"));
    const auto started = user.run("vyn endpoint start bot1");
    EXPECT_EQ(started.exit, 0) << started.screen;
    EXPECT_THAT(started.screen, HasSubstr("ENDPOINT_RUN_STARTED:bot1"));
    ASSERT_TRUE(user.wait_idle("bot1")) << "the hosted bash never drew its prompt";
    EXPECT_THAT(user.run("echo 'echo hello from vyn $((6*7))' | vyn send bot1").screen, HasSubstr("SENT:bot1"));
    EXPECT_THAT(user.run("vyn rc bot1 --view", "hello from vyn 42").screen, HasSubstr("hello from vyn 42"));

    // Installing again renews the home's own copy and leaves a user's own
    // registration alone.
    const auto again_clone = user.make_clone();
    const auto again = user.run((again_clone / "bin" / "vyn").string() + " install --no-path");
    EXPECT_EQ(again.exit, 0) << again.screen;
    EXPECT_THAT(again.screen, HasSubstr("INSTALL_ADAPTER:bash: registered from " + (shipped / "bash").string()));
    EXPECT_TRUE(fs::exists(shipped / "bash" / "translate"));
}

// A shipped copy in the home that lost its program: the start names the copy
// and the install that renews it; the installed vyn, with nothing beside it
// to copy from, says so of that copy and exits 1; the built one renews it.
TEST(StandaloneInstall, ABrokenShippedCopyIsNamedByTheInstalledVynAndRenewedByTheBuiltOne) {
    StandaloneHome user;
    const fs::path clone = user.make_clone();
    ASSERT_EQ(user.run((clone / "bin" / "vyn").string() + " install").exit, 0);
    const fs::path copy = user.home().home() / "adapters" / "_shipped" / "bash";
    ASSERT_TRUE(fs::exists(copy / "translate"));
    fs::remove(copy / "translate");
    const std::string missing =
        "[message-idle-translation-binary] command names " + (copy / "translate").string() + ", which is not there";

    EXPECT_THAT(user.run("vyn endpoint create bot1 --adapter bash").screen, HasSubstr("ENDPOINT_CREATED:bot1"));
    const auto broken = user.run("vyn endpoint start bot1");
    EXPECT_EQ(broken.exit, 1) << broken.screen;
    EXPECT_THAT(broken.screen, HasSubstr("ENDPOINT_RUN_ADAPTER_BROKEN:bot1: adapter bash cannot run: " +
                                         missing + " (its folder " + copy.string() +
                                         "; `vyn install` run from the bin/vyn of the release you unpacked"));

    const auto installed_copy = user.run("vyn install --no-path");
    EXPECT_EQ(installed_copy.exit, 1) << installed_copy.screen;
    EXPECT_THAT(installed_copy.screen, HasSubstr("INSTALL_OK: already installed at "));
    EXPECT_THAT(installed_copy.screen,
                HasSubstr("INSTALL_ADAPTER_BROKEN:bash: " + copy.string() + " cannot run: " + missing +
                          " — `vyn install` run from the bin/vyn of the release you unpacked"));
    EXPECT_THAT(installed_copy.screen, Not(HasSubstr("INSTALL_ADAPTER_BROKEN:python")));
    EXPECT_FALSE(fs::exists(copy / "translate"));

    const auto built = user.run((clone / "bin" / "vyn").string() + " install --no-path");
    EXPECT_EQ(built.exit, 0) << built.screen;
    EXPECT_TRUE(fs::exists(copy / "translate"));
    EXPECT_EQ(user.run("vyn install --no-path").exit, 0);
    const auto started = user.run("vyn endpoint start bot1");
    EXPECT_EQ(started.exit, 0) << started.screen;
    EXPECT_THAT(started.screen, HasSubstr("ENDPOINT_RUN_STARTED:bot1"));
}

TEST(StandaloneInstall, AnAdapterFolderWithoutItsProgramsIsRefusedAndAStartSaysSo) {
    StandaloneHome user;
    const fs::path folder = user.home().file("bash-unbuilt");
    fs::copy(fs::path(adapters_source()) / "bash", folder, fs::copy_options::recursive);

    // The repository's own folder before a build: no translation program.
    const auto refused = user.run(VYN_BINARY + std::string(" adapter add ") + folder.string());
    EXPECT_EQ(refused.exit, 1) << refused.screen;
    EXPECT_THAT(refused.screen, HasSubstr("ADAPTER_ADD_FAIL: " + (folder / "manifest.toml").string() +
                                          ": [message-idle-translation-binary] command names " +
                                          (folder / "translate").string() + ", which is not there"));
    EXPECT_THAT(refused.screen, Not(HasSubstr("(registered)")));
    EXPECT_THAT(user.run(VYN_BINARY + std::string(" adapter list")).screen, Not(HasSubstr("bash")));

    // There, but not runnable.
    std::ofstream(folder / "translate") << "#!/bin/sh\n";
    fs::permissions(folder / "translate", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(user.run(VYN_BINARY + std::string(" adapter add ") + folder.string()).screen,
                HasSubstr((folder / "translate").string() + ", which is not executable"));

    // Registered whole, then the folder loses its program: the start refuses
    // before anything is spawned, and the listing names the cause.
    fs::remove(folder / "translate");
    fs::copy_file(fs::path(VYN_SHARE_DIR) / "adapters" / "bash" / "translate", folder / "translate");
    const auto added = user.run(VYN_BINARY + std::string(" adapter add ") + folder.string());
    ASSERT_EQ(added.exit, 0) << added.screen;
    EXPECT_THAT(added.screen, HasSubstr("ADAPTER_ADD:bash:Harness:Copy (registered)"));
    fs::remove(folder / "translate");
    EXPECT_THAT(user.run(VYN_BINARY + std::string(" endpoint create bot1 --adapter bash")).screen,
                HasSubstr("ENDPOINT_CREATED:bot1"));
    const auto started = user.run(VYN_BINARY + std::string(" endpoint start bot1"));
    EXPECT_EQ(started.exit, 1) << started.screen;
    EXPECT_THAT(started.screen, HasSubstr("ENDPOINT_RUN_ADAPTER_BROKEN:bot1: adapter bash cannot run: "
                                          "[message-idle-translation-binary] command names " +
                                          (folder / "translate").string() + ", which is not there"));
    EXPECT_THAT(started.screen, Not(HasSubstr("ENDPOINT_RUN_STARTED")));
    EXPECT_THAT(user.run(VYN_BINARY + std::string(" endpoint list")).screen,
                HasSubstr("bot1: adapter bash cannot run: [message-idle-translation-binary] command names " +
                          (folder / "translate").string() + ", which is not there"));
}

TEST(StandaloneInstall, WithTheDaemonGoneNoRowIsOnline) {
    StandaloneHome user;
    const auto installed = user.run(VYN_BINARY + std::string(" install --no-path --dir ") +
                                    fs::path(VYN_BINARY).parent_path().string());
    ASSERT_EQ(installed.exit, 0) << installed.screen;
    const std::string vyn = VYN_BINARY;
    EXPECT_THAT(user.run(vyn + " endpoint create bot1 --adapter bash").screen, HasSubstr("ENDPOINT_CREATED:bot1"));
    EXPECT_THAT(user.run(vyn + " endpoint start bot1").screen, HasSubstr("ENDPOINT_RUN_STARTED:bot1"));
    ASSERT_TRUE(user.wait_idle("bot1"));
    EXPECT_THAT(user.run(vyn + " endpoint list").screen, HasSubstr("ONLINE"));

    // The daemon dies without a word: its records still say what they said.
    const auto pid = user.home().daemon_pid();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    for (int i = 0; i < 100 && sys::pid_alive(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto listed = user.run(vyn + " endpoint list");
    EXPECT_THAT(listed.screen, Not(HasSubstr("ONLINE"))) << listed.screen;
    EXPECT_THAT(listed.screen, Not(HasSubstr("UNBOUND"))) << listed.screen;
    EXPECT_THAT(listed.screen, HasSubstr("OFFLINE"));
    EXPECT_THAT(listed.screen, HasSubstr("daemon not running"));
    const auto json = user.run(vyn + " --json endpoint list");
    EXPECT_THAT(json.screen, Not(HasSubstr("\"online\": true"))) << json.screen;
    EXPECT_THAT(json.screen, Not(HasSubstr("\"online\":true"))) << json.screen;
}

// An adapter `dies` whose session program prints a line and ends at once,
// and an endpoint e1 of it.
void add_dying_endpoint(StandaloneHome& user) {
    const fs::path folder = user.home().file("dies");
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.toml") << R"toml([adapter]
name = "dies"
kind = "harness"
version = "1.0.0"
min_vyn_core_version = "0.70.0"

[session.self]
command = "sh -c \"echo no config found at /nowhere; exit 3\""
)toml";
    const std::string vyn = VYN_BINARY;
    ASSERT_EQ(user.run(vyn + " adapter add " + folder.string()).exit, 0);
    EXPECT_THAT(user.run(vyn + " endpoint create e1 --adapter dies").screen, HasSubstr("ENDPOINT_CREATED:e1"));
}

TEST(StandaloneInstall, AProgramThatEndsAtItsStartIsReportedWithWhatItPrinted) {
    StandaloneHome user;
    ASSERT_NO_FATAL_FAILURE(add_dying_endpoint(user));
    const std::string vyn = VYN_BINARY;
    const auto started = user.run(vyn + " endpoint start e1");
    EXPECT_EQ(started.exit, 1) << started.screen;
    EXPECT_THAT(started.screen,
                HasSubstr("ENDPOINT_RUN_EXITED:e1: the hosted program ended at its start with status 3 ("));
    EXPECT_THAT(started.screen, HasSubstr("    no config found at /nowhere"));
    EXPECT_THAT(started.screen, Not(HasSubstr("ENDPOINT_RUN_STARTED")));
    const auto listed = user.run(vyn + " endpoint list");
    EXPECT_THAT(listed.screen, HasSubstr("e1: the hosted program ended at its start with status 3 (")) << listed.screen;
    // Its start is over: the row no longer waits for the program to bind.
    EXPECT_THAT(listed.screen, Not(HasSubstr("UNBOUND")));
    EXPECT_THAT(listed.screen, HasSubstr("no config found at /nowhere"));
}

// `vyn go` brings the same program up to attach to it: each time it says at
// once, as `endpoint start` does, that the program ended and what it printed,
// and ends with 1, not after waiting out its attach budget, and never with 0.
TEST(StandaloneInstall, GoOnAProgramThatEndsAtItsStartSaysWhatItPrintedAndFails) {
    StandaloneHome user;
    ASSERT_NO_FATAL_FAILURE(add_dying_endpoint(user));
    const std::string vyn = VYN_BINARY;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const auto began = std::chrono::steady_clock::now();
        const auto went = user.run(vyn + " go e1");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(went.exit, 1) << went.screen;
        EXPECT_THAT(went.screen,
                    HasSubstr("ENDPOINT_RUN_EXITED:e1: the hosted program ended at its start with status 3 ("));
        EXPECT_THAT(went.screen, HasSubstr("    no config found at /nowhere"));
        EXPECT_THAT(went.screen, Not(HasSubstr("ENDPOINT_RUN_SESSION_TIMEOUT")));
        EXPECT_LT(took, std::chrono::seconds(15)) << went.screen;
    }
}

// A port on every address, held as another user's daemon would hold it.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(StandaloneInstall, ADocsPortHeldElsewhereIsNamedWithItsFix) {
    StandaloneHome user;
    HeldPort held;
    ASSERT_NE(held.port, 0);
    test_support::ScopedEnv real_ports("VYN_TEST_EPHEMERAL_ADVISORY_PORTS", nullptr);
    test_support::ScopedEnv docs_port("VYN_DOCS_PORT", std::to_string(held.port).c_str());
    const std::string vyn = VYN_BINARY;
    ASSERT_EQ(user.run(vyn + " node start").exit, 0);
    const std::string reason = "DOCS_SERVER_BIND_FAIL: port " + std::to_string(held.port) + ": Address already in use";
    const auto url = user.run(vyn + " docs url");
    EXPECT_EQ(url.exit, 1);
    EXPECT_THAT(url.screen, HasSubstr("DOCS_LISTENER_UNAVAILABLE: the running daemon has no bound docs listener"));
    EXPECT_THAT(url.screen, HasSubstr(reason)) << url.screen;
    EXPECT_THAT(url.screen, HasSubstr("`docs_port`"));
    EXPECT_THAT(url.screen, HasSubstr("VYN_DOCS_PORT"));
    const auto status = user.run(vyn + " node status");
    EXPECT_THAT(status.screen, HasSubstr("docs: DOCS_LISTENER_UNAVAILABLE")) << status.screen;
    EXPECT_THAT(status.screen, HasSubstr(reason));
    // The help names no port of its own, which here would be another's docs.
    const auto help = run_vyn({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out.substr(0, help.out.find('\n')),
                ::testing::EndsWith(" seamless self-update. Docs: served by this node's daemon (vyn docs url)"));
    EXPECT_THAT(help.out, Not(HasSubstr("127.0.0.1:")));
    (void)user.run(vyn + " node stop --force");
}

// The very first command on a machine can be the install: the home it copies
// the shipped adapters and the docs into is not there yet, and is made,
// private, rather than each copy failing on it.
TEST(StandaloneInstall, AFirstInstallMakesTheHomeAndRegistersTheShippedAdapters) {
    BinaryHome h;
    test_support::ScopedEnv user_bin("VYN_USER_BIN_DIR", h.file("ubin").c_str());
    fs::remove_all(h.home());
    auto installed = run_vyn({"install", "--dir", h.file("bin").string(), "--no-path"});
    EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    for (const std::string name : {"bash", "python"})
        EXPECT_THAT(installed.out, HasSubstr("INSTALL_ADAPTER:" + name + ": registered from " +
                                             (h.home() / "adapters/_shipped" / name).string()))
            << installed.err;
    EXPECT_THAT(installed.out, HasSubstr("INSTALL_DOCS_LANDED: " + (h.home() / "docs").string())) << installed.err;
    EXPECT_EQ(fs::status(h.home()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// What ships beside the binary is read as what it holds: a shipped file that
// has a second name elsewhere on the machine (a profiler's cache makes one by
// hard link) is copied like any other. One the install must refuse (a link in
// the shipped tree) makes the install end with 1, saying what did not reach
// the home, and never as done.
TEST(StandaloneInstall, AShippedFileWithASecondNameIsInstalledAndARefusedOneIsNoInstallDone) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& translate, const fs::path& elsewhere)> plant;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"second name", [](const fs::path& t, const fs::path& e) { fs::create_hard_link(t, e); }, false},
        {"link",
         [](const fs::path& t, const fs::path& e) {
             fs::rename(t, e);
             fs::create_symlink(e, t);
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandaloneHome user;
        const fs::path clone = user.make_clone();
        const fs::path translate = clone / "share" / "vyn" / "adapters" / "bash" / "translate";
        const fs::path elsewhere = user.home().file("build-id-cache");
        row.plant(translate, elsewhere);
        const test::Run installed = run_program_input((clone / "bin" / "vyn").c_str(),
                                                {"install", "--dir", user.home().file("bin").string(), "--no-path"},
                                                nullptr);
        const test::Run created = run_vyn({"endpoint", "create", "bot1", "--adapter", "bash"});
        if (!row.refused) {
            EXPECT_EQ(installed.exit_code, 0) << installed.err;
            EXPECT_THAT(installed.out, HasSubstr("INSTALL_ADAPTER:bash: registered from ")) << installed.err;
            EXPECT_THAT(installed.err, Not(HasSubstr("INSTALL_ADAPTER_FAIL"))) << installed.err;
            EXPECT_EQ(created.exit_code, 0) << created.err;
            continue;
        }
        EXPECT_EQ(installed.exit_code, 1) << installed.err;
        EXPECT_THAT(installed.err, HasSubstr("INSTALL_ADAPTER_FAIL:bash: not registered: translate is a link or "
                                             "special file"));
        EXPECT_THAT(installed.err,
                    HasSubstr(fmt::format("INSTALL_INCOMPLETE: only 1 of the 2 shipped adapters in {} have reached "
                                          "the home {} (each refusal is above)",
                                          (clone / "share" / "vyn" / "adapters").string(),
                                          user.home().home().string())));
        EXPECT_THAT(installed.out, HasSubstr("INSTALL_ADAPTER:python: registered from "));
        EXPECT_NE(created.exit_code, 0) << created.out;
    }
}

}  // namespace
}  // namespace vyn::test::standalone_install
