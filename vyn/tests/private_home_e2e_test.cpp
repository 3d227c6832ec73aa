// What the built binary leaves in its home is the user's alone, whatever the
// umask: every directory 0700, every file 0600 (SQLite's own files included),
// and a home that other users can reach into is closed with one warning line.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test::run_vyn_with;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The usual umask of a desktop session for the whole test: anything created
// with the default modes would be readable by every user.
class LooseUmask {
  public:
    LooseUmask() : saved_(::umask(022)) {}
    ~LooseUmask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

class HomeWithChildren : public test::BinaryHome {
  public:
    ~HomeWithChildren() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            (void)test::wait_vyn(pid);
        }
    }
    pid_t start(const std::string& tag, const std::vector<std::string>& args) {
        pid_t pid = test::spawn_vyn(args, file(tag + ".out"), file(tag + ".err"));
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    // Ends it with SIGTERM; its exit code says nothing here.
    int stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        std::erase(children_, pid);
        return test::wait_vyn(pid);
    }
    std::string err(const std::string& tag) const { return read_file(file(tag + ".err")); }

  private:
    std::vector<pid_t> children_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Every entry under `root` (and `root` itself) whose mode is not private,
// as "<path> <octal mode>"; sockets are not files of the home and are skipped.
std::vector<std::string> open_entries(const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        const unsigned m = mode_of(p);
        const unsigned perms = m & 07777;
        if (S_ISSOCK(m)) return;
        const bool ok = S_ISDIR(m) ? perms == 0700 : S_ISREG(m) && perms == 0600;
        if (!ok) out.push_back(fmt::format("{} {:o}", p.lexically_relative(root).string(), m));
    };
    check(root);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        check(it->path());
    return out;
}

std::vector<std::string> names_under(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().lexically_relative(root).string());
    return out;
}

TEST(PrivateHome, EverythingTheBinaryCreatesIsPrivateUnderALooseUmask) {
    LooseUmask umask;
    HomeWithChildren h;
    h.keep_access_policy();

    // A ready agent: its endpoint directory, record, registry and listener files.
    pid_t bob = h.start("bob", {"ready", "bob"});
    ASSERT_TRUE(eventually([&] { return h.err("bob") == "READY:bob\n"; }, 20s)) << h.err("bob");
    auto live = run_vyn_with("live one", {"send", "bob", "--from", "alice"});
    ASSERT_EQ(live.err, "SENT:bob\n");
    (void)h.stop(bob);

    // The spool of a receiver that is gone, kept open by a second ready agent
    // while the tree is walked, so that SQLite's -wal and -shm files are there.
    for (const char* body : {"queued one", "queued two"}) {
        auto queued = run_vyn_with(body, {"send", "bob", "--from", "alice"});
        ASSERT_EQ(queued.err, "QUEUED:bob\n");
    }
    pid_t again = h.start("again", {"ready", "bob"});
    ASSERT_TRUE(eventually([&] { return h.err("again") == "READY:bob\n"; }, 20s)) << h.err("again");
    const fs::path bob_dir = h.home() / "qavery" / "bob";
    EXPECT_TRUE(eventually([&] { return fs::exists(bob_dir / "spool.db-wal"); }, 10s))
        << ::testing::PrintToString(names_under(h.home()));
    EXPECT_THAT(open_entries(h.home()), ::testing::IsEmpty());
    // The backlog is written out after READY: on a loaded machine it can
    // come a while later, and a stop before it would leave nothing to show.
    const std::string mark = "msg-id=\"";
    EXPECT_TRUE(eventually([&] { return read_file(h.file("again.out")).find(mark) != std::string::npos; }, 20s));
    (void)h.stop(again);

    // The message index, read back by `msg show` for a message the spool held.
    const std::string live_out = read_file(h.file("again.out"));
    const auto at = live_out.find(mark);
    ASSERT_NE(at, std::string::npos) << live_out;
    const auto from = at + mark.size();
    const std::string id = live_out.substr(from, live_out.find('"', from) - from);
    auto shown = run_vyn({"msg", "show", id});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;

    // The daemon: its logs, pid file, locks and identity.
    ASSERT_EQ(test::start_node().exit_code, 0);
    auto daemon = h.daemon_pid();
    ASSERT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
    if (daemon) {
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*daemon); }, 10s));
    }

    for (const char* expected : {"qavery/bob/spool.db", ".registry", "messages/index.db"}) {
        EXPECT_TRUE(fs::exists(h.home() / expected) || fs::exists(h.home() / "qavery" / expected))
            << expected << " in " << ::testing::PrintToString(names_under(h.home()));
    }
    EXPECT_THAT(open_entries(h.home()), ::testing::IsEmpty());
}

TEST(PrivateHome, AHomeOthersCanReachIsClosedWithOneLine) {
    struct Case {
        unsigned mode;
        bool warned;
    };
    for (const Case& c : {Case{0755, true}, Case{0750, true}, Case{0701, true}, Case{0700, false}}) {
        HomeWithChildren h;
        fs::permissions(h.home(), static_cast<fs::perms>(c.mode));
        auto once = run_vyn({"ready", "bob", "--once"});
        EXPECT_EQ(once.exit_code, 0) << once.err;
        const std::string warning =
            c.warned
                ? fmt::format("HOME_MADE_PRIVATE: {} was open to other users (mode {:04o}); it is now 0700\n",
                              h.home().string(), c.mode)
                : "";
        EXPECT_EQ(once.err, warning + "READY:bob\n") << fmt::format("{:o}", c.mode);
        EXPECT_EQ(mode_of(h.home()) & 07777, 0700u) << fmt::format("{:o}", c.mode);

        // Closed now: the next command has nothing to say about it.
        auto next = run_vyn({"ready", "bob", "--once"});
        EXPECT_EQ(next.err, "READY:bob\n");
    }
}

}  // namespace
}  // namespace vyn
