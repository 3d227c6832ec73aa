#include <gtest/gtest.h>

#include <string>

#include "vyn/store/monic/monic.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::store {
namespace {

const std::string full_monic =
    R"({"id":"m","triggers":[{"kind":"content","pattern":"p","regex":false}],"text":"t","set_ms":1,"origin":"manual"})";

TEST(MonicRecord, ReadsTheOlderFormAsASenderMonic) {
    auto m = monic_parse_text(R"({"peer":"bob","text":"t","set_ms":1,"origin":"clone"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Monic{"bob", {Trigger{TriggerKind::Sender, "bob", false}}, "t", 1, MonicOrigin::Clone}));
    // Without origin it is neither form.
    EXPECT_FALSE(monic_parse_text(R"({"peer":"bob","text":"t","set_ms":1})"));
    // The current form wins: a stray peer key is skipped and adds no trigger.
    auto current = monic_parse_text(R"({"id":"x","peer":"bob","text":"t","set_ms":1,"origin":"manual"})");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, "x");
    EXPECT_TRUE(current->triggers.empty());
}

TEST(MonicRecord, RefusesWhatTheStrictRulesRefuse) {
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        {"origin in other case", R"({"id":"m","text":"t","set_ms":1,"origin":"Manual"})"},
        {"underscore for hyphen", R"({"id":"m","text":"t","set_ms":1,"origin":"knock_approve"})"},
        {"origin null", R"({"id":"m","text":"t","set_ms":1,"origin":null})"},
        {"triggers null", R"({"id":"m","triggers":null,"text":"t","set_ms":1,"origin":"manual"})"},
        {"regex null",
         R"({"id":"m","triggers":[{"kind":"sender","pattern":"p","regex":null}],"text":"t","set_ms":1,"origin":"manual"})"},
        {"kind in other case",
         R"({"id":"m","triggers":[{"kind":"Sender","pattern":"p"}],"text":"t","set_ms":1,"origin":"manual"})"},
        {"trigger without pattern",
         R"({"id":"m","triggers":[{"kind":"sender"}],"text":"t","set_ms":1,"origin":"manual"})"},
        {"repeated id, equal values", R"({"id":"m","id":"m","text":"t","set_ms":1,"origin":"manual"})"},
        {"repeated kind in a trigger",
         R"({"id":"m","triggers":[{"kind":"sender","kind":"sender","pattern":"p"}],"text":"t","set_ms":1,"origin":"manual"})"},
        {"negative set_ms", R"({"id":"m","text":"t","set_ms":-1,"origin":"manual"})"},
        {"fraction set_ms", R"({"id":"m","text":"t","set_ms":1.5,"origin":"manual"})"},
        {"exponent set_ms", R"({"id":"m","text":"t","set_ms":1e3,"origin":"manual"})"},
        {"string set_ms", R"({"id":"m","text":"t","set_ms":"1","origin":"manual"})"},
        {"past 2^64-1", R"({"id":"m","text":"t","set_ms":18446744073709551616,"origin":"manual"})"},
        {"missing text", R"({"id":"m","set_ms":1,"origin":"manual"})"},
        {"not json", "not json"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(monic_read(c.text)) << c.why;
        EXPECT_FALSE(monic_parse_text(c.text)) << c.why;
    }
}

TEST(MonicRecord, DefaultsUnknownKeysAndBothRenderings) {
    auto m = monic_read(
        R"({"id":"m","text":"t","set_ms":18446744073709551615,"origin":"knock-approve","x":{"a":[1,{"b":null}]},"x":2})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->set_ms, 18446744073709551615ULL);
    EXPECT_TRUE(m->triggers.empty());
    EXPECT_EQ(
        *monic_render(*m, JsonLayout::Compact),
        R"({"id":"m","triggers":[],"text":"t","set_ms":18446744073709551615,"origin":"knock-approve"})");

    auto two = monic_read(
        R"({"id":"m","triggers":[{"kind":"content","pattern":"a"},{"kind":"sender","pattern":"b","regex":true}],"text":"t","set_ms":2,"origin":"clone"})");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*monic_render(*two, JsonLayout::Indented),
              "{\n"
              "  \"id\": \"m\",\n"
              "  \"triggers\": [\n"
              "    {\n"
              "      \"kind\": \"content\",\n"
              "      \"pattern\": \"a\",\n"
              "      \"regex\": false\n"
              "    },\n"
              "    {\n"
              "      \"kind\": \"sender\",\n"
              "      \"pattern\": \"b\",\n"
              "      \"regex\": true\n"
              "    }\n"
              "  ],\n"
              "  \"text\": \"t\",\n"
              "  \"set_ms\": 2,\n"
              "  \"origin\": \"clone\"\n"
              "}");
    // What is written reads back the same.
    EXPECT_EQ(monic_parse_text(*monic_render(*two, JsonLayout::Indented)), two.value());
    EXPECT_TRUE(monic_read(full_monic));
}

TEST(MonicText, CommandAndTriggerKinds) {
    EXPECT_EQ(*monic_add_command("bob", "say \"hi\" $HOME"),
              "printf '%s' \"say \"hi\" $HOME\" | vyn endpoint monic add --target bob --triggers "
              "'[{\"kind\":\"sender\",\"pattern\":\"bob\",\"regex\":false}]'");
    EXPECT_TRUE(monic_update_command("bob", "<instruction>")->find(" monic update --target bob ") !=
                std::string::npos);
    EXPECT_EQ(monic_trigger_kinds_text(monic_trigger_kinds()),
              "Trigger kinds:\n"
              "  sender \u2014 the proven sender id (evaluated today)\n"
              "  content \u2014 the message body (evaluated today)\n"
              "  json \u2014 a custom payload (evaluated today)\n"
              "  user-input \u2014 what you type (evaluated today)\n"
              "  agent-output \u2014 what the agent writes (evaluated today)\n");
}

Monic monic_with(std::vector<Trigger> triggers) {
    return Monic{"m", std::move(triggers), "t", 1, MonicOrigin::Manual};
}

TEST(MonicMatching, TriggersFireByKindAndPattern) {
    struct Case {
        Trigger trigger;
        TriggerKind asked;
        std::string text;
        bool fires;
    };
    const Case cases[] = {
        {{TriggerKind::Content, "Deploy", false}, TriggerKind::Content, "we will deploy at noon", true},
        {{TriggerKind::Content, "deploy now", false}, TriggerKind::Content, "deploy  now", false},
        {{TriggerKind::Content, "straße", false}, TriggerKind::Content, "STRASSE", false},
        {{TriggerKind::Content, "ΟΔΟΣ", false}, TriggerKind::Content, "οδος", true},
        {{TriggerKind::Content, "ΟΔΟΣ", false}, TriggerKind::Content, "οδοσ", false},
        {{TriggerKind::Sender, "^bob$", true}, TriggerKind::Sender, "bob", true},
        {{TriggerKind::Sender, "^bob$", true}, TriggerKind::Sender, "bobby", false},
        {{TriggerKind::Sender, "(?i)BOB", true}, TriggerKind::Sender, "bob", true},
        {{TriggerKind::Sender, "BOB", true}, TriggerKind::Sender, "bob", false},
        {{TriggerKind::Content, "(", true}, TriggerKind::Content, "(", false},
        {{TriggerKind::Content, "", false}, TriggerKind::Content, "", true},
        // A kind is only held against its own text.
        {{TriggerKind::Content, "bob", false}, TriggerKind::Sender, "bob", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trigger_fires(c.trigger, c.asked, c.text), c.fires)
            << c.trigger.pattern << " on " << c.text;

    // A regex that does not compile does not stop a literal of the same monic.
    const Monic both = monic_with({{TriggerKind::Content, "(", true}, {TriggerKind::Content, "ship", false}});
    EXPECT_TRUE(monic_fires(both, TriggerKind::Content, "Ship it"));
    EXPECT_FALSE(monic_fires(both, TriggerKind::Content, "hold ("));
    EXPECT_FALSE(monic_fires(monic_with({}), TriggerKind::Content, "anything"));
}

}  // namespace
}  // namespace vyn::store
