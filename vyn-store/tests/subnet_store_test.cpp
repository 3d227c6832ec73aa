/*
 * Checks how subnet records are read from, written to and edited in one JSON file, mostly inside a
 * fresh temporary directory. Stores reach the file through a whole write or an update callback,
 * and are then compared as exact bytes or read back. A file the reader rejects yields an empty
 * store, so the save tests also make sure that such a file is refused and left byte for byte as it
 * was. One test forks several processes onto the same file to show that their updates do not
 * overwrite one another.
 */
#include "vyn/store/subnet_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store_test_support.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"

namespace vyn::store::subnet_store_test {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// Parent directories are made first because some tests use a path below an identity directory that
// does not exist yet. Truncation matters where a loop reuses one path: without it, the end of a
// longer text would survive a shorter one.
void write(const Path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Leaves the optional fields at their defaults, so a test that adds one knows that nothing else
// changed the output.
SubnetRecord minimal(std::string name) {
    SubnetRecord r;
    r.name = std::move(name);
    r.seed_hex = std::string(40, 'a');
    r.epoch = 3;
    r.created = "17";
    return r;
}

TEST(SubnetStoreRead, FollowsTheReadingRules) {
    // The closing brace is left off on purpose, so that a case can append further members before
    // closing the record, as in ok + ,"later":1}]}.
    const std::string ok = R"({"name":"a","seed_hex":"00","epoch":1,"created":"5")";
    struct Case {
        const char* name;
        std::string text;
        std::size_t subnets;
    };
    // The number is how many subnets the reader must return. An unknown key is tolerated, but a
    // repeated one is not. Null counts as absent for mode and declared_seen, yet is refused for
    // hide_new_endpoints. The created value has to be a string, so "5" passes and 5 does not.
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"minimal record", R"({"subnets":[)" + ok + "}]}", 1},
        {"byte-order mark", "\xEF\xBB\xBF{\"subnets\":[" + ok + "}]}", 0},
        {"no created", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1}]})", 0},
        {"numeric created", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":5}]})", 0},
        {"mode Open", R"({"subnets":[)" + ok + R"(,"mode":"Open"}]})", 0},
        {"repeated name key", R"({"subnets":[)" + ok + R"(,"name":"b"}]})", 0},
        {"null mode and declaration", R"({"subnets":[)" + ok + R"(,"mode":null,"declared_seen":null}]})", 1},
        {"negative epoch", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":-1,"created":"5"}]})", 0},
        {"null hide flag", R"({"subnets":[)" + ok + R"(,"hide_new_endpoints":null}]})", 0},
        {"extra key", R"({"subnets":[)" + ok + R"(,"later":1}]})", 1},
    };
    for (const auto& c : cases) {
        TempDir home;
        std::ofstream(home / "subnet.json", std::ios::binary) << c.text;
        EXPECT_EQ(subnet_store_read(home / "subnet.json").subnets.size(), c.subnets) << c.name;
    }
    TempDir home;
    // Two records share the name "a" here, and the reader keeps both. Repeating a key inside one
    // object is refused, but repeating a name across records is not.
    std::ofstream(home / "subnet.json")
        << R"({"subnets":[)" << ok << R"(,"declared_seen":{"mode":"closed"},"hide_new_endpoints":true},)"
        << ok << "}]}";
    auto store = subnet_store_read(home / "subnet.json");
    ASSERT_EQ(store.subnets.size(), 2u);
    // The declaration in the text has no seen_ms, which reads as 0.
    EXPECT_EQ(store.subnets[0].declared_seen, (DeclaredSeen{AccessMode::Closed, 0}));
    EXPECT_EQ(subnet_store_find(store, "a"), &store.subnets[0]);  // the first of a repeated name
    // Names are matched with their case.
    EXPECT_EQ(subnet_store_find(store, "A"), nullptr);
    EXPECT_TRUE(subnet_store_read(home / "missing.json").subnets.empty());
}

TEST(SubnetStoreWrite, WritesTheExactForm) {
    TempDir home;
    const Path file = home / "identity" / "subnet.json";
    // Nothing has created the identity directory at this point, so the save has to do it.
    ASSERT_TRUE(subnet_store_write(SubnetStore{}, file));
    EXPECT_EQ(slurp(file), "{\n  \"subnets\": []\n}");
    // The file holds seeds, so only its owner may read or write it.
    EXPECT_EQ(mode_of(file), 0600u);

    // Optional fields that are unset are left out altogether, while hide_new_endpoints is written
    // even when false. The text ends at the closing brace with no newline.
    ASSERT_TRUE(subnet_store_write(SubnetStore{{minimal("a")}}, file));
    EXPECT_EQ(slurp(file), "{\n  \"subnets\": [\n    {\n      \"name\": \"a\",\n      \"seed_hex\": \"" +
                               std::string(40, 'a') +
                               "\",\n      \"epoch\": 3,\n      \"created\": \"17\",\n      "
                               "\"hide_new_endpoints\": false\n    }\n  ]\n}");

    SubnetRecord full = minimal("b");
    full.prev_seed_hex = "p";
    full.admin_seed_hex = "q";
    full.mode = AccessMode::Closed;
    full.declared_seen = DeclaredSeen{AccessMode::Open, 9};
    full.user = "u";
    full.hide_new_endpoints = true;
    ASSERT_TRUE(subnet_store_write(SubnetStore{{full}}, file));
    const std::string text = slurp(file);
    // Holds the offset of each key in the text. Ascending offsets mean that the keys are written
    // in the order of subnet_record_members; the search includes quotes and colon so that a value
    // is not taken for a key.
    std::vector<std::size_t> at;
    for (auto key : subnet_record_members)
        at.push_back(text.find("\"" + std::string(key) + "\": "));
    EXPECT_TRUE(std::ranges::is_sorted(at) && at.front() != std::string::npos) << text;
    EXPECT_NE(text.find("\"declared_seen\": {\n        \"mode\": \"open\",\n        \"seen_ms\": 9\n      }"),
              std::string::npos)
        << text;
    // Comparing whole stores shows that each field set above survives the round trip, including
    // the nested declaration.
    EXPECT_EQ(subnet_store_read(file), SubnetStore{{full}});
}

TEST(SubnetStoreWrite, AnExtraKeyIsDroppedAtTheNextSave) {
    TempDir home;
    const Path file = home / "subnet.json";
    write(file,
          R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5","later":{"x":1}}],"top":2})");
    // The callback changes nothing, but returning true still has the file written from the parsed
    // store. Keys with no field in that store, at the top or inside a record, have nowhere to be
    // kept and so vanish.
    ASSERT_TRUE(subnet_store_update_at(file, [](SubnetStore&) { return true; }));
    const std::string text = slurp(file);
    EXPECT_EQ(text.find("later"), std::string::npos) << text;
    EXPECT_EQ(text.find("top"), std::string::npos) << text;
    EXPECT_EQ(subnet_store_read(file).subnets.at(0).name, "a");
}

TEST(SubnetStoreWrite, ASaveNeverReplacesAFileThatDoesNotParse) {
    TempDir home;
    const Path file = home / "identity" / "subnet.json";
    const std::string seeds = R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5"}]})";
    // Otherwise valid text behind a byte-order mark, the same text with a stray character after
    // it, sixteen zero bytes, and a record that repeats a key.
    const std::vector<std::string> broken_files = {
        "\xEF\xBB\xBF" + seeds, seeds + "x", std::string(16, '\0'),
        R"({"subnets":[{"name":"a","name":"b","seed_hex":"00","epoch":1,"created":"5"}]})"};
    for (const std::string& broken : broken_files) {
        write(file, broken);
        // An empty result looks the same as a store with no subnets. Saving on the strength of it
        // would wipe the seeds still in the file, which is why the save itself must refuse.
        EXPECT_TRUE(subnet_store_read(file).subnets.empty());
        // Both ways to save are tried on the same file. The Io kind shows that the refusal comes
        // from the file, not from the name being created.
        for (auto result : {subnet_store_write(SubnetStore{{minimal("new")}}, file),
                            subnet_store_update_at(file, [](SubnetStore& s) {
                                return subnet_store_create(s, "new", AccessMode::Open).has_value();
                            })}) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, SubnetStoreError::Kind::Io);
            const std::string line = result.error().text();
            EXPECT_TRUE(
                line.starts_with("subnet store io: " + file.string() + " exists but does not parse ("))
                << line;
            // The parser's own message sits inside the parentheses, and it must not break the
            // error into several lines.
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
        EXPECT_EQ(slurp(file), broken);
    }
}

TEST(SubnetStoreWrite, ProcessesCreatingSubnetsAtOnceKeepEveryOne) {
    TempDir home;
    const Path file = home / "identity" / "subnet.json";
    constexpr int processes = 4, each = 5;
    // Each process creates its own names, from "s0-0" to "s3-4", so no creation can fail as a
    // duplicate. Two processes that read the same state and saved in turn would drop a record,
    // leaving fewer than 4 * 5 = 20.
    testing::expect_children_succeed(testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < each; ++i) {
            const std::string name = "s" + std::to_string(p) + "-" + std::to_string(i);
            // Carries the result of the creation out of the callback. A default-constructed
            // expected already holds a value, so it cannot show by itself that the callback ran;
            // the result of the update has to be tested as well.
            std::expected<SubnetRecord, SubnetStoreError> made;
            if (!subnet_store_update_at(file,
                                        [&](SubnetStore& s) {
                                            made = subnet_store_create(s, name, AccessMode::Closed);
                                            return made.has_value();
                                        }) ||
                !made)
                return false;
        }
        return true;
    }));
    // The total alone would not notice one name stored twice and another lost, so each name is
    // looked up too.
    const SubnetStore store = subnet_store_read(file);
    EXPECT_EQ(store.subnets.size(), std::size_t{processes * each});
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < each; ++i)
            EXPECT_TRUE(subnet_store_find(store, "s" + std::to_string(p) + "-" + std::to_string(i)));
}

TEST(SubnetStoreEdit, RemoveTakesEveryRecordOfTheNameAndKeepsTheOrder) {
    // The records named "a" sit at positions 0 and 2. Epoch 9 marks the second, so finding epoch 3
    // proves that the search returns the first.
    SubnetStore store{{minimal("a"), minimal("b"), minimal("a"), minimal("c")}};
    store.subnets[2].epoch = 9;
    EXPECT_EQ(subnet_store_find(store, "a")->epoch, 3u);
    // Removing an unknown name reports false and leaves all four records in place.
    EXPECT_FALSE(subnet_store_remove(store, "zz"));
    EXPECT_EQ(store.subnets.size(), 4u);
    EXPECT_TRUE(subnet_store_remove(store, "a"));
    std::vector<std::string> names;
    for (const auto& r : subnet_records_iter(store))
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
}

// The detail is appended unchanged after the prefix of its kind. The Io prefix is also what the
// test of unparsable files expects at the start of its message.
TEST(SubnetStoreError, DisplaysItsFixedPrefixes) {
    using K = SubnetStoreError::Kind;
    EXPECT_EQ((SubnetStoreError{K::AlreadyExists, "x"}).text(), "subnet already exists: x");
    EXPECT_EQ((SubnetStoreError{K::NotFound, "x"}).text(), "subnet not found: x");
    EXPECT_EQ((SubnetStoreError{K::Io, "disk full"}).text(), "subnet store io: disk full");
    EXPECT_EQ((SubnetStoreError{K::ReservedName, "a:b"}).text(),
              "subnet name may not contain ':' (reserved): a:b");
}

}  // namespace
}  // namespace vyn::store::subnet_store_test
