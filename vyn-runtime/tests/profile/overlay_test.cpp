// Applying a profile: the merge, the read-back, validation and the consent
// floors, each failing in its step's order; shipped profiles; and the dotted
// key paths of [strings].
#include "vyn/runtime/profile/overlay.hpp"

#include <random>

#include <gtest/gtest.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/validate.hpp"

namespace vyn::runtime::profile {

namespace {

using manifest::parse_toml_value;

// A failed parse is recorded as a non-fatal expectation and an empty value is returned, so the
// calling test runs on to its own checks instead of dereferencing an error.
TomlValue toml(std::string_view text) {
    auto v = parse_toml_value(text);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : TomlValue{};
}

// The value under `key` of a one-key document, for values that are not tables.
TomlValue value(std::string_view text) {
    // The text becomes the right side of an assignment, so `value("[1, 2]")` yields an array and
    // `value("\"x\"")` a string. It must parse, because the result of `get` is dereferenced
    // unchecked.
    return *toml("v = " + std::string(text)).get("v");
}

Manifest parsed(std::string_view text) {
    auto m = manifest::manifest_parse(text);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Manifest{};
}

// The spawn gate sits at `remembered`, the middle level, so a profile can move it either way.
// `over_cap` is left out and reads as reject, as the floor messages below show. Two hints and a
// nested strings table let the merge tests tell replacing from merging.
const std::string shell_base =
    "[adapter]\nname = \"cam\"\nkind = \"shell\"\nversion = \"1\"\nmin_vyn_core_version = \"0.70\"\n"
    "[session.resume]\ncommand = \"cam --resume {session_id}\"\n"
    "[shell]\nspawn = \"cam {id}\"\nrequire_approval = \"remembered\"\n"
    "[shell.capabilities.zoom]\nrequire_approval = \"always\"\nclass_key = \"optics\"\n"
    "[[hints]]\nkeywords = [\"a\"]\ntext = \"first\"\n[[hints]]\nkeywords = [\"b\"]\ntext = \"second\"\n"
    "[strings]\ngreeting = \"hi\"\n[strings.nested]\nkeep = 1\n";

struct Case {
    std::string_view what;
    std::string profile;
    std::string want;  // empty: applies; else the error's text
};

// The text of the error shows which step refused. Rows that break two things at once therefore pin
// the order: read-back, then validation, then floors, and within the floors `require_approval`
// before `over_cap`.
TEST(ApplyOverlay, StepsAndTheirFailures) {
    const Manifest base = parsed(shell_base);
    // Some rows fail through what they inherit. Setting `kind` to harness keeps the base's [shell]
    // section, and setting zoom's gate to none keeps the base's `class_key = "optics"`, so the
    // merged manifest breaks a rule that the profile text alone does not show.
    const std::vector<Case> cases = {
        {"an empty profile", "", ""},
        {"raising the spawn gate", "[shell]\nrequire_approval = \"always\"\n", ""},
        {"keeping it", "[shell]\nrequire_approval = \"remembered\"\n", ""},
        {"lowering it", "[shell]\nrequire_approval = \"none\"\n",
         "manifest invalid: profile loosens a consent floor: require_approval None is laxer than parent "
         "Remembered (tighten-only)"},
        {"a capability's gate is not a floor",
         "[shell.capabilities.zoom]\nrequire_approval = \"remembered\"\n", ""},
        {"pre-consent to shut down is not a floor either", "[shell]\ncan_shutdown = true\n", ""},
        {"approving over the ceiling", "[shell]\nover_cap = \"approve\"\n",
         "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer than parent Reject "
         "(tighten-only)"},
        {"only the require_approval message when both loosen",
         "[shell]\nover_cap = \"approve\"\nrequire_approval = \"none\"\n",
         "manifest invalid: profile loosens a consent floor: require_approval None is laxer than parent "
         "Remembered (tighten-only)"},
        {"a scalar where a section belongs is the reader's", "session = \"x\"\n",
         "manifest parse error: invalid type: string \"x\", expected struct Session\nin `session`"},
        {"an undeclared word is the reader's", "[shell]\nover_cap = \"maybe\"\n",
         "manifest parse error: unknown variant `maybe`, expected `reject` or `approve`\nin "
         "`shell.over_cap`"},
        {"validation comes after the read-back, before the floors", "[adapter]\nkind = \"harness\"\n",
         "manifest invalid: harness adapter 'cam' must not declare a [shell] section (set kind = \"shell\")"},
        {"a rule broken and a floor loosened: the rule",
         "[shell]\nrequire_approval = \"none\"\n[shell.capabilities.zoom]\nrequire_approval = \"none\"\n",
         "manifest invalid: [shell.capabilities.zoom]: `class_key` needs a gated `require_approval` "
         "(remembered|always) — a class key only scopes a grant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + "\n" + c.profile);
        const auto got = apply_overlay(base, toml(c.profile));
        if (c.want.empty()) {
            EXPECT_TRUE(got) << got.error().text();
        } else {
            // The assertion has to be fatal, since the next line reads the error, which exists
            // only on a failed result. It also ends the test, so later rows are not tried.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.want);
        }
    }
}

TEST(ApplyOverlay, MergesLeafByLeaf) {
    const Manifest base = parsed(shell_base);
    // With nothing to overlay, the manifest is still written out, merged and read back, so
    // equality here also shows that the round trip loses no field of this base.
    EXPECT_EQ(*apply_overlay(base, TomlValue{}), base);

    const auto got = apply_overlay(base, toml("[session.resume]\ncwd = \"/w\"\n"
                                              "[strings]\ngreeting = \"hello\"\n[strings.nested]\nadded = 2\n"
                                              "[[hints]]\ntext = \"only\"\n"));
    ASSERT_TRUE(got) << got.error().text();
    // The expectation starts as a copy of the base, so any field not edited below must come
    // through the merge unchanged.
    Manifest want = base;
    want.session.resume->cwd = "/w";  // the command stays: keys only in the base are kept
    // The merge goes down into nested tables: `keep = 1` comes from the base and `added = 2` from
    // the profile, while the scalar `greeting` takes the profile's value.
    want.strings = toml("greeting = \"hello\"\n[nested]\nkeep = 1\nadded = 2\n");
    // The profile's hint gives no keywords and reads back with an empty list; the base's "a" does
    // not leak in from the entry at the same position.
    want.hints = {manifest::Hint{{}, "only", false}};  // an array is replaced, never spliced
    EXPECT_EQ(*got, want);
    // the base is untouched
    EXPECT_EQ(base, parsed(shell_base));
}

TEST(ApplyOverlay, ANonTableProfileReplacesTheWholeManifest) {
    Manifest base = parsed(shell_base);
    // These values go into the map directly, as bare roots. Merging a non-table over the root
    // table replaces it, so the read-back meets an array or a string where the manifest should be.
    // The error for "x" has no "in ..." line because the fault is at the root.
    base.profiles.emplace("odd", value("[1, 2]"));
    base.profiles.emplace("word", value("\"x\""));
    const auto odd = resolve_shipped_profile(base, "odd");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().kind, ManifestError::Kind::Parse);
    const auto word = resolve_shipped_profile(base, "word");
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().text(),
              "manifest parse error: invalid type: string \"x\", expected struct Manifest");
}

TEST(ApplyOverlay, AWriteFailureIsTheFirstStep) {
    Manifest base = parsed(shell_base);
    // All bits set is 18446744073709551615, above TOML's signed 64-bit maximum of
    // 9223372036854775807, so the base cannot be written. The profile is empty, so the failure can
    // only come from the base.
    base.session.resume->invocation_budget_secs = ~std::uint64_t(0);
    const auto got = apply_overlay(base, TomlValue{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ManifestError::Kind::Invalid);
    EXPECT_TRUE(
        got.error().text().starts_with("manifest invalid: profile base serialize failed: integer "
                                       "18446744073709551615 of `session.resume.invocation_budget_secs`"))
        << got.error().text();
}

TEST(ResolveShippedProfile, ByName) {
    // The profile ships inside the manifest it modifies. It keeps `over_cap` level with the base
    // and raises the gate from remembered to always, so both floors hold.
    const Manifest base = parsed(shell_base +
                                 "[profiles.strict.shell]\nover_cap = \"reject\"\n"
                                 "require_approval = \"always\"\n");
    const auto strict = resolve_shipped_profile(base, "strict");
    ASSERT_TRUE(strict) << strict.error().text();
    EXPECT_EQ(strict->shell->require_approval, manifest::ShellApproval::Always);
    // Names match by exact case, and an unknown one is an error rather than a silent fall back to
    // the base.
    const auto missing = resolve_shipped_profile(base, "Strict");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "unknown adapter profile 'Strict'");
}

// Profiles put together at random from leaves that read, leaves of the wrong
// type, loosened floors and broken rules: each applies to a manifest that is
// valid, keeps the floors and is its own overlay's fixed point, or fails as a
// read or validation error; the base never changes.
TEST(ApplyOverlay, RandomProfilesApplyWholeOrFail) {
    const Manifest base = parsed(shell_base);
    // Several paths overlap, such as `session.resume` as a string and `session.resume.command`
    // below it, so the order in which leaves are drawn changes the profile that results.
    const std::pair<std::string_view, std::string_view> leaves[] = {
        {"shell.require_approval", "\"none\""},
        {"shell.require_approval", "\"always\""},
        {"shell.over_cap", "\"approve\""},
        {"shell.over_cap", "\"reject\""},
        {"shell.tunnel.protocol", "\"p\""},
        {"shell.tunnel.enable", "true"},
        {"shell.capabilities.zoom.require_approval", "\"none\""},
        {"shell.capabilities.new.args", "[\"a\"]"},
        {"session.resume.command", "\"r {id}\""},
        {"session.resume", "\"flat\""},
        {"session.self.cwd", "\"/w\""},
        {"adapter.kind", "\"harness\""},
        {"adapter.version", "\" \""},
        {"adapter.name", "3"},
        {"hints", "[]"},
        {"strings.greeting", "1979-05-27T07:32:00Z"},
        {"service.command", "\"svc\""},
        {"service.start", "\"bind\""},
        {"service.stop_grace_ms", "0"},
        {"digest.extractor", "\"x\""},
        {"io.compliance", "true"},
        {"undeclared.key", "1"},
    };
    // The seed is fixed, so runs repeat. How the distribution maps the engine's output is left to
    // each standard library, however, so the totals below can only be lower bounds.
    std::mt19937 rng(1210);
    // Both ends of the distribution are inclusive, so `pick(4)` gives 0 to 3. `n` must be at least
    // 1, or `n - 1` wraps around.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int applied = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        TomlValue profile;
        std::string shown;
        // One to four draws are made per profile, and the same path may come up twice.
        for (std::size_t n = 1 + pick(4); n > 0; --n) {
            const auto& [path, text] = leaves[pick(std::size(leaves))];
            // a later leaf may stand where an earlier one made a table, or under a scalar
            if (set_dotted_key(profile, path, value(text)))
                shown += std::string(path) + " = " + std::string(text) + "\n";
        }
        // The trace lists just the leaves that were accepted, in the order they were set.
        SCOPED_TRACE(shown);
        const auto got = apply_overlay(base, profile);
        if (!got) {
            // That kind belongs to looking a profile up by name, and no name is involved here.
            EXPECT_NE(got.error().kind, ManifestError::Kind::NoSuchProfile);
            EXPECT_FALSE(got.error().detail.empty());
            ++refused;
            continue;
        }
        EXPECT_TRUE(manifest::validate_manifest(*got));
        // The floors are measured against the original base, not against the result itself.
        EXPECT_TRUE(check_consent_floors(base, *got));
        EXPECT_EQ(*apply_overlay(*got, TomlValue{}), *got);
        ++applied;
    }
    EXPECT_EQ(base, parsed(shell_base));
    // Without these bounds the test could pass emptily: if every profile were refused, the checks
    // on applied results would never run.
    EXPECT_GT(applied, 25);
    EXPECT_GT(refused, 25);
}

TEST(MergeOverlay, TablesMergeAndEverythingElseIsReplaced) {
    const TomlValue base = toml("a = 1\nkeep = true\nlist = [1, 2]\n[t]\nx = 1\ny = 2\n[s]\nz = 1\n");
    // `t.y = 3` is a table `t` holding only `y`, so the base's `x = 1` survives beside it. `s`
    // goes from table to scalar and loses `z`, and the empty table `a2` is still added.
    const TomlValue overlay = toml("a = \"one\"\nlist = [3]\nt.y = 3\ns = 5\n[new]\nq = 1\n[a2]\n");
    EXPECT_TRUE(merge_overlay(base, overlay) == toml("a = \"one\"\nkeep = true\nlist = [3]\ns = 5\n"
                                                     "[t]\nx = 1\ny = 3\n[new]\nq = 1\n[a2]\n"));
    // a table over a non-table replaces it too
    EXPECT_TRUE(merge_overlay(toml("k = 1\n"), toml("[k]\nx = 1\n")) == toml("[k]\nx = 1\n"));
    // The rule holds at the root too, where a bare 1 gives way to a table.
    EXPECT_TRUE(merge_overlay(value("1"), toml("[k]\n")) == toml("[k]\n"));
}

TEST(DottedKeys, SetAndLookUp) {
    TomlValue strings;
    // The missing `hook` table is created on the way to the last segment.
    ASSERT_TRUE(set_dotted_key(strings, "hook.additionalContext", value("\"ctx\"")));
    EXPECT_TRUE(strings == toml("[hook]\nadditionalContext = \"ctx\"\n"));
    ASSERT_TRUE(set_dotted_key(strings, "hook", value("2")));  // a whole table replaced
    EXPECT_TRUE(strings == toml("hook = 2\n"));

    TomlValue a = toml("a = \"s\"\n");
    // The last segment may replace anything, as `hook` showed, but a segment on the way must be a
    // table or absent. Here `a` holds a string, and the error names the point where the walk
    // stopped.
    const auto through = set_dotted_key(a, "a.b", value("1"));
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().text(), "manifest invalid: key path 'a.b' traverses a non-table at 'a'");
    // `a` is still a string, yet "a..b" and "a." report the empty segment rather than a non-table,
    // so the path's form is checked before the walk.
    for (std::string_view path : {"a..b", "", ".a", "a."}) {
        const auto empty = set_dotted_key(a, path, value("1"));
        ASSERT_FALSE(empty) << path;
        EXPECT_EQ(empty.error().text(),
                  "manifest invalid: invalid key path '" + std::string(path) + "': empty segment");
    }

    const TomlValue t = toml("list = [{x = 1}]\n[n]\nm = 1\n[n.o]\np = \"q\"\n");
    EXPECT_TRUE(*lookup_dotted_key(t, "n.o.p") == value("\"q\""));
    // A path that ends on a table returns the whole table.
    EXPECT_TRUE(*lookup_dotted_key(t, "n.o") == toml("p = \"q\"\n"));
    EXPECT_FALSE(lookup_dotted_key(t, "list.x"));  // arrays are never indexed
    EXPECT_FALSE(lookup_dotted_key(t, "list.0"));
    EXPECT_FALSE(lookup_dotted_key(t, "n.m.x"));
    // An empty segment is a plain miss on lookup, while setting through one is an error.
    EXPECT_FALSE(lookup_dotted_key(t, "n..m"));
    EXPECT_FALSE(lookup_dotted_key(t, "missing"));
}

// A pointer is exactly one key, spelled `file` in lower case, with a string value. A second key,
// another type or a bare string makes it an ordinary value, and the path comes back as written.
TEST(FilePointerOf, OnlyATableOfOneTextFile) {
    EXPECT_EQ(file_pointer_of(toml("file = \"strings/intro.md\"\n")), "strings/intro.md");
    EXPECT_FALSE(file_pointer_of(toml("file = \"a\"\nother = 1\n")));
    EXPECT_FALSE(file_pointer_of(toml("file = 3\n")));
    EXPECT_FALSE(file_pointer_of(toml("File = \"a\"\n")));
    EXPECT_FALSE(file_pointer_of(value("\"a\"")));
}

}  // namespace

}  // namespace vyn::runtime::profile
