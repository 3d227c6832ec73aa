#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "store_test_support.hpp"
#include "vyn/store/atomic_write.hpp"

namespace vyn::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::TempDir;

TEST(AtomicWrite, TempNameFormat) {
    EXPECT_EQ(atomic_temp_path("/d/identity/epoch", 4242, 2, 0xabc),
              Path("/d/identity/epoch.tmp.4242-2-0000000000000abc"));
    EXPECT_EQ(atomic_temp_path("rel.json", 7, 0, ~0ull), Path("rel.json.tmp.7-0-ffffffffffffffff"));
    EXPECT_EQ(atomic_temp_path("/d/\xff\xfe", 7, 1, 0), Path("/d/epoch.tmp.7-1-0000000000000000"));
    EXPECT_EQ(atomic_temp_path("/d/", 7, 1, 0), Path("/d/epoch.tmp.7-1-0000000000000000"));

    // Two names for one target in one process differ, and not only in the counter.
    auto names = random_temp_names("/d/record");
    std::string a = names().filename().string(), b = names().filename().string();
    EXPECT_NE(a.substr(a.size() - 16), b.substr(b.size() - 16));
}

// Another writer of the same target, say in a container whose pids repeat ours,
// holds a temporary file under the very name this writer picks first. Its file
// must stay as it is (it is about to rename it), and both writes must land.
TEST(AtomicWrite, ATakenTempNameIsNeverRemoved) {
    TempDir dir;
    const Path target = dir / "record";
    const Path theirs = atomic_temp_path(target, 7, 0, 0);
    for (bool durable : {false, true}) {
        { std::ofstream(theirs) << "their half-written record"; }
        int asked = 0;
        auto names = [&]() -> Path {
            ++asked;
            return asked == 1 ? theirs : atomic_temp_path(target, 7, 0, asked);
        };
        ASSERT_TRUE(atomic_write_via(target, "mine", durable, names));
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(slurp(target), "mine");
        EXPECT_EQ(slurp(theirs), "their half-written record") << "the other writer's file was touched";

        // The other writer finishes its own write afterwards: it lands too.
        ASSERT_TRUE(rename_with_retry(theirs, target));
        EXPECT_EQ(slurp(target), "their half-written record");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
    }

    // Two real writers forced onto one sequence of names: every write of each
    // lands whole, none is lost to the other's clean-up.
    std::atomic<std::uint64_t> next{0};
    auto shared = [&] { return atomic_temp_path(target, 7, 0, next.fetch_add(1) / 2); };
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i)
                if (!atomic_write_via(target, fmt::format("{}:{}", w, i), false, shared)) ++failures;
        });
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});

    // A name source that only ever gives taken names fails the write and leaves the file alone.
    { std::ofstream(theirs) << "kept"; }
    auto always_taken = atomic_write_via(target, "x", false, [&] { return theirs; });
    ASSERT_FALSE(always_taken);
    EXPECT_TRUE(always_taken.error().is(std::errc::file_exists));
    EXPECT_EQ(slurp(theirs), "kept");
}

TEST(AtomicWrite, ReplacesWholeAndLeavesOnlyTheTarget) {
    TempDir dir;
    using Writer = IoResult<void> (*)(const Path&, std::string_view);
    const std::vector<std::pair<std::string, Writer>> writers{{"plain.json", write_atomic},
                                                              {"durable.json", write_atomic_durable},
                                                              {"lazy.json", write_atomic_lazy}};
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        Path target = dir / name;
        ASSERT_TRUE(write(target, "first"));
        ASSERT_TRUE(write(target, "second, longer"));
        EXPECT_EQ(slurp(target), "second, longer");
        EXPECT_EQ(testing::mode_of(target), 0600u) << "records may hold secrets";
        ASSERT_TRUE(write(target, ""));
        EXPECT_EQ(std::filesystem::file_size(target), 0u);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"durable.json", "lazy.json", "plain.json"}));

    // A name that is not UTF-8 still gets replaced, through an "epoch" temp file.
    Path odd = dir / "\xff\xfe";
    ASSERT_TRUE(write_atomic(odd, "x"));
    EXPECT_EQ(slurp(odd), "x");
}

TEST(AtomicWrite, FailuresLeaveNoTempFileAndTheTargetUntouched) {
    TempDir dir;
    auto missing_parent = write_atomic_durable(dir / "no" / "such" / "file", "x");
    ASSERT_FALSE(missing_parent);
    EXPECT_TRUE(missing_parent.error().is(std::errc::no_such_file_or_directory));

    // The rename over a directory fails at once (not a transient error); the lazy
    // flavour must not swap the directory out of its name either.
    std::filesystem::create_directories(dir / "target" / "inside");
    for (auto write : {write_atomic, write_atomic_lazy}) {
        auto over_dir = write(dir / "target", "x");
        ASSERT_FALSE(over_dir);
        EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
    }

    // A link under the name is replaced by the file, as a rename does, and what
    // it pointed at is left alone.
    { std::ofstream(dir / "elsewhere") << "kept"; }
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    ASSERT_TRUE(write_atomic_lazy(dir / "link", "new"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(slurp(dir / "link"), "new");
    EXPECT_EQ(slurp(dir / "elsewhere"), "kept");
}

TEST(AtomicWrite, WriteNewNeverReplaces) {
    TempDir dir;
    ASSERT_TRUE(write_new_durable(dir / "key", "one"));
    auto again = write_new_durable(dir / "key", "two");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(std::errc::file_exists));
    EXPECT_EQ(slurp(dir / "key"), "one");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
}

TEST(AtomicWrite, RetryLoopBoundsAndBackoff) {
    struct Case {
        int fail_with;
        int failures;  // failures before success
        int expected_calls;
        bool ok;
    } cases[] = {
        {EACCES, 100, 10, false},  // transient until the bound
        {EBUSY, 3, 4, true},
        {ENOENT, 100, 1, false},  // not transient: one attempt
        {0, 0, 1, true},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto r = retry_io(10, [&]() -> IoResult<void> {
            ++calls;
            if (calls <= c.failures)
                return std::unexpected(IoError::system({c.fail_with, std::system_category()}));
            return {};
        });
        EXPECT_EQ(calls, c.expected_calls) << c.fail_with;
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().code.value(), c.fail_with);
        }
    }
    EXPECT_EQ(retry_backoff(1).count(), 2);
    EXPECT_EQ(retry_backoff(9).count(), 18);
    EXPECT_EQ(retry_backoff(25).count(), 50);
    EXPECT_EQ(retry_backoff(1000).count(), 50);
}

TEST(AtomicWrite, ConcurrentReadersSeeOldOrNewNeverTorn) {
    TempDir dir;
    Path target = dir / "record";
    const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
    ASSERT_TRUE(write_atomic(target, a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string s = slurp(target);
            if (s != a && s != b) ++torn;
        }
    });
    // Both flavours at once: the swap of one writer and the rename of another
    // must never show a reader anything but a whole record.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            auto write = w % 2 ? write_atomic_lazy : write_atomic;
            for (int i = 0; i < 60; ++i)
                EXPECT_TRUE(write(target, (i + w) % 2 ? a : b));
        });
    }
    for (auto& t : writers)
        t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

}  // namespace
}  // namespace vyn::store
