/*
 * Exercises the info.json record of an agent directory: what text parses, what text is written,
 * how single fields are updated, and how a live agent is first registered. Tests plant raw text
 * with put or store a record with info_write_locked, then read it back as a struct or compare the
 * bytes of the file. The InfoUpdate tests each start from a stored record with pid 1234, session
 * "s1" and no status, and several depend on the order of their calls, since each call acts on the
 * state the last one left. The later tests hold the lock from another thread and run updates in
 * forked processes to show that writers take turns.
 */
#include "vyn/store/info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store_test_support.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store::info_test {
namespace {

using testing::slurp;
using testing::TempDir;

// Writes the bytes as given, with no lock and no validation, so tests can plant records that
// info_write_locked would never produce. An existing file is replaced.
void put(const Path& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "info.json", std::ios::binary) << text;
}

// Has no closing brace on purpose: a case appends further keys and then closes the object. Used
// alone it is a truncated record.
constexpr const char* minimal = R"({"id":"a","started":"once","pid":7,"session_id":"","state":"ready_agent")";

// controlled is written even though it is false, while optional fields that are unset leave no key
// behind.
TEST(InfoJson, FreshRecordWritesExactlyTheSixKeys) {
    TempDir home;
    auto record = info_json_new("alpha", "once", 4321, "ring", "ready_agent");
    ASSERT_TRUE(info_write_locked(home.path(), record));
    EXPECT_EQ(
        slurp(home / "info.json"),
        R"({"id":"alpha","started":"once","pid":4321,"session_id":"ring","state":"ready_agent","controlled":false})");
    EXPECT_EQ(info_read(home.path()), record);
    // The lock file stays, empty.
    EXPECT_EQ(slurp(home / ".info.lock"), "");
}

// A record reads whole or not at all: one bad field, even an optional one, rejects everything.
TEST(InfoJson, ReadsByTheTableRules) {
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const std::string open = minimal;
    // The numeric limit is u32, so 4294967296 is one too many for pid and for viewer_count. Null
    // stands for absent in optional fields, but controlled and read_env refuse it although both
    // may be left out. In the array form values go by position and trailing ones may be missing:
    // nine are enough, eight are not, and a nested record may itself be an array, as ["r","t",2]
    // is.
    const std::vector<Case> cases = {
        {"minimal", open + "}", true},
        {"empty session id", open + "}", true},
        {"missing session id", R"({"id":"a","started":"x","pid":7,"state":"s"})", false},
        {"string pid", R"({"id":"a","started":"x","pid":"1234","session_id":"","state":"s"})", true},
        {"pid -1", R"({"id":"a","started":"x","pid":-1,"session_id":"","state":"s"})", false},
        {"pid 1.5", R"({"id":"a","started":"x","pid":1.5,"session_id":"","state":"s"})", false},
        {"pid 2^32", R"({"id":"a","started":"x","pid":4294967296,"session_id":"","state":"s"})", false},
        {"pid null", R"({"id":"a","started":"x","pid":null,"session_id":"","state":"s"})", false},
        {"pid true", R"({"id":"a","started":"x","pid":true,"session_id":"","state":"s"})", false},
        {"duplicate key", open + R"(,"status":"online","status":"offline"})", false},
        {"duplicate key in a nested object",
         open + R"(,"psyche_role_absent":{"role":"r","role":"q","since":"t"}})", false},
        {"unknown key", open + R"(,"note":"hi"})", true},
        {"pid_role relay", open + R"(,"pid_role":"relay"})", true},
        {"pid_role Relay", open + R"(,"pid_role":"Relay"})", false},
        {"pid_role other", open + R"(,"pid_role":"other"})", false},
        {"null optional", open + R"(,"cwd":null,"viewer_count":null})", true},
        {"null controlled", open + R"(,"controlled":null})", false},
        {"null read_env", open + R"(,"read_env":null})", false},
        {"null inside read_env", open + R"(,"read_env":{"A":null}})", false},
        {"wrong type", open + R"(,"controlled":"yes"})", false},
        {"viewer_count past u32", open + R"(,"viewer_count":4294967296})", false},
        {"truncated", open, false},
        {"trailing garbage", open + "} x", false},
        {"trailing white space", open + "}\n \n", true},
        {"byte-order mark", "\xEF\xBB\xBF" + open + "}", false},
        {"not UTF-8", open + ",\"cwd\":\"\xFF\"}", false},
        {"host error without attempts", open + R"(,"psyche_host_error":{"reason":"r","ts":"t"}})", false},
        {"array form, nine values", R"(["a","x",7,"","s",null,null,null,null])", true},
        {"array form, eight values", R"(["a","x",7,"","s",null,null,null])", false},
        {"array form, nested array",
         R"(["a","x",7,"","s",null,null,null,null,null,false,null,null,null,null,null,)"
         R"(null,null,["r","t",2]])",
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        put(dir.path(), c.text);
        EXPECT_EQ(info_read(dir.path()).has_value(), c.reads) << c.name;
    }
}

// The output is a normal form and not an echo of the input: keys follow the field order, unknown
// ones are lost, and controlled is added when it was missing.
TEST(InfoJson, WritesBackAsRead) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string open = minimal;
    // Sits directly after the five required keys, because controlled is written before the
    // optional fields tested with it, wherever the input had them.
    const std::string tail = R"(,"controlled":false)";
    // In the array case the sixth value, 3, becomes parent_pid, the eighth becomes status and the
    // eleventh becomes controlled, while the nulls between leave no key. The stamp
    // 18446744073709551615 is the u64 maximum: it would lose digits in a double and would not fit
    // a signed integer. Its key comes out before pid_role although the input had them the other
    // way round.
    const std::vector<Case> cases = {
        {"defaults", open + "}", open + tail + "}"},
        {"string pid stays a string", R"({"id":"a","started":"x","pid":"1234","session_id":"","state":"s"})",
         R"({"id":"a","started":"x","pid":"1234","session_id":"","state":"s","controlled":false})"},
        {"unknown key dropped", open + R"(,"note":"hi"})", open + tail + "}"},
        {"viewer_count 0 kept", open + R"(,"viewer_count":0})", open + tail + R"(,"viewer_count":0})"},
        {"controllable false kept", open + R"(,"controllable":false})",
         open + tail + R"(,"controllable":false})"},
        {"maps in byte order, empty slots left out",
         open +
             R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":2,"slots":{}},"read_env":{"b":"2","B":"1"}})",
         open + tail +
             R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":2},"read_env":{"B":"1","b":"2"}})"},
        {"array form in field order", R"(["a","x",7,"","s",3,null,"online",null,null,true])",
         R"({"id":"a","started":"x","pid":7,"session_id":"","state":"s","parent_pid":3,"status":"online",)"
         R"("controlled":true})"},
        {"pid role and stamp", open + R"(,"pid_role":"binder","pid_started_at":18446744073709551615})",
         open + tail + R"(,"pid_started_at":18446744073709551615,"pid_role":"binder"})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        put(dir.path(), c.in);
        auto record = info_read(dir.path());
        ASSERT_TRUE(record) << c.name;
        ASSERT_TRUE(info_write_locked(dir.path(), *record)) << c.name;
        EXPECT_EQ(slurp(dir / "info.json"), c.out) << c.name;
    }
}

// A pid remembers whether it was text or a number. as_number does not parse text, so "1234" gives
// nothing, and code that needs a usable process number has to handle that case.
TEST(InfoJson, PidValuesCompareByForm) {
    EXPECT_NE(PidValue::text("1234"), PidValue::number(1234));
    EXPECT_EQ(PidValue::number(1234), PidValue::number(1234));
    EXPECT_EQ(PidValue::text("1234").as_number(), std::nullopt);
}

// The highest value let through is 2147483647, the largest signed 32-bit number. As a pid_t,
// 4294967295 would turn into -1, and kill takes zero and negative values as process groups or as
// every process it may signal, so a caller must never be handed one.
TEST(InfoJson, PidPeekIsLooseButNeverNamesAGroup) {
    struct Case {
        // Raw JSON pasted in as the value, so "\"1234\"" is a JSON string and "4321" a number.
        const char* pid;
        std::optional<std::uint32_t> peek;
    };
    const std::vector<Case> cases = {
        {"4321", 4321u},
        {"\"1234\"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"null", std::nullopt},
        {"0", std::nullopt},
        {"4294967296", std::nullopt},
        {"4294967295", std::nullopt},
        {"2147483648", std::nullopt},
        {"2147483647", 2147483647u},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A record that is no InfoJson at all still gives its pid.
        put(dir.path(), std::string(R"({"pid":)") + c.pid + "}");
        EXPECT_EQ(info_pid_peek(dir.path()), c.peek) << c.pid;
    }
    TempDir dir;
    // The peek wants an object, so an array gives nothing, although info_read accepts records in
    // array form.
    put(dir.path(), "[4321]");
    EXPECT_EQ(info_pid_peek(dir.path()), std::nullopt);
    // A cut-off record gives nothing either: the 12 could be the start of a longer number, and so
    // the pid of some other process.
    put(dir.path(), R"({"pid":12)");
    EXPECT_EQ(info_pid_peek(dir.path()), std::nullopt);
}

// The write does not create the directory, unlike live_agent_register, which makes its own. A
// caller has to have it in place first.
TEST(InfoJson, WriteIntoAMissingDirectoryFailsAndCreatesNothing) {
    TempDir home;
    auto r = info_write_locked(home / "gone", info_json_new("a", "x", 1, "", "s"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(std::filesystem::exists(home / "gone"));
}

// The byte 0xFF never occurs in UTF-8, and info_read rejects such a file, so storing it would make
// the whole record unreadable. The refusal has to come before the old file is replaced, which the
// byte comparison checks.
TEST(InfoJson, ATextThatIsNotUtf8IsRefusedAndTheOldRecordStays) {
    TempDir home;
    auto record = info_json_new("a", "x", 1, "", "s");
    ASSERT_TRUE(info_write_locked(home.path(), record));
    const auto before = slurp(home / "info.json");
    record.cwd = "\xFF";
    auto r = info_write_locked(home.path(), record);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::invalid_argument));
    EXPECT_EQ(slurp(home / "info.json"), before);
}

// The text stops in the middle of a key, as a half-written file would. The time limit catches a
// reader that keeps retrying in the hope that the record gets repaired.
TEST(InfoJson, CorruptRecordGivesUpAtOnce) {
    TempDir dir;
    put(dir.path(), R"({"id":"a","sta)");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(info_read(dir.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// --- Updates ---

class InfoUpdate : public ::testing::Test {
  protected:
    // A fatal failure here makes the framework skip the test body, so the bodies may rely on the
    // record being there.
    void SetUp() override { ASSERT_TRUE(info_write_locked(dir(), info_json_new("a", "x", 1234, "s1", "s"))); }
    const Path& dir() const { return home_.path(); }
    // Reads the file again on each call, so expectations see what was stored and not a copy in
    // memory. The record must be readable, as the result is dereferenced unchecked.
    InfoJson now() const { return *info_read(dir()); }
    std::string file() const { return slurp(home_ / "info.json"); }
    TempDir home_;
};

// All setters run before the one read that checks them, so a setter that overwrote a neighbour's
// field would show up.
TEST_F(InfoUpdate, PlainSettersStoreAndClear) {
    ASSERT_TRUE(info_set_status(dir(), "online"));
    ASSERT_TRUE(info_set_driven_by(dir(), "me"));
    ASSERT_TRUE(info_set_resources(dir(), "r"));
    ASSERT_TRUE(info_set_controlled(dir(), true));
    ASSERT_TRUE(info_set_host_error(dir(), "boom"));
    ASSERT_TRUE(info_set_rest_state(dir(), "dormant", 99));
    ASSERT_TRUE(info_touch_last_active(dir(), 5));
    ASSERT_TRUE(info_set_controllable(dir(), false));
    ASSERT_TRUE(info_set_viewer_count(dir(), 3));
    ASSERT_TRUE(info_set_translation_fault(dir(), "tf"));
    ASSERT_TRUE(info_set_input_backpressure(dir(), true));
    auto r = now();
    EXPECT_EQ(r.status, "online");
    EXPECT_EQ(r.driven_by, "me");
    EXPECT_EQ(r.resources, "r");
    EXPECT_TRUE(r.controlled);
    EXPECT_EQ(r.host_error, "boom");
    EXPECT_EQ(r.rest_state, "dormant");
    EXPECT_EQ(r.dormant_since_ms, 99u);
    EXPECT_EQ(r.last_active_ms, 5u);
    // An optional bool: a stored false is a value of its own and differs from the cleared state
    // checked further down.
    EXPECT_EQ(r.controllable, false);
    EXPECT_EQ(r.viewer_count, 3u);
    EXPECT_EQ(r.translation_fault, "tf");
    EXPECT_EQ(r.input_backpressure, true);

    ASSERT_TRUE(info_set_driven_by(dir(), std::nullopt));
    // The time belongs to the rest state: passing none removes the old 99 instead of leaving it
    // beside "active".
    ASSERT_TRUE(info_set_rest_state(dir(), "active", std::nullopt));
    ASSERT_TRUE(info_set_controllable(dir(), std::nullopt));
    // A count of 0 removes the key. The setter does this and not the writer, since a viewer_count
    // of 0 that was read from a file is written back as 0.
    ASSERT_TRUE(info_set_viewer_count(dir(), 0));
    ASSERT_TRUE(info_set_input_backpressure(dir(), false));
    r = now();
    EXPECT_EQ(r.driven_by, std::nullopt);
    EXPECT_EQ(r.dormant_since_ms, std::nullopt);
    EXPECT_EQ(r.controllable, std::nullopt);
    const auto text = file();
    EXPECT_EQ(text.find("viewer_count"), std::string::npos);
    EXPECT_EQ(text.find("input_backpressure"), std::string::npos);
}

TEST_F(InfoUpdate, SuspendUnbindAndRestore) {
    // The result is compared as a whole, so an error matches neither true nor false. "other" is
    // not the record's session "s1", hence false; passing no session skips that check.
    EXPECT_EQ(info_mark_suspended(dir(), "other"), false);
    EXPECT_EQ(info_mark_suspended(dir(), std::nullopt), true);
    EXPECT_EQ(info_mark_suspended(dir(), std::nullopt), true);  // already suspended: marked again
    EXPECT_EQ(now().status, "offline");
    EXPECT_EQ(now().rest_state, "suspended");

    EXPECT_EQ(info_mark_suspended_if_online(dir(), "s1", 1234), false);  // offline
    ASSERT_TRUE(info_set_status(dir(), "online"));
    // Three things must agree: the status is online, and both the session and the pid match. Here
    // only the pid is wrong.
    EXPECT_EQ(info_mark_suspended_if_online(dir(), "s1", 99), false);
    EXPECT_EQ(info_mark_suspended_if_online(dir(), "s1", 1234), true);

    // Turns the pid into text and sets the status back to online, so the form of the pid is the
    // only thing left that can make the next call return false. The callback may dereference its
    // argument because the fixture has stored a record.
    ASSERT_TRUE(info_upsert_locked(dir(), [](std::optional<InfoJson> r) -> IoResult<InfoJson> {
        r->pid = PidValue::text("1234");
        r->status = "online";
        return *r;
    }));
    EXPECT_EQ(info_mark_suspended_if_online(dir(), "s1", 1234), false);  // a text pid never matches

    ASSERT_TRUE(info_set_status(dir(), "offline"));
    // Hands back the session that was unbound. The second call succeeds with an empty optional,
    // because the status is "unbound" by then and no longer "offline".
    EXPECT_EQ(info_unbind_if_offline(dir()).value(), std::optional<std::string>("s1"));
    EXPECT_EQ(now().status, "unbound");
    EXPECT_EQ(info_unbind_if_offline(dir()).value(), std::optional<std::string>());
    // Restoring needs the session that was unbound: "s2" changes nothing, while "s1" still
    // matches, so unbinding did not make the record forget it.
    EXPECT_EQ(info_restore_offline(dir(), "s2"), false);
    EXPECT_EQ(info_restore_offline(dir(), "s1"), true);
    EXPECT_EQ(now().status, "offline");
}

// The fixture's record has no status at all, and an absent status does not count as offline.
TEST_F(InfoUpdate, UnbindLeavesARecordWithoutStatusAlone) {
    const auto before = file();
    EXPECT_EQ(info_unbind_if_offline(dir()).value(), std::optional<std::string>());
    EXPECT_EQ(file(), before);
}

TEST_F(InfoUpdate, PsycheFaultsCountAndKeepTheirFirstTime) {
    ASSERT_TRUE(info_set_psyche_host_error(dir(), "no slot", {{"b", "2"}, {"a", "1"}}));
    // A repeated fault raises the count from 1 to 2, and its slots replace the earlier ones
    // instead of being merged: the empty map removes both a and b.
    ASSERT_TRUE(info_set_psyche_host_error(dir(), "no slot", {}));
    EXPECT_EQ(now().psyche_host_error->attempts, 2u);
    EXPECT_TRUE(now().psyche_host_error->slots.empty());
    // Clearing drops the count too, so the next fault starts again at 1.
    ASSERT_TRUE(info_set_psyche_host_error(dir(), std::nullopt, {}));
    EXPECT_FALSE(now().psyche_host_error);
    ASSERT_TRUE(info_set_psyche_host_error(dir(), "again", {}));
    EXPECT_EQ(now().psyche_host_error->attempts, 1u);

    // Plants states that plain calls could not reach in a test: a count at the u32 maximum, and a
    // start time far in the past. With the old time, a fresh stamp differs for certain even if
    // both calls fall within one second.
    ASSERT_TRUE(info_upsert_locked(dir(), [](std::optional<InfoJson> r) -> IoResult<InfoJson> {
        r->psyche_host_error->attempts = 4294967295u;
        r->psyche_role_absent = PsycheRoleAbsent{"scribe", "2001-01-01T00:00:00Z"};
        return *r;
    }));
    // One more would wrap the count to 0, so it stays at 4294967295.
    ASSERT_TRUE(info_set_psyche_host_error(dir(), "again", {}));
    EXPECT_EQ(now().psyche_host_error->attempts, 4294967295u);

    // The same role keeps its first time; another role is a new fault and gets a new time.
    ASSERT_TRUE(info_set_psyche_role_absent(dir(), "scribe"));
    EXPECT_EQ(now().psyche_role_absent->since, "2001-01-01T00:00:00Z");
    ASSERT_TRUE(info_set_psyche_role_absent(dir(), "keeper"));
    EXPECT_EQ(now().psyche_role_absent->role, "keeper");
    EXPECT_NE(now().psyche_role_absent->since, "2001-01-01T00:00:00Z");
    ASSERT_TRUE(info_set_psyche_role_absent(dir(), std::nullopt));
    EXPECT_FALSE(now().psyche_role_absent);
}

TEST_F(InfoUpdate, AChangeThatChangesNothingWritesNothing) {
    // Every write renames a new file in: the same inode means no write.
    const auto inode = [&] { return sys::file_stamp(home_ / "info.json")->ino; };
    // This write puts the record in the state that the three calls after the first inode reading
    // ask for: the status is online already, there is no host error, and an online record is not
    // unbound.
    ASSERT_TRUE(info_set_status(dir(), "online"));
    const auto before = inode();
    ASSERT_TRUE(info_set_status(dir(), "online"));
    ASSERT_TRUE(info_set_host_error(dir(), std::nullopt));
    ASSERT_TRUE(info_unbind_if_offline(dir()));
    EXPECT_EQ(inode(), before);
    ASSERT_TRUE(info_set_status(dir(), "offline"));
    // A real change must show as a new inode, which proves that the check above can notice a
    // write. The new file exists beside the old one before the rename, so the two numbers cannot
    // be equal.
    EXPECT_NE(inode(), before);
    EXPECT_EQ(now().status, "offline");
}

// The first value wins. A later call reports false, not an error, and its value is dropped.
TEST_F(InfoUpdate, HomeSubnetIsSetOnlyWhileAbsent) {
    EXPECT_EQ(info_set_home_subnet_if_absent(dir(), "alpha"), true);
    EXPECT_EQ(info_set_home_subnet_if_absent(dir(), "beta"), false);
    EXPECT_EQ(now().home_subnet, "alpha");
}

TEST(InfoUpdateErrors, NoRecordMeansNotFoundAndNothingWritten) {
    TempDir home;
    auto r = info_set_status(home.path(), "online");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "info.json absent or unreadable");
    EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
    // The lock is taken before the record is read, so its file remains even when the update finds
    // nothing to change.
    EXPECT_TRUE(std::filesystem::exists(home / ".info.lock"));
    EXPECT_FALSE(std::filesystem::exists(home / "info.json"));
    auto missing = info_mark_suspended(home / "gone", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    // A missing directory gives the same error code as a missing record; only the text tells the
    // two apart.
    EXPECT_NE(missing.error().text(), "info.json absent or unreadable");

    // Unlike the setters, an upsert runs its callback without a record and passes it an empty
    // optional. An error from the callback comes back with its text intact and nothing is stored.
    auto refused = info_upsert_locked(home.path(), [](std::optional<InfoJson> r) -> IoResult<InfoJson> {
        EXPECT_FALSE(r);
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, "no"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "no");
    EXPECT_FALSE(std::filesystem::exists(home / "info.json"));
}

// Holder and writer are threads of one process, so a lock that belonged to the process as a whole
// would not hold the writer back.
TEST(InfoUpdateErrors, UpdatesWaitForTheLockHeldElsewhere) {
    TempDir home;
    ASSERT_TRUE(info_write_locked(home.path(), info_json_new("a", "x", 1, "", "s")));
    auto held = info_lock_acquire(home.path());
    ASSERT_TRUE(held);
    std::atomic<bool> done = false;
    std::thread writer([&] {
        EXPECT_TRUE(info_set_status(home.path(), "online"));
        done = true;
    });
    // Leaves a writer that ignored the lock enough time to finish and set done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    // Assigning an error destroys the held lock. It has to happen before the join, which would
    // otherwise wait forever for a writer that is itself waiting for this lock.
    held = std::unexpected(IoError{});  // release
    writer.join();
    EXPECT_EQ(info_read(home.path())->status, "online");
}

// Processes updating different fields of one record at once lose nothing, and a
// reader never meets a torn file.
TEST(InfoUpdateErrors, ConcurrentUpdatesAcrossProcessesAllSurvive) {
    TempDir home;
    ASSERT_TRUE(info_write_locked(home.path(), info_json_new("a", "x", 1, "", "s")));
    constexpr int processes = 4, updates = 25;
    // A child reports through its return value, because a failed expectation in a forked process
    // would not reach the parent's test result.
    auto children = testing::fork_children(processes, [&](int p) {
        bool ok = true;
        for (int u = 0; u < updates; ++u) {
            // Each process and step has its own key, such as "2-13", so a lost update leaves the
            // map short by one. After a failure the rest are skipped.
            ok = ok && info_update_locked(home.path(), [&](InfoJson& r) {
                           r.read_env[std::to_string(p) + "-" + std::to_string(u)] = "v";
                       }).has_value();
        }
        return ok;
    });
    int torn = 0;
    // Reads without the lock while the children write. An empty or partial file would fail to
    // parse and be counted.
    for (int i = 0; i < 200; ++i) {
        auto text = slurp(home / "info.json");
        if (!info_json_parse(text)) ++torn;
    }
    // The children have to be finished before the keys are counted: 4 times 25 makes 100.
    testing::expect_children_succeed(children);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(info_read(home.path())->read_env.size(), std::size_t{processes * updates});
}

// The return value tells whether a record was created, and only then does the agent get an entry
// in the sync list.
TEST(LiveAgentRegister, CreatesOnceAndSeedsTheSyncList) {
    TempDir home;
    VisibilityStore visibility;
    const auto dir = home / "qavery" / "live1";
    EXPECT_EQ(live_agent_register(dir, "live1", "claude", "alpha", "/w", visibility), true);
    auto r = info_read(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "live_agent");
    EXPECT_EQ(r->status, "unbound");
    EXPECT_EQ(r->session_id, "");
    EXPECT_EQ(r->cwd, "/w");
    EXPECT_EQ(r->adapter, "claude");
    EXPECT_EQ(r->home_subnet, "alpha");
    // The length of a UTC stamp to the second, such as 2001-01-01T00:00:00Z.
    EXPECT_EQ(r->started.size(), 20u);
    EXPECT_EQ(visibility.sync_subnets.at("live1"), std::vector<std::string>{"alpha"});

    // A new, empty store, so even an addition that repeated an existing entry would be seen.
    VisibilityStore untouched;
    const auto before = slurp(dir / "info.json");
    EXPECT_EQ(live_agent_register(dir, "live1", "other", "beta", std::nullopt, untouched), false);
    EXPECT_EQ(slurp(dir / "info.json"), before);
    EXPECT_EQ(untouched, VisibilityStore{});

    // A record that cannot be read counts as none: registering replaces it and reports true.
    put(dir, "{broken");
    EXPECT_EQ(live_agent_register(dir, "live1", "claude", "alpha", std::nullopt, untouched), true);
    EXPECT_TRUE(info_read(dir));
}

}  // namespace
}  // namespace vyn::store::info_test
