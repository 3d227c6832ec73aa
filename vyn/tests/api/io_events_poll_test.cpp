// The io-events delta poll over a log and cursor files the test writes:
// seeding, caps, `--after`, the cursor file's forms, and the two outputs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/api/io_events_poll.hpp"
#include "vyn/store/io_events_cursor.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::io_events_poll_test {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// A log directory and a session cursor path in one temporary tree. Only the log directory is made
// up front, so a first poll has to create the cursor's folder itself.
class PollLog {
  public:
    PollLog() { fs::create_directories(dir()); }
    fs::path dir() const { return tmp_.path / "a1"; }
    fs::path cursor() const { return store::io_events_cursor_path_in(tmp_.path / "home", "s1", "a1"); }
    // Returns the row's sequence number, which starts at 1 in a new log. A failed append is
    // recorded as a test failure and gives 0, which no row has.
    std::uint64_t log(const std::string& kind, const std::string& payload) {
        store::IoLogRow row;
        row.at_ms = 5;
        row.kind = kind;
        row.payload = payload;
        auto seq = store::iolog_append(dir(), row);
        EXPECT_TRUE(seq);
        return seq.value_or(0);
    }
    // Binary mode keeps the bytes exactly as given, which matters for the cases that test white
    // space and line breaks.
    void store_cursor(const std::string& text) {
        fs::create_directories(cursor().parent_path());
        std::ofstream(cursor(), std::ios::binary) << text;
    }
    // Polls with no `--after` value, so the stored cursor decides where to begin. An absent
    // `limit` means no cap from the caller, which is not the same as a cap of 0.
    IoEventsPoll poll(std::optional<std::size_t> limit = {}) { return io_events_poll(dir(), cursor(), {}, limit); }

  private:
    TempDir tmp_;
};

std::vector<std::uint64_t> seqs(const IoEventsPoll& poll) {
    std::vector<std::uint64_t> out;
    for (const auto& e : poll.events)
        out.push_back(e.seq);
    return out;
}

// With no cursor file, the first poll skips the two rows already there, stores the tip and reports
// `seeded`. The next returns just the two rows logged since, and a third returns none because the
// cursor has moved on.
TEST(IoEventsPoll, AFirstPollSeedsAtTheTipAndTheNextAnswersWhatCameSince) {
    PollLog p;
    p.log("boot", "");
    const auto tip = p.log("USER_INPUT", "before");
    auto seeded = p.poll();
    EXPECT_TRUE(seeded.seeded);
    EXPECT_TRUE(seeded.events.empty());
    EXPECT_EQ(seeded.cursor, tip);
    EXPECT_EQ(read_file(p.cursor()), std::to_string(tip));
    EXPECT_EQ(io_events_text(seeded), "");

    const auto n = p.log("USER_INPUT", "hello\nworld");
    const auto m = p.log("MSG_IN", "<EVENT type=\"msg\" from=\"t1\">hi</EVENT>");
    auto next = p.poll();
    EXPECT_FALSE(next.seeded);
    EXPECT_EQ(seqs(next), (std::vector<std::uint64_t>{n, m}));
    EXPECT_EQ(read_file(p.cursor()), std::to_string(m)) << "digits alone, no line break";
    EXPECT_TRUE(p.poll().events.empty());
}

TEST(IoEventsPoll, ACapLeavesTheRestForTheNextPoll) {
    PollLog p;
    // A stored 0 is a valid cursor, so this poll does not seed and all five rows count as new.
    p.store_cursor("0");
    for (int i = 1; i <= 5; ++i)
        p.log("AGENT_OUTPUT", "row " + std::to_string(i));
    // A cap of 0 reads nothing but still reports that rows remain, and the cursor must not move
    // past rows that were not delivered.
    auto nothing = p.poll(0);
    EXPECT_TRUE(nothing.events.empty());
    EXPECT_TRUE(nothing.more);
    EXPECT_EQ(nothing.cursor, 0u);
    EXPECT_EQ(io_events_text(nothing), "") << "a cap of 0 prints nothing at all";
    EXPECT_EQ(read_file(p.cursor()), "0");

    auto two = p.poll(2);
    EXPECT_EQ(seqs(two), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(two.more);
    EXPECT_EQ(two.cursor, 2u);
    EXPECT_EQ(io_events_text(two),
              "1 AGENT_OUTPUT row 1\n2 AGENT_OUTPUT row 2\n"
              "… more rows remain past --limit; poll again to continue\n");
    // Exactly three rows are left and the cap is three. Reaching the cap does not set `more` by
    // itself; a further row has to exist.
    auto rest = p.poll(3);
    EXPECT_EQ(seqs(rest), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_FALSE(rest.more);
}

TEST(IoEventsPoll, AfterWinsAndNeverTouchesTheSessionCursor) {
    PollLog p;
    for (int i = 1; i <= 3; ++i)
        p.log("MSG_OUT", "x");
    p.store_cursor("1");
    // The bound is exclusive: after 2 comes row 3 alone. The stored cursor of 1 would have given
    // rows 2 and 3, so the answer shows which of them was used.
    auto after = io_events_poll(p.dir(), p.cursor(), 2, {});
    EXPECT_EQ(seqs(after), (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(after.seeded);
    EXPECT_EQ(read_file(p.cursor()), "1");
    // Past the end: the answer moves back to the log's tip.
    auto beyond = io_events_poll(p.dir(), p.cursor(), 99, {});
    EXPECT_TRUE(beyond.events.empty());
    // 99 is beyond the last row, so the returned cursor falls back to 3. A caller that passes it
    // on will then see row 4 when it is written.
    EXPECT_EQ(beyond.cursor, 3u);
    EXPECT_EQ(read_file(p.cursor()), "1");
}

TEST(IoEventsPoll, TheCursorFileForms) {
    struct Case {
        const char* stored;
        bool seeds;
    };
    // With 43 rows, a cursor read as 42 leaves exactly one row, while an unreadable one seeds and
    // leaves none; both end with 43 stored. Outer white space and a plus sign are accepted. A
    // minus sign, an empty file, a space between digits and a number too large for 64 bits all
    // count as no cursor.
    const Case cases[] = {{" 42\n", false}, {"+42", false}, {"-1", true}, {"", true}, {"4 2", true},
                          {"99999999999999999999999", true}};
    for (const auto& c : cases) {
        PollLog p;
        for (int i = 1; i <= 43; ++i)
            p.log("TOOL_USE", "t");
        p.store_cursor(c.stored);
        auto poll = p.poll();
        EXPECT_EQ(poll.seeded, c.seeds) << c.stored;
        EXPECT_EQ(seqs(poll), c.seeds ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{43}) << c.stored;
        EXPECT_EQ(read_file(p.cursor()), "43") << c.stored;
    }
    // One cursor for session ids that map to one folder; never outside the sessions folder.
    const fs::path home = "/h";
    EXPECT_EQ(store::io_events_cursor_path_in(home, "a/b", "a1"), store::io_events_cursor_path_in(home, "a:b", "a1"));
    // Three levels up from the cursor file must be the sessions folder, whatever the id contains.
    // The comparison is on the path text alone, so nothing has to exist under `/h`.
    for (const char* sid : {"..", ".", "", "../x", "a\\b"})
        EXPECT_EQ(store::io_events_cursor_path_in(home, sid, "a1").parent_path().parent_path().parent_path(),
                  home / "sessions")
            << sid;
}

TEST(IoEventsPoll, TheTwoOutputs) {
    store::IoLogRow full;
    full.seq = 7;
    full.at_ms = 9;
    full.kind = "MSG_IN";
    // Too long in two ways for the text form, which keeps only the first line and at most 120
    // characters of it.
    full.payload = std::string(130, 'x') + "\nsecond line";
    full.truncated = true;
    full.peer = "t1";
    full.msg_id = "k7";
    store::IoLogRow wide;
    wide.seq = 8;
    wide.kind = "AGENT_OUTPUT";
    // Cutting by bytes would split the first é and give invalid UTF-8. Counting characters keeps
    // it whole and drops the second.
    wide.payload = std::string(119, 'y') + "éé";  // the 120th character is two bytes
    const IoEventsPoll poll{{full, wide}, 8, false, false};
    // "(truncated)" reflects the row's stored flag, not the cut made here: the second row is
    // shortened too and carries no mark.
    EXPECT_EQ(io_events_text(poll), "7 MSG_IN peer=t1 (truncated) " + std::string(120, 'x') + "\n8 AGENT_OUTPUT " +
                                        std::string(119, 'y') + "é\n");

    const auto envelope = io_events_envelope_json(poll);
    // `ordered_json` keeps the keys in the order they were written. The plain `json` type would
    // sort them, and the order check below would mean nothing.
    auto parsed = nlohmann::ordered_json::parse(envelope);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cursor", "seeded", "more", "events"}));
    EXPECT_EQ(parsed["events"][0]["payload"], full.payload) << "the JSON form carries the whole payload";
    EXPECT_EQ(envelope.substr(0, 15), "{\n  \"cursor\": 8") << envelope;
    EXPECT_EQ(io_events_envelope_json(IoEventsPoll{}), "{\n  \"cursor\": 0,\n  \"seeded\": false,\n  \"more\": false,\n  \"events\": []\n}");
}

}  // namespace vyn::cli::api::io_events_poll_test
