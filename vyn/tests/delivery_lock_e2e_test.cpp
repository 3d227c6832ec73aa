// What stands at the name of an endpoint's delivery lock when it is not a lock
// file (a FIFO, a folder, a link out of the home), through the built binary
// and the shipped bash adapter: no drain of the endpoint can take its turn
// there, so its queued messages are not typed. That is said at once, naming
// the file, by the endpoint's start, by the daemon and by every send that
// queues; nothing outside the home is made, changed or locked through a link;
// and once the entry is moved away the messages are typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::delivery_lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

// Every entry below `root`, with what it holds and its mode.
std::map<std::string, std::pair<std::string, unsigned>> tree_state(const fs::path& root) {
    std::map<std::string, std::pair<std::string, unsigned>> state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        state[entry.path().lexically_relative(root).string()] = {
            S_ISREG(st.st_mode) ? read_file(entry.path()) : std::string("<not a file>"), st.st_mode & 07777};
    }
    return state;
}

struct Kind {
    std::string name;
    // Puts the entry at `lock`; `outside` is a folder out of the home.
    std::function<void(const fs::path& lock, const fs::path& outside)> plant;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
        // Followed, the link would make the file it names.
        {"a link to no file outside",
         [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "made", lock); }},
        // Followed, the link would lock (and could re-mode) someone else's file.
        {"a link to a file outside",
         [](const fs::path& lock, const fs::path& outside) {
             std::ofstream(outside / "theirs") << "someone else's\n";
             fs::permissions(outside / "theirs", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
             fs::create_symlink(outside / "theirs", lock);
         }},
    };
    return table;
}

class LockHome : public BinaryHome {
  public:
    LockHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
        fs::create_directories(out());
        fs::create_directories(outside());
    }
    ~LockHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path out() const { return file("out"); }
    fs::path outside() const { return file("outside"); }
    fs::path lock(const std::string& id) const { return home() / "qavery" / id / ".delivery.lock"; }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

// The line every teller says, naming the file.
std::string refusal_of(const std::string& id, const fs::path& lock) {
    return fmt::format("DELIVERY_TURN_REFUSED:{}: {}: ", id, lock.string());
}

TEST(DeliveryLock, AnOddEntryAtTheLockIsToldByNameChangesNothingOutsideAndTheMailGoesOnOnceMoved) {
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        LockHome h;
        const std::string id = "lk1";
        const fs::path ran = h.out() / "ran.log";
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "bash"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        // Queued while it is not started: its start types them.
        for (const char* word : {"ONE", "TWO"}) {
            auto queued = run_vyn_with(fmt::format("echo {} >> {}", word, ran.string()), {"send", id});
            ASSERT_EQ(queued.exit_code, 0) << queued.err;
            ASSERT_THAT(queued.err, EndsWith(fmt::format("QUEUED:{}\n", id)));
        }
        std::error_code ec;
        fs::remove(h.lock(id), ec);
        ASSERT_NO_FATAL_FAILURE(kind.plant(h.lock(id), h.outside()));
        const auto outside_before = tree_state(h.outside());
        const std::string told = refusal_of(id, h.lock(id));

        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        EXPECT_THAT(started.err, HasSubstr(told));
        EXPECT_THAT(started.err, HasSubstr(fmt::format("\nENDPOINT_RUN_STARTED:{} ", id)));
        EXPECT_LT(started.err.find(told), started.err.find("ENDPOINT_RUN_STARTED")) << "said after the start's line";
        // The daemon's drain meets it as the session first waits for input.
        EXPECT_TRUE(eventually([&] { return h.log().find(told) != std::string::npos; }, 10s)) << h.log();

        // A later send queues behind the two, and says why they wait.
        auto later = run_vyn_with(fmt::format("echo THREE >> {}", ran.string()), {"send", id});
        EXPECT_EQ(later.exit_code, 0) << later.err;
        EXPECT_THAT(later.err, HasSubstr(told));
        EXPECT_THAT(later.err, EndsWith(fmt::format("QUEUED:{}\n", id)));
        EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
        EXPECT_EQ(tree_state(h.outside()), outside_before) << "a file outside the home was made or changed";

        // Moved away, the entry lets the drain through: all three run, in order.
        fs::remove(h.lock(id));
        EXPECT_TRUE(eventually([&] { return read_file(ran) == "ONE\nTWO\nTHREE\n"; }, 20s))
            << read_file(ran) << h.log();
        EXPECT_EQ(tree_state(h.outside()), outside_before);
    }
}

}  // namespace
}  // namespace vyn::test::delivery_lock
