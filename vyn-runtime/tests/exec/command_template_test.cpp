// Command templates: cutting into words, strict and lenient filling, the
// placeholder scans registration uses, captured [env] values as variables, and
// the messages of the runtime's errors.
#include "vyn/runtime/exec/command_template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::runtime {

namespace {

using ::testing::ElementsAre;
using Words = std::vector<std::string>;

TEST(SplitCommandWords, Cases) {
    struct Case {
        std::string_view what;
        std::string text;
        Words want;
    };
    const Case cases[] = {
        {"quoted placeholders",
         R"(tar -xf "{archive}" -C "{dest}")",
         {"tar", "-xf", "{archive}", "-C", "{dest}"}},
        {"an empty pair of quotes is an empty word", "a \"\" b", {"a", "", "b"}},
        {"an unclosed quote runs to the end", "\"unclosed value", {"unclosed value"}},
        {"backslashes are plain", R"(C:\Program Files\x.exe)", {R"(C:\Program)", R"(Files\x.exe)"}},
        {"white space only", "   ", {}},
        {"empty", "", {}},
        {"touching pieces form one word", "a\"b c\"d", {"ab cd"}},
        {"single quotes are plain", "echo 'a b'", {"echo", "'a", "b'"}},
        {"runs of white space give no empty word", "\t a \n\r  b\v\f", {"a", "b"}},
        // no-break space, ideographic space and line separator separate words too
        {"non-ASCII white space", "a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
        {"quoted non-ASCII white space stays", "\"a\u00a0b\"", {"a\u00a0b"}},
        {"other non-ASCII characters are word characters", "Σίσυφος \"ϰ λ\"", {"Σίσυφος", "ϰ λ"}},
        {"an ill-formed byte is kept as it is", "a\xff b", {"a\xff", "b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_command_words(c.text), c.want) << c.what;
}

TEST(ExpandTemplateWord, FillsOrNamesTheMissingKey) {
    const TemplateVars vars = {{"id", "ep-1"}, {"", "empty key"}, {"v", "{id}"}, {"sp", " a b "}};
    struct Case {
        std::string text;
        bool fills;
        std::string want;  // the text, or the error's message
    };
    const Case cases[] = {
        {"x-{id}-y", true, "x-ep-1-y"},
        {"a}b", true, "a}b"},
        {"{}", true, "empty key"},
        // a value is never expanded again
        {"{v}", true, "{id}"},
        {"{sp}", true, " a b "},
        {"no braces", true, "no braces"},
        {"{session_id}", false, "no value for substitution key {session_id} in command: {session_id}"},
        // a key is the text between the braces, untrimmed
        {"{ id }", false, "no value for substitution key { id } in command: { id }"},
        {"x{abcdefghijklmnopqrstuvwxyz", false,
         "no value for substitution key {abcdefghijklmnop} in command: x{abcdefghijklmnopqrstuvwxyz"},
        // sixteen characters, not bytes
        {"{ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣ", false,
         "no value for substitution key {ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠ} in command: {ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣ"},
        {"{id} {", false, "no value for substitution key {} in command: {id} {"},
    };
    for (const Case& c : cases) {
        const auto got = expand_template_word(c.text, vars);
        if (c.fills) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().kind, RuntimeError::Kind::UnknownKey);
            EXPECT_EQ(got.error().text(), c.want);
        }
    }
}

TEST(ExpandCommandArgv, AValueStaysInItsOneArgument) {
    const auto tar = expand_command_argv(R"(tar -xf "{archive}" -C "{dest}")",
                                         {{"archive", "a b.tgz"}, {"dest", "/tmp/out dir"}});
    ASSERT_TRUE(tar);
    EXPECT_THAT(*tar, ElementsAre("tar", "-xf", "a b.tgz", "-C", "/tmp/out dir"));

    // spaces and quotes in a value neither split nor join words
    const auto run = expand_command_argv("run --name {id}", {{"id", "two \"quoted\" words"}});
    ASSERT_TRUE(run);
    EXPECT_THAT(*run, ElementsAre("run", "--name", "two \"quoted\" words"));

    const auto empty = expand_command_argv(" \t ", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ExpandCommandArgv, AMissingKeyNamesTheWholeTemplate) {
    const auto got = expand_command_argv("pilot --resume {session_id} --id {id}", {{"id", "x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "no value for substitution key {session_id} in command: pilot --resume {session_id} --id {id}");
}

TEST(SubstituteAdapterKeys, FillsOnlyTheInstallKeysItIsGiven) {
    struct Case {
        std::string text;
        std::optional<std::string_view> dir, name, node;
        std::string want;
    };
    const Case cases[] = {
        {R"({adapter_dir}\bin\tool --id {id})", "C:/a", std::nullopt, std::nullopt,
         R"(C:/a\bin\tool --id {id})"},
        {"a{b", "d", "n", "h", "a{b"},
        {"{adapter_name}@{node} {adapter_dir}", std::nullopt, "pilot", "box", "pilot@box {adapter_dir}"},
        // the first `}` closes the first `{`: the key is " {adapter_name", not one of the three
        {"x{ {adapter_name}", std::nullopt, "p", std::nullopt, "x{ {adapter_name}"},
        {"{node} x{", std::nullopt, std::nullopt, "n", "n x{"},
        {"{node}{node}}", std::nullopt, std::nullopt, "n", "nn}"},
        {"{adapter_dir} {session_id} {", std::nullopt, std::nullopt, std::nullopt,
         "{adapter_dir} {session_id} {"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(substitute_adapter_keys(c.text, c.dir, c.name, c.node), c.want) << c.text;
}

TEST(TemplateVarsSetAdapter, TheCallersValueWins) {
    TemplateVars vars = {{"adapter_dir", "/mine"}};
    template_vars_set_adapter(vars, std::filesystem::path("/opt/adapters/pilot"), "pilot");
    EXPECT_EQ(vars["adapter_dir"], "/mine");
    EXPECT_EQ(vars["adapter_name"], "pilot");

    TemplateVars lossy;
    template_vars_set_adapter(lossy, std::filesystem::path("/opt/\xff"), std::nullopt);
    EXPECT_EQ(lossy["adapter_dir"], "/opt/\xef\xbf\xbd");
    EXPECT_FALSE(lossy.contains("adapter_name"));
}

TEST(ExpandHomePrefix, Cases) {
    struct Case {
        std::string value;
        std::optional<std::string_view> home;
        std::string want;
    };
    const Case cases[] = {
        {"~/tools", R"(C:\Users\me\)", R"(C:\Users\me/tools)"},
        {"~\\tools", "/home/me//", "/home/me/tools"},
        {"~", "/home/me/", "/home/me/"},
        {"~/tools", std::nullopt, "~/tools"},
        {"~/tools", "", "~/tools"},
        {"~/tools", "/home/\xff", "~/tools"},
        {"~me/x", "/home/me", "~me/x"},
        {"/abs/~/x", "/home/me", "/abs/~/x"},
        {"~/", "/home/me", "/home/me"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand_home_prefix(c.value, c.home), c.want) << c.value;
}

TEST(ManifestInjectEnv, ReadEntriesBecomeVariables) {
    manifest::Manifest m;
    m.env["TOOLS"] = {manifest::EnvDirection::Read, "~/tools", std::nullopt};
    m.env["TOKEN"] = {manifest::EnvDirection::Read, "default-token", std::nullopt};
    m.env["NOVALUE"] = {manifest::EnvDirection::Read, std::nullopt, std::nullopt};
    m.env["SET"] = {manifest::EnvDirection::Inject, "{id}", std::nullopt};
    m.env["KEPT"] = {manifest::EnvDirection::Read, "entry", std::nullopt};

    TemplateVars vars = {{"KEPT", "caller"}};
    manifest_inject_env(vars, m, {{"TOKEN", "~/captured"}, {"SET", "x"}}, R"(C:\Users\me\)");
    EXPECT_EQ(vars, (TemplateVars{{"KEPT", "caller"},
                                  {"TOKEN", R"(C:\Users\me/captured)"},
                                  {"TOOLS", R"(C:\Users\me/tools)"}}));

    TemplateVars homeless;
    manifest_inject_env(homeless, m, {}, std::nullopt);
    EXPECT_EQ(homeless["TOOLS"], "~/tools");
}

TEST(TemplateScans, PlaceholdersAndUnterminatedBraces) {
    EXPECT_THAT(template_placeholders("{a} {b} {c"), ElementsAre("a", "b"));
    EXPECT_THAT(template_placeholders("{a}{a}{}"), ElementsAre("a", "a", ""));
    // a `}` closes only the `{` before it
    EXPECT_THAT(template_placeholders("}{x{y}z}"), ElementsAre("x{y"));
    EXPECT_TRUE(has_unterminated_placeholder("{a} {b} {c"));
    EXPECT_FALSE(has_unterminated_placeholder("}{a}"));
    EXPECT_FALSE(has_unterminated_placeholder("plain"));
    EXPECT_TRUE(has_unterminated_placeholder("{a}}{"));
}

TEST(TemplateKeys, WhatARoleMayUse) {
    EXPECT_TRUE(is_template_key_allowed("notif", "notif_body"));
    EXPECT_FALSE(is_template_key_allowed("self", "notif_body"));
    for (std::string_view role : {"self", "resume", "psyche_init", "notif", "anything"})
        EXPECT_TRUE(is_template_key_allowed(role, "node")) << role;
    EXPECT_FALSE(is_template_key_allowed("self", "Node"));
    EXPECT_FALSE(is_template_key_allowed("self", "cwd"));
    EXPECT_EQ(BASE_TEMPLATE_KEYS.size(), 13u);
}

TEST(RuntimeError, Messages) {
    using namespace std::chrono_literals;
    EXPECT_EQ(RuntimeError::empty_command().text(), "command template produced an empty command");
    EXPECT_EQ(RuntimeError::no_role("worker").text(), "manifest declares no [session.worker] role");
    EXPECT_EQ(RuntimeError::spawn("No such file or directory").text(),
              "failed to spawn session: No such file or directory");
    EXPECT_EQ(RuntimeError::timeout("pilot --echo", 90s).text(),
              "bounded invocation timed out after 90s (killed): pilot --echo");
    const std::pair<std::chrono::nanoseconds, std::string_view> budgets[] = {
        {0s, "0ns"},        {300s, "300s"},      {1500ms, "1.5s"},
        {250ms, "250ms"},   {1'250us, "1.25ms"}, {1us, "1µs"},
        {1'500ns, "1.5µs"}, {999ns, "999ns"},    {1'000'000'001ns, "1.000000001s"},
    };
    for (const auto& [d, want] : budgets)
        EXPECT_EQ(format_budget(d), want);
}

}  // namespace

}  // namespace vyn::runtime
