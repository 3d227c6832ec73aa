// Writing a manifest back as a TOML value: what is left out and what is
// always written, that a written manifest reads back equal (a fixture using
// every section, and mutated manifests), and the one value that cannot be
// written.
#include "vyn/runtime/manifest/writer.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/schema.hpp"
#include "vyn/runtime/manifest/validate.hpp"

namespace vyn::runtime::manifest {

namespace {

// A file that cannot be opened gives an empty string rather than a failure here, so the tests have
// to check what they get. str() on the moved stream hands over its buffer without a copy.
std::string writer_fixture(const std::string& name) {
    std::ifstream in(std::string(VYN_MANIFEST_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Reads without validating, so a case may hold a manifest that manifest_parse would refuse, such
// as a delegated update without its command. On a reader error the expectation is recorded as
// failed and an empty Manifest lets the test go on.
Manifest read(std::string_view text) {
    auto m = read_document(text, read_manifest);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Manifest{};
}

TomlValue writer_toml(std::string_view text) {
    auto v = parse_toml_value(text);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : TomlValue{};
}

const std::string header = "[adapter]\nname = \"p\"\nversion = \"1\"\nmin_vyn_core_version = \"0.70\"\n";
// Differs from header by the kind line alone: kind is written even when the text left it at its
// default.
const std::string written_header =
    "[adapter]\nname = \"p\"\nkind = \"harness\"\nversion = \"1\"\nmin_vyn_core_version = \"0.70\"\n";

// Empty lists and maps are left out, and so are some enumerations at their defaults
// (require_approval, over_cap, transport). Plain flags are written even when false, as are an
// empty string, the digest strategy and stop_grace_ms, so being at its default does not by itself
// tell whether a key appears.
TEST(ManifestToTomlValue, WhatIsLeftOutAndWhatIsWritten) {
    struct Case {
        std::string_view what;
        std::string manifest;
        std::string written;
    };
    // [shell.tunnel] shows a whole table being dropped: with enable = false and no label it
    // vanishes, while a label keeps it and brings enable = false along. shortform differs from
    // compliance, since it appears only if the text gave it.
    const Case cases[] = {
        {"only the header, with its kind", header, written_header},
        {"empty header lists", header + "hostable_types = []\nhost_binaries = []\n", written_header},
        {"a false compliance alone", header + "[io]\ncompliance = false\n",
         written_header + "[io]\ncompliance = false\n"},
        {"an absent compliance is written false", header + "[io]\n",
         written_header + "[io]\ncompliance = false\n"},
        {"a false shortform is written", header + "[io]\nshortform = false\n",
         written_header + "[io]\ncompliance = false\nshortform = false\n"},
        {"one role, its flag written", header + "[session.signoff]\ncommand = \"p\"\n",
         written_header + "[session.signoff]\ncommand = \"p\"\ndetach = false\n"},
        {"an empty session is left out", header + "[session]\n", written_header},
        {"an empty cwd is written, an empty list is not",
         header + "[session.self]\ncommand = \"\"\ncwd = \"\"\nenv_remove = []\n",
         written_header + "[session.self]\ncommand = \"\"\ncwd = \"\"\ndetach = false\n"},
        {"shell defaults left out",
         header + "[shell]\nspawn = \"s\"\nrequire_approval = \"none\"\nover_cap = \"reject\"\n"
                  "[shell.drive]\ntypes = []\n[shell.tunnel]\nenable = false\n",
         written_header +
             "[shell]\nspawn = \"s\"\nephemeral = false\npersistent = false\ncan_shutdown = false\n"},
        {"shell values other than the defaults",
         header + "[shell]\nspawn = \"s\"\nrequire_approval = \"remembered\"\nover_cap = \"approve\"\n"
                  "[shell.tunnel]\nprotocol = \"p\"\n[shell.sensory]\ntypes = [\"frame\"]\n"
                  "[shell.capabilities.x]\nrequire_approval = \"none\"\n",
         written_header +
             "[shell]\nspawn = \"s\"\nephemeral = false\npersistent = false\ncan_shutdown = false\n"
             "require_approval = \"remembered\"\nover_cap = \"approve\"\n"
             "[shell.tunnel]\nenable = false\nprotocol = \"p\"\n[shell.sensory]\ntypes = [\"frame\"]\n"
             "[shell.capabilities.x]\n"},
        {"an enabled tunnel without a label",
         header + "[shell]\nspawn = \"s\"\n[shell.tunnel]\nenable = true\n",
         written_header +
             "[shell]\nspawn = \"s\"\nephemeral = false\npersistent = false\ncan_shutdown = false\n"
             "[shell.tunnel]\nenable = true\n"},
        {"transport auto is left out", header + "[update]\navenue = \"delegated\"\ntransport = \"auto\"\n",
         written_header + "[update]\navenue = \"delegated\"\nself_verifies = false\n"},
        {"transport gh is written", header + "[update]\navenue = \"delegated\"\ntransport = \"gh\"\n",
         written_header + "[update]\navenue = \"delegated\"\nself_verifies = false\ntransport = \"gh\"\n"},
        {"the digest strategy and the grace are written at their defaults",
         header + "[digest]\nextractor = \"x\"\n[service]\ncommand = \"c\"\nstart = \"boot\"\n",
         written_header + "[digest]\nstrategy = \"locate_normalize\"\nextractor = \"x\"\n"
                          "[service]\ncommand = \"c\"\nstart = \"boot\"\nstop_grace_ms = 30000\n"},
        {"an enumeration's table form is written as its word",
         header + "[update]\navenue = { file_pull = {} }\n",
         written_header + "[update]\navenue = \"file_pull\"\nself_verifies = false\n"},
        {"empty maps and the empty [strings] are left out",
         header + "[hooks]\n[env]\n[profiles]\n[strings]\n", written_header},
        {"raw profiles and strings come out as read",
         header + "[profiles.fast]\nwhen = 1979-05-27T07:32:00Z\nx.y = [1, 2.5, \"z\"]\n"
                  "[strings]\nt = 07:32:00\n[strings.n]\nf = 0.5\n",
         written_header + "[profiles.fast]\nwhen = 1979-05-27T07:32:00Z\nx.y = [1, 2.5, \"z\"]\n"
                          "[strings]\nt = 07:32:00\n[strings.n]\nf = 0.5\n"},
        {"hints in order, their flag written",
         header + "[[hints]]\ntext = \"b\"\n[[hints]]\nkeywords = [\"k\"]\ntext = \"a\"\nregex = true\n",
         written_header + "[[hints]]\ntext = \"b\"\nregex = false\n"
                          "[[hints]]\nkeywords = [\"k\"]\ntext = \"a\"\nregex = true\n"},
        {"an empty hints list is left out", header + "hints = []\n", written_header},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + "\n" + c.manifest);
        const auto written = manifest_to_toml_value(read(c.manifest));
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_TRUE(*written == writer_toml(c.written));
        // and it reads back as the manifest it came from
        const auto back = read_value_tree(*written, read_manifest);
        ASSERT_TRUE(back) << back.error().text();
        // Reading fills in what the writer left out: transport = "auto" is absent from the output
        // and still comes back as auto, so the two records are equal.
        EXPECT_EQ(*back, read(c.manifest));
    }
}

TEST(ManifestToTomlValue, EverySectionReadsBackEqual) {
    const std::string text = writer_fixture("every_section.toml");
    const Manifest m = read(text);
    // Makes sure the fixture still carries these sections; without them the round trip below would
    // pass while covering less.
    ASSERT_TRUE(m.shell && m.update && m.digest && !m.hints.empty() && !m.profiles.empty());
    const auto written = manifest_to_toml_value(m);
    ASSERT_TRUE(written) << written.error().text();
    const auto back = read_value_tree(*written, read_manifest);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
    // the undeclared top-level table is not part of the record, so not written
    EXPECT_FALSE(written->get("future_top_level"));
    EXPECT_TRUE(written->get("message-idle-translation-binary"));
}

// The field is unsigned 64-bit while a TOML integer is signed, so the upper half of its range
// cannot be written. Such a number cannot come from TOML text, so the test sets it in memory after
// reading.
TEST(ManifestToTomlValue, AnIntegerPastTheTomlRangeIsRefused) {
    Manifest m = read(header + "[session.echo_commune]\ncommand = \"e\"\n");
    // 2^63 is 9223372036854775808, one more than the largest TOML integer.
    m.session.echo_commune->invocation_budget_secs = std::uint64_t(1) << 63;
    const auto written = manifest_to_toml_value(m);
    ASSERT_FALSE(written);
    EXPECT_EQ(
        written.error().text(),
        "integer 9223372036854775808 of `session.echo_commune.invocation_budget_secs` does not fit a TOML "
        "integer (at most 9223372036854775807)");

    // One less, 9223372036854775807, is the limit itself and still writes.
    m.session.echo_commune->invocation_budget_secs = (std::uint64_t(1) << 63) - 1;
    EXPECT_TRUE(manifest_to_toml_value(m));
}

// Random edits of the every-section fixture: whatever reads from text also
// writes, and reads back from the written value as the same manifest;
// manifest_parse agrees with reading and validating; and the undeclared-key
// walk, which registration runs on the same outside text, ends cleanly with
// labels that hold no raw control character.
TEST(ManifestToTomlValue, MutatedManifestsReadBackEqual) {
    const std::string canonical = writer_fixture("every_section.toml");
    // An empty text would make pick() below compute 0 - 1 in an unsigned type and draw from the
    // full size_t range.
    ASSERT_FALSE(canonical.empty());
    // Pieces of manifest syntax, so that an edit can open a table, repeat a key or change a
    // value's type. The two with escapes put control characters into key names for the label
    // check.
    const std::vector<std::string> tokens = {
        "\n",
        "=",
        "[]",
        "{}",
        "true",
        "\"x\"",
        "[[hints]]\n",
        "[shell]\n",
        "[env.X]\n",
        "0",
        "-1",
        "\"approve\"",
        "\"none\"",
        "\"auto\"",
        "false",
        "1979-05-27",
        "[strings]\n",
        "[profiles.p]\n",
        "a.b = 1\n",
        "\"\"",
        "[session]\n",
        "\"k\\u001b\" = 1\n",
        "[hooks.\"\\n\"]\n",
    };
    // The fixed seed makes each run replay the same edits on a given standard library, so a
    // failure can be repeated.
    std::mt19937 rng(1212);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int read_back = 0;
    for (int i = 0; i < 800; ++i) {
        std::string text = canonical;
        for (std::size_t m = 1 + pick(3); m > 0; --m) {
            // May equal the size: inserting there appends, and erasing there removes nothing.
            const std::size_t at = pick(text.size() + 1);
            switch (pick(3)) {
                case 0:
                    text.erase(at, 1 + pick(8));
                    break;
                case 1:
                    text.insert(at, tokens[pick(tokens.size())]);
                    break;
                default:
                    text.insert(at, text.substr(pick(text.size()), 1 + pick(60)));
            }
        }
        SCOPED_TRACE(text);
        // Runs before the text is known to read, so the walk also meets broken TOML. The cast
        // matters because a plain char may be signed, and bytes of a UTF-8 sequence would then be
        // negative and count as below 0x20.
        for (const std::string& label : manifest_undeclared_keys(text))
            EXPECT_TRUE(std::ranges::none_of(label, [](char c) { return (unsigned char)c < 0x20; })) << label;
        const auto m = read_document(text, read_manifest);
        const auto parsed = manifest_parse(text);
        // What read_document refuses, manifest_parse has to refuse too, as a Parse error; there is
        // nothing to write then.
        if (!m) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind, ManifestError::Kind::Parse);
            continue;
        }
        // An invalid manifest is not skipped: the writer needs a record that reads, not one that
        // passes the rules, so the round trip below runs either way.
        const auto valid = validate_manifest(*m);
        EXPECT_EQ(parsed.has_value(), valid.has_value());
        if (!valid) {
            EXPECT_EQ(parsed.error(), valid.error());
        }
        const auto written = manifest_to_toml_value(*m);
        // Holds for a manifest read from text, since TOML integers already lie in the signed range
        // that the writer demands.
        ASSERT_TRUE(written) << written.error().text();
        const auto back = read_value_tree(*written, read_manifest);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, *m);
        ++read_back;
    }
    // Guards against a test that passes by rejecting: more than 100 of the 800 texts must reach
    // the round trip.
    EXPECT_GT(read_back, 100);
}

TEST(ManifestToJsonValue, KeepsTheWrittenOrderAndOmissions) {
    const Manifest m =
        read(header +
             "host_binaries = [\"pilot\"]\n"
             "[env.B]\ndirection = \"read\"\n[env.A]\ndirection = \"inject\"\nvalue = \"{id}\"\n"
             "[shell]\nspawn = \"s\"\nmax_instances_per_owner = 4294967295\n"
             "[[hints]]\ntext = \"t\"\n"
             "[strings]\nn = 1\nf = 0.5\n");
    // Sections follow the record's order, not the text's: strings comes before hints although it
    // was written last. Map entries are sorted, A before B and f before n. The dump is compared as
    // a string, so a change of order fails the test.
    const std::string want =
        R"({"adapter":{"name":"p","kind":"harness","version":"1","min_vyn_core_version":"0.70",)"
        R"("host_binaries":["pilot"]},"env":{"A":{"direction":"inject","value":"{id}"},"B":{"direction":"read"}},)"
        R"("shell":{"spawn":"s","ephemeral":false,"persistent":false,"can_shutdown":false,)"
        R"("max_instances_per_owner":4294967295},"strings":{"f":0.5,"n":1},"hints":[{"text":"t","regex":false}]})";
    EXPECT_EQ(manifest_to_json_value(m).dump(), want);
}

}  // namespace

}  // namespace vyn::runtime::manifest
