// The serving registry's file: its exact form, the strict reader, the
// consistency check, the lock and the locked update across processes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../store_test_support.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/store/serving/serving_codec.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// A registry text with the given entries, counters and owners (JSON fragments).
std::string registry_text(std::string_view entries, std::string_view next_suffix, std::string_view owners,
                          std::string_view version = "1") {
    // Doubled braces are fmt's escape for literal ones, so `{{{}}}` puts an object's braces around
    // the fragment. Fragments are pasted in as they are: the caller supplies whole JSON members
    // with the commas between them, and an empty fragment gives an empty array or object.
    return fmt::format(R"({{"schema_version":{},"entries":[{}],"next_suffix":{{{}}},"name_owners":{{{}}}}})",
                       version, entries, next_suffix, owners);
}

// extra is pasted straight after the 1 of registered_at_ms, so it must open with its own comma, as
// in `,"colour":1`. Nothing is escaped, so id, path and name must need no JSON escaping.
std::string entry_json(std::string_view id, std::string_view path, std::string_view name,
                       std::string_view extra = "") {
    return fmt::format(R"({{"id":"{}","kind":"file","path":"{}","served_name":"{}","registered_at_ms":1{}}})",
                       id, path, name, extra);
}

// Reduces a parse to one string, "loaded" or the error's text, so a table can hold accepted and
// refused texts side by side. A refusal must also carry invalid_data, whether decoding or the
// consistency check raised it.
std::string load_error(std::string_view text) {
    auto got = serving_registry_parse(text);
    if (got) return "loaded";
    EXPECT_TRUE(got.error().is(serving_errc::invalid_data)) << got.error().text();
    return got.error().text();
}

TEST(ServingRegistryFile, AnEmptyRegistryIsWrittenAsItsFourKeysInOrder) {
    TempDir home;
    const Path file = home / "serve" / "registry";
    // Neither the file nor its directory exists yet: a missing registry loads as an empty one and
    // is no error.
    auto loaded = serving_registry_load(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, ServingRegistry{});
    ASSERT_TRUE(serving_registry_save(*loaded, file));
    EXPECT_EQ(
        slurp(file),
        "{\n  \"schema_version\": 1,\n  \"entries\": [],\n  \"next_suffix\": {},\n  \"name_owners\": {}\n}");
    // Nothing in the test creates `serve`, so both modes come from the registry calls: access for
    // the owner alone, on the directory as well as on the file.
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(testing::mode_of(home / "serve"), 0700u);
}

TEST(ServingRegistryFile, AnEntryWithoutItsOptionalKeysIsWrittenBackWithAllTen) {
    // The counter and the owner are supplied because parse runs the consistency check after
    // decoding; the entry itself has just its five required keys.
    auto loaded = serving_registry_parse(
        registry_text(entry_json("i1", "/d/report.pdf", "report.pdf"), R"("report.pdf":1)",
                      R"("report.pdf":{"path":"/d/report.pdf","kind":"file"})"));
    ASSERT_TRUE(loaded) << loaded.error().text();
    const ServedEntry& e = loaded->entries.at(0);
    EXPECT_EQ(e.ttl_ms, std::nullopt);
    EXPECT_EQ(e.audience, std::nullopt);
    EXPECT_FALSE(e.short_alias);
    auto text = serving_registry_text(*loaded);
    ASSERT_TRUE(text);
    // The fragment runs from registered_at_ms to the newline after short_alias, with no comma
    // there. That pins the order of the last six keys, shows that absent values are written as
    // null instead of being left out, and proves short_alias comes last.
    EXPECT_NE(text->find("\"registered_at_ms\": 1,\n      \"ttl_ms\": null,\n      \"audience\": null,\n"
                         "      \"origin\": null,\n      \"adapter\": null,\n      \"short_alias\": false\n"),
              std::string::npos)
        << *text;
    // The explicit nulls must read back as the same absent values. The reader therefore takes null
    // for the optional keys, though it refuses null for short_alias, which is a plain bool.
    EXPECT_EQ(serving_registry_parse(*text), *loaded);
}

// A refusal names the struct being decoded and the path to it, by index for an entry and by name
// for an owner: `colour` in the first entry is reported under `entries[0]`. The entry with two ids
// also lacks its other required keys, yet the duplicate is what gets reported, so that test comes
// before the one for missing fields.
TEST(ServingRegistryFile, TheReaderNamesTheRecordItRefuses) {
    // Matches the entries used below in path and kind, so those cases hold just the fault they are
    // named for.
    const std::string owner = R"("r.pdf":{"path":"/d/r.pdf","kind":"file"})";
    const struct {
        const char* what;
        std::string text;
        std::string want_start;
    } cases[] = {
        {"an unknown key in an entry",
         registry_text(entry_json("i1", "/d/r.pdf", "r.pdf", R"(,"colour":1)"), R"("r.pdf":1)", owner),
         "struct ServedEntry: field `entries[0]`: unknown field `colour`"},
        {"an unknown key at the top", registry_text("", "", "").insert(1, R"("extra":0,)"),
         "struct ServingRegistry: unknown field `extra`"},
        {"an unknown key in an owner",
         registry_text("", R"("r.pdf":1)", R"("r.pdf":{"path":"/d/r.pdf","kind":"file","x":1})"),
         "struct NameOwner: field `name_owners.r.pdf`: unknown field `x`"},
        {"a kind of no such word",
         registry_text("", R"("r.pdf":1)", R"("r.pdf":{"path":"/d/r.pdf","kind":"pipe"})"),
         "struct NameOwner: field `name_owners.r.pdf.kind`"},
        {"a missing key",
         registry_text(R"({"id":"i1","kind":"file","path":"/d/r.pdf","served_name":"r.pdf"})", R"("r.pdf":1)",
                       owner),
         "struct ServedEntry: missing field `entries[0].registered_at_ms`"},
        {"a key given twice", registry_text(R"({"id":"i1","id":"i2"})", "", ""),
         "struct ServedEntry: duplicate key \"id\" in /entries/0"},
        {"a missing top-level key", R"({"schema_version":1,"entries":[],"next_suffix":{}})",
         "struct ServingRegistry: missing field `name_owners`"},
        {"not JSON", "{", "struct ServingRegistry: "},
        {"short_alias null",
         registry_text(entry_json("i1", "/d/r.pdf", "r.pdf", R"(,"short_alias":null)"), R"("r.pdf":1)",
                       owner),
         "struct ServedEntry: field `entries[0].short_alias`"},
    };
    // Only the start is compared, because some messages go on with detail from the decoder, as for
    // text that is not JSON.
    for (const auto& c : cases)
        EXPECT_TRUE(load_error(c.text).starts_with(c.want_start)) << c.what << ": " << load_error(c.text);
}

// This record is lenient where the registry's own records are strict. The unknown key is dropped
// and not carried along: encoding again gives the three known keys and no `future`.
TEST(ServingRegistryFile, AnAttachmentRefIgnoresUnknownKeys) {
    auto ref = proto::decode_record<AttachmentRef>(proto::Json::parse(
        R"({"name":"a.txt","url":"http://localhost:1/h/f/a.txt","bytes":3,"future":true})"));
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, (AttachmentRef{"a.txt", "http://localhost:1/h/f/a.txt", 3}));
    EXPECT_EQ(proto::encode_record(*ref).dump(),
              R"({"name":"a.txt","url":"http://localhost:1/h/f/a.txt","bytes":3})");
}

TEST(ServingRegistryFile, TheConsistencyCheckGivesEachTextInItsCase) {
    const std::string report_owner = R"("report.pdf":{"path":"/d/report.pdf","kind":"file"})";
    // Builds a registry with no entries, just report.pdf, its counter and one more historical
    // name. The counter must lie above each suffix already used: with report~3.pdf in the history,
    // a counter of 3 would hand out that name again and is refused, while 4 loads.
    auto with_history = [&](std::string_view history_name, int counter) {
        return registry_text(
            "", fmt::format(R"("report.pdf":{})", counter),
            report_owner + fmt::format(R"(,"{}":{{"path":"/e/report.pdf","kind":"file"}})", history_name));
    };
    // A directory entry that belongs to an adapter; as with entry_json, extra must start with a
    // comma.
    auto adapter_entry = [](std::string_view path, std::string_view extra = "") {
        return fmt::format(
            R"({{"id":"i1","kind":"dir","path":"{}","served_name":"w","registered_at_ms":1,"adapter":"web1"{}}})",
            path, extra);
    };
    // Adds the counter and owner that agree with the entry, so a case varies only in path, flag or
    // name.
    auto adapter_registry = [&](std::string_view path, std::string_view extra = "",
                                std::string_view name = "w") {
        std::string entry = adapter_entry(path, extra);
        // Replaces the three characters `"w"`, quotes included. The quotes keep the search from
        // stopping at "web1" or at the end of the path, so Docs changes served_name and nothing
        // else.
        if (name != "w") entry.replace(entry.find("\"w\""), 3, fmt::format("\"{}\"", name));
        return registry_text(entry, fmt::format(R"("{}":1)", name),
                             fmt::format(R"("{}":{{"path":"{}","kind":"dir"}})", name, path));
    };
    // Several different rules share this text, so the case's label, not the message, tells which
    // rule was broken.
    const std::string entry_fault = "inconsistent serving registry entry";
    // Points the table fixes: a~b~1.txt is refused although a.txt has counter 5, because what
    // follows its first ~ is `b~1`, not a number. /d/r.pdf and /d//r.pdf count as one source, so
    // two entries for them clash. An adapter's root must end in its own name and then `web`;
    // `site` in that place is refused. A short alias needs an adapter and a name that is not
    // reserved, whatever its case.
    const struct {
        const char* what;
        std::string text;
        std::string want;
    } cases[] = {
        {"schema 2", registry_text("", "", "", "2"), "unsupported serving registry schema"},
        {"a counter of 0", registry_text("", R"("report.pdf":0)", report_owner),
         "invalid serving allocation counter"},
        {"a counter without its owner", registry_text("", R"("report.pdf":1)", ""),
         "invalid serving allocation counter"},
        {"a relative owner path", registry_text("", R"("a":1)", R"("a":{"path":"d/a","kind":"file"})"),
         "invalid historical served name or source"},
        {"an unsafe history name", registry_text("", "", R"("a/b":{"path":"/d/a","kind":"file"})"),
         "invalid historical served name or source"},
        {"report~3.pdf under counter 3", with_history("report~3.pdf", 3),
         "served-name history is missing its allocation counter"},
        {"report~3.pdf under counter 4", with_history("report~3.pdf", 4), "loaded"},
        {"report~03.pdf under counter 4", with_history("report~03.pdf", 4), "loaded"},
        {"report~0.pdf", with_history("report~0.pdf", 4),
         "served-name history is missing its allocation counter"},
        {"a~b~1.txt splits at its first ~",
         registry_text("", R"("a.txt":5)",
                       R"("a.txt":{"path":"/d/a.txt","kind":"file"},)"
                       R"("a~b~1.txt":{"path":"/e/a.txt","kind":"file"})"),
         "served-name history is missing its allocation counter"},
        {"the same path twice, once with a doubled separator",
         registry_text(
             entry_json("i1", "/d/r.pdf", "r.pdf") + "," + entry_json("i2", "/d//r.pdf", "r~1.pdf"),
             R"("r.pdf":2)",
             R"("r.pdf":{"path":"/d/r.pdf","kind":"file"},"r~1.pdf":{"path":"/d//r.pdf","kind":"file"})"),
         entry_fault},
        {"an id twice",
         registry_text(
             entry_json("i1", "/d/r.pdf", "r.pdf") + "," + entry_json("i1", "/e/r.pdf", "r~1.pdf"),
             R"("r.pdf":2)",
             R"("r.pdf":{"path":"/d/r.pdf","kind":"file"},"r~1.pdf":{"path":"/e/r.pdf","kind":"file"})"),
         entry_fault},
        {"an empty id",
         registry_text(entry_json("", "/d/r.pdf", "r.pdf"), R"("r.pdf":1)",
                       R"("r.pdf":{"path":"/d/r.pdf","kind":"file"})"),
         entry_fault},
        {"an owner of another path",
         registry_text(entry_json("i1", "/d/r.pdf", "r.pdf"), R"("r.pdf":1)",
                       R"("r.pdf":{"path":"/e/r.pdf","kind":"file"})"),
         entry_fault},
        {"an owner of another kind",
         registry_text(entry_json("i1", "/d/r.pdf", "r.pdf"), R"("r.pdf":1)",
                       R"("r.pdf":{"path":"/d/r.pdf","kind":"dir"})"),
         entry_fault},
        {"a path with ..",
         registry_text(entry_json("i1", "/d/../r.pdf", "r.pdf"), R"("r.pdf":1)",
                       R"("r.pdf":{"path":"/d/r.pdf","kind":"file"})"),
         entry_fault},
        {"an adapter root", adapter_registry("/h/adapters/web1/web"), "loaded"},
        {"an adapter root elsewhere", adapter_registry("/h/adapters/web1/site"),
         "inconsistent adapter served root"},
        {"an unsafe adapter name",
         registry_text(
             R"({"id":"i1","kind":"dir","path":"/h/adapters/x/web","served_name":"w","registered_at_ms":1,)"
             R"("adapter":".."})",
             R"("w":1)", R"("w":{"path":"/h/adapters/x/web","kind":"dir"})"),
         "adapter name must be a single safe path segment"},
        {"a short alias named Docs",
         adapter_registry("/h/adapters/web1/web", R"(,"short_alias":true)", "Docs"), entry_fault},
        {"a short alias without an adapter",
         registry_text(entry_json("i1", "/d/r.pdf", "r.pdf", R"(,"short_alias":true)"), R"("r.pdf":1)",
                       R"("r.pdf":{"path":"/d/r.pdf","kind":"file"})"),
         entry_fault},
    };
    // Whole texts are compared here, not prefixes, so a change of wording in the check shows up in
    // this table.
    for (const auto& c : cases)
        EXPECT_EQ(load_error(c.text), c.want) << c.what;
}

// A link at the registry's name is neither followed nor taken for an empty
// registry, whether its target is gone or holds something: the refusal names
// the file and quotes nothing of the target, and an update leaves the link.
TEST(ServingRegistryFile, ALinkAtTheNameIsRefusedAndNeverAnEmptyRegistry) {
    // The dangling link is the telling case: an existence test that follows links would report no
    // file, and a missing file loads as an empty registry.
    for (const bool target_there : {false, true}) {
        SCOPED_TRACE(target_there ? "a link to a file" : "a link to nothing");
        TempDir home;
        const Path file = home / "registry";
        const Path target = home / "elsewhere";
        if (target_there) vyn::testing::write_text(target, "Secret words");
        fs::create_symlink(target, file);
        auto loaded = serving_registry_load(file);
        ASSERT_FALSE(loaded);
        // Equality over the whole message also proves that neither the target's path nor its
        // content slips into it.
        EXPECT_EQ(loaded.error().text(), file.string() + ": a symbolic link, which vyn does not follow there");
        // The callback returns true as if it had made a change, so the refusal has to come from
        // the load and not from a callback with nothing to save.
        auto updated = serving_registry_update(file, [](ServingRegistry&) { return true; });
        ASSERT_FALSE(updated);
        // symlink_status examines the link itself, where status would follow it. Had the update
        // put a new file at this name, the link would be gone.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
        if (target_there) {
            EXPECT_EQ(vyn::testing::read_text(target), "Secret words");
        }
    }
}

TEST(ServingRegistryFile, ARegistryThatFailsToLoadIsNeverSavedOver) {
    TempDir home;
    const Path file = home / "serve" / "registry";
    // One text for each stage that can refuse: the schema number, the consistency check and the
    // JSON syntax.
    const std::string broken[] = {
        registry_text("", "", "", "2"),
        registry_text("", R"("a":0)", R"("a":{"path":"/a","kind":"file"})"),
        "{\"schema_version\":1,",
    };
    for (const auto& text : broken) {
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the update reads it; trunc clears what the previous round left.
        std::ofstream(file, std::ios::trunc) << text;
        bool changed = false;
        // The assignment sets the flag and also yields true, so a callback that ran by mistake
        // would show in the flag and not only in the file.
        auto updated = serving_registry_update(file, [&](ServingRegistry&) { return changed = true; });
        EXPECT_FALSE(updated) << text;
        EXPECT_FALSE(changed);
        EXPECT_EQ(slurp(file), text);
    }
}

TEST(ServingRegistryFile, ARegistryThatFailsTheCheckIsNotWritten) {
    TempDir home;
    const Path file = home / "registry";
    ServingRegistry bad;
    bad.next_suffix["a"] = 1;  // no owner
    // save applies the same check as parse, with the same message, and does so before it creates
    // anything: not even an empty file may be left behind.
    auto saved = serving_registry_save(bad, file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "invalid serving allocation counter");
    EXPECT_FALSE(fs::exists(file));
}

TEST(ServingRegistryFile, ProcessesRegisteringAtOnceLoseNoEntry) {
    TempDir home;
    const Path file = home / "serve" / "registry";
    constexpr int processes = 6, each = 5;
    // The sources are written before the fork, so the children compete for the registry alone.
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < each; ++i) {
            fs::create_directories(home / fmt::format("p{}", p));
            std::ofstream(home / fmt::format("p{}", p) / "report.pdf") << i;
            std::ofstream(home / fmt::format("p{}", p) / fmt::format("f{}.txt", i)) << i;
        }
    // The children report through their return value, because a gtest failure recorded in a forked
    // process stays in that process and never reaches the parent.
    testing::expect_children_succeed(testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < each; ++i) {
            // Every process also asks for report.pdf: the names must still be distinct.
            const Path one =
                home / fmt::format("p{}", p) / (i == 0 ? "report.pdf" : fmt::format("f{}.txt", i));
            // Load, registration and save form one update under the lock. With a separate load and
            // save, two processes could start from the same registry and the later save would
            // erase the other's entry.
            auto done = serving_registry_update(file, [&](ServingRegistry& r) {
                return register_served_source(r, one, std::nullopt, std::nullopt, 1).has_value();
            });
            if (!done) return false;
        }
        return true;
    }));
    auto loaded = serving_registry_load(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // 6 processes with 5 sources each must leave 30 entries.
    EXPECT_EQ(loaded->entries.size(), static_cast<std::size_t>(processes * each));
    // The first report.pdf keeps its plain name and leaves the counter at 1; the five after it
    // take ~1 to ~5 and leave it at 6, the number of processes.
    EXPECT_EQ(loaded->next_suffix.at("report.pdf"), static_cast<std::uint64_t>(processes));
}

// Damaged files of every shape read as an error or as a registry that passes the
// check and writes back to itself; none crashes the reader.
TEST(ServingRegistryFile, DamagedTextsNeverCrashTheReader) {
    TempDir home;
    std::ofstream(home / "a.txt") << "a";
    ServingRegistry r;
    // A file without the optional arguments and a directory with both, so the damage can fall on
    // null and on filled values.
    ASSERT_TRUE(register_served_source(r, home / "a.txt", std::nullopt, std::nullopt, 5));
    ASSERT_TRUE(register_served_source(r, home.path(), "site", std::string("o"), 6));
    const std::string good = *serving_registry_text(r);
    // The seed is fixed, so one build goes through the same texts on each run and a failing one
    // can be reproduced.
    std::mt19937 rng(38);
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        switch (round % 3) {
            // The new length is at most size - 1, so at least one character is lost, and the text
            // may become empty.
            case 0:
                text.resize(rng() % text.size());
                break;
            // Any byte value may land here, including NUL and bytes that break UTF-8. It can also
            // equal the old byte, which leaves the text intact.
            case 1:
                text[rng() % text.size()] = static_cast<char>(rng() % 256);
                break;
            // Inserts one to four copies of a single character that matters to JSON, to suffixes
            // or to paths.
            default:
                text.insert(rng() % text.size(), std::string(1 + rng() % 4, "{}[]\",:0~/"[rng() % 10]));
        }
        auto loaded = serving_registry_parse(text);
        // A refusal is a good outcome here. Only texts that are still accepted go on to the round
        // trip.
        if (!loaded) continue;
        auto again = serving_registry_text(*loaded);
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(serving_registry_parse(*again), *loaded) << text;
    }
    // The brackets balance, so this is well-formed JSON 50,000 levels deep. A parser that recurses
    // without a limit could run out of stack; the reader must return an error instead.
    const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
    EXPECT_FALSE(serving_registry_parse(deep));
}

}  // namespace
}  // namespace vyn::store
