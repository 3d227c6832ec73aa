// What `vyn adapter add` and `vyn adapter list` make of trees and records laid
// out by someone else, through the built binary in a temporary home: nothing
// in an adapter's strings/ is followed out of it or copied past its bound, a
// FIFO there is refused instead of waited on, and a record.toml that cannot be
// read is named by the list and never written over by a new add.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::read_file;
using namespace std::chrono_literals;

std::string manifest_of(const std::string& name) {
    return "[adapter]\nname = \"" + name +
           "\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\nhost_binaries = [\"pilot\"]\n"
           "[strings]\nintro = { file = \"intro.md\" }\n";
}

std::uintmax_t tree_bytes_on_disk(const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) n += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    return n;
}

TEST(AdapterHostileTree, NothingIsFollowedOutCopiedPastItsBoundOrWaitedOn) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& strings, const fs::path& outside)> lay;
        std::string entry;  // under strings/'s parent
        std::string why;
    };
    const Case cases[] = {
        {"strings/ a link to a directory outside",
         [](auto& strings, auto& outside) {
             fs::remove_all(strings);
             fs::create_directory_symlink(outside, strings);
         },
         "strings", "strings/ is a link; links in an adapter tree are not followed"},
        {"a linked directory deep in strings/",
         [](auto& strings, auto& outside) {
             fs::create_directories(strings / "a/b");
             fs::create_directory_symlink(outside, strings / "a/b/etc");
         },
         "strings/a/b/etc", "a link that leads out of the adapter's strings/ ("},
        {"a FIFO in strings/",
         [](auto& strings, auto&) { ASSERT_EQ(::mkfifo((strings / "pipe").c_str(), 0600), 0); },
         "strings/pipe", "a FIFO, socket or device"},
        {"a sparse file past the tree's bound",
         [](auto& strings, auto&) {
             fs::resize_file(strings / "intro.md", proto::limits::adapter_strings_tree_bytes + 1);
         },
         "strings/intro.md", "the strings/ tree holds more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::BinaryHome h;
        const fs::path outside = h.file("outside");
        testing::write_text(outside / "shadow", "root:secret-hash:::\n");
        testing::write_text(outside / "big.bin", "");
        fs::resize_file(outside / "big.bin", 300u << 20);
        const fs::path src = h.file("src/demo");
        testing::write_text(src / "manifest.toml", manifest_of("demo"));
        testing::write_text(src / "strings/intro.md", "hello");
        c.lay(src / "strings", outside);

        // A reader that hangs on the FIFO is let go after a while, so that the
        // test ends and says so.
        std::atomic<bool> done{false}, released{false};
        std::jthread unblock([&, fifo = src / "strings/pipe"](std::stop_token stop) {
            for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
                if (done || stop.stop_requested()) return;
                std::this_thread::sleep_for(50ms);
            }
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released = true;
                ::close(fd);
            }
        });
        auto added = run_vyn({"adapter", "add", src.string()});
        done = true;
        unblock.join();
        EXPECT_FALSE(released) << "the add waited on the FIFO";
        EXPECT_EQ(added.exit_code, 1) << added.err;
        const std::string line =
            "ADAPTER_ADD_FAIL: io: adapter file " + (src / c.entry).string() + " refused: " + c.why;
        EXPECT_EQ(added.err.rfind(line, 0), 0u) << added.err;
        EXPECT_EQ(std::count(added.err.begin(), added.err.end(), '\n'), 1) << added.err;

        const fs::path adapters = h.home() / "adapters";
        EXPECT_FALSE(fs::exists(adapters / "demo/record.toml"));
        EXPECT_FALSE(fs::exists(adapters / "demo/strings"));
        EXPECT_LT(tree_bytes_on_disk(h.home()), 1u << 20);
        auto got = run_vyn({"adapter", "get-string", "demo", "intro"});
        EXPECT_EQ(got.out.find("secret-hash"), std::string::npos) << got.out;
    }
}

// A link to a file inside strings/ is taken as that file's bytes: the home
// holds no link the source laid.
TEST(AdapterHostileTree, ALinkInsideIsCopiedAsItsFile) {
    test::BinaryHome h;
    const fs::path src = h.file("src/demo");
    testing::write_text(src / "manifest.toml", manifest_of("demo"));
    testing::write_text(src / "strings/real.md", "hello");
    fs::create_symlink("real.md", src / "strings/intro.md");
    auto added = run_vyn({"adapter", "add", src.string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const fs::path copy = h.home() / "adapters/demo/strings/intro.md";
    EXPECT_FALSE(fs::is_symlink(copy));
    auto got = run_vyn({"adapter", "get-string", "demo", "intro"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, "hello\n");
}

TEST(AdapterHostileRecord, AnUnreadableRecordIsNamedAndNeverWrittenOver) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& record, const fs::path& beside)> lay;
        std::string why;
    };
    const Case cases[] = {
        {"empty", [](auto& record, auto&) { testing::write_text(record, ""); }, "corrupt adapter record: demo"},
        {"cut short",
         [](auto& record, auto&) {
             const std::string text = read_file(record);
             testing::write_text(record, text.substr(0, text.size() / 2));
         },
         "corrupt adapter record: demo"},
        {"random bytes", [](auto& record, auto&) { testing::write_text(record, std::string("\x9f\x00\xff=[[\x01", 7)); },
         "corrupt adapter record: demo"},
        {"100 MB", [](auto& record, auto&) { fs::resize_file(record, 100u << 20); }, "io: File too large"},
        {"a link",
         [](auto& record, auto& beside) {
             fs::copy_file(record, beside / "elsewhere.toml");
             fs::remove(record);
             fs::create_symlink(beside / "elsewhere.toml", record);
         },
         "io: {record} is a link; it is not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::BinaryHome h;
        const fs::path src = h.file("src/demo");
        testing::write_text(src / "manifest.toml", manifest_of("demo"));
        testing::write_text(src / "strings/intro.md", "hello");
        ASSERT_EQ(run_vyn({"adapter", "add", src.string()}).exit_code, 0);
        const fs::path record = h.home() / "adapters/demo/record.toml";
        c.lay(record, h.file(""));
        struct stat before {};
        ASSERT_EQ(::lstat(record.c_str(), &before), 0);
        const bool compare_bytes = !fs::is_symlink(record) && before.st_size < (1 << 20);
        const std::string bytes_before = compare_bytes ? read_file(record) : "";

        auto listed = run_vyn({"adapter", "list"});
        EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
        EXPECT_EQ(listed.out.find("no adapters registered"), std::string::npos) << listed.out;
        std::string why = c.why;
        if (auto at = why.find("{record}"); at != std::string::npos) why.replace(at, 8, record.string());
        const std::string start = "ADAPTER_SKIP:demo — " + why;
        EXPECT_EQ(listed.err.rfind(start, 0), 0u) << listed.err;
        EXPECT_NE(listed.err.find("(" + record.string() + ")\n"), std::string::npos) << listed.err;

        auto again = run_vyn({"adapter", "add", src.string()});
        EXPECT_EQ(again.exit_code, 1) << again.err;
        EXPECT_NE(again.err.find("ADAPTER_ADD_FAIL: io: the record " + record.string() +
                                 " of adapter 'demo' cannot be read"),
                  std::string::npos)
            << again.err;
        struct stat after {};
        ASSERT_EQ(::lstat(record.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the record was replaced";
        EXPECT_EQ(after.st_size, before.st_size);
        if (compare_bytes) {
            EXPECT_EQ(read_file(record), bytes_before);
        }
    }
}

}  // namespace
}  // namespace vyn
