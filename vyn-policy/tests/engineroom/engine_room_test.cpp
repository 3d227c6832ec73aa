// The engine-room record: its stored form, provisioning over an old or a
// damaged record, the reserved id, and the online, advertisable and hidden
// tests over the record and the endpoint's runtime record.
#include "vyn/policy/engineroom/engine_room.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine_room_support.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::engineroom {
namespace {

using test_support::read_file;
using test_support::TempDir;

// Loading is tolerant of extras and strict about essentials: the unknown key "extra" is dropped,
// an absent whitelist reads as empty and an absent provisioned_ms reads as 0.
TEST(EngineRoomRecord, StoredFormLeavesOutAnEmptyWhitelist) {
    TempDir dir;
    const store::Path file = dir.path / "trust" / "engine-room.json";
    // An ofstream does not create directories, so without this the write would fail silently and
    // there would be nothing to load.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"home_subnet": "lab", "adapter": "claude", "extra": 1})";
    auto loaded = engine_room_load_at(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (EngineRoom{"lab", "claude", {}, 0}));
    ASSERT_TRUE(engine_room_save_at(file, *loaded));
    // The comparison is byte for byte: the unknown key is gone, the empty whitelist has no key at
    // all, and no newline follows the closing brace.
    EXPECT_EQ(read_file(file), "{\n  \"home_subnet\": \"lab\",\n  \"adapter\": \"claude\",\n  \"provisioned_ms\": 0\n}");

    ASSERT_TRUE(engine_room_save_at(file, EngineRoom{"lab", "claude", {"n1"}, 5}));
    EXPECT_EQ(engine_room_load_at(file), (EngineRoom{"lab", "claude", {"n1"}, 5}));

    // Both home_subnet and adapter are required, and a top-level array or a cut-off object is
    // refused too. Each pass truncates the file and closes it within the one statement, so the
    // load sees just that text.
    for (const char* bad : {R"({"home_subnet": "lab"})", R"({"adapter": "a"})", "[]", "{"}) {
        std::ofstream(file) << bad;
        EXPECT_FALSE(engine_room_load_at(file)) << bad;
    }
}

TEST(EngineRoomRecord, ProvisioningReplacesWholeAndRefusesADamagedFile) {
    TempDir dir;
    const store::Path file = dir.path / "trust" / "engine-room.json";
    // The trust directory is not created here, so provisioning has to make it. A first record
    // reports replaced as false.
    auto first = engine_room_provision(file, "lab", "claude", 100);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->replaced);
    // Gives the record a whitelist, so that the next provisioning has something to drop: n1 and n2
    // must be gone from the record loaded below.
    ASSERT_TRUE(engine_room_save_at(file, EngineRoom{"lab", "claude", {"n1", "n2"}, 100}));

    auto again = engine_room_provision(file, "ops", "codex", 200);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->replaced);
    EXPECT_EQ(engine_room_load_at(file), (EngineRoom{"ops", "codex", {}, 200}));

    // The object is never closed, so the record cannot be parsed. Provisioning must then fail with
    // an error naming the path and leave these bytes as they are.
    std::ofstream(file) << R"({"home_subnet": "ops")";
    auto refused = engine_room_provision(file, "lab", "claude", 300);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(file), R"({"home_subnet": "ops")");

    EXPECT_TRUE(engine_room_remove_at(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(engine_room_remove_at(file));  // already gone: still success
}

TEST(EngineRoomId, ReservedExactlyAndRefusedWithItsLine) {
    EXPECT_TRUE(is_engine_room_id("engine-room"));
    EXPECT_FALSE(is_engine_room_id("Engine-Room"));
    // A true result means the id may be used. The match is by exact case, so the upper-case
    // spelling counts as an ordinary id.
    EXPECT_TRUE(check_not_engine_room_id("ENGINE-ROOM"));
    auto refused = check_not_engine_room_id("engine-room");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "'engine-room' is reserved for this node's engine room and is never brought up by hand — bring it "
              "up with `vyn rc engine-room`, which asks for a member or admin code for its anchor subnet. "
              "Nothing was created.");
}

// Online needs both the record and a controlled runtime record. Advertisable also needs a
// non-empty whitelist, and being visible to n1 needs n1 on it. With {"n2"} the room is online and
// advertisable, yet still hidden from n1.
TEST(EngineRoomOnline, OnlineOnlyWhileProvisionedAndControlled) {
    testing::EngineRoomHome home;
    struct Case {
        const char* name;
        bool record;
        std::vector<std::string> advertise_to;
        std::optional<bool> controlled;  // none: no info.json
        bool offline, advertisable, hidden_from_n1;
    };
    const std::vector<Case> cases = {
        {"nothing", false, {}, std::nullopt, true, false, true},
        {"record, no runtime record", true, {"n1"}, std::nullopt, true, false, true},
        {"record, not controlled", true, {"n1"}, false, true, false, true},
        {"controlled, no record", false, {}, true, true, false, true},
        {"online, empty whitelist", true, {}, true, false, false, true},
        {"online, whitelist of another", true, {"n2"}, true, false, true, true},
        {"online, whitelisted", true, {"n2", "n1"}, true, false, true, false},
    };
    for (const auto& c : cases) {
        // Without the reset a row would inherit the records of the row before: "controlled, no
        // record" would find the one that "record, not controlled" had provisioned.
        home.reset();
        if (c.record) home.provision(c.advertise_to);
        // This tests whether the optional holds a value, not the value itself, so a row with false
        // still writes a runtime record, with controlled off.
        if (c.controlled) home.runtime(*c.controlled, "s-1");
        EXPECT_EQ(engine_room_offline(), c.offline) << c.name;
        EXPECT_EQ(engine_room_advertisable(), c.advertisable) << c.name;
        EXPECT_EQ(engine_room_hidden_from("n1"), c.hidden_from_n1) << c.name;
    }
}

TEST(EngineRoomOnline, SessionIdOfTheRuntimeRecord) {
    testing::EngineRoomHome home;
    EXPECT_EQ(engine_room_session_id(), std::nullopt);
    // The trust record is never provisioned in this test, so the session id depends on the runtime
    // record alone. An empty id reads as none.
    home.runtime(true, "");
    EXPECT_EQ(engine_room_session_id(), std::nullopt);
    home.runtime(true, "abc/1");
    EXPECT_EQ(engine_room_session_id(), "abc/1");
}

// A first controller counts as a change, while none to none and the same number again do not. With
// no holder at all, number 1 is still not the holder.
TEST(EngineRoomOnline, ControllerBookkeeping) {
    EXPECT_FALSE(engine_room_controller_changed(std::nullopt, std::nullopt));
    EXPECT_TRUE(engine_room_controller_changed(std::nullopt, 3));
    EXPECT_TRUE(engine_room_controller_changed(3, 4));
    EXPECT_FALSE(engine_room_controller_changed(4, 4));
    EXPECT_TRUE(engine_room_not_holder(std::nullopt, 1));
    EXPECT_TRUE(engine_room_not_holder(2, 1));
    EXPECT_FALSE(engine_room_not_holder(1, 1));
}

}  // namespace
}  // namespace vyn::policy::engineroom
