// The notification store on real files: the schema upgrade of older files,
// coalescing, expiry, the dismiss variants, the seen and surfaced marks, the
// merge of rows from peers, and ids that stay unique across processes and a
// lost epoch file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

// Ids have the form <node>:<number>, so two different node names are enough to tell rows numbered
// here from rows numbered by a peer.
const std::string local_node(64, 'a');
const std::string peer_node(64, 'b');

// A new store in its own directory for each instance. The order of the members matters: the path
// needs tmp, and the database and the counter need the path's directory. They are destroyed in
// reverse, so the database closes before tmp goes.
struct Store {
    TempDir tmp;
    Path db_path = tmp / "identity/notifs.db";
    Database db = std::move(*notifs_open(db_path));
    EpochCounter epoch = epoch_open_at(tmp / "identity/epoch");

    // Sender "ep-x" and the body are fixed, so rows differ only in what a test passes, besides
    // their number and time.
    NotifRow insert(std::string_view subnet, std::string_view kind, std::optional<std::string> key = {},
                    NotifScope scope = NotifScope::Subnet, std::optional<std::uint64_t> expires = {}) {
        auto row = notif_insert(db, local_node, epoch, subnet, kind, "ep-x", "body", scope, key, expires);
        EXPECT_TRUE(row) << row.error().text();
        return *row;
    }
    // Keeps the order in which the store lists the rows, so comparing with a vector checks the
    // sorting along with the content.
    std::vector<std::string> active_ids(std::string_view subnet) {
        std::vector<std::string> ids;
        // Held in a named vector so that it outlives the loop; before C++23 a range-for over a
        // reference into a temporary result would read a destroyed object.
        const std::vector<NotifRow> rows = notifs_select_active(db, subnet).value();
        for (const auto& r : rows)
            ids.push_back(r.notif_id);
        return ids;
    }
    // Reads the first column of one row as SQL sees it, past the conversion into NotifRow. The
    // statement must take the id as ?1 and find a row, since the text is read after a single step.
    std::string raw_text(std::string_view sql, std::string_view id) {
        auto st = db.prepare(sql);
        st->bind(1, id);
        EXPECT_TRUE(*st->step());
        return st->column_text(0);
    }
};

// A row as a peer sends it, numbered by the peer.
NotifRow peer_row(std::uint64_t n) {
    NotifRow r;
    // peer_row(1) gets the id "bbb…b:1"; calling it twice with one number yields the same id,
    // which is how tests send a row again.
    r.notif_id = fmt::format("{}:{}", peer_node, n);
    r.subnet = "lab";
    r.kind = "note";
    r.from_id = "ep-peer";
    r.body = "from afar";
    // Grows with the number, so rows are ordered by it unless a test sets its own times.
    r.created_ms = 1000 + n;
    return r;
}

TEST(NotifStore, AnOlderFileGainsTheFourColumnsAndKeepsItsRows) {
    TempDir tmp;
    const Path path = tmp / "identity/notifs.db";
    {
        std::filesystem::create_directories(path.parent_path());
        // Opened as a bare database, because notifs_open would bring the table to its present
        // shape at once. The enclosing block closes this connection before the upgrade starts.
        auto old = Database::open(path);
        ASSERT_TRUE(
            old->exec("CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT "
                      "NOT NULL, from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, "
                      "dismissed INTEGER NOT NULL DEFAULT 0, seen TEXT NOT NULL DEFAULT '[]', "
                      "last_surfaced_ms INTEGER NOT NULL DEFAULT 0)"));
        // "seen" is given a value other than its default, so the checks below can tell a kept row
        // from one that was reset.
        ASSERT_TRUE(
            old->exec("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, seen) "
                      "VALUES ('n:1', 'lab', 'k', 'f', 'b', 5, '[\"ep-a\"]')"));
    }
    // The second round meets a table that already has the added columns; adding them again would
    // fail in SQLite as a duplicate column.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open == 0 ? "first open upgrades" : "second open changes nothing");
        auto db = notifs_open(path);
        ASSERT_TRUE(db) << db.error().text();
        auto row = notif_get(*db, "n:1");
        // Two layers: the outer result says whether the query worked, the inner optional whether a
        // row with this id exists.
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->scope, NotifScope::Subnet);
        EXPECT_EQ((*row)->coalesce_key, std::nullopt);
        EXPECT_EQ((*row)->expires_ms, std::nullopt);
        EXPECT_EQ((*row)->to_id, std::nullopt);
        EXPECT_EQ((*row)->seen, std::vector<std::string>{"ep-a"});
        // table_info yields one row per column in table order, with the name at index 1. The added
        // columns stand at the end, which is where ALTER TABLE puts them.
        auto st = db->prepare("PRAGMA table_info(notifs)");
        std::vector<std::string> names;
        while (*st->step())
            names.push_back(st->column_text(1));
        EXPECT_EQ(names, (std::vector<std::string>{"notif_id", "subnet", "kind", "from_id", "body",
                                                   "created_ms", "dismissed", "seen", "last_surfaced_ms",
                                                   "scope", "coalesce_key", "expires_ms", "to_id"}));
    }
}

TEST(NotifStore, ANewFileIsPrivate) {
    TempDir tmp;
    testing::EnvGuard env;
    env.set("VYN_HOME", (tmp / "home").string());
    ::mode_t old = ::umask(0);
    // Runs with the umask at zero, so the modes checked below come from what the store asks for
    // and not from the caller's mask. The mask is put back before the first assertion, as
    // ASSERT_TRUE may leave the test early.
    auto db = notifs_open_default();
    ::umask(old);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(testing::mode_of(tmp / "home/identity"), 0700u);
    EXPECT_EQ(testing::mode_of(tmp / "home/identity/notifs.db"), 0600u);
}

TEST(NotifStore, InsertBuildsTheRowFromTheEpochCounter) {
    Store s;
    // The expiry of 99 lies far in the past, yet the row comes back undismissed: inserting does
    // not apply expiry, that takes a call of notifs_expire.
    auto row = notif_insert_to(s.db, local_node, s.epoch, "lab", "knock", "system", "ep-b", "let me in",
                               NotifScope::Node, std::string("knocks:ep-b"), 99);
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->notif_id, local_node + ":1");
    EXPECT_EQ(row->to_id, "ep-b");
    // A lower bound that a time in seconds would miss by a factor of about a thousand, so it pins
    // the unit to milliseconds.
    EXPECT_GT(row->created_ms, 1'600'000'000'000u);
    EXPECT_FALSE(row->dismissed);
    EXPECT_TRUE(row->seen.empty());
    EXPECT_EQ(row->last_surfaced_ms, 0u);
    // The row handed back must equal the stored one in full, so callers can use it without reading
    // it again.
    EXPECT_EQ(**notif_get(s.db, row->notif_id), *row);
    EXPECT_EQ(s.raw_text("SELECT scope FROM notifs WHERE notif_id = ?1", row->notif_id), "node");
    EXPECT_EQ(s.raw_text("SELECT seen FROM notifs WHERE notif_id = ?1", row->notif_id), "[]");
    // The second insert draws the next number from the same counter, though kind and scope differ.
    EXPECT_EQ(s.insert("lab", "note").notif_id, local_node + ":2");
}

TEST(NotifStore, CoalescingKeepsOnlyTheNewestOfOneScopeSubnetKindAndKey) {
    // The second insert of each case differs from the first in at most one of scope, subnet, kind
    // and key. Only the case where all four agree dismisses the first row.
    struct Case {
        const char* name;
        NotifScope scope2;
        const char* subnet2;
        const char* kind2;
        std::optional<std::string> key2;
        // Speaks of the first row only; the second is expected to be active in every case.
        bool first_stays_active;
    } cases[] = {
        {"same everything", NotifScope::Subnet, "lab", "consent", "vyn-core:update-staged", false},
        {"another kind", NotifScope::Subnet, "lab", "rollback", "vyn-core:update-staged", true},
        {"another scope", NotifScope::Node, "lab", "consent", "vyn-core:update-staged", true},
        {"another subnet", NotifScope::Subnet, "home", "consent", "vyn-core:update-staged", true},
        {"another key", NotifScope::Subnet, "lab", "consent", "vyn-core:rollback", true},
        {"no key", NotifScope::Subnet, "lab", "consent", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store per case, so no row of an earlier case can coalesce with these.
        Store s;
        auto first = s.insert("lab", "consent", "vyn-core:update-staged");
        auto second = s.insert(c.subnet2, c.kind2, c.key2, c.scope2);
        // The older row is dismissed but not deleted: notif_get still finds it.
        EXPECT_EQ((*notif_get(s.db, first.notif_id))->dismissed, !c.first_stays_active);
        EXPECT_FALSE((*notif_get(s.db, second.notif_id))->dismissed);
    }
}

TEST(NotifStore, AKeyWithoutBothSidesIsRefusedBeforeTheCounterMoves) {
    Store s;
    for (const char* key : {"owner:", ":key", "nocolon", "", ":"}) {
        SCOPED_TRACE(key);
        auto row = notif_insert(s.db, local_node, s.epoch, "lab", "k", "f", "b", NotifScope::Subnet,
                                std::string(key), std::nullopt);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error().kind, NotifError::Kind::BadCoalesceKey);
        EXPECT_EQ(row.error().text(),
                  "coalesce key must be namespaced as <owner>:<key> (both sides non-empty)");
        // A refused insert must use up no number. The counter is still 0 after each bad key, so
        // the check has to come before the number is drawn.
        EXPECT_EQ(epoch_current(s.epoch), 0u);
    }
    // More colons are fine as long as there is text on both sides of a colon.
    EXPECT_TRUE(coalesce_key_check("a:b:c"));
    EXPECT_TRUE(s.active_ids("lab").empty());
}

TEST(NotifStore, ExpiryDismissesFromItsMomentOnInOneSubnet) {
    Store s;
    // One row that falls due at 5000, one without expiry, and one in another subnet that is
    // overdue at both times tried below.
    auto due = s.insert("lab", "k", {}, NotifScope::Subnet, 5000);
    auto never = s.insert("lab", "k");
    auto elsewhere = s.insert("home", "k", {}, NotifScope::Subnet, 10);
    // The moment itself counts: at 4999 nothing happens, at 5000 the row goes. The result is the
    // number of rows newly dismissed, hence 0 on the repeat.
    EXPECT_EQ(*notifs_expire(s.db, "lab", 4999), 0u);
    EXPECT_EQ(*notifs_expire(s.db, "lab", 5000), 1u);
    EXPECT_EQ(*notifs_expire(s.db, "lab", 5000), 0u) << "already dismissed";
    EXPECT_EQ(s.active_ids("lab"), std::vector<std::string>{never.notif_id});
    // Its expiry of 10 is long past, but the calls named "lab", so a subnet's rows wait for a call
    // of their own.
    EXPECT_EQ(s.active_ids("home"), std::vector<std::string>{elsewhere.notif_id});
    ASSERT_EQ(notifs_select_all(s.db, "lab")->size(), 2u) << "expired rows are kept";
    EXPECT_TRUE((*notif_get(s.db, due.notif_id))->dismissed);
}

TEST(NotifStore, ListsOrderByCreationThenIdText) {
    Store s;
    // Ids compare as text: ":10" sorts before ":9".
    for (auto [n, created] : {std::pair{9, 200}, {10, 200}, {3, 100}, {4, 300}}) {
        // Rows 9 and 10 share the time 200, which leaves the order between them to the id.
        auto r = peer_row(n);
        r.created_ms = created;
        // Row 4 arrives already dismissed, so it must be absent from the active list and present
        // in the full one.
        r.dismissed = n == 4;
        ASSERT_EQ(*notif_merge(s.db, local_node, r), NotifMergeOutcome::Inserted);
    }
    auto id = [](int n) { return fmt::format("{}:{}", peer_node, n); };
    // Row 3 leads with time 100. At 200 the ids are the same up to the colon, and '1' sorts before
    // '9', so 10 precedes 9.
    EXPECT_EQ(s.active_ids("lab"), (std::vector<std::string>{id(3), id(10), id(9)}));
    std::vector<std::string> all;
    const std::vector<NotifRow> rows = notifs_select_all(s.db, "lab").value();
    for (const auto& r : rows)
        all.push_back(r.notif_id);
    EXPECT_EQ(all, (std::vector<std::string>{id(3), id(10), id(9), id(4)}));
}

TEST(NotifStore, DismissVariants) {
    Store s;
    auto one = s.insert("lab", "note");
    // True means this call changed the row. A row already dismissed and an unknown id both give
    // false, not an error.
    EXPECT_TRUE(*notif_dismiss(s.db, one.notif_id));
    EXPECT_FALSE(*notif_dismiss(s.db, one.notif_id)) << "already dismissed";
    EXPECT_FALSE(*notif_dismiss(s.db, "no-such-id"));

    // By key, whatever the kind and scope, in the one subnet.
    s.insert("lab", "consent", "vyn-core:update-staged");
    // Another kind and scope keep this row from coalescing with the one before it, so both are
    // still active and the dismissal by key counts 2.
    s.insert("lab", "other", "vyn-core:update-staged", NotifScope::Node);
    auto c = s.insert("home", "consent", "vyn-core:update-staged");
    // Works across kinds and scopes, unlike the coalescing on insert, which wants both to agree.
    EXPECT_EQ(*notifs_dismiss_coalesced(s.db, "lab", "vyn-core:update-staged"), 2u);
    EXPECT_EQ(s.active_ids("home"), std::vector<std::string>{c.notif_id});

    // The update notices, on every subnet, by sender and kind.
    auto post = [&](std::string_view subnet, std::string_view from, std::string_view kind) {
        // Lets each call choose the sender, which the insert helper of Store keeps fixed.
        return *notif_insert(s.db, local_node, s.epoch, subnet, kind, from, "b", NotifScope::Subnet, {}, {});
    };
    post("lab", "vyn-update", "consent");
    post("home", "vyn-update", "rollback");
    // This row and the next each match only half of the condition, the sender or the kind, and so
    // must survive.
    auto other_kind = post("lab", "vyn-update", "admin-rotation-incomplete");
    auto other_sender = post("lab", "ep-x", "consent");
    EXPECT_EQ(*notifs_dismiss_update_notices(s.db), 2u);
    EXPECT_EQ(s.active_ids("lab"), (std::vector<std::string>{other_kind.notif_id, other_sender.notif_id}));
    // The remaining row in "home" is of kind "consent" as well, but from "ep-x", so the sweep over
    // all subnets leaves it.
    EXPECT_EQ(s.active_ids("home"), std::vector<std::string>{c.notif_id});
}

TEST(NotifStore, SeenAndSurfacedOnlyMoveForward) {
    Store s;
    auto row = s.insert("lab", "note");
    // Marked in the order b, a; the stored text below is sorted, so the same set of readers gives
    // the same column whatever the order of marking.
    EXPECT_TRUE(*notif_mark_seen(s.db, row.notif_id, "ep-b"));
    EXPECT_TRUE(*notif_mark_seen(s.db, row.notif_id, "ep-a"));
    // A repeated reader and an unknown id change nothing and report false.
    EXPECT_FALSE(*notif_mark_seen(s.db, row.notif_id, "ep-b"));
    EXPECT_FALSE(*notif_mark_seen(s.db, "no-such-id", "ep-a"));
    EXPECT_EQ(s.raw_text("SELECT seen FROM notifs WHERE notif_id = ?1", row.notif_id), R"(["ep-a","ep-b"])");

    EXPECT_TRUE(*notif_mark_surfaced(s.db, row.notif_id, 500));
    // The time must be strictly later: 500 again is no change, and 499 must not pull the mark
    // back.
    EXPECT_FALSE(*notif_mark_surfaced(s.db, row.notif_id, 500));
    EXPECT_FALSE(*notif_mark_surfaced(s.db, row.notif_id, 499));
    EXPECT_EQ((*notif_get(s.db, row.notif_id))->last_surfaced_ms, 500u);
}

TEST(NotifStore, DamagedColumnsStillRead) {
    Store s;
    auto row = s.insert("lab", "note");
    // Damage in "seen" drops the whole list, not just the bad element: ["ep-a",3] reads as empty.
    // A sound list that is unsorted or has repeats is put in order. For scope only the exact word
    // "node" counts; "NODE" and an empty text read as Subnet.
    struct Case {
        const char* seen;
        const char* scope;
        std::vector<std::string> want_seen;
    } cases[] = {
        {"not json", "node", {}},
        {R"({"a":1})", "NODE", {}},
        {R"(["ep-a",3])", "", {}},
        {R"(["ep-b","ep-a","ep-b"])", "subnet", {"ep-a", "ep-b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        // Written with plain SQL, because notif_mark_seen and the inserts would not store such
        // values.
        auto st = s.db.prepare("UPDATE notifs SET seen = ?2, scope = ?3 WHERE notif_id = ?1");
        ASSERT_TRUE(st->bind(1, row.notif_id).bind(2, c.seen).bind(3, c.scope).run());
        // The outer star would fail on an error, so a damaged column must not turn into a failed
        // read.
        auto read = **notif_get(s.db, row.notif_id);
        EXPECT_EQ(read.seen, c.want_seen);
        // Wrapped in a string_view so that the characters are compared and not the two pointers.
        EXPECT_EQ(read.scope, std::string_view(c.scope) == "node" ? NotifScope::Node : NotifScope::Subnet);
    }
}

TEST(NotifStore, MergeOnlyMovesARowForward) {
    // The parts of a row that a merge may move, each in one direction: dismissed from false to
    // true, seen by union, surfaced to the larger value.
    struct State {
        bool dismissed;
        std::vector<std::string> seen;
        // One case uses 1 << 63, one more than the largest signed 64-bit integer, while SQLite
        // integers are signed. The value has to survive storage and still compare as later than 5,
        // which it would not if read as a negative number.
        std::uint64_t surfaced;
    };
    // "stored" is merged in first, "received" is merged over it, and "after" is what must then be
    // on file. For example, {c} and then {b, a} gives {a, b, c} and Updated, whereas {a, b} and
    // then {b} stays as it was and reports Unchanged.
    struct Case {
        const char* name;
        State stored;
        State received;
        NotifMergeOutcome outcome;
        State after;
    } cases[] = {
        {"identical",
         {false, {"ep-a"}, 7},
         {false, {"ep-a"}, 7},
         NotifMergeOutcome::Unchanged,
         {false, {"ep-a"}, 7}},
        {"dismissed there", {false, {}, 0}, {true, {}, 0}, NotifMergeOutcome::Updated, {true, {}, 0}},
        {"never un-dismissed", {true, {}, 0}, {false, {}, 0}, NotifMergeOutcome::Unchanged, {true, {}, 0}},
        {"one more seen",
         {false, {"ep-b"}, 0},
         {false, {"ep-a", "ep-b"}, 0},
         NotifMergeOutcome::Updated,
         {false, {"ep-a", "ep-b"}, 0}},
        {"fewer seen keeps ours",
         {false, {"ep-a", "ep-b"}, 0},
         {false, {"ep-b"}, 0},
         NotifMergeOutcome::Unchanged,
         {false, {"ep-a", "ep-b"}, 0}},
        {"disjoint seen joins",
         {false, {"ep-c"}, 0},
         {false, {"ep-b", "ep-a"}, 0},
         NotifMergeOutcome::Updated,
         {false, {"ep-a", "ep-b", "ep-c"}, 0}},
        {"later surfacing", {false, {}, 5}, {false, {}, 9}, NotifMergeOutcome::Updated, {false, {}, 9}},
        {"earlier surfacing", {false, {}, 9}, {false, {}, 5}, NotifMergeOutcome::Unchanged, {false, {}, 9}},
        {"surfacing past i64",
         {false, {}, 5},
         {false, {}, 1ull << 63},
         NotifMergeOutcome::Updated,
         {false, {}, 1ull << 63}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        NotifRow stored = peer_row(1);
        stored.dismissed = c.stored.dismissed;
        stored.seen = c.stored.seen;
        stored.last_surfaced_ms = c.stored.surfaced;
        // The first merge meets an empty table, so it has to insert; the second then meets an
        // existing row.
        ASSERT_EQ(*notif_merge(s.db, local_node, stored), NotifMergeOutcome::Inserted);
        EXPECT_EQ(**notif_get(s.db, stored.notif_id), stored) << "inserted as received";

        // The same number gives the same id, so this is the same row in a later state.
        NotifRow received = peer_row(1);
        // Body and kind are altered in every case, also where Unchanged is expected: a difference
        // in these alone neither counts as an update nor reaches the file.
        received.body = "rewritten";
        received.kind = "other";
        received.dismissed = c.received.dismissed;
        received.seen = c.received.seen;
        received.last_surfaced_ms = c.received.surfaced;
        auto outcome = notif_merge(s.db, local_node, received);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(*outcome, c.outcome);
        auto after = **notif_get(s.db, stored.notif_id);
        EXPECT_EQ(after.dismissed, c.after.dismissed);
        EXPECT_EQ(after.seen, c.after.seen);
        EXPECT_EQ(after.last_surfaced_ms, c.after.surfaced);
        EXPECT_EQ(after.body, "from afar");
        EXPECT_EQ(after.kind, "note");
    }
}

TEST(NotifStore, MergeRefusesRowsOnlyThisNodeMayWriteAndTakesBackWhatPeersDidToOurs) {
    Store s;
    // An ordinary row of this node, there to show later that the refusals touched nothing.
    auto own = s.insert("lab", "note");
    struct Case {
        const char* name;
        NotifRow row;
    };
    // Builds a peer row that would be accepted as it stands and applies one change to it, so each
    // refusal can be traced to that change.
    auto with = [](auto change) {
        NotifRow r = peer_row(1);
        change(r);
        return r;
    };
    const Case cases[] = {
        {"scope node", with([](NotifRow& r) { r.scope = NotifScope::Node; })},
        {"numbered as ours, new", with([](NotifRow& r) { r.notif_id = local_node + ":77"; })},
        {"update sender", with([](NotifRow& r) {
             // Sender and kind together are what notifs_dismiss_update_notices looks for, so this
             // row would otherwise pass for one of those notices.
             r.from_id = "vyn-update";
             r.kind = "consent";
         })},
        {"system sender", with([](NotifRow& r) { r.from_id = "system"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = notif_merge(s.db, local_node, c.row);
        ASSERT_FALSE(outcome);
        // A refusal is an error of its own kind, not the outcome Unchanged, so callers can tell a
        // rejected row from an old one.
        EXPECT_EQ(outcome.error().kind, NotifError::Kind::Refused);
    }
    EXPECT_EQ(s.active_ids("lab"), std::vector<std::string>{own.notif_id});
    // An id with our prefix that is not on file is not taken in: a peer may send back rows of this
    // node but not invent them.
    EXPECT_FALSE(*notif_get(s.db, local_node + ":77"));

    // A node-scoped row stored under a foreign id (an older merge) is not changed either.
    auto st = s.db.prepare("UPDATE notifs SET notif_id = ?2, scope = 'node' WHERE notif_id = ?1");
    // Renames the first row to a peer's id and gives it node scope. Plain SQL is needed, as
    // notif_merge refuses to bring in a row of that scope.
    ASSERT_TRUE(st->bind(1, own.notif_id).bind(2, peer_row(5).notif_id).run());
    // The incoming row itself has the default subnet scope, so the refusal below must come from
    // the scope of the stored row.
    auto dismiss = peer_row(5);
    dismiss.dismissed = true;
    auto outcome = notif_merge(s.db, local_node, dismiss);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, NotifError::Kind::Refused);
    EXPECT_FALSE((*notif_get(s.db, dismiss.notif_id))->dismissed);

    // One of our own rows coming back takes what the peer did to it, and
    // nothing else: a notice this node posted and a peer dismissed is
    // dismissed here too.
    auto mine = s.insert("lab", "note");
    // Also carries our prefix, like the refused ":77", but this row exists here, and that makes
    // the difference.
    NotifRow back = mine;
    back.body = "rewritten";
    back.dismissed = true;
    back.seen = {"far-endpoint"};
    auto merged = notif_merge(s.db, local_node, back);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, NotifMergeOutcome::Updated);
    auto after = **notif_get(s.db, mine.notif_id);
    EXPECT_TRUE(after.dismissed);
    EXPECT_EQ(after.seen, std::vector<std::string>{"far-endpoint"});
    // The rewritten body is dropped while dismissed and seen are taken over.
    EXPECT_EQ(after.body, mine.body);
    // The dismissal latches: it coming back undismissed changes nothing.
    back.dismissed = false;
    // "seen" still equals what is stored, so the dismissal is the only difference, and taking it
    // back is not a change.
    EXPECT_EQ(*notif_merge(s.db, local_node, back), NotifMergeOutcome::Unchanged);
    EXPECT_TRUE((**notif_get(s.db, mine.notif_id)).dismissed);
}

TEST(NotifStore, ALostEpochFileDoesNotLoseTheNextNotification) {
    Store s;
    // Takes the numbers 1 to 5 from the counter of the fixture, which is not used again after
    // this.
    for (int i = 0; i < 5; ++i)
        s.insert("lab", "note");
    // The counter file is gone (or read as damaged): a fresh counter starts at 0.
    std::filesystem::remove(s.tmp / "identity/epoch");
    // Starting from 0, the next number would be 1, which already belongs to a row; since notif_id
    // is the primary key, the insert must move past the numbers in use.
    EpochCounter fresh = epoch_open_at(s.tmp / "identity/epoch");
    ::testing::internal::CaptureStderr();
    auto row = notif_insert(s.db, local_node, fresh, "lab", "note", "f", "b", NotifScope::Subnet, {}, {});
    // Ends the capture before any assertion, so that a failed one cannot leave stderr redirected.
    auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(row) << row.error().text();
    // Skips the node name and the colon, 65 characters, and reads the rest as a number.
    auto number = [](const std::string& id) { return std::stoull(id.substr(local_node.size() + 1)); };
    // Only asks for a number above those in use; how far the counter jumps is left open.
    EXPECT_GT(number(row->notif_id), 5u);
    // Five old rows and the new one: no earlier row was overwritten to make room.
    EXPECT_EQ(s.active_ids("lab").size(), 6u);
    EXPECT_NE(lines.find("EPOCH_FAST_FORWARD:"), std::string::npos);
    // The counter stays ahead, so the next insert needs no second repair.
    auto next = notif_insert(s.db, local_node, fresh, "lab", "note", "f", "b", NotifScope::Subnet, {}, {});
    ASSERT_TRUE(next) << next.error().text();
    // Compared with the repaired number, not with 5, to show that the counter itself has moved and
    // not just that one id.
    EXPECT_GT(number(next->notif_id), number(row->notif_id));
}

// Several processes insert at once into a file made before the upgrade columns:
// the upgrade waits for the busy file, every insert succeeds, ids never repeat,
// and of one coalescing key exactly one row stays active.
TEST(NotifStore, ProcessesInsertingAtOnceLoseNothing) {
    TempDir tmp;
    const Path path = tmp / "identity/notifs.db";
    const Path epoch_path = tmp / "identity/epoch";
    {
        // The directory is made by hand because the old table is laid down through Database::open.
        // The block closes that connection before the fork, as a SQLite connection must not be
        // carried into a child process.
        std::filesystem::create_directories(path.parent_path());
        auto old = Database::open(path);
        ASSERT_TRUE(
            old->exec("CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT "
                      "NOT NULL, from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, "
                      "dismissed INTEGER NOT NULL DEFAULT 0, seen TEXT NOT NULL DEFAULT '[]', "
                      "last_surfaced_ms INTEGER NOT NULL DEFAULT 0)"));
    }
    constexpr int processes = 6;
    constexpr int inserts = 25;
    auto children = testing::fork_children(processes, [&](int) {
        // Each child opens its own connection and its own counter after the fork, so the processes
        // share nothing but the files.
        auto db = notifs_open(path);
        if (!db) return false;
        EpochCounter epoch = epoch_open_at(epoch_path);
        for (int i = 0; i < inserts; ++i) {
            std::optional<std::string> key;
            // Holds for i = 0, 5, 10, 15 and 20, so each child inserts five rows with the shared
            // key, 30 in all, and each should dismiss the one before it.
            if (i % 5 == 0) key = "test:shared";
            if (!notif_insert(*db, local_node, epoch, "lab", "note", "f", "b", NotifScope::Subnet, key, {}))
                return false;
        }
        return true;
    });
    // Has to come before the table is read, so that the rows are final and a child that returned
    // false is noticed.
    testing::expect_children_succeed(children);

    auto db = notifs_open(path);
    auto all = *notifs_select_all(*db, "lab");
    std::set<std::string> ids;
    int shared_active = 0;
    for (const auto& r : all) {
        ids.insert(r.notif_id);
        // The shared key is the only one in use, so having a key at all marks the rows to count.
        if (r.coalesce_key && !r.dismissed) ++shared_active;
    }
    // 6 processes times 25 inserts are 150 rows; coalesced rows count too, as they are dismissed
    // and not removed.
    EXPECT_EQ(all.size(), std::size_t{processes * inserts});
    EXPECT_EQ(ids.size(), all.size());
    // None would mean that two inserts dismissed each other's row, two or more that a dismissal
    // and its insert were not one step.
    EXPECT_EQ(shared_active, 1);
}

}  // namespace
}  // namespace vyn::store
