/*
 * Pins the exact words of event kinds and session triggers, read in both directions with case and
 * blanks significant, and the 16384-byte cap on event text, which must not split a UTF-8
 * character.
 */
#include "vyn/proto/io_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vyn::proto;

TEST(IoEventKind, WordsAreExact) {
    for (IoEventKind k : io_event_kinds()) {
        EXPECT_TRUE(is_io_event_kind(io_event_kind_word(k)));
        EXPECT_EQ(io_event_kind_from_word(io_event_kind_word(k)), k);
    }
    // A new kind has to change this count, and the loop above cannot pass by being empty.
    EXPECT_EQ(io_event_kinds().size(), 7u);
    EXPECT_EQ(io_event_kind_word(IoEventKind::CommuneFail), "COMMUNE_FAIL");
    for (std::string_view bad : {"commune_fail", "MSG_IN ", " MSG_IN", "", "MSG"}) {
        EXPECT_FALSE(is_io_event_kind(bad)) << bad;
    }
}

TEST(SessionTrigger, WordsAreExact) {
    for (std::string_view ok : {"boot", "clear", "compact"})
        EXPECT_TRUE(is_session_trigger(ok));
    for (std::string_view bad : {"Boot", "startup", "", "clear "})
        EXPECT_FALSE(is_session_trigger(bad));
    EXPECT_EQ(session_trigger_from_word("compact"), SessionTrigger::Compact);
    EXPECT_EQ(session_trigger_word(SessionTrigger::Clear), "clear");
}

TEST(CapIoEventText, CutsAtCharacterBoundary) {
    const std::string exact(16384, 'a');
    auto r = cap_io_event_text(exact);
    EXPECT_FALSE(r.cut);
    EXPECT_EQ(r.text.data(), exact.data());  // a view of the input, not a copy
    EXPECT_EQ(r.text.size(), 16384u);

    // The argument is a temporary, so only the size of the returned view may be read afterwards.
    r = cap_io_event_text(exact + "b");
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.text.size(), 16384u);

    // A three-byte character straddling the cap is dropped whole, wherever
    // inside it the cap falls.
    for (std::size_t lead : {16382u, 16383u}) {
        // With 16382 letters two of the character's three bytes would fit, with 16383 only one.
        std::string s(lead, 'a');
        s += "語";
        s += "tail";
        r = cap_io_event_text(s);
        EXPECT_TRUE(r.cut);
        EXPECT_EQ(r.text.size(), lead) << lead;
    }
}

}  // namespace
