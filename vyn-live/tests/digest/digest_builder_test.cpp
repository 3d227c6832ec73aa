// Building an endpoint's digest from its directory: the records and context
// notes of digest.log with their line numbers and the one DIGEST_SKIP line,
// the extractor's sessions with their pruning and boundaries, the config's
// precedence, and an id that names no endpoint.
#include <gtest/gtest.h>

#include <map>

#include "vyn/live/digest/digest_builder.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::live::digest {
namespace {

namespace fs = std::filesystem;
using term::DigestEntry;
using term::DigestItem;

struct BuilderHome {
    test_support::TempDir home;
    std::vector<std::string> lines;
    // Extractor output by session id; a missing id fails the run.
    std::map<std::string, std::vector<std::string>> outputs;
    // Variables of the extractor calls, in call order.
    std::vector<runtime::TemplateVars> runs;

    // Has to match the directory layout build_endpoint_digest reads, or the tests would see an
    // empty endpoint.
    fs::path dir(const std::string& id = "ep1") const { return home.path / "qavery" / id; }
    void write(const std::string& name, const std::string& text, const std::string& id = "ep1") const {
        testing::write_text(dir(id) / name, text);
    }
    // Writes the record and the manifest into one directory, with source_dir pointing back at it.
    // The argument is pasted at the end of the manifest and so must bring its own [digest] header.
    void register_adapter(const std::string& digest_keys) const {
        const auto adapters = home.path / "adapters" / "tool";
        testing::write_text(adapters / "record.toml",
                            "name = \"tool\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"" +
                                adapters.string() + "\"\nregistered_at_ms = 1\nactive = true\n");
        testing::write_text(adapters / "manifest.toml",
                            "[adapter]\nname = \"tool\"\nkind = \"harness\"\nversion = \"1.0.0\"\n"
                            "min_vyn_core_version = \"0.70.0\"\n\n" +
                                digest_keys);
    }
    // The callbacks capture this, so the returned sources must not outlive the fixture.
    DigestSources sources() {
        DigestSources s;
        s.home = home.path;
        s.diagnostic = [this](std::string_view line) { lines.emplace_back(line); };
        s.fill = [this](const DigestFillArgs& args) -> std::expected<std::vector<std::string>, std::string> {
            // Stored before the lookup, so a run that fails for an unknown session is counted too.
            runs.push_back(args.vars);
            auto it = outputs.find(args.vars.at("session_id"));
            if (it == outputs.end()) return std::unexpected(std::string("no such session"));
            return it->second;
        };
        return s;
    }
    term::Digest build(DigestOverride over = {}) {
        // Widens the window to 100 turns unless the test sets one; the default of 3 could hide
        // turns a test wants to count.
        over.window_turns = over.window_turns.value_or(100);
        return build_endpoint_digest("ep1", over, sources());
    }
};

// Does no JSON escaping, so the arguments must not contain quotes or backslashes. An empty ts
// leaves the key out altogether.
std::string record(const std::string& role, const std::string& text, const std::string& ts = "") {
    std::string out = "{\"role\":\"" + role + "\",\"text\":\"" + text + "\"";
    if (!ts.empty()) out += ",\"ts\":\"" + ts + "\"";
    return out + "}";
}

TEST(DigestBuilder, NothingToReadGivesNoTurnsAndNoLine) {
    BuilderHome h;
    EXPECT_TRUE(h.build().turns.empty());
    // A missing log is a normal state and raises no diagnostic.
    EXPECT_TRUE(h.lines.empty());
    // An id that breaks the rule names no directory, even one that exists.
    fs::create_directories(h.home.path / "qavery" / "..x");
    EXPECT_TRUE(build_endpoint_digest("../x", {}, h.sources()).turns.empty());
    EXPECT_TRUE(h.runs.empty());
}

TEST(DigestBuilder, LogRecordsKeepTheirLineNumbersAndOneLineNamesTheFirstBadLine) {
    BuilderHome h;
    h.write("digest.log", "\n" + record("input", "hi", "2") + "\n" +
                              "{\"context_kind\":\"note\",\"body\":\"ctx\",\"ts\":\"1\"}\n" + "not json\n" +
                              record("agent", "hello", "3") + "\n" + "{\"role\":\"wizard\"}\n");
    const auto digest = h.build();
    ASSERT_EQ(h.lines.size(), 1u);
    // Both drops share one diagnostic, which carries the reason of the first. Its line number
    // counts from one.
    EXPECT_EQ(h.lines[0],
              "DIGEST_SKIP:ep1 dropped=2 first_line=4 reason=not a valid contract record: invalid JSON at byte 2");
    // The context note (ts 1) sorts ahead of the input (ts 2): it opens a turn
    // without input; the input's turn holds the agent record.
    ASSERT_EQ(digest.turns.size(), 2u);
    EXPECT_FALSE(digest.turns[0].input);
    ASSERT_EQ(digest.turns[0].entries.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<DigestEntry::Context>(digest.turns[0].entries[0].value));
    EXPECT_EQ(digest.turns[1].input, "hi");
    EXPECT_EQ(digest.turns[1].input_seq, 1u);
    ASSERT_EQ(digest.turns[1].entries.size(), 1u);
    EXPECT_EQ(std::get<DigestEntry::Agent>(digest.turns[1].entries[0].value).seq, 4u);
}

TEST(DigestBuilder, AnExtractorReplacesTheLogRecordsAndPrunesRepeatsAcrossSessions) {
    BuilderHome h;
    h.register_adapter("[digest]\nstrategy = \"fetcher\"\nextractor = \"x\"\n");
    // The session s-info has no prepared output and does not run, because sessions.log lists the
    // sessions to use.
    h.write("info.json", R"({"id":"ep1","started":"","pid":1,"session_id":"s-info","state":"ready","adapter":"tool","cwd":"/work/p"})");
    h.write("sessions.log", R"({"ts":"t1","session_id":"s1","trigger":"boot","ordinal":1})"
                            "\n"
                            R"({"ts":"t2","session_id":"s2","trigger":"compact","ordinal":2})"
                            "\n"
                            R"({"ts":"t3","session_id":"s3","trigger":"clear","ordinal":3})"
                            "\n");
    // With an extractor the input record here is dropped while the context note stays. Its time
    // t2.5 places it after C at t2.1 and before the boundary at t3.
    h.write("digest.log", record("input", "ignored") + "\n{\"context_kind\":\"note\",\"body\":\"n\",\"ts\":\"t2.5\"}\n");
    h.outputs["s1"] = {record("input", "A", "t1.1"), record("agent", "B", "t1.2")};
    // Repeats A and B with the same times as in s1, which makes the earlier copies prunable, and
    // adds C as the one new record.
    h.outputs["s2"] = {record("input", "A", "t1.1"), record("agent", "B", "t1.2"), record("agent", "C", "t2.1")};
    h.outputs["s3"] = {record("input", "D", "t3.1"), "garbage"};
    const auto digest = h.build();
    ASSERT_EQ(h.runs.size(), 3u);
    EXPECT_EQ(h.runs[0].at("id"), "ep1");
    EXPECT_EQ(h.runs[0].at("session_id"), "s1");
    EXPECT_EQ(h.runs[0].at("adapter_name"), "tool");
    EXPECT_EQ(h.runs[0].at("cwd"), "/work/p");
    ASSERT_EQ(h.lines.size(), 1u);
    // The extractor's diagnostic names the session as well, and the line counts within that
    // session's output: garbage is the second line of s3.
    EXPECT_TRUE(h.lines[0].starts_with("DIGEST_SKIP:ep1 dropped=1 first_session=s3 first_line=2 reason="))
        << h.lines[0];
    // s1's A and B survive only in s2; the boundary before s2 would lead the
    // records and is dropped; the context note falls between C and the clear
    // boundary by time.
    ASSERT_EQ(digest.turns.size(), 2u) << term::digest_json_line(digest);
    EXPECT_EQ(digest.turns[0].input, "A");
    // The session number sits in the high 32 bits and the zero-based output line in the low ones,
    // so A as the first line of session 2 has the number 8589934592.
    EXPECT_EQ(digest.turns[0].input_seq, (std::uint64_t{2} << 32) | 0);
    const auto& entries = digest.turns[0].entries;
    // In order: B, C, the context note and the clear boundary. The boundary closes this turn, as D
    // opens the next one after it.
    ASSERT_EQ(entries.size(), 4u) << term::digest_json_line(digest);
    EXPECT_EQ(std::get<DigestEntry::Agent>(entries[0].value).seq, (std::uint64_t{2} << 32) | 1);
    EXPECT_EQ(std::get<DigestEntry::Agent>(entries[1].value).text, "C");
    EXPECT_EQ(std::get<DigestEntry::Context>(entries[2].value).body, "n");
    // A boundary takes its kind and time from the trigger and ts of the session it introduces.
    EXPECT_EQ(std::get<DigestEntry::Boundary>(entries[3].value), (DigestEntry::Boundary{"clear", "t3"}));
    EXPECT_EQ(digest.turns[1].input, "D");
    EXPECT_TRUE(digest.turns[1].entries.empty());
}

TEST(DigestBuilder, WithoutSessionsTheExtractorRunsOnceForTheRecordedSession) {
    BuilderHome h;
    h.register_adapter("[digest]\nstrategy = \"fetcher\"\nextractor = \"x\"\n");
    h.write("info.json", R"({"id":"ep1","started":"","pid":1,"session_id":"s-info","state":"ready","adapter":"tool"})");
    // There is no sessions.log, so the session id comes from info.json; any other id would find no
    // output here.
    h.outputs["s-info"] = {record("input", "only")};
    const auto digest = h.build();
    ASSERT_EQ(h.runs.size(), 1u);
    // The info record has no cwd, and the variable is then absent instead of empty.
    EXPECT_FALSE(h.runs[0].contains("cwd"));
    ASSERT_EQ(digest.turns.size(), 1u);
    EXPECT_TRUE(digest.turns[0].entries.empty());
}

// Packs session and line into one number in the same way as the builder, so the pruning can tell
// the sessions apart.
DigestItem rec(const std::string& text, std::uint64_t session, std::uint64_t line) {
    return DigestItem{DigestItem::Record{term::DigestRecord{term::DigestRole::Agent, text, {}, {}}, (session << 32) | line}};
}
// Carries no time, as the pruning test below depends on the order of the items alone.
DigestItem cut(const std::string& kind) {
    return DigestItem{DigestItem::Boundary{kind, std::nullopt}};
}

TEST(DigestBuilder, OnlyTheLastOfConsecutiveBoundariesSurvivesBetweenRecords) {
    // Session 1 yields X, session 2 nothing, session 3 Y; a trailing boundary.
    const std::vector<DigestItem> in = {cut("lead"), rec("X", 1, 0), cut("compact"), cut("clear"), rec("Y", 3, 0),
                                        cut("trail")};
    // The lead boundary has no record before it and the trail one none after it, so both go.
    // Between X and Y, compact gives way to the later clear.
    const std::vector<DigestItem> want = {rec("X", 1, 0), cut("clear"), rec("Y", 3, 0)};
    EXPECT_EQ(digest_prune_sessions(in), want);
    // A repeat within the latest session stays twice; the earlier session's copy goes.
    EXPECT_EQ(digest_prune_sessions({rec("Z", 1, 0), rec("Z", 2, 0), rec("Z", 2, 1)}),
              (std::vector<DigestItem>{rec("Z", 2, 0), rec("Z", 2, 1)}));
}

TEST(DigestBuilder, ConfigTakesTheOverrideThenTheSectionThenTheDefaults) {
    // With neither a section nor an override the window is 3 turns and the truncation 25.
    EXPECT_EQ(resolve_digest_config(std::nullopt, {}), (term::DigestConfig{3, 25, true, false}));
    runtime::manifest::Digest section;
    section.window_turns = 7;
    section.arg_truncation = 80;
    section.sprint_collapse = false;
    // Fields are resolved one by one: the window of 1 comes from the override, while 80 and false
    // fall through to the section.
    EXPECT_EQ(resolve_digest_config(section, DigestOverride{1, std::nullopt, std::nullopt}),
              (term::DigestConfig{1, 80, false, false}));
    // Zero in an override is a real value and not a missing one, so it wins over the section's 7
    // and 80.
    EXPECT_EQ(resolve_digest_config(section, DigestOverride{0, 0, true}), (term::DigestConfig{0, 0, true, false}));
}

// The marker's presence decides, since the file is written empty. The second build reads the
// directory again and sees it.
TEST(DigestBuilder, TheIdleMarkerDecidesWhetherTheLastTurnIsPartial) {
    BuilderHome h;
    h.write("digest.log", record("input", "go") + "\n");
    EXPECT_TRUE(h.build().turns.at(0).partial);
    h.write(".idle", "");
    EXPECT_FALSE(h.build().turns.at(0).partial);
}

TEST(DigestBuilder, ALogPastTheBoundReadsAsUnreadable) {
    BuilderHome h;
    const std::string line = record("input", "x") + "\n";
    std::string text;
    while (text.size() <= proto::limits::digest_log_bytes) text += line;
    // The loop stops at the first whole line that takes the text past the limit, so the file is
    // too long by at most one record.
    h.write("digest.log", text);
    EXPECT_TRUE(h.build().turns.empty());
    // An oversized log gives no turns and no skip line, the same result as a log that does not
    // exist.
    EXPECT_TRUE(h.lines.empty());
    // Cuts back to the largest whole number of records within the limit, so no half record is left
    // at the end. One line is 28 bytes; a limit of 100 would give 84, or three records.
    text.resize(proto::limits::digest_log_bytes - (proto::limits::digest_log_bytes % line.size()));
    h.write("digest.log", text);
    // Asks for a window of 3, which shows that the log is read again without building a turn for
    // every record in it.
    EXPECT_EQ(h.build({3, std::nullopt, std::nullopt}).turns.size(), 3u);
}

}  // namespace
}  // namespace vyn::live::digest
