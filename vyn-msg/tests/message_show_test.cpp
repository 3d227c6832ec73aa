/*
 * Stores messages in a temporary home and checks what the show command returns for them: status,
 * output and error text. A message exists in two places, an index row that maps its id to an owner
 * and a spool row that holds the body. The helper writes both; tests of failed lookups leave out
 * one or both to see which miss is reported. Unwrapping of stored markup is also tested on its
 * own.
 */
#include "vyn/msg/message_show.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace {

using namespace vyn;
using test_support::TempDir;

struct ShowHome {
    TempDir tmp;
    store::Path home = tmp.path;
    std::string put(const std::string& owner, const std::string& inner, const std::string& extra = "",
                    std::optional<std::string> reply_to = std::nullopt) {
        // The index row has to come first, because the id it returns is written into the body that
        // is spooled next.
        auto id = *store::msgid_assign(home, owner, "alice", inner, 1700000000123, reply_to);
        auto body =
            fmt::format(R"(<EVENT type="msg" from="alice" msg-id="{}"{}>{}</EVENT>)", id, extra, inner);
        // The inner text goes into the markup as given, so a test that needs escapes must supply
        // them itself.
        EXPECT_TRUE(store::spool_enqueue(*store::endpoint_dir_in(store::join_endpoint_root(home), owner),
                                         "alice", body));
        return id;
    }
};

TEST(MessageShow, UnwrapsTheBodyAsItWasSent) {
    // Only a msg element with content is unwrapped. Plain text, an empty element and an EVENT-PART
    // come back unchanged, so the reader still sees what was stored.
    const std::pair<std::string, std::string> cases[] = {
        {R"(<EVENT type="msg" from="a">hello</EVENT>)", "hello"},
        {"not markup at all", "not markup at all"},
        {R"(<EVENT type="msg" from="a"></EVENT>)", R"(<EVENT type="msg" from="a"></EVENT>)"},
        // The body as sent, not the markup's escapes of it.
        {R"(<EVENT type="msg" from="a">1 &lt; 2</EVENT>)", "1 < 2"},
        {R"(<EVENT type="msg" from="a">echo R &gt;&gt; /tmp/f &amp;&amp; cat &quot;x&quot;</EVENT>)",
         R"(echo R >> /tmp/f && cat "x")"},
        {R"(<EVENT-PART seq="1/2" id="x">hi</EVENT-PART>)",
         R"(<EVENT-PART seq="1/2" id="x">hi</EVENT-PART>)"},
    };
    for (const auto& [stored, shown] : cases)
        EXPECT_EQ(msg::unwrap_event_body(stored), shown) << stored;
}

TEST(MessageShow, TextAndJsonLayouts) {
    ShowHome h;
    auto plain = h.put("bob", "hi there\nsecond line");
    auto r = msg::msg_show_in(h.home, plain, false, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out,
        fmt::format("{} from alice to bob at 1700000000123ms [spool]\n---\nhi there\nsecond line\n", plain));

    // In the expected text, doubled braces are how fmt writes single ones, and the \n in the body
    // stays a two-character JSON escape because the string is raw. Absent fields, here the reply
    // and the attachments, are left out instead of shown as null.
    auto j = msg::msg_show_in(h.home, plain, true, false);
    EXPECT_EQ(j.out, fmt::format(R"({{
  "short_id": "{}",
  "owner": "bob",
  "from": "alice",
  "created_at_ms": 1700000000123,
  "source": "spool",
  "body": "hi there\nsecond line"
}}
)",
                                 plain));

    // The extra attributes start with a space because the template puts none before them. The
    // attachment list is JSON inside an attribute, so its quotes are written as &quot; and must be
    // unescaped before parsing.
    auto rich = h.put(
        "bob", "see file",
        R"( reply-to="ABCDEFGH" attachments="[{&quot;name&quot;:&quot;a.txt&quot;,&quot;url&quot;:&quot;http://localhost:1/a&quot;,&quot;bytes&quot;:3}]")",
        "ABCDEFGH");
    auto t = msg::msg_show_in(h.home, rich, false, false);
    EXPECT_EQ(t.out, fmt::format("{} from alice to bob at 1700000000123ms [spool]\nin reply to: ABCDEFGH\n"
                                 "attachment: a.txt http://localhost:1/a (3 bytes)\n---\nsee file\n",
                                 rich));
    auto tj = msg::msg_show_in(h.home, rich, true, false);
    // The match runs across the line break to pin the position of reply_to directly before source.
    EXPECT_NE(tj.out.find("\"reply_to\": \"ABCDEFGH\",\n  \"source\""), std::string::npos) << tj.out;
    EXPECT_NE(tj.out.find("\"attachments\": [\n    {\n      \"name\": \"a.txt\""), std::string::npos)
        << tj.out;
}

TEST(MessageShow, ControlCharactersAreEscapedOnlyForATerminal) {
    ShowHome h;
    // The sequence ESC [2J clears a terminal screen, so printing it raw would let a message alter
    // the reader's display.
    auto id = h.put("bob", "look \x1b[2J here");
    EXPECT_NE(msg::msg_show_in(h.home, id, false, true).out.find("look \\x1b[2J here\n"), std::string::npos);
    // Output that does not go to a terminal keeps the raw byte, so a pipe or file receives the
    // body exactly.
    EXPECT_NE(msg::msg_show_in(h.home, id, false, false).out.find("look \x1b[2J here\n"), std::string::npos);
    EXPECT_NE(msg::msg_show_in(h.home, id, true, true).out.find(R"(look \u001b[2J here)"), std::string::npos);
}

TEST(MessageShow, RefusalsAndMisses) {
    ShowHome h;
    // The first two have a wrong length, 7 and 53 characters. The others have eight characters but
    // end in one outside the base32 alphabet of A to Z and 2 to 7, lowercase included.
    for (std::string bad : std::vector<std::string>{"ABCDEFG", std::string(53, 'A'), "ABCDEFGh", "ABCDEFG0",
                                                    "ABCDEFG1", "ABCDEFG8", "ABCDEFG9"}) {
        auto r = msg::msg_show_in(h.home, bad, false, false);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("MSG_ID_INVALID: {} is not a short-ID (base32, no 0/1/8)\n", bad));
    }
    // Well formed but never assigned, so it passes the format check and fails at the index, which
    // is empty in this fresh home.
    auto unknown = msg::msg_show_in(h.home, "ABCDEFGH", false, false);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(
        unknown.err.starts_with("MSG_NOT_FOUND: ABCDEFGH (this node holds no message with that id)\n"
                                "MSG_MISS_INDEX: no index row for ABCDEFGH among 0 indexed ids"))
        << unknown.err;
    EXPECT_TRUE(unknown.err.ends_with("perch to read)\n"));

    // Assigning an id without spooling a body leaves an index row that points at nothing. The
    // report must then say that the row exists and go on to name the spool and the iolog as
    // further misses.
    auto gone = *store::msgid_assign(h.home, "carol", "alice", "x", 1, std::nullopt);
    auto miss = msg::msg_show_in(h.home, gone, false, false);
    EXPECT_EQ(miss.status, 1);
    EXPECT_NE(miss.err.find("\nMSG_MISS_INDEX: the index HAS a row"), std::string::npos) << miss.err;
    EXPECT_NE(miss.err.find("\nMSG_MISS_SPOOL: "), std::string::npos);
    EXPECT_NE(miss.err.find("\nMSG_MISS_IOLOG: "), std::string::npos);
    EXPECT_TRUE(miss.err.ends_with("none of them this one\n"));
}

}  // namespace
