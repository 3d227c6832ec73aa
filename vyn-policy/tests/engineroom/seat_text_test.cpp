/*
 * Checks the engine room's fixed seat text and the lookup that hands out live roles. The first
 * tests pin the text's size, its line layout and the paragraph built from surface rows, then let
 * eight threads ask for the text at once. The LiveRole fixture writes role files below a temporary
 * root, and read_live_role is asked for the reserved id, for ordinary ids and for ids it must
 * refuse. The two halves meet where the reserved id yields the seat text in place of its own file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "vyn/policy/engineroom/seat_text.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::engineroom {
namespace {

// Collects just the pieces that a newline ends; a tail without one is dropped. The number of lines
// is thus the number of newlines: "a\n\nb" gives "a" and an empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

TEST(SeatText, IsTheFixedTextBuiltFromTheSurfaceTable) {
    const std::string& text = engine_room_seat_text();
    // This counts bytes, not characters: each long dash in the text takes three in UTF-8. Any
    // change of wording has to change this number, here and in the thread test.
    EXPECT_EQ(text.size(), 2598u);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 37u);
    EXPECT_TRUE(text.ends_with("  to the human as printed, not reinterpreted.\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));

    // The control lines follow their heading, one per surface in table order.
    auto heading = std::find(lines.begin(), lines.end(), "## Control surfaces");
    // Must be an ASSERT, since the offsets below would otherwise read past the end.
    ASSERT_NE(heading, lines.end());
    // Offsets 1 to 10 are the ten surfaces. One more surface moves every later offset, and the
    // size and line count above.
    EXPECT_EQ(*(heading + 1), "  MSG — direct messages (a grant binds the single sender)");
    EXPECT_EQ(*(heading + 10),
              "  FORK — forking this endpoint, mind and all (a grant admits the whole machine)");
    EXPECT_EQ(*(heading + 11),
              "A rule covers only the surfaces it lists; unlisted surfaces fall through to the");
    EXPECT_EQ(*(heading + 12), "tiers below. On by default, and so NOT reached by a blanket closed");
    EXPECT_EQ(*(heading + 13),
              "posture: DISCOVER, WEB. The per-surface verb in tier 4 is the only thing that closes one.");
    EXPECT_EQ(*(heading + 14), "");
    EXPECT_EQ(*(heading + 15), "## Discipline (binding on this seat)");
}

TEST(SeatText, ParagraphWithNoSurfaceOnByDefaultSaysNone) {
    // MSG has one flag set and the paragraph still says none, so that flag is not the one that
    // puts a surface on by default.
    const std::vector<access::SurfaceInfo> rows{{"MSG", "direct messages", true, false},
                                                {"FORK", "forking", false, false}};
    EXPECT_EQ(on_by_default_paragraph(rows),
              "A rule covers only the surfaces it lists; unlisted surfaces fall through to the\n"
              "tiers below. On by default: none — a blanket closed posture reaches every\n"
              "surface above.\n\n");
}

TEST(SeatText, ThreadsAskingAtOnceAllGetTheOneText) {
    // Each thread writes its own slot and the vector never grows, so no lock is needed here.
    std::vector<const std::string*> seen(8);
    {
        // The jthreads join when this scope ends, so all slots are written before they are read.
        std::vector<std::jthread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = &engine_room_seat_text(); });
    }
    for (const auto* text : seen)
        EXPECT_EQ(text, &engine_room_seat_text());
    EXPECT_EQ(engine_room_seat_text().size(), 2598u);
}

class LiveRole : public ::testing::Test {
  protected:
    test_support::TempDir root;
    void write_role(const std::string& id, const std::string& text) {
        auto dir = root.path / "agents" / id;
        std::filesystem::create_directories(dir);
        // Binary mode keeps "\n" as one byte on every platform, so the text read back can be
        // compared exactly.
        std::ofstream(dir / "live-role.md", std::ios::binary) << text;
    }
};

TEST_F(LiveRole, EngineRoomIsTheSeatTextWhateverItsFileSays) {
    write_role("engine-room", "something else");
    auto role = read_live_role(root.path, "engine-room");
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, engine_room_seat_text());
}

TEST_F(LiveRole, OtherIdsReadTheirFileAndAMissingFileIsItsError) {
    write_role("scribe", "write things down\n");
    write_role("Engine-Room", "not reserved\n");
    EXPECT_EQ(read_live_role(root.path, "scribe").value(), "write things down\n");
    EXPECT_EQ(read_live_role(root.path, "Engine-Room").value(), "not reserved\n");
    auto missing = read_live_role(root.path, "nobody");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(LiveRole, AnIdThatBreaksTheRuleIsRefusedBeforeAnyRead) {
    for (std::string id : {"..", "../..", "a/b", ""}) {
        // The root passed in does not exist. A read would therefore fail with
        // no_such_file_or_directory, and getting invalid_argument shows that the id was checked
        // first.
        auto role = read_live_role(root.path / "agents" / "x", id);
        ASSERT_FALSE(role) << id;
        EXPECT_TRUE(role.error().is(std::errc::invalid_argument));
        EXPECT_TRUE(role.error().text().starts_with("endpoint id \"" + id + "\" refused: "))
            << role.error().text();
    }
}

}  // namespace
}  // namespace vyn::policy::engineroom
