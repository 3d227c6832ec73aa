// The locked update every whole-file store goes through: updates from racing
// processes all survive, and a file that is there but unusable is never
// replaced by a save (only by an explicit reset).
#include "vyn/store/locked_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "store_test_support.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::store::locked_update_test {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// A store small enough to see every step: the text "n=<count>".
struct Counter {
    // Zero is also what a missing file starts from when the format names no missing store, so a
    // first increment writes n=1.
    int n = 0;
};

// The whole text has to be the count. from_chars stops at the first character it cannot use, so
// "n=1x" yields 1 but is refused because the end was not reached. The prefix check comes first
// because parsing starts two bytes in.
std::expected<Counter, std::string> parse_counter(std::string_view text) {
    if (!text.starts_with("n=")) return std::unexpected("no n=");
    Counter c;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), c.n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::unexpected("bad count");
    return c;
}

// Refusing negative counts gives the tests a change that runs fine and then fails on the way to
// disk.
std::expected<std::string, std::string> render_counter(const Counter& c) {
    if (c.n < 0) return std::unexpected("negative count");
    return "n=" + std::to_string(c.n);
}

// Starts at 7 so that one increment gives 8, which the default start of 0 could not.
Counter seven() {
    return Counter{7};
}

constexpr WholeFileFormat<Counter> counter_format{.parse = parse_counter, .render = render_counter};

// Plants a file directly, without the lock or the format, so that tests can set up contents a save
// would not produce.
void write(const Path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(LockedUpdate, CreatesTheStorePrivatelyBesideItsLock) {
    TempDir home;
    const Path file = home / "identity/deep/store.txt";
    // Neither parent folder exists yet. The change returns nothing, which counts as a yes to
    // saving.
    ASSERT_TRUE(locked_update(file, counter_format, [](Counter& c) { c.n += 1; }));
    EXPECT_EQ(slurp(file), "n=1");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    // The listing is exact, so a leftover temporary file would fail here.
    EXPECT_EQ(testing::names_in(file.parent_path()),
              (std::vector<std::string>{"store.txt", "store.txt.lock"}));

    // A missing file starts from the format's own missing store.
    WholeFileFormat<Counter> from_seven = counter_format;
    from_seven.missing = seven;
    ASSERT_TRUE(locked_update(home / "other.txt", from_seven, [](Counter& c) { c.n += 1; }));
    EXPECT_EQ(slurp(home / "other.txt"), "n=8");
}

// A change may return bool. On false the call still succeeds, but the edited store is dropped: n=5
// is not written and the file is not even created.
TEST(LockedUpdate, AChangeThatSaysNoLeavesTheFileAlone) {
    TempDir home;
    const Path file = home / "store.txt";
    ASSERT_TRUE(locked_update(file, counter_format, [](Counter& c) {
        c.n = 5;
        return false;
    }));
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(locked_update(file, counter_format, [](Counter& c) {
        c.n = 5;
        return true;
    }));
    EXPECT_EQ(slurp(file), "n=5");
}

TEST(LockedUpdate, AnUnusableFileIsRefusedAndKeptByteForByte) {
    struct Case {
        const char* name;
        std::string text;
        WholeFileError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"garbage", "n=1x", WholeFileError::Kind::Unparsable},
        {"empty", "", WholeFileError::Kind::Unparsable},
        {"nul husk", std::string(8, '\0'), WholeFileError::Kind::Unparsable},
    };
    for (const auto& c : cases) {
        TempDir home;
        const Path file = home / "store.txt";
        write(file, c.text);
        bool ran = false;
        auto updated = locked_update(file, counter_format, [&](Counter&) { ran = true; });
        ASSERT_FALSE(updated) << c.name;
        // The change must not run at all, since it would be working on a store that does not
        // reflect the file.
        EXPECT_FALSE(ran) << c.name;
        EXPECT_EQ(updated.error().kind, c.kind) << c.name;
        const std::string line = updated.error().text();
        EXPECT_NE(line.find(file.string()), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;

        // A save brings a complete new value and has no use for the old contents, yet it refuses
        // as well, with the same message as the update.
        auto saved = locked_save(file, counter_format, Counter{3});
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().text(), line);

        // A caller holding the lock sees the missing store, and its save refuses too.
        auto held = lock_store(file, counter_format);
        // Taking the lock succeeds even though the file is unusable. The problem is reported
        // through unusable() and by save(), not by lock_store itself.
        ASSERT_TRUE(held) << c.name;
        EXPECT_EQ(held->store().n, 0);
        ASSERT_TRUE(held->unusable());
        EXPECT_FALSE(held->save());
        EXPECT_EQ(slurp(file), c.text) << c.name;
    }
    EXPECT_EQ((WholeFileError{WholeFileError::Kind::Unparsable, "/h/s.json", "bad count"}).text(),
              "/h/s.json exists but does not parse (bad count) — fix or remove it; it was left as it is");
}

TEST(LockedUpdate, AFileThatCannotBeReadIsRefused) {
    TempDir home;
    std::filesystem::create_directories(home / "store.txt");  // a directory where the file belongs
    auto updated = locked_update(home / "store.txt", counter_format, [](Counter& c) { c.n = 1; });
    ASSERT_FALSE(updated);
    // Opening or reading a directory as a file fails before there is any text to parse, hence
    // Unreadable and not Unparsable.
    EXPECT_EQ(updated.error().kind, WholeFileError::Kind::Unreadable);
    EXPECT_TRUE(updated.error().text().starts_with("cannot read " + (home / "store.txt").string() + ": "));
    EXPECT_TRUE(std::filesystem::is_directory(home / "store.txt"));

    // Root reads files whatever their mode bits, so the case proves nothing there and is skipped.
    if (::geteuid() != 0) {
        const Path file = home / "closed.txt";
        write(file, "n=4");
        ::chmod(file.c_str(), 0);
        EXPECT_FALSE(locked_save(file, counter_format, Counter{1}));
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(slurp(file), "n=4");
    }
}

TEST(LockedUpdate, ADocumentPastTheSizeBoundIsRefusedUnparsedAndKept) {
    TempDir home;
    const Path file = home / "store.txt";
    // At the bound the text is read and handed to the parser (which refuses it);
    // one byte more and it is refused unread, as a file that cannot be read.
    for (const std::size_t size : {proto::limits::home_document_bytes, proto::limits::home_document_bytes + 1}) {
        SCOPED_TRACE(size);
        // "n=1" takes three bytes, so size - 3 spaces make the file exactly size bytes long. The
        // parser refuses the trailing spaces, so the error kind tells whether the text reached it.
        write(file, "n=1" + std::string(size - 3, ' '));
        auto updated = locked_update(file, counter_format, [](Counter& c) { c.n = 2; });
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().kind, size > proto::limits::home_document_bytes ? WholeFileError::Kind::Unreadable
                                                                                  : WholeFileError::Kind::Unparsable);
        EXPECT_EQ(std::filesystem::file_size(file), size);
    }
    // An earlier refusal leaves nothing behind: once the file is small again, the same path
    // updates normally.
    write(file, "n=1");
    ASSERT_TRUE(locked_update(file, counter_format, [](Counter& c) { c.n = 2; }));
    EXPECT_EQ(slurp(file), "n=2");
}

TEST(LockedUpdate, AResetReplacesWhatASaveRefuses) {
    TempDir home;
    const Path file = home / "store.txt";
    write(file, "torn");
    // "torn" lacks the n= prefix, so locked_save would refuse this file; locked_replace writes
    // without needing the old text to parse.
    ASSERT_TRUE(locked_replace(file, counter_format, Counter{2}));
    EXPECT_EQ(slurp(file), "n=2");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(LockedUpdate, AStoreThatCannotBeWrittenLeavesTheOldFile) {
    TempDir home;
    const Path file = home / "store.txt";
    write(file, "n=9");
    // The file parses and the change runs, but render_counter refuses -1. The old text must
    // survive that, with no partial file beside it.
    auto updated = locked_update(file, counter_format, [](Counter& c) { c.n = -1; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().kind, WholeFileError::Kind::Serialise);
    EXPECT_EQ(slurp(file), "n=9");
    EXPECT_EQ(testing::names_in(home.path()), (std::vector<std::string>{"store.txt", "store.txt.lock"}));
}

// Six processes adding 25 each must end at 150. If reading and writing were not under one lock,
// two of them could both read 10 and both write 11, and the total would fall short.
TEST(LockedUpdate, UpdatesFromRacingProcessesAllSurvive) {
    TempDir home;
    const Path file = home / "identity" / "store.txt";
    constexpr int processes = 6, updates = 25;
    for (auto durable : {false, true}) {
        WholeFileFormat<Counter> format = counter_format;
        format.durable = durable;
        // The second round has to start from a missing store again, or it would end at 300. On the
        // first round there is nothing to remove, which is not an error.
        std::filesystem::remove(file);
        testing::expect_children_succeed(testing::fork_children(processes, [&](int) {
            for (int u = 0; u < updates; ++u)
                if (!locked_update(file, format, [](Counter& c) { c.n += 1; })) return false;
            return true;
        }));
        EXPECT_EQ(slurp(file), "n=" + std::to_string(processes * updates)) << "durable " << durable;
    }
}

TEST(LockedUpdate, AHeldStoreKeepsOtherUpdatesWaiting) {
    TempDir home;
    const Path file = home / "store.txt";
    auto locked = lock_store(file, counter_format);
    ASSERT_TRUE(locked);
    // The optional lets the test release the lock at a chosen point, through reset(), and not at
    // the end of the scope.
    std::optional<LockedStore<Counter>> held(std::move(*locked));
    // A child's update must wait for this lock, so it lands after our save.
    auto children = testing::fork_children(1, [&](int) {
        // Multiplying shows the order: 4 saved first and then times ten is 40, while a child that
        // got in early would turn 0 into 0 and leave the final text at n=4.
        return locked_update(file, counter_format, [](Counter& c) { c.n *= 10; }).has_value();
    });
    ::usleep(100 * 1000);
    // The pause gives the child time to reach the lock. A child slower than that still runs after
    // the release, so the expected result does not change.
    held->store().n = 4;
    ASSERT_TRUE(held->save());
    held.reset();  // releases the lock
    // The children are collected only after the release; before it, this would wait for a child
    // that is itself waiting for the lock.
    testing::expect_children_succeed(children);
    EXPECT_EQ(slurp(file), "n=40");
}

}  // namespace
}  // namespace vyn::store::locked_update_test
