// Hosted bash sessions whose translation program misbehaves, through the built
// binary on a fresh home and a real daemon, each with a copy of the shipped
// bash adapter whose `translate` is broken as an adapter author's edit would
// break it: one that prints garbage for each message is named a fault by the
// send and the listing at once, and loses or doubles nothing; one that ends
// while its record's lock is held by another process keeps no other session
// waiting, and its fault is still on record; and one mended after it was given
// up is taken up by the running session, which types what waited, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::translation_mend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();
const fs::path shipped_bash = vyn_bin_dir.parent_path() / "share" / "vyn" / "adapters" / "bash";

class MendHome : public BinaryHome {
  public:
    MendHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~MendHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    // A copy of the shipped bash adapter named `name`, whose translation
    // program is `script`; registered, its folder returned.
    fs::path bash_copy(const std::string& name, const std::string& script) const {
        const fs::path copy = file(name);
        fs::copy(shipped_bash, copy, fs::copy_options::recursive);
        std::string manifest = read_file(copy / "manifest.toml");
        const auto at = manifest.find("name = \"bash\"");
        EXPECT_NE(at, std::string::npos) << manifest;
        manifest.replace(at, 13, fmt::format("name = \"{}\"", name));
        std::ofstream(copy / "manifest.toml", std::ios::trunc) << manifest;
        fs::remove(copy / "translate");
        write_executable(copy / "translate", script);
        EXPECT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home()), copy, 1));
        return copy;
    }
    // Creates and starts a hosted session, then waits for its first prompt.
    void bring_up(const std::string& id, const std::string& adapter) const {
        ASSERT_EQ(run_vyn({"endpoint", "create", id, "--adapter", adapter}).exit_code, 0);
        (void)run_vyn({"endpoint", "start", id});
        ASSERT_TRUE(eventually([&] { return idle(id); }, 30s)) << log();
    }
    bool idle(const std::string& id) const { return store::is_idle_in(dir(id)); }
    std::uint64_t waiting(const std::string& id) const {
        auto count = store::spool_count_pending(dir(id));
        return count ? *count : 0;
    }
};

struct TimedRun {
    Run run;
    std::chrono::milliseconds took{};
};

TimedRun timed_send(const std::string& id, const std::string& text) {
    const auto began = std::chrono::steady_clock::now();
    TimedRun out{run_vyn_with(text + "\n", {"send", id}), {}};
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Garbage for every message, never a commit: 300 random bytes, then a JSON
// line that is no key command.
constexpr std::string_view garbage_translate = R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      head -c 300 /dev/urandom
      printf '\n{"shout":"hello"}\n' ;;
  esac
done
)SH";

TEST(TranslationMend, AProgramThatPrintsGarbageIsAFaultNamedAtOnceAndLosesNothing) {
    MendHome h;
    h.bash_copy("bashg", std::string(garbage_translate));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(h.bring_up("bg", "bashg"));

    for (int i = 0; i < 2; ++i) {
        auto sent = timed_send("bg", fmt::format("echo g{}", i));
        EXPECT_EQ(sent.run.exit_code, 0) << sent.run.err;
        EXPECT_THAT(sent.run.err, HasSubstr("QUEUED:bg"));
        EXPECT_THAT(sent.run.err, HasSubstr("TRANSLATION_FAULT:bg: its translation program failed (it printed a "
                                            "line that is no key command"))
            << i << h.log();
        // Not held to the program's commit deadline (5 s): garbage is known at once.
        EXPECT_LT(sent.took, 4s) << i;
    }
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, HasSubstr("bg: its translation program failed (it printed a line"));
    // Each message is kept once: nothing lost, nothing doubled.
    EXPECT_TRUE(eventually([&] { return h.waiting("bg") == 2u; }, 10s)) << h.waiting("bg") << h.log();
}

TEST(TranslationMend, AProgramEndingWhileItsRecordIsLockedKeepsNoOtherSessionWaiting) {
    MendHome h;
    const fs::path fifo = h.file("end-now");
    const fs::path ended = h.file("ended");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Ends when told, and at once when started again.
    h.bash_copy("bashq", fmt::format("#!/bin/sh\n[ -e '{0}' ] && exit 0\nread -r _ < '{1}'\n: > '{0}'\nexit 0\n",
                                     ended.string(), fifo.string()));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(h.bring_up("q1", "bashq"));
    ASSERT_NO_FATAL_FAILURE(h.bring_up("b2", "bash"));

    std::chrono::milliseconds took{};
    {
        // Another process holds q1's record until the send to b2 has answered.
        auto held = sys::FileLock::acquire(h.dir("q1") / ".info.lock");
        ASSERT_TRUE(held);
        {
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "x\n", 2), 2);
            ::close(fd);
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(ended); }, 10s));
        auto sent = timed_send("b2", "true");
        took = sent.took;
        EXPECT_THAT(sent.run.err, HasSubstr("SENT:b2")) << h.log();
    }
    EXPECT_LT(took, 3s) << "a send to another session waited on q1's record";
    // The fault is written once the lock is free, and a send behind it reads it.
    ASSERT_TRUE(eventually(
        [&] {
            auto record = store::info_read(h.dir("q1"));
            return record && record->translation_fault;
        },
        10s))
        << h.log();
    EXPECT_EQ(store::info_read(h.dir("q1"))->translation_fault, "it ended by itself");
    auto queued = timed_send("q1", "true");
    EXPECT_THAT(queued.run.err, HasSubstr("TRANSLATION_FAULT:q1: its translation program failed (")) << h.log();
}

// Mended whether it ended by itself or could not be started any more.
TEST(TranslationMend, AProgramMendedAfterItWasGivenUpIsTakenUpAndTypesWhatWaitedOnce) {
    for (const bool unstartable : {false, true}) {
        SCOPED_TRACE(unstartable ? "it cannot be started" : "it ends at once");
        MendHome h;
        const fs::path copy = h.bash_copy("bashx", "#!/bin/sh\nexit 1\n");
        const fs::path out = h.file("ran");
        ASSERT_EQ(start_node().exit_code, 0);
        ASSERT_NO_FATAL_FAILURE(h.bring_up("bx", "bashx"));
        if (unstartable) fs::permissions(copy / "translate", fs::perms::owner_read | fs::perms::owner_write);

        std::string last;
        for (int i = 0; i < 4; ++i) {
            auto sent = timed_send("bx", fmt::format("echo mend-{} >> '{}'", i, out.string()));
            EXPECT_THAT(sent.run.err, HasSubstr("QUEUED:bx")) << h.log();
            last = sent.run.err;
        }
        // Given up, and the remedy named is one that works: no restart.
        EXPECT_THAT(last, HasSubstr("is not started again for this session until it is changed")) << h.log();
        EXPECT_THAT(last, HasSubstr("fix the adapter's translation program and the session takes it up by itself"));
        EXPECT_THAT(last, Not(HasSubstr("endpoint start")));
        EXPECT_EQ(count_of(h.log(), "TRANSLATION_RESPAWN_GIVEUP:bx"), 1u) << h.log();
        // All four wait (a drain may hold them a moment).
        EXPECT_TRUE(eventually([&] { return h.waiting("bx") == 4u; }, 10s)) << h.waiting("bx") << h.log();

        // The author mends the program; nothing else is done.
        fs::remove(copy / "translate");
        fs::copy_file(shipped_bash / "translate", copy / "translate");
        ASSERT_TRUE(
            eventually([&] { return h.waiting("bx") == 0 && count_of(read_file(out), "mend-") == 4; }, 60s))
            << read_file(out) << h.log();
        std::map<std::string, int> ran;
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);) ++ran[line];
        EXPECT_EQ(ran, (std::map<std::string, int>{{"mend-0", 1}, {"mend-1", 1}, {"mend-2", 1}, {"mend-3", 1}}));
        EXPECT_THAT(h.log(), HasSubstr("TRANSLATION_MENDED:bx: its translation program changed since it was given up"));
        // Typed once, the session is healthy again.
        ASSERT_TRUE(eventually([&] { return !store::info_read(h.dir("bx"))->translation_fault; }, 10s)) << h.log();
        auto listed = run_vyn({"endpoint", "list"});
        EXPECT_THAT(listed.out + listed.err, Not(HasSubstr("its translation program failed")));
    }
}

// The daemon's own drains of one message behind a lane given up: tried again
// later and later, not every pass of its host.
TEST(TranslationMend, TheDaemonsDrainsOfAMessageBehindAGivenUpLaneBackOff) {
    MendHome h;
    h.bash_copy("bashx", "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(h.bring_up("bx", "bashx"));
    auto sent = timed_send("bx", "echo waits");
    ASSERT_THAT(sent.run.err, HasSubstr("QUEUED:bx")) << h.log();
    ASSERT_TRUE(eventually([&] { return h.log().find("TRANSLATION_RESPAWN_GIVEUP:bx") != std::string::npos; }, 30s))
        << h.log();
    const auto before = count_of(h.log(), "IDLE_PARKED_DRAIN:bx");
    // Eight passes of the host: a drain at each would log eight.
    std::this_thread::sleep_for(40s);
    const auto drains = count_of(h.log(), "IDLE_PARKED_DRAIN:bx") - before;
    EXPECT_LE(drains, 4u) << h.log();
    EXPECT_EQ(count_of(h.log(), "TRANSLATION_RESPAWN_GIVEUP:bx"), 1u);
    EXPECT_TRUE(eventually([&] { return h.waiting("bx") == 1u; }, 10s)) << h.waiting("bx") << h.log();
}

}  // namespace
}  // namespace vyn::test::translation_mend
