#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "vyn/sys/pty.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::sys {
namespace {

class FindProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("vyn-sys-find-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "bin");
        std::filesystem::create_directories(root / "noexec");
        std::filesystem::create_directories(root / "bin" / "dir-named-tool");
        make(root / "bin" / "tool", true);
        make(root / "noexec" / "tool", false);
        make(root / "noexec" / "only-here", false);
        make(root / "local", true);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    static void make(const std::filesystem::path& p, bool exec) {
        std::ofstream(p) << "#!/bin/sh\n";
        std::filesystem::permissions(
            p, exec ? std::filesystem::perms::owner_all
                    : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::filesystem::path root;
};

TEST_F(FindProgram, SearchesPathForExecutableRegularFiles) {
    std::string path = (root / "noexec").string() + ":" + (root / "bin").string();
    EXPECT_EQ(find_program("tool", path, "/").value(), root / "bin" / "tool");
    // A directory of that name is no program.
    EXPECT_EQ(find_program("dir-named-tool", path, "/").error(), std::errc::no_such_file_or_directory);
    // Found only without the execute bit: permission denied, not "not found".
    EXPECT_EQ(find_program("only-here", path, "/").error(), std::errc::permission_denied);
    EXPECT_EQ(find_program("absent", path, "/").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(find_program("", path, "/").error(), std::errc::invalid_argument);
}

TEST_F(FindProgram, NamesWithASlashAndRelativeEntriesCountFromTheBaseDirectory) {
    EXPECT_EQ(find_program("/bin/sh", "", root).value(), "/bin/sh");
    EXPECT_EQ(find_program("./local", "", root).value(), root / "./local");
    EXPECT_EQ(find_program("local", "", root).value(), root / "local");           // empty PATH entry
    EXPECT_EQ(find_program("tool", "bin", root).value(), root / "bin" / "tool");  // relative entry
    EXPECT_EQ(find_program("tool", "/nonexistent::/also-not", root / "bin").value(), root / "bin" / "tool");
}

TEST(ChildStatus, ExitCodeOrSignalPlus128) {
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& [script, status] : cases) {
        auto child = spawn_piped("/bin/sh", {"sh", "-c", script});
        ASSERT_TRUE(child.has_value());
        ASSERT_TRUE(child_wait_ended(child->pid).has_value());
        EXPECT_EQ(child_reap(child->pid).value(), status) << script;
    }
    EXPECT_FALSE(child_reap(::getpid()).has_value());  // not our child
}

// A direct write never waits: into a program that reads nothing it stops
// short once the terminal is full. A reader blocked on a second descriptor
// of the same terminal meanwhile keeps waiting for output instead of
// failing while the description is briefly non-blocking.
TEST(PtyWriteNow, StopsShortOfAFullTerminalAndLeavesAReaderWaiting) {
    struct Case {
        const char* script;
        bool reads;
    } cases[] = {{"stty -echo; exec sleep 60", false}, {"stty -echo; exec cat", true}};
    for (const auto& c : cases) {
        PtySpawnRequest request{"/bin/sh", {"sh", "-c", c.script}, {"PATH=/usr/bin:/bin"}, std::nullopt, {24, 80}};
        auto spawned = pty_spawn(request);
        ASSERT_TRUE(spawned.has_value()) << c.script;
        auto reader_fd = spawned->master.duplicate();
        ASSERT_TRUE(reader_fd.has_value());
        std::string seen;
        bool failed = false;
        std::thread reader([&] {
            char buffer[4096];
            for (;;) {
                auto n = reader_fd->read(buffer);
                if (!n) failed = true;
                if (!n || *n == 0) return;
                seen.append(buffer, *n);
                if (seen.find("end-of-lines") != std::string::npos) return;
            }
        });
        if (c.reads) {
            for (int i = 0; i < 300; ++i) {
                std::string line = i == 299 ? "end-of-lines\n" : "line\n";
                while (!line.empty()) {
                    auto n = spawned->master.write_now(line);
                    ASSERT_TRUE(n.has_value());
                    line.erase(0, *n);
                }
            }
        } else {
            const std::string chunk(65536, 'x');
            std::size_t total = 0;
            for (int i = 0; i < 64; ++i) {
                auto n = spawned->master.write_now(chunk);
                ASSERT_TRUE(n.has_value());
                total += *n;
                if (*n < chunk.size()) break;
            }
            EXPECT_LT(total, 64u * chunk.size());
        }
        if (c.reads) reader.join();
        ASSERT_TRUE(child_signal_group(spawned->pid, SIGKILL).has_value());
        (void)child_reap(spawned->pid);
        if (!c.reads) reader.join();
        EXPECT_FALSE(failed) << c.script;
        if (c.reads) {
            EXPECT_NE(seen.find("end-of-lines"), std::string::npos);
        }
    }
}

// A write that waits takes several terminals' worth of input from a program
// that reads it all, and ends with an error, neither hanging nor spinning,
// once the program stops reading by exiting.
TEST(PtyWriteAll, WaitsForRoomAndFailsOnceTheProgramHasGone) {
    struct Case {
        const char* script;
        bool taken;
    } cases[] = {{"stty raw -echo; exec cat >/dev/null", true},
                 {"stty raw -echo; exec head -c 1000 >/dev/null", false}};
    const std::string big(1 << 20, 'x');
    for (const auto& c : cases) {
        PtySpawnRequest request{"/bin/sh", {"sh", "-c", c.script}, {"PATH=/usr/bin:/bin"}, std::nullopt, {24, 80}};
        auto spawned = pty_spawn(request);
        ASSERT_TRUE(spawned.has_value()) << c.script;
        // The terminal echoes nothing, but a reader keeps the master drained all the same.
        auto reader_fd = spawned->master.duplicate();
        ASSERT_TRUE(reader_fd.has_value());
        std::thread reader([&] {
            char buffer[4096];
            for (;;) {
                auto n = reader_fd->read(buffer);
                if (!n || *n == 0) return;
            }
        });
        auto written = spawned->master.write_all(big);
        EXPECT_EQ(written.has_value(), c.taken) << c.script;
        ASSERT_TRUE(child_signal_group(spawned->pid, SIGKILL).has_value());
        (void)child_reap(spawned->pid);
        reader.join();
    }
}

}  // namespace
}  // namespace vyn::sys
