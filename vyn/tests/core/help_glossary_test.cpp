// The control-surface glossary lands at the end of exactly its 14 help pages
// of the real command tree, short and long, and nowhere else; the trigger
// kinds at the end of their 3 monic pages.
#include "vyn/cli/core/help_glossary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

#include "vyn/cli/core/help.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/program/dispatch.hpp"

namespace vyn::cli {
namespace {

// Every command's words below the root mapped to its after-help.
std::map<std::string, std::string> after_helps(const Command& root) {
    std::map<std::string, std::string> out;
    // The walker is a `std::function` because it calls itself by name. The root gets no entry, and
    // deeper names are joined by spaces, as in `endpoint monic add`.
    std::function<void(const Command&, const std::string&)> walk = [&](const Command& cmd,
                                                                       const std::string& at) {
        for (const auto& sub : cmd.subcommands) {
            const std::string words = at.empty() ? sub.name : at + " " + sub.name;
            out[words] = sub.after_help_text;
            walk(sub, words);
        }
    };
    walk(root, "");
    return out;
}

// Follows the words down from the root. A word that is not found is skipped without an error, so
// callers compare the length with the number of words plus one: `knock send` must give three
// steps. The path points into `root`, which has to outlive it.
CommandPath path_to(const Command& root, const GlossaryPath& words) {
    CommandPath path{&root};
    for (std::string_view word : words)
        for (const auto& sub : path.back()->subcommands)
            if (sub.name == word) {
                path.push_back(&sub);
                break;
            }
    return path;
}

// Joins the words just as `after_helps` builds its keys, so the result can be looked up in its
// maps.
std::string words_of(const GlossaryPath& path) {
    std::string out;
    for (std::string_view w : path)
        out += (out.empty() ? "" : " ") + std::string(w);
    return out;
}

TEST(HelpGlossary, TheSurfaceGlossaryEndsExactlyItsFourteenPages) {
    const Command plain = cli_command();
    const Command glossed = attach_surface_glossary(cli_command());
    const std::string text = surface_glossary_text();
    ASSERT_TRUE(
        text.starts_with("Control surfaces:\n  MSG — direct messages (a grant binds the single sender)\n"));
    ASSERT_EQ(surface_glossary_paths().size(), 14u);

    auto before = after_helps(plain);
    auto after = after_helps(glossed);
    ASSERT_EQ(before.size(), after.size());
    // Each listed page is checked and then erased from both maps, so that what remains is exactly
    // the pages the glossary must not touch.
    for (const auto& path : surface_glossary_paths()) {
        const std::string words = words_of(path);
        // Checked before the lookup, because `[]` on a missing key would add an empty entry to the
        // map.
        ASSERT_TRUE(after.contains(words)) << words;
        EXPECT_EQ(after[words], text) << words;
        before.erase(words);
        after.erase(words);
    }
    EXPECT_EQ(before, after);  // every other page is as it was
    // The listed pages are erased by now, so finding these two shows that they exist and are not
    // on the list. The comparison above has already shown them unchanged.
    EXPECT_TRUE(after.contains("knock deny"));
    EXPECT_TRUE(after.contains("endpoint access revoke"));

    for (const GlossaryPath& words :
         {GlossaryPath{"knock", "send"}, GlossaryPath{"node", "access", "allow"}}) {
        const CommandPath path = path_to(glossed, words);
        ASSERT_EQ(path.size(), words.size() + 1);
        for (bool long_help : {false, true}) {
            const std::string page = render_help(path, long_help);
            // Searched from the end, so that the check below measures from the last occurrence of
            // the text.
            EXPECT_NE(page.rfind(text), std::string::npos)
                << words_of(words) << (long_help ? " --help" : " -h");
            EXPECT_EQ(page.substr(page.rfind(text) + text.size()).find_first_not_of('\n'), std::string::npos)
                << page;  // nothing follows the glossary
        }
    }
}

// The page of `words` in the tree every command line is parsed against.
std::string page_of(const Command& root, const GlossaryPath& words, bool long_help) {
    const CommandPath path = path_to(root, words);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(path.size(), words.size() + 1) << words_of(words);
    return render_help(path, long_help);
}

TEST(HelpGlossary, BothGlossariesLandOnTheirOwnPagesOnly) {
    const Command plain = cli_command();
    const Command glossed = attach_help_glossaries(cli_command());
    const std::string surfaces = surface_glossary_text();
    const std::string triggers = trigger_glossary_text();
    ASSERT_TRUE(triggers.starts_with("Trigger kinds:\n  sender \u2014 the proven sender id")) << triggers;
    ASSERT_EQ(trigger_glossary_paths().size(), 3u);

    auto before = after_helps(plain);
    auto after = after_helps(glossed);
    // Both lists are erased from the same maps, which also proves them disjoint: a page on both
    // would already be gone in the second round, read as empty and fail against the trigger text.
    for (const auto& [paths, text] :
         {std::pair{surface_glossary_paths(), surfaces}, std::pair{trigger_glossary_paths(), triggers}})
        for (const auto& path : paths) {
            const std::string words = words_of(path);
            EXPECT_EQ(after[words], text) << words;
            before.erase(words);
            after.erase(words);
        }
    EXPECT_EQ(before, after);

    // The prepared tree carries both, each at the very end of the page.
    const Command prepared = prepared_cli_command();
    // Each entry holds the words, whether the long help is asked for, and the text that must end
    // the page. `endpoint monic` is there as a group whose own page carries the glossary, beside
    // two of its subcommands.
    const std::vector<std::tuple<GlossaryPath, bool, std::string>> ends{
        {{"endpoint", "monic", "add"}, true, triggers},
        {{"endpoint", "monic", "update"}, false, triggers},
        {{"endpoint", "monic"}, true, triggers},
        {{"node", "access", "allow"}, false, surfaces},
        {{"knock", "send"}, true, surfaces},
    };
    for (const auto& [words, long_help, text] : ends) {
        const std::string page = page_of(prepared, words, long_help);
        const auto at = page.rfind(text);
        // Must stop the test on failure, since the next check computes an offset from `at`.
        ASSERT_NE(at, std::string::npos) << words_of(words) << ":\n" << page;
        EXPECT_EQ(page.find_first_not_of('\n', at + text.size()), std::string::npos) << page;
    }
    for (bool long_help : {false, true}) {
        // `list` sits beside `add` and `update` in the same group, so a glossary handed down from
        // the group to all its subcommands would show here. Looking for the heading alone catches
        // a partial text too.
        const std::string list = page_of(prepared, {"endpoint", "monic", "list"}, long_help);
        EXPECT_EQ(list.find("Trigger kinds:"), std::string::npos) << list;
    }
}

TEST(HelpGlossary, APathTheTreeLacksIsAFaultOfTheTable) {
    Command root("vyn");
    root.subcommand(Command("knock").subcommand(Command("send")));
    // The first path exists and the second ends in a word the tree lacks, so one bad entry is
    // enough to make the whole call throw.
    const std::vector<GlossaryPath> paths{{"knock", "send"}, {"knock", "gone"}};
    EXPECT_THROW(attach_glossary(root, paths, "G"), std::logic_error);
    // The same list cut to its valid first path succeeds. Only the last command of the path gets
    // the text; `knock`, which is passed on the way, keeps an empty one.
    const Command ok = attach_glossary(root, std::span(paths).first(1), "G");
    EXPECT_EQ(ok.subcommands[0].subcommands[0].after_help_text, "G");
    EXPECT_EQ(ok.subcommands[0].after_help_text, "");
}

}  // namespace
}  // namespace vyn::cli
