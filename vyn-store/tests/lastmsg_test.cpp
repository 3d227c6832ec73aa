/*
 * Checks how a message is cut to a short excerpt and how the last one in each direction is stored
 * and read back. Recording runs the text through the same ten-word cut and writes one JSON file
 * per direction, which reading turns back into a LastMsg or into nothing.
 */
#include "vyn/store/lastmsg.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

// Ten words pass whole and the eleventh sets the flag. Only the type="msg" wrapper is taken off;
// "user-msg" stays as text. The literal is split before d because a hex escape would otherwise
// take that d as another digit.
TEST(LastMsg, Excerpts) {
    struct Case {
        std::string text;
        std::string excerpt;
        bool truncated;
    } cases[] = {
        {"one two three four five six seven eight nine ten",
         "one two three four five six seven eight nine ten", false},
        {"one two three four five six seven eight nine ten eleven",
         "one two three four five six seven eight nine ten", true},
        {"  a\n\n b \t  c\xe3\x80\x80"
         "d  ",
         "a b c d", false},  // ideographic space separates too
        {R"(<EVENT type="msg" from="x">hello   there</EVENT>)", "hello there", false},
        {R"(<EVENT type="user-msg">hi</EVENT>)", R"(<EVENT type="user-msg">hi</EVENT>)", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        auto [excerpt, truncated] = message_excerpt(c.text);
        EXPECT_EQ(excerpt, c.excerpt) << c.text;
        EXPECT_EQ(truncated, c.truncated) << c.text;
    }
}

TEST(LastMsg, RecordsEachDirectionInItsOwnFile) {
    TempDir tmp;
    auto dir = tmp / "ep";
    // The folder does not exist yet, so recording has to create it. Eleven words go in and ten are
    // kept.
    ASSERT_TRUE(lastmsg_record(dir, LastMsgDirection::Out, std::nullopt, "a b c d e f g h i j k", 5));
    std::ifstream in(lastmsg_path(dir, LastMsgDirection::Out));
    std::stringstream ss;
    ss << in.rdbuf();
    // The stored bytes are compared whole: with no sender there is no key for one, not a null.
    EXPECT_EQ(ss.str(), R"({"at_ms":5,"excerpt":"a b c d e f g h i j","truncated":true})");
    EXPECT_FALSE(std::filesystem::exists(lastmsg_path(dir, LastMsgDirection::In)));
    EXPECT_EQ(*lastmsg_read(dir, LastMsgDirection::Out),
              (LastMsg{5, std::nullopt, "a b c d e f g h i j", true}));

    ASSERT_TRUE(lastmsg_record(dir, LastMsgDirection::In, "bob", "hi", 7));
    EXPECT_EQ(*lastmsg_read(dir, LastMsgDirection::In), (LastMsg{7, "bob", "hi", false}));
    EXPECT_EQ(lastmsg_direction_word(LastMsgDirection::In), "received");
    EXPECT_EQ(lastmsg_direction_word(LastMsgDirection::Out), "sent");
}

TEST(LastMsg, ReadingIsLenient) {
    TempDir tmp;
    auto dir = tmp.path();
    // The temporary stream closes at the end of the statement, so the next read sees the full
    // text.
    auto put = [&](const char* text) { std::ofstream(lastmsg_path(dir, LastMsgDirection::In)) << text; };
    put(R"({"at_ms":1,"excerpt":"x","other":3})");
    // An unknown key is skipped, and a missing truncated reads as false.
    EXPECT_EQ(*lastmsg_read(dir, LastMsgDirection::In), (LastMsg{1, std::nullopt, "x", false}));
    put(R"({"excerpt":"x"})");
    // The time and the excerpt are both required; without either one there is no record.
    EXPECT_FALSE(lastmsg_read(dir, LastMsgDirection::In).has_value());
    put(R"({"at_ms":1})");
    EXPECT_FALSE(lastmsg_read(dir, LastMsgDirection::In).has_value());
    put("not json");
    EXPECT_FALSE(lastmsg_read(dir, LastMsgDirection::In).has_value());
}

}  // namespace
}  // namespace vyn::store
