// The notification filter over a fake store and over the node's real notifs.db.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vyn/cli/api/notif_drain.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::notif_drain_test {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Checks which messages of a batch survive the notification filter, first against a fake store
// held in a map, then against the database under VYN_HOME. The fake runs go through one helper
// that hands the filter a store opener and gathers the kept messages, the error text and the
// number of opens. Both halves share one fixed clock and compare the error output with whole
// lines, so the order of the reports is tested too.
constexpr std::uint64_t now = 1'000'000;
const std::string deduped =
    "NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain [REQ-NOTIF-DRAIN-ROW-VALIDITY]\n";
const std::string stale =
    "NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row [REQ-NOTIF-DRAIN-ROW-VALIDITY]\n";

// The body is the same for every id, so two notifies differ by notif_id alone.
std::string notify(const std::string& id) {
    return "<EVENT type=\"notify\" notif_id=\"" + id + "\">n</EVENT>";
}
std::string msg(const std::string& text) {
    return "<EVENT type=\"msg\" from=\"t1\">" + text + "</EVENT>";
}

struct Drained {
    std::vector<std::string> kept;
    std::string err;
    // Counts calls of the opener, also those that yield no store, because it goes up before
    // store_opens is looked at.
    int opened = 0;
};

Drained drain(const std::vector<std::string>& batch, std::map<std::string, NotifRowState> rows,
              bool store_opens = true) {
    Drained out;
    NotifStoreOpener open = [&]() -> std::optional<NotifRowLookup> {
        ++out.opened;
        if (!store_opens) return std::nullopt;
        // The lookup holds its own copy of the rows, so it stays valid after the opener has
        // returned.
        return NotifRowLookup{[rows](std::string_view id) -> std::optional<NotifRowState> {
            auto it = rows.find(std::string(id));
            if (it == rows.end()) return std::nullopt;
            return it->second;
        }};
    };
    proto::StringSink err;
    out.kept = drain_notifications(
        batch, [](const std::string& s) { return std::string_view(s); }, open, now, &err);
    out.err = err.str();
    return out;
}

TEST(NotifDrain, KeepsOnlyLiveNotifiesOnceAndEveryOtherMessageInOrder) {
    const NotifRowState live{false, std::nullopt};
    struct Case {
        const char* what;
        std::vector<std::string> batch;
        std::map<std::string, NotifRowState> rows;
        std::vector<std::string> kept;
        std::string err;
    };
    // An id counts as seen even when its first copy was dropped: the dismissed pair gives one
    // stale line, then one deduped line, not two stale ones. Expiry is exclusive: at clock
    // 1,000,000 a row expiring at 1,000,000 is stale and one expiring at 1,000,001 is live.
    const Case cases[] = {
        {"two copies of a live notify",
         {notify("n1"), msg("a"), notify("n1")},
         {{"n1", live}},
         {notify("n1"), msg("a")},
         deduped},
        {"two copies of a dismissed notify",
         {notify("n1"), notify("n1")},
         {{"n1", {true, {}}}},
         {},
         stale + deduped},
        {"expiring now is stale", {notify("n1")}, {{"n1", {false, now}}}, {}, stale},
        {"expiring a millisecond later is kept",
         {notify("n1")},
         {{"n1", {false, now + 1}}},
         {notify("n1")},
         ""},
        {"no row", {msg("a"), notify("n9"), msg("b")}, {}, {msg("a"), msg("b")}, stale},
        {"a notify without notif_id passes",
         {"<EVENT type=\"notify\">x</EVENT>"},
         {},
         {"<EVENT type=\"notify\">x</EVENT>"},
         ""},
        {"plain text passes", {"hello", notify("n1")}, {{"n1", live}}, {"hello", notify("n1")}, ""},
    };
    for (const auto& c : cases) {
        auto d = drain(c.batch, c.rows);
        EXPECT_EQ(d.kept, c.kept) << c.what;
        EXPECT_EQ(d.err, c.err) << c.what;
        // One open serves the whole batch, however many notifies it holds. The notify without a
        // notif_id also costs an open, though it has no id to look up.
        EXPECT_EQ(d.opened, 1) << c.what;
    }
}

TEST(NotifDrain, ABatchWithoutNotifiesNeverOpensTheStoreAndNoStoreDropsEveryNotify) {
    auto plain = drain({msg("a"), "x"}, {});
    EXPECT_EQ(plain.opened, 0);
    EXPECT_EQ(plain.kept, (std::vector<std::string>{msg("a"), "x"}));

    // Without a store no row can be confirmed, so the notify is reported stale just as if its row
    // were missing.
    auto closed = drain({notify("n1"), msg("a")}, {}, /*store_opens=*/false);
    EXPECT_EQ(closed.kept, std::vector<std::string>{msg("a")});
    EXPECT_EQ(closed.err, stale);
}

TEST(NotifDrain, OverTheNodesStore) {
    TempDir home;
    ScopedEnv env("VYN_HOME", home.path.c_str());
    const auto db_path = store::notifs_db_path_in(home.path);
    // The views point into the strings of the batch, so the batch has to be a variable that
    // outlives the call.
    auto bodies = [](const std::vector<std::string>& batch) {
        return std::vector<std::string_view>(batch.begin(), batch.end());
    };
    const std::vector<std::string> plain{msg("a")};
    proto::StringSink quiet;
    // Has to come before the store is opened below, since the database file exists from then on.
    EXPECT_EQ(notif_drain_keep(bodies(plain), notif_store_default(), now, &quiet), std::vector<bool>{true});
    EXPECT_FALSE(fs::exists(db_path)) << "no notify: the store stays unopened";

    auto db = store::notifs_open(db_path);
    ASSERT_TRUE(db) << db.error().text();
    auto epoch = store::epoch_open_at(home.path / "epoch");
    // The store picks the id, so the caller gets it back from the row; a failed insert is recorded
    // and gives an empty id instead of reading a missing row.
    auto insert = [&](std::optional<std::uint64_t> expires) {
        auto row = store::notif_insert(*db, "node", epoch, "lab", "k", "f", "b", store::NotifScope::Subnet,
                                       std::nullopt, expires);
        EXPECT_TRUE(row);
        return row ? row->notif_id : std::string();
    };
    const auto at_now = insert(now);
    const auto later = insert(now + 1);
    // Inserted without an expiry, so the dismissal alone makes it stale.
    const auto dismissed = insert(std::nullopt);
    ASSERT_TRUE(store::notif_dismiss(*db, dismissed));

    const std::vector<std::string> batch{notify(at_now), notify(later), notify(dismissed), notify(dismissed)};
    proto::StringSink err;
    // One flag per batch position: expired, live for one more millisecond, dismissed, and a second
    // copy of the dismissed one, which is reported as a duplicate.
    EXPECT_EQ(notif_drain_keep(bodies(batch), notif_store_default(), now, &err),
              (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(err.str(), stale + stale + deduped);
}

}  // namespace vyn::cli::api::notif_drain_test
