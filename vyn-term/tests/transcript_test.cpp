#include <gtest/gtest.h>

#include "vyn/term/digest_projection.hpp"
#include "vyn/term/transcript.hpp"

namespace vyn::term {
namespace {

using Agent = DigestEntry::Agent;
using Sprint = DigestEntry::ToolSprint;
using Boundary = DigestEntry::Boundary;
using Context = DigestEntry::Context;

DigestItem input(std::string text, std::uint64_t seq) {
    return {DigestItem::Record{{DigestRole::Input, std::move(text), std::nullopt, std::nullopt}, seq}};
}
DigestItem agent(std::string text, std::uint64_t seq, std::optional<std::string> ts = std::nullopt) {
    return {DigestItem::Record{{DigestRole::Agent, std::move(text), std::nullopt, std::move(ts)}, seq}};
}
DigestItem tool(std::string name, std::string arg, std::uint64_t seq,
                std::optional<std::string> ts = std::nullopt) {
    return {DigestItem::Record{
        {DigestRole::Tool, "", ToolRef{std::move(name), std::move(arg)}, std::move(ts)}, seq}};
}
DigestItem boundary(std::string kind) {
    return {DigestItem::Boundary{std::move(kind), std::nullopt}};
}
DigestItem context(std::string kind, std::string body) {
    return {DigestItem::Context{{std::move(kind), std::move(body), std::nullopt}}};
}

TEST(DigestJson, IsExternallyTaggedWithAbsentOptionalsLeftOut) {
    Digest digest{{
        Turn{std::nullopt, {{Boundary{"clear", std::nullopt}}}, std::nullopt, false},
        Turn{"fix it",
             {{Agent{"on it", 4, "t1"}},
              {Sprint{{{"Read", "a.txt"}, {"Edit", ""}}, 5, std::nullopt}},
              {Context{"note", "body", std::nullopt}}},
             3,
             true},
    }};
    auto text = digest_json_line(digest);
    EXPECT_EQ(text,
              R"({"turns":[{"entries":[{"Boundary":{"kind":"clear"}}]},)"
              R"({"input":"fix it","entries":[{"Agent":{"text":"on it","seq":4,"ts":"t1"}},)"
              R"({"ToolSprint":{"tools":[{"name":"Read","arg":"a.txt"},{"name":"Edit","arg":""}],"seq":5}},)"
              R"({"Context":{"kind":"note","body":"body"}}],"input_seq":3,"partial":true}]})");
    auto back = digest_from_json_text(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, digest);
}

TEST(DigestJson, ReadsNullOptionalsAndRefusesMalformedEntries) {
    auto ok = digest_from_json_text(
        R"({"turns":[{"input":null,"entries":[{"Agent":{"text":"x","seq":null,"ts":null}}],"input_seq":null}]})");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->turns[0],
              (Turn{std::nullopt, {{Agent{"x", std::nullopt, std::nullopt}}}, std::nullopt, false}));
    for (const char* bad : {R"({})", R"({"turns":[{"entries":[{"Robot":{}}]}]})",
                            R"({"turns":[{"entries":[{"Agent":{"text":"x"},"Boundary":{"kind":"k"}}]}]})",
                            R"({"turns":[{"entries":[{"Agent":{"seq":1}}]}]})",
                            R"({"turns":[{"entries":[],"input_seq":-1}]})", "[]", "{"}) {
        EXPECT_FALSE(digest_from_json_text(bad).has_value()) << bad;
    }
}

TEST(ProjectTranscriptText, AcceptsContractRecordsAndSaysWhyOthersFail) {
    auto agent_rec =
        project_transcript_text(R"({"role":"agent","text":"hi","ts":"2024-01-01T00:00:00Z","x":1})");
    ASSERT_TRUE(agent_rec.has_value());
    EXPECT_EQ(*agent_rec, (DigestRecord{DigestRole::Agent, "hi", std::nullopt, "2024-01-01T00:00:00Z"}));
    auto tool_rec = project_transcript_text(R"({"role":"tool","tool":{"name":"Bash","arg":"ls -la"}})");
    ASSERT_TRUE(tool_rec.has_value());
    EXPECT_EQ(*tool_rec, (DigestRecord{DigestRole::Tool, "", ToolRef{"Bash", "ls -la"}, std::nullopt}));

    const std::pair<const char*, const char*> failures[] = {
        {R"({"role":"tool","text":"ls"})", "role \"tool\" without a `tool` object"},
        {R"({"role":"tool","tool":null})", "role \"tool\" without a `tool` object"},
        {R"({"role":"robot","text":"x"})",
         "not a valid contract record: field `role`: expected one of input, agent, tool"},
        {R"({"text":"x"})", "not a valid contract record: missing field `role`"},
        {R"({"role":"agent","text":7})", "not a valid contract record: field `text`: expected a string"},
        {R"({"role":"tool","tool":{"name":"x"}})",
         "not a valid contract record: field `tool`: missing field `arg`"},
        {R"(["agent","x"])", "not a valid contract record: expected an object"},
        {R"(plain words)", "not a valid contract record: invalid JSON at byte 1"},
    };
    for (const auto& [line, reason] : failures) {
        auto r = project_transcript_text(line);
        ASSERT_FALSE(r.has_value()) << line;
        EXPECT_EQ(r.error(), reason) << line;
    }
}

TEST(DigestRecordParse, NeedsAnObjectWithAKnownRole) {
    EXPECT_TRUE(digest_record_parse(R"({"role":"input","text":"go"})").has_value());
    EXPECT_TRUE(digest_record_parse(R"({"role":"tool"})").has_value());
    for (const char* bad : {"", "{}", R"({"role":"Input"})", R"({"role":"agent"} trailing)", "null"}) {
        EXPECT_FALSE(digest_record_parse(bad).has_value()) << bad;
    }
}

TEST(ParseContextLine, TakesOnlyObjectsWithAContextKind) {
    EXPECT_EQ(parse_context_line(R"({"context_kind":"note","body":"b","ts":"t"})"),
              (ContextRecord{"note", "b", "t"}));
    EXPECT_EQ(parse_context_line(R"({"context_kind":"note","body":"b"})"),
              (ContextRecord{"note", "b", std::nullopt}));
    for (const char* other : {R"({"role":"agent","text":"context_kind"})", R"({"context_kind":"note"})",
                              R"({"context_kind":3,"body":"b"})", R"(["context_kind"])", "context_kind"}) {
        EXPECT_EQ(parse_context_line(other), std::nullopt) << other;
    }
}

TEST(ProjectDigest, FormsTurnsFromInputsWithEntriesInPlace) {
    std::vector<DigestItem> items = {
        agent("before any input", 0), input("first", 1),    agent("answer", 2, "t2"),
        tool("Read", "a", 3, "t3"),   tool("Grep", "b", 4), context("note", "n"),
        tool("Edit", "c", 5),         boundary("compact"),  input("second", 6),
    };
    auto digest = project_digest(items, DigestConfig{.window_turns = 10});
    ASSERT_EQ(digest.turns.size(), 3u);
    EXPECT_EQ(digest.turns[0],
              (Turn{std::nullopt, {{Agent{"before any input", 0, std::nullopt}}}, std::nullopt, false}));
    EXPECT_EQ(digest.turns[1], (Turn{"first",
                                     {{Agent{"answer", 2, "t2"}},
                                      {Sprint{{{"Read", "a"}, {"Grep", "b"}}, 3, "t3"}},
                                      {Context{"note", "n", std::nullopt}},
                                      {Sprint{{{"Edit", "c"}}, 5, std::nullopt}},
                                      {Boundary{"compact", std::nullopt}}},
                                     1,
                                     false}));
    EXPECT_EQ(digest.turns[2], (Turn{"second", {}, 6, true}));

    auto apart = project_digest(items, DigestConfig{.window_turns = 10, .sprint_collapse = false});
    ASSERT_EQ(apart.turns[1].entries.size(), 6u);
    EXPECT_EQ(apart.turns[1].entries[2], (DigestEntry{Sprint{{{"Grep", "b"}}, 4, std::nullopt}}));
}

TEST(ProjectDigest, KeepsTheWindowAndMarksOnlyABusyLastTurnPartial) {
    std::vector<DigestItem> items;
    for (std::uint64_t i = 0; i < 5; ++i)
        items.push_back(input("q" + std::to_string(i), i));
    auto last3 = project_digest(items, DigestConfig{});
    ASSERT_EQ(last3.turns.size(), 3u);
    EXPECT_EQ(last3.turns.front().input, "q2");
    EXPECT_TRUE(last3.turns.back().partial);
    EXPECT_FALSE(last3.turns.front().partial);

    auto idle = project_digest(items, DigestConfig{.window_turns = 1, .idle = true});
    ASSERT_EQ(idle.turns.size(), 1u);
    EXPECT_EQ(idle.turns[0], (Turn{"q4", {}, 4, false}));

    EXPECT_TRUE(project_digest(items, DigestConfig{.window_turns = 0}).turns.empty());
    EXPECT_TRUE(project_digest({}, DigestConfig{}).turns.empty());
}

TEST(ProjectDigest, CutsToolArgumentsByCharacters) {
    const std::tuple<const char*, std::uint64_t, const char*> cases[] = {
        {"short", 25, "short"},
        {"exactly5", 8, "exactly5"},
        {"abcdefghij", 4, "abcd…"},
        {"héllo wörld", 5, "héllo…"},  // two-byte characters count once
        {"日本語のテキスト", 3, "日本語…"},
        {"x", 0, "…"},
        {"", 0, ""},
    };
    for (const auto& [arg, limit, want] : cases) {
        auto digest = project_digest({tool("T", arg, 0)}, DigestConfig{.arg_truncation = limit});
        const auto& sprint = std::get<Sprint>(digest.turns.at(0).entries.at(0).value);
        EXPECT_EQ(sprint.tools.at(0).arg, want) << arg << " / " << limit;
    }
}

TEST(TranscriptProjection, SkipsBlankLinesAndListsDroppedOnesByLineNumber) {
    std::vector<std::string> lines = {
        R"({"role":"input","text":"go"})",
        "   ",
        R"({"role":"agent","text":"ok"})",
        "garbage",
        "",
        R"({"role":"tool","text":"no tool"})",
        R"({"role":"tool","tool":{"name":"Bash","arg":"make test"}})",
    };
    auto result = transcript_projection(lines, DigestConfig{});
    EXPECT_EQ(result.parsed, 3u);
    ASSERT_EQ(result.dropped.size(), 2u);
    EXPECT_EQ(result.dropped[0], (DroppedLine{4, "garbage", "not a valid contract record: invalid JSON at byte 1"}));
    EXPECT_EQ(result.dropped[1].line, 6u);
    EXPECT_EQ(result.dropped[1].reason, "role \"tool\" without a `tool` object");
    ASSERT_EQ(result.digest.turns.size(), 1u);
    EXPECT_EQ(result.digest.turns[0],
              (Turn{"go",
                    {{Agent{"ok", 2, std::nullopt}}, {Sprint{{{"Bash", "make test"}}, 6, std::nullopt}}},
                    0,
                    true}));
}

}  // namespace
}  // namespace vyn::term

namespace vyn::term {
namespace {

TEST(DigestRecordKey, JoinsRoleStampTextAndToolWithoutNormalising) {
    using namespace std::string_literals;
    const DigestRecord plain{DigestRole::Agent, "hi", std::nullopt, std::nullopt};
    EXPECT_EQ(digest_record_key(plain), "Agent\0\0hi\0"s);
    DigestRecord tool = plain;
    tool.tool = ToolRef{"", ""};
    EXPECT_EQ(digest_record_key(tool), "Agent\0\0hi\0\x01"s);
    DigestRecord stamped = plain;
    stamped.ts = "";
    EXPECT_EQ(digest_record_key(stamped), digest_record_key(plain));
    DigestRecord shouted = plain;
    shouted.text = "HI";
    EXPECT_NE(digest_record_key(shouted), digest_record_key(plain));
    DigestRecord input = plain;
    input.role = DigestRole::Input;
    EXPECT_NE(digest_record_key(input), digest_record_key(plain));
    const DigestRecord full{DigestRole::Tool, "t", ToolRef{"Read", "a.txt"}, "2026"};
    EXPECT_EQ(digest_record_key(full), "Tool\0" "2026\0t\0Read\x01" "a.txt"s);
}

}  // namespace
}  // namespace vyn::term
