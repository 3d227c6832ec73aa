#include "vyn/msg/roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyn;
using test_support::TempDir;

struct RosterHome {
    TempDir tmp;
    fs::path root = tmp.path / "qavery";
    RosterHome() { fs::create_directories(root); }

    fs::path add(const std::string& id, const std::string& state, std::optional<std::string> status = {}) {
        auto dir = *store::endpoint_dir_in(root, id);
        fs::create_directories(dir);
        auto record = store::info_json_new(id, "0", 0, "s", state);
        record.status = std::move(status);
        EXPECT_TRUE(store::info_write_locked(dir, record));
        return dir;
    }
    void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

TEST(Roster, RowsCarryRecordFlagsAndAddressSortedBytewise) {
    RosterHome h;
    auto a = h.add("a", "ready_agent", "online");
    std::ofstream(store::ready_marker_in(a)).flush();
    ASSERT_TRUE(store::registry_insert("a", "127.0.0.1:4242", 1, h.root));
    h.add("B", "live_agent", "unbound");
    h.add("a-w1", "worker");  // nested: never a top-level row
    h.write(h.root / "broken" / "info.json", "{not json");
    h.write(h.root / "empty" / "notes.txt", "x");  // no record, no row
    h.write(h.root / "plain-file", "x");
    fs::create_directory_symlink(a, h.root / "link");  // links are not endpoints

    auto rows = msg::roster_enumerate_in(h.root);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (msg::LocalRosterRow{"B", "live_agent", std::nullopt, false, false, true}));
    EXPECT_EQ(rows[1], (msg::LocalRosterRow{"a", "ready_agent", "127.0.0.1:4242", true, true, false}));
    EXPECT_EQ(rows[2], (msg::LocalRosterRow{"broken", "corrupt", std::nullopt, false, false, false}));
}

// Without a status word the recorded pid decides whether the endpoint is online.
TEST(Roster, WithoutAStatusTheRecordedPidDecidesOnline) {
    RosterHome h;
    struct Case {
        const char* id;
        std::uint32_t pid;
        bool online;
    };
    const Case cases[] = {{"parent", static_cast<std::uint32_t>(sys::parent_process_id().value_or(1)), true}, {"gone", 0, false},
                          {"never", 4'000'000'000u, false}};
    for (const auto& c : cases) {
        auto dir = *store::endpoint_dir_in(h.root, c.id);
        fs::create_directories(dir);
        ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new(c.id, "0", c.pid, "s", "ready_agent")));
    }
    auto rows = msg::roster_enumerate_in(h.root);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& c : cases) {
        auto row = std::ranges::find_if(rows, [&](const auto& r) { return r.id == c.id; });
        ASSERT_NE(row, rows.end()) << c.id;
        EXPECT_EQ(row->online, c.online) << c.id;
        EXPECT_FALSE(row->unbound) << c.id;
    }
}

// A listing costs one registry open, whatever number of endpoints it shows.
TEST(Roster, TheRegistryIsOpenedOnceForEveryRow) {
    RosterHome h;
    for (const char* id : {"a", "b", "c", "d"}) {
        h.add(id, "ready_agent");
        ASSERT_TRUE(store::registry_insert(id, std::string("127.0.0.1:1") + id[0], 1, h.root));
    }
    store::RosterWaitScope on(true);
    testing::internal::CaptureStderr();
    // A root this small is read by the calling thread alone: the caller's own
    // read is left to the caller.
    int meanwhile_runs = 0;
    auto rows = msg::roster_scan_in(h.root, [&] { ++meanwhile_runs; }).rows;
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(meanwhile_runs, 0);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].address, "127.0.0.1:1d");
    std::size_t opens = 0;
    for (auto at = err.find("stage=sqlite.open"); at != std::string::npos; at = err.find("stage=sqlite.open", at + 1))
        ++opens;
    EXPECT_EQ(opens, 2u) << err;  // the open's start and finish lines, once
}

// The walk's by-product, the directories holding an info.json file, is what
// the visibility rules take for the local ids: the same set a walk of its own
// would find, corrupt records and directories with a non-file included.
TEST(Roster, ScanNamesTheDirectoriesThatHoldARecordFile) {
    RosterHome h;
    h.add("a", "ready_agent");
    h.write(h.root / "broken" / "info.json", "{not json");
    fs::create_directories(h.root / "odd" / "info.json");  // a directory: a corrupt row, no record file
    h.write(h.root / "empty" / "notes.txt", "x");
    auto scan = msg::roster_scan_in(h.root);
    ASSERT_TRUE(scan.record_dirs);
    EXPECT_EQ(*scan.record_dirs, (std::set<std::string>{"a", "broken"}));
    const auto walked = store::endpoint_ids_in(h.root);
    EXPECT_EQ(*scan.record_dirs, (std::set<std::string>(walked.begin(), walked.end())));
    ASSERT_EQ(scan.rows.size(), 3u);
    EXPECT_EQ(scan.rows[2].id, "odd");
    EXPECT_EQ(scan.rows[2].state, "corrupt");
    EXPECT_FALSE(msg::roster_scan_in(h.tmp.path / "absent").record_dirs);
}

// A large root is read by several threads: every row still comes once, read
// from its own directory, in id order, with its ready marker and its liveness.
TEST(Roster, ALargeRootGivesEveryRowOnceInOrder) {
    RosterHome h;
    constexpr int count = 700;
    for (int i = 0; i < count; ++i) {
        const std::string id = "ep-" + std::to_string(i);
        auto dir = h.add(id, i % 2 ? "worker" : "ready_agent", i % 3 ? std::optional<std::string>("online")
                                                                      : std::optional<std::string>("offline"));
        if (i % 5 == 0) std::ofstream(store::ready_marker_in(dir)).flush();
        if (i % 7 == 0) std::ofstream(dir / ".idle").flush();
    }
    h.write(h.root / "ep-broken" / "info.json", "{");
    // A record whose id is not its directory's name still takes its id's place.
    {
        auto dir = *store::endpoint_dir_in(h.root, "zz-moved");
        fs::create_directories(dir);
        ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("ep-", "0", 0, "s", "ready_agent")));
    }
    ASSERT_TRUE(store::registry_insert("ep-7", "127.0.0.1:4207", 1, h.root));
    // The caller's own read runs once, on its thread, while the helpers read.
    std::vector<std::thread::id> meanwhile_on;
    auto scan = msg::roster_scan_in(h.root, [&] { meanwhile_on.push_back(std::this_thread::get_id()); });
    EXPECT_EQ(meanwhile_on, std::vector{std::this_thread::get_id()});
    ASSERT_EQ(scan.rows.size(), static_cast<std::size_t>(count + 2));
    EXPECT_TRUE(std::ranges::is_sorted(scan.rows, {}, &msg::LocalRosterRow::id));
    EXPECT_EQ(scan.rows.front().id, "ep-");
    EXPECT_EQ(scan.record_dirs->size(), static_cast<std::size_t>(count + 2));
    for (const auto& row : scan.rows) {
        if (row.id == "ep-broken") {
            EXPECT_EQ(row.state, "corrupt");
            continue;
        }
        if (row.id == "ep-") continue;
        EXPECT_EQ(row.address, row.id == "ep-7" ? std::optional<std::string>("127.0.0.1:4207") : std::nullopt)
            << row.id;
        const int i = std::stoi(row.id.substr(3));
        ASSERT_TRUE(row.info) << row.id;
        EXPECT_EQ(row.info->id, row.id);
        EXPECT_EQ(row.state, i % 2 ? "worker" : "ready_agent") << row.id;
        EXPECT_EQ(row.online, i % 3 != 0) << row.id;
        EXPECT_EQ(row.ready, i % 5 == 0) << row.id;
        EXPECT_EQ(row.idle, std::nullopt) << row.id;  // not asked
    }
    // Asked, each row with a record says whether its idle marker is there.
    for (const auto& row : msg::roster_scan_in(h.root, {}, true).rows) {
        if (row.id == "ep-broken" || row.id == "ep-") continue;
        EXPECT_EQ(row.idle, std::stoi(row.id.substr(3)) % 7 == 0) << row.id;
    }
}

// A failure of the caller's read comes back to the caller, after the
// readers are joined, instead of ending the process.
TEST(Roster, AFailedCallerReadReachesTheCaller) {
    RosterHome h;
    for (int i = 0; i < 300; ++i)
        h.add("ep-" + std::to_string(i), "ready_agent");
    EXPECT_THROW(msg::roster_scan_in(h.root, [] { throw std::runtime_error("read failed"); }), std::runtime_error);
}

TEST(Roster, TraceLinesTellEmptyAndMissingRoots) {
    RosterHome h;
    store::RosterWaitScope on(true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(msg::roster_enumerate_in(h.root).empty());
    EXPECT_TRUE(msg::roster_enumerate_in(h.tmp.path / "absent").empty());
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stage=roster.enumerate"), std::string::npos) << err;
    EXPECT_NE(err.find("outcome=returned rows=0 producer=scan_complete"), std::string::npos) << err;
    EXPECT_NE(err.find("outcome=read_dir_error rows=0 error="), std::string::npos) << err;
}

TEST(Roster, NestedListingHasRowsAndCustodyNames) {
    RosterHome h;
    h.add("boss", "live_agent");
    auto worker = h.add("boss-w2", "worker");
    h.write(h.root / "boss" / "nested" / "boss-psyche" / "psyche-custody.json", "{}");
    h.write(h.root / "boss" / "nested" / "boss-w9" / "info.json", "garbage");  // unreadable: dropped
    auto entries = msg::roster_nested_in(h.root, "boss");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::get<msg::NestedCustodyName>(entries[0]).name, "boss-psyche");
    const auto& row = std::get<msg::NestedRosterRow>(entries[1]);
    EXPECT_EQ(row.row.id, "boss-w2");
    EXPECT_EQ(row.path, worker);
    EXPECT_TRUE(msg::roster_nested_in(h.root, "../boss").empty());
}

}  // namespace
