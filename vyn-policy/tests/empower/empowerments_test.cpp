// Empowerments per seat: granting, wiping the other seats, the seat key, the
// carry across a session boundary (with its failures), and dropping the
// engine room's authority.
#include "vyn/policy/empower/empowerments.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../engineroom/engine_room_support.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::empower {
namespace {

using test_support::read_file;

// The calls under test take a seat and no home path, so they have to resolve to this fixture's
// home. file_of gives the path of a seat's file, so tests can read, damage or look for it
// directly.
class EmpowerHome : public ::testing::Test {
  protected:
    engineroom::testing::EngineRoomHome home;
    store::Path file_of(std::string_view seat) const { return store::session_empowerments_path_in(home.home(), seat); }
};

TEST_F(EmpowerHome, EmpoweringTwiceKeepsOneEntryAndRewrites) {
    ASSERT_TRUE(empower_seat("s1", "lab"));
    // Same subnet, but on one line and with an extra key. Granting it again must still write the
    // file, which brings back the usual layout and drops "note".
    std::ofstream(file_of("s1")) << R"({"subnets": ["lab"], "note": 1})";
    ASSERT_TRUE(empower_seat("s1", "lab"));
    EXPECT_EQ(read_file(file_of("s1")), "{\n  \"subnets\": [\n    \"lab\"\n  ]\n}");
    ASSERT_TRUE(empower_seat("s1", "ops"));
    // Subnets keep the order in which they were granted, and names are compared with case, so
    // "Ops" does not match "ops".
    EXPECT_EQ(empowerments_load("s1"), (Empowerments{{"lab", "ops"}}));
    EXPECT_TRUE(empowerments_has(empowerments_load("s1"), "ops"));
    EXPECT_FALSE(empowerments_has(empowerments_load("s1"), "Ops"));

    // An object without "subnets" reads as no empowerments.
    std::ofstream(file_of("s1")) << "{}";
    EXPECT_FALSE(empowerments_has(empowerments_load("s1"), "lab"));
}

TEST_F(EmpowerHome, SeatKeyFoldsSeparators) {
    // Colon, backslash and slash each become an underscore, so the id stays one folder name and
    // adds no path levels. Different ids can therefore mean one seat, as the load below shows.
    ASSERT_TRUE(empower_seat("a:b\\c/d", "lab"));
    EXPECT_TRUE(std::filesystem::exists(home.home() / "sessions" / "a_b_c_d" / "empowerments.json"));
    EXPECT_TRUE(empowerments_has(empowerments_load("a_b:c\\d"), "lab"));  // the same seat
}

TEST_F(EmpowerHome, RevokingOthersWipesEveryOtherSeatOnly) {
    ASSERT_TRUE(empower_seat("a", "lab"));
    ASSERT_TRUE(empower_seat("b", "lab"));
    ASSERT_TRUE(empower_seat("c", "ops"));
    // A seat folder with no empowerments file, and below it a plain file among the seats: neither
    // may be counted or stop the sweep.
    std::filesystem::create_directories(home.home() / "sessions" / "empty");
    std::ofstream(home.home() / "sessions" / "stray.json") << "{}";
    // A link to a folder elsewhere is not followed.
    std::filesystem::create_directories(home.home() / "elsewhere");
    std::ofstream(home.home() / "elsewhere" / "empowerments.json") << R"({"subnets": ["x"]})";
    std::filesystem::create_directory_symlink(home.home() / "elsewhere", home.home() / "sessions" / "link");
    // Counts b and c. Seat c holds a different subnet and is wiped all the same, because what
    // matters is the seat and not the subnet.
    EXPECT_EQ(empowerments_revoke_others("a"), 2u);
    EXPECT_TRUE(std::filesystem::exists(file_of("a")));
    EXPECT_FALSE(std::filesystem::exists(file_of("b")));
    EXPECT_FALSE(std::filesystem::exists(file_of("c")));
    EXPECT_TRUE(std::filesystem::exists(home.home() / "sessions" / "stray.json"));
    EXPECT_TRUE(std::filesystem::exists(home.home() / "elsewhere" / "empowerments.json"));
    EXPECT_TRUE(empowerments_revoke("a"));
    // Revoking a second time succeeds too: the goal is that no file is there, not that this call
    // removed it.
    EXPECT_TRUE(empowerments_revoke("a"));
    EXPECT_FALSE(std::filesystem::exists(home.home() / "sessions" / "never"));
    EXPECT_TRUE(empowerments_revoke("never"));
    EXPECT_FALSE(std::filesystem::exists(home.home() / "sessions" / "never"));  // not made to be locked
}

TEST_F(EmpowerHome, CarryMovesTheSubnetsInOrder) {
    // A seat with nothing to hand over reports CarryNothing, not an error.
    EXPECT_EQ(empowerments_carry("old", "new"), EmpowerCarry(CarryNothing{}));
    ASSERT_TRUE(empower_seat("old", "a"));
    ASSERT_TRUE(empower_seat("old", "b"));
    EXPECT_EQ(empowerments_carry("old", "old"), EmpowerCarry(CarryNothing{}));
    // Both ids fold to x_1, so source and target are one file. Such a carry must stop early, since
    // writing the target and then deleting the source would wipe the seat's own grants.
    EXPECT_EQ(empowerments_carry("x:1", "x_1"), EmpowerCarry(CarryNothing{}));
    // The flag is false when the old file was deleted, and true when it could only be emptied, as
    // in the next test.
    EXPECT_EQ(empowerments_carry("old", "new"), EmpowerCarry(CarryCarried{{"a", "b"}, false}));
    EXPECT_FALSE(std::filesystem::exists(file_of("old")));
    EXPECT_EQ(empowerments_load("new"), (Empowerments{{"a", "b"}}));
}

TEST_F(EmpowerHome, CarryNeutralisesAFileItCannotDelete) {
    ASSERT_TRUE(empower_seat("old", "a"));
    // Takes the place of the delete step and refuses each time, which forces the fallback of
    // overwriting the file.
    auto refuse = [](const store::Path&) { return std::make_error_code(std::errc::permission_denied); };
    EXPECT_EQ(empowerments_carry_with("old", "new", refuse), EmpowerCarry(CarryCarried{{"a"}, true}));
    // The old file may remain but must hold no subnets, otherwise two seats would have the same
    // authority after the carry.
    EXPECT_EQ(empowerments_load("old"), Empowerments{});
    EXPECT_EQ(empowerments_load("new"), (Empowerments{{"a"}}));

    // Neither deletable nor writable (a directory stands where the file is).
    const store::Path dir_in_the_way = home.home() / "blocked";
    std::filesystem::create_directories(dir_in_the_way);
    // With deleting refused and a directory that cannot be opened for writing, both ways fail.
    // That must come back as an error naming the path, because the authority may still stand.
    auto cleared = empowerments_clear_at(dir_in_the_way, refuse);
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().find(dir_in_the_way.string()), std::string::npos);
    auto gone = [](const store::Path&) { return std::make_error_code(std::errc::no_such_file_or_directory); };
    // A file that is already gone counts as success with the value false, meaning there was
    // nothing to clear, unlike the error above.
    EXPECT_EQ(empowerments_clear_at(dir_in_the_way, gone), false);
}

// Each step sets up one more condition, and the calls that do nothing still return true. The file
// check after the first three calls covers them together; the last call meets every condition and
// removes the file.
TEST_F(EmpowerHome, DroppingAuthorityTouchesOnlyTheEngineRoomsSeat) {
    ASSERT_TRUE(empower_seat("seat-1", "lab"));
    EXPECT_TRUE(engine_room_drop_authority("engine-room"));  // no runtime record: nothing
    home.runtime(true, "");
    EXPECT_TRUE(engine_room_drop_authority("engine-room"));  // empty session id: nothing
    home.runtime(true, "seat-1");
    // The runtime record now names seat-1, so the capitals alone keep this call from matching: the
    // endpoint name is compared with case.
    EXPECT_TRUE(engine_room_drop_authority("Engine-Room"));  // not the engine room
    EXPECT_TRUE(std::filesystem::exists(file_of("seat-1")));
    EXPECT_TRUE(engine_room_drop_authority("engine-room"));
    EXPECT_FALSE(std::filesystem::exists(file_of("seat-1")));
}

TEST(Empowerments, LineNamesTheSubnet) {
    EXPECT_EQ(empowerment_line("lab"),
              "empowered for lab via admin bring-up — this seat may set that subnet's control-surface modes until "
              "the session ends or the controller detaches");
}

}  // namespace
}  // namespace vyn::policy::empower
