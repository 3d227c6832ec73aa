// `vyn notif dismiss` on a temporary home: the lines, the exit codes and the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "vyn/cli/groups/notif.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;

// Calls notif_dismiss_in in process and packs its exit code and both streams into a Result. The
// first test inserts a row through the store, dismisses it by the id the store gave, reads the
// flag back through a newly opened store, then dismisses again. The second blocks the store's
// directory so that opening fails.
struct Result {
    int code;
    std::string out;
    std::string err;
};

// GoogleTest allows one capture per stream at a time, so each run must fetch both before the next
// one starts.
Result run(const fs::path& home, std::string_view id) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = notif_action::notif_dismiss_in(home, id);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
}

TEST(NotifDismiss, MarksTheRowOnceThenSaysItIsGone) {
    test_support::TempDir dir;
    const fs::path home = dir.path;
    std::string id;
    {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        ASSERT_TRUE(db);
        auto epoch = store::epoch_open_at(store::epoch_path_in(home));
        auto row = store::notif_insert(*db, std::string(64, 'c'), epoch, "lab", "note", "ep-a", "hello",
                                       store::NotifScope::Subnet, std::nullopt, std::nullopt);
        ASSERT_TRUE(row);
        id = row->notif_id;
    }
    auto first = run(home, id);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, "DISMISSED:" + id + "\n");
    EXPECT_EQ(first.err, "");
    {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        // The row is still found after the dismissal: it is marked, not deleted.
        EXPECT_TRUE((*store::notif_get(*db, id))->dismissed);
    }

    // The first run has already dismissed id, so a repeat and an id that never existed must give
    // the same answer.
    for (const std::string& again : {id, std::string("no-such-id")}) {
        SCOPED_TRACE(again);
        auto r = run(home, again);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "UNKNOWN_OR_DISMISSED:" + again + "\n");
    }
}

TEST(NotifDismiss, AStoreThatCannotOpenIsOneLine) {
    test_support::TempDir dir;
    // The identity directory is a file: the store cannot be made.
    std::ofstream(dir.path / "identity") << "not a directory";
    auto r = run(dir.path, "x:1");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("NOTIF_STORE_FAIL: ")) << r.err;
    // The one newline is the line's end, so the reason text may not bring its own.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace vyn::cli
