// knocks.json on disk: a missing file is an empty store, a broken one is
// reported and never replaced, the file is private, its codes never show in
// an error, and racing processes lose no change and never spend a code twice.
#include "vyn/policy/knock/knock_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "knock_test_support.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/children.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::knock {
namespace {

using test_support::fork_children;
using test_support::read_file;
using test_support::TempDir;
using test_support::wait_children;

// This goes around the store's own save on purpose, as that would not write a broken text. The
// temporary stream closes at the end of the statement, so the bytes can be read straight after the
// call.
void write(const store::Path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The mask drops the file type and keeps the permission and special bits. A file that cannot be
// examined gives 0, which matches none of the modes expected below.
unsigned mode_of(const store::Path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// dir has to be declared before file, whose initializer reads its path. The two inner directories
// are not created here, so the first save must make them.
struct KnockFile : ::testing::Test {
    TempDir dir;
    store::Path file = dir.path / "identity" / "trust" / "knocks.json";
};

TEST_F(KnockFile, AMissingFileIsAnEmptyStoreAndASaveMakesItPrivately) {
    auto loaded = knock_store_load_at(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, KnockStore{});

    // With the mask cleared, the modes checked below come from the store's own calls; an inherited
    // mask could hide one that asks for too much. The mask belongs to the whole process, so it is
    // restored before the first ASSERT can leave the test.
    const mode_t old_mask = ::umask(0);
    auto saved = knock_store_save_at(KnockStore{}, file);
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(store::store_lock_path(file)), 0600u);
}

TEST_F(KnockFile, ABrokenFileIsReportedAndNeverReplaced) {
    // The empty text matters most here: a file of zero length is broken, while a missing one is an
    // empty store.
    for (std::string text : {"null", "\"knocks\"", "{\"knocks\": [", "", "{\"knocks\": {}}"}) {
        write(file, text);
        auto loaded = knock_store_load_at(file);
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().path, file);
        EXPECT_FALSE(loaded.error().detail.empty());
        EXPECT_EQ(loaded.error().text(), "knock inbox at " + file.string() + " could not be read (" +
                                             loaded.error().detail +
                                             ") — pending knocks cannot be listed or answered until it is "
                                             "repaired");

        bool ran = false;
        auto updated = knock_store_update_at(file, [&](KnockStore&) {
            ran = true;
            return true;
        });
        ASSERT_FALSE(updated) << text;
        EXPECT_FALSE(ran);
        EXPECT_EQ(updated.error(), loaded.error().text());
        // Even a direct save of a valid store is refused, so the damaged bytes stay on disk for
        // someone to repair.
        EXPECT_FALSE(knock_store_save_at(KnockStore{}, file));
        EXPECT_EQ(read_file(file), text);
        // For display only, a broken store shows as empty.
        EXPECT_EQ(knock_store_load_or_default(), KnockStore{});
    }
}

TEST_F(KnockFile, NoErrorQuotesACode) {
    const std::string code = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
    struct Case {
        std::string text;
        std::string where;  // the reader still says where it failed
    } cases[] = {
        {R"({"codes": [{"code": ")" + code + R"(", oops}]})", "line 1, column 57"},
        {R"({"codes": [{"code": ")" + code + "\x01" + R"("}]})", "line 1, column 54"},
        {R"({"codes": [{"code": )" + code + R"(}]})", "line 1, column 23"},
        {R"({"codes": [{"code": ")" + code + R"(", "code": ")" + code + R"("}]})", "/codes/0"},
    };
    // The columns can be counted: 21 characters come before the first code, its 32 digits end at
    // column 53, the closing quote is 54, and the o of oops is 57. The position lets a person find
    // the spot without the message showing the text.
    for (const auto& c : cases) {
        write(file, c.text);
        auto loaded = knock_store_load_at(file);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.error().text().find("9f8e7d"), std::string::npos) << loaded.error().text();
        EXPECT_NE(loaded.error().detail.find(c.where), std::string::npos) << loaded.error().detail;
    }
}

TEST_F(KnockFile, AnUpdateChangesTheStoreOnDiskOnlyWhenAskedTo) {
    ASSERT_TRUE(knock_store_update_at(file, [](KnockStore& s) {
        s.knocks.push_back(testing::knock("k-1"));
        return true;
    }));
    // The callback empties its store but returns false, so nothing is written. The update still
    // succeeds, since declining to save is not an error.
    ASSERT_TRUE(knock_store_update_at(file, [](KnockStore& s) {
        EXPECT_EQ(s.knocks.size(), 1u);
        s.knocks.clear();
        return false;
    }));
    auto loaded = knock_store_load_at(file);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->knocks.size(), 1u);
    EXPECT_EQ(loaded->knocks[0].id, "k-1");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(KnockFile, ProcessesSavingAtOnceLoseNoChange) {
    constexpr int processes = 6, knocks_each = 8;
    // A failed update in a child reaches the parent only through the exit status, so the callback
    // returns false instead of using an ASSERT.
    auto codes = wait_children(fork_children(processes, [&](int child) {
        for (int i = 0; i < knocks_each; ++i) {
            const std::string node = "n-" + std::to_string(child);
            auto updated = knock_store_update_at(file, [&](KnockStore& s) {
                s.knocks.push_back(testing::knock(node + "-k" + std::to_string(i), 1'000, "a", "b", node));
                return true;
            });
            if (!updated) return false;
        }
        return true;
    }));
    EXPECT_EQ(codes, std::vector<int>(processes, 0));
    auto loaded = knock_store_load_at(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Each of the 48 ids is unique, so a smaller count means one process saved over another's
    // change after loading an older store.
    EXPECT_EQ(loaded->knocks.size(), static_cast<std::size_t>(processes * knocks_each));
}

TEST_F(KnockFile, ACodeRedeemedFromSeveralProcessesAtOnceIsSpentOnce) {
    const std::string secret(32, 'a');
    ASSERT_TRUE(knock_store_update_at(file, [&](KnockStore& s) {
        s.codes.push_back(testing::code(secret, 1'000'000));
        return true;
    }));
    // Exit 0: this process spent the code; 2: it was refused.
    constexpr int processes = 8;
    auto codes = wait_children(fork_children(processes, [&](int child) {
        bool spent = false;
        const std::string redeemer = "r" + std::to_string(child);
        // Check and consume share one callback, so no other process can act between them. It
        // returns true even on refusal, because the arrival recorded by the check must be saved.
        auto updated = knock_store_update_at(file, [&](KnockStore& s) {
            auto ticket = knock_code_redeem_check(s, secret, redeemer, "n-" + redeemer, 1'000,
                                                  proto::limits::knock_arrivals);
            if (ticket) spent = knock_code_consume(s, *ticket).has_value();
            return true;
        });
        // Status 3 falls into neither count below, so a failed update cannot pass for a refusal.
        if (!updated) ::_exit(3);
        ::_exit(spent ? 0 : 2);
        return false;
    }));
    EXPECT_EQ(std::ranges::count(codes, 0), 1);
    EXPECT_EQ(std::ranges::count(codes, 2), processes - 1);
    auto loaded = knock_store_load_at(file);
    ASSERT_TRUE(loaded);
    // Refused attempts are recorded as well. Each redeemer comes from its own node, so the hourly
    // limit plays no part in the refusals.
    EXPECT_EQ(loaded->arrivals.size(), static_cast<std::size_t>(processes));
    EXPECT_TRUE(loaded->codes.at(0).consumed_by);
}

}  // namespace
}  // namespace vyn::policy::knock
