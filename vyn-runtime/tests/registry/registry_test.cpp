// Reading the registry: records, the two scans and their skip lines, options
// with shipped and local profiles.
#include <gtest/gtest.h>

#include <random>

#include "vyn/proto/limits.hpp"
#include "vyn/runtime/resolve/resolve.hpp"

#include "registry_fixture.hpp"

namespace vyn::runtime::registry {
namespace {

using namespace testing;

// Quoting, unknown keys, missing keys and bad values are each tried on the text form alone, with
// no registry directory involved.
TEST(RegistryRecord, TextFormReadsBackAndRefusesBrokenRecords) {
    // The name holds both kinds of quote, so a writer that merely wraps it in one of them gives
    // text that ends early and does not read back. Kind, mode and the active flag all differ from
    // the text below, so between them the two cases cover both values of each.
    const AdapterRecord r{"d\"e'mo", manifest::AdapterKind::Shell, RecordMode::Pointer, "/src/it's", 42,
                          false};
    EXPECT_EQ(record_from_toml_text(record_to_toml_text(r)), r);

    // The baseline for the refusals: each broken text below departs from it in one line, so a
    // refusal can be laid to that line.
    const std::string good =
        "name = 'd'\nkind = 'harness'\nmode = 'copy'\nsource_dir = ''\nregistered_at_ms = 1\nactive = true\n";
    EXPECT_TRUE(record_from_toml_text(good + "seventh = 7\n")) << "extra keys are ignored";
    const std::pair<std::string, std::string> broken[] = {
        {"active", "active = true\n"},
        {"mode", "mode = 'copy'\n"},
    };
    for (const auto& [what, line] : broken) {
        std::string text = good;
        // The line must occur in the baseline as written: erasing at npos throws, so a case that
        // no longer matches the text fails instead of testing an unchanged record.
        text.erase(text.find(line), line.size());
        EXPECT_FALSE(record_from_toml_text(text)) << "without " << what;
    }
    for (const char* bad : {"mode = 'Copy'", "kind = 'agent'", "registered_at_ms = -1", "active = 'yes'"}) {
        std::string text = good;
        // The key is what stands before the first space: "kind = 'agent'" gives "kind". The
        // baseline's line from "kind =" up to its newline is then swapped for the bad one, and the
        // newline stays, so the lines after it are untouched.
        const std::string key = std::string(bad).substr(0, std::string(bad).find(' '));
        const auto at = text.find(key + " =");
        text.replace(at, text.find('\n', at) - at, bad);
        EXPECT_FALSE(record_from_toml_text(text)) << bad;
    }
}

// Records and the pointer file come from disk that anyone with the home may
// edit: mutated texts never crash a reader, whatever is accepted writes back
// to what was read, and an oversized file is refused before it is parsed.
TEST(RegistryRecord, HostileTextsAreReadSafely) {
    const std::string record =
        "name = 'd'\nkind = 'harness'\nmode = 'copy'\nsource_dir = '/s'\nregistered_at_ms = 1\nactive = "
        "true\n";
    const std::string pointers = "pilot = 'demo:fast'\n'co pilot' = \"x\"\n";
    // A fixed seed gives the same 3000 pairs of texts on each run, so a failure can be repeated.
    std::mt19937 rng(46);
    const std::string alphabet = "=[]{}'\"\\.\n #:,0123456789abcdeftrux\x00\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string r = record, p = pointers;
        for (std::string* text : {&r, &p}) {
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                // The position may be one past the end. An insert there appends; the erase and the
                // overwrite have no character to act on and are skipped by their guards, so an
                // edit may leave the text as it was.
                const std::size_t at = rng() % (text->size() + 1);
                const char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 3) {
                    case 0:
                        text->insert(text->begin() + static_cast<long>(at), c);
                        break;
                    case 1:
                        if (at < text->size()) text->erase(at, 1);
                        break;
                    default:
                        if (at < text->size()) (*text)[at] = c;
                }
            }
        }
        // A refusal is a fine outcome for a mutated text. Only an accepted one is checked further:
        // written out and read again it must give an equal result, so a second reading that fails
        // is caught too.
        if (auto read = record_from_toml_text(r)) {
            EXPECT_EQ(record_from_toml_text(record_to_toml_text(*read)), read) << r;
        }
        if (auto read = resolve::active_profiles_parse(p)) {
            EXPECT_EQ(resolve::active_profiles_parse(resolve::active_profiles_render(*read)), read) << p;
        }
    }

    RegistryHome h;
    h.must_add(h.source("big", harness_manifest("big")));
    // The padding is a TOML comment behind a valid record, so nothing but the size is wrong. The
    // x's alone come to the limit, and the record in front of them takes the file past it.
    write_text(h.adapters / "big/record.toml", read_text(h.adapters / "big/record.toml") + "# " +
                                                   std::string(proto::limits::toml_document_bytes, 'x') +
                                                   "\n");
    auto big = registry_read_record(h.adapters, "big");
    ASSERT_FALSE(big);
    // An unparsable record would be reported as corrupt; an io failure shows that the size was
    // what stopped the read.
    EXPECT_EQ(big.error().kind, RegistryError::Kind::IoFailure);
    proto::StringSink skipped;
    EXPECT_TRUE(registry_read_dir(h.adapters, skipped).empty());
    EXPECT_EQ(skipped.str(), "ADAPTER_SKIP:big — io: File too large (os error 27) (" +
                                 (h.adapters / "big/record.toml").string() + ")\n");
}

// One home holds a sample of each state an adapter can be in. The record scan returns whatever
// record it can read, active or not; the listing also loads manifests, so it drops more and has
// more to warn about.
TEST(RegistryScan, ListsActiveByNameAndSkipsWithOneLineEach) {
    RegistryHome h;
    h.must_add(h.source("zeta", harness_manifest("zeta")));
    h.must_add(h.source("alpha", harness_manifest("alpha")));
    h.must_add(h.source("Beta", harness_manifest("Beta")));
    h.must_add(h.source("off", harness_manifest("off")));
    // Deregistering keeps the record on disk: "off" still appears in the record scan, while the
    // listing leaves it out without a skip line.
    ASSERT_TRUE(registry_deregister(h.adapters, "off"));
    const fs::path ptr = h.source("ptr", harness_manifest("ptr", delegated_update));
    h.must_add(ptr);
    h.must_add(h.source("broken", harness_manifest("broken")));
    write_text(h.adapters / "broken/manifest.toml", "[adapter]\nname = 'broken'\nkind = 'Harness'\n");
    write_text(h.adapters / "corrupt/record.toml", "name = 'corrupt'\n");
    // Neither this directory nor the pointer file below is an adapter. The exact comparisons
    // further down fail if a scan returns one of them or warns about it.
    fs::create_directories(h.adapters / "_github/o-r");
    write_text(h.adapters / "active-profiles.toml", "pilot = 'alpha'\n");
    // Done after registration, which needs the source tree. A pointer's manifest is read from
    // there on each load, so the record stays readable while the manifest is gone.
    fs::remove_all(ptr);

    std::vector<std::string> all;
    proto::StringSink unread;
    for (const auto& r : registry_read_dir(h.adapters, unread))
        all.push_back(r.name);
    // The order is by bytes, not by alphabet: the capital in "Beta" sorts ahead of "alpha".
    EXPECT_EQ(all, (std::vector<std::string>{"Beta", "alpha", "broken", "off", "ptr", "zeta"}));
    // The record that cannot be read is named, never silently dropped.
    const std::string corrupt_line = "ADAPTER_SKIP:corrupt — corrupt adapter record: corrupt (" +
                                     (h.adapters / "corrupt/record.toml").string() + ")\n";
    EXPECT_EQ(unread.str(), corrupt_line);

    proto::StringSink skips;
    std::vector<std::string> listed;
    for (const auto& [r, m] : registry_list(h.adapters, skips))
        listed.push_back(m.adapter.name);
    // Of the six records, "broken" and "ptr" have no usable manifest and "off" is inactive, which
    // leaves three.
    EXPECT_EQ(listed, (std::vector<std::string>{"Beta", "alpha", "zeta"}));

    // The listing reports the unreadable record before any manifest trouble. That line is cut off
    // here so that the two manifest lines can be checked alone.
    ASSERT_TRUE(skips.str().starts_with(corrupt_line)) << skips.str();
    const std::string out = skips.str().substr(corrupt_line.size());
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_TRUE(first.starts_with(
        "ADAPTER_SKIP:broken — manifest invalid: manifest parse error: TOML parse error at line 3"))
        << first;
    EXPECT_NE(first.find("\\n"), std::string::npos) << "the reader's line breaks are written as \\n";
    EXPECT_EQ(
        out.substr(first.size() + 1),
        "ADAPTER_SKIP:ptr — adapter 'ptr' is registered as a pointer but its manifest is not present yet "
        "at " +
            ptr.string() +
            " — the adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. "
            "re-run the installer or `vyn adapter add`) so the source tree exists, then retry.\n");
}

// The fixture only names the adapters path and nothing is registered, so no directory stands
// there. That is the normal state of a new home and calls for no warning.
TEST(RegistryScan, MissingAdaptersDirectoryIsEmptyAndQuiet) {
    RegistryHome h;
    proto::StringSink skips;
    EXPECT_TRUE(registry_read_dir(h.adapters).empty());
    EXPECT_TRUE(registry_list(h.adapters, skips).empty());
    EXPECT_EQ(skips.str(), "");
}

// A directory without a record counts as not registered, a record that does not parse as corrupt.
// A name with path parts gets the same answer as an unknown one.
TEST(RegistryLoad, RecordAndManifestErrors) {
    RegistryHome h;
    h.must_add(h.source("demo", harness_manifest("demo")));
    fs::create_directories(h.adapters / "bare");
    write_text(h.adapters / "junk/record.toml", "not [ toml");
    EXPECT_EQ(registry_read_record(h.adapters, "bare").error().text(), "adapter not registered: bare");
    EXPECT_EQ(registry_read_record(h.adapters, "junk").error().text(), "corrupt adapter record: junk");
    EXPECT_EQ(registry_read_record(h.adapters, "../home").error().text(), "adapter not registered: ../home");
    // The record stays, so the load gets past it and fails at the manifest. For a copy that is an
    // io error; the "not present yet" text of the scan test belongs to pointers.
    fs::remove(h.adapters / "demo/manifest.toml");
    auto e = registry_load_option(h.adapters, "demo");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, RegistryError::Kind::IoFailure) << "a copy that is gone is an io failure";
    EXPECT_TRUE(e.error().text().starts_with("io: ")) << e.error().text();
}

TEST(RegistryOption, SplitsAtTheFirstColon) {
    // No colon means no profile, while "a:" carries an empty one. The two must stay apart: an
    // empty profile name is refused on loading, as "demo:" shows below, instead of quietly giving
    // the plain adapter.
    const struct {
        const char* option;
        const char* adapter;
        std::optional<std::string> profile;
    } cases[] = {{"a:b:c", "a", "b:c"}, {"a", "a", std::nullopt}, {"a:", "a", ""}, {":p", "", "p"}};
    for (const auto& c : cases) {
        auto s = split_adapter_option(c.option);
        EXPECT_EQ(s.adapter, c.adapter) << c.option;
        EXPECT_EQ(s.profile, c.profile) << c.option;
    }
    EXPECT_TRUE(option_names_adapter("demo:fast", "demo"));
    EXPECT_FALSE(option_names_adapter("Demo:fast", "demo"));
}

TEST(RegistryOption, ShippedProfileWinsAndLocalProfilesApply) {
    RegistryHome h;
    h.must_add(h.source("demo", harness_manifest("demo", "[profiles.fast.adapter]\nversion = 'shipped'\n")));
    // A local file of a shipped name cannot be made through the registry; lay one down by hand.
    write_text(h.adapters / "demo/profiles/fast.toml", "[adapter]\nversion = 'local'\n");
    // Both sources could answer to "fast", and the version tells which did.
    EXPECT_EQ(registry_load_option(h.adapters, "demo:fast")->second.adapter.version, "shipped");

    ASSERT_TRUE(registry_write_local_profile(h.adapters, "demo", "slow", "[adapter]\nversion = 'slow'\n"));
    EXPECT_EQ(registry_load_option(h.adapters, "demo:slow")->second.adapter.version, "slow");
    // The names come from the files present, so the shadowed "fast" is listed although loading
    // never picks it.
    EXPECT_EQ(registry_list_local_profiles(h.adapters, "demo"), (std::vector<std::string>{"fast", "slow"}));

    // The first name is well formed and merely has no file. The others are refused for their form,
    // which keeps a name such as '../x' from leading out of the profiles directory.
    const std::pair<const char*, std::string> refusals[] = {
        {"demo:missing", "local profile not found: missing"},
        {"demo:", "invalid profile name '' (no ':', path separators, or whitespace)"},
        {"demo:../x", "invalid profile name '../x' (no ':', path separators, or whitespace)"},
        {"demo:a b", "invalid profile name 'a b' (no ':', path separators, or whitespace)"},
    };
    for (const auto& [option, text] : refusals)
        EXPECT_EQ(registry_load_option(h.adapters, option).error().text(), text);

    // Shipped names are closed to both writing and deleting, even though a local fast.toml lies on
    // disk here.
    EXPECT_EQ(registry_write_local_profile(h.adapters, "demo", "fast", "").error().text(),
              "local profile 'fast' would shadow a shipped profile of the same name");
    EXPECT_EQ(registry_delete_local_profile(h.adapters, "demo", "fast").error().text(),
              "profile 'fast' is shipped (adapter-owned); only local profiles are editable");
    // The text is valid TOML; it fails because the manifest it would yield has an unknown kind.
    auto bad = registry_write_local_profile(h.adapters, "demo", "worse", "[adapter]\nkind = 'agent'\n");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("manifest invalid: manifest parse error: "))
        << bad.error().text();
    EXPECT_FALSE(fs::exists(h.adapters / "demo/profiles/worse.toml"))
        << "a profile that does not apply is not stored";
    ASSERT_TRUE(registry_delete_local_profile(h.adapters, "demo", "slow"));
    // A second delete is an error, not a silent success.
    EXPECT_EQ(registry_delete_local_profile(h.adapters, "demo", "slow").error().text(),
              "local profile not found: slow");
}

}  // namespace
}  // namespace vyn::runtime::registry
