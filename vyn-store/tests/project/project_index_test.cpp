/*
 * Pins the stored form of the project index: which texts are refused and with what kind of error,
 * what the writer leaves out, and how entries are found again. Most tests place a file in a
 * temporary directory and read it back with project_index_read_at, which gives either a record or
 * an error with a kind, a schema number and a text. project_index_encode shows the text alone,
 * while project_index_write also creates the folder, sets the modes and replaces the file. The
 * source generation is tested by itself, as a value computed from pairs of branch name and tip.
 */
#include "vyn/store/project/project_index.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "store_test_support.hpp"

using namespace vyn::store;
using namespace vyn::store::testing;
using Kind = ProjectIndexReadError::Kind;

namespace {

// Opening truncates, so each call replaces the previous text, and the stream closes at the end of
// the statement, before the caller reads. Binary mode keeps bytes such as 0xff as given.
void index_put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(ProjectIndexRead, FailureVariants) {
    TempDir tmp;
    const auto path = tmp / "project-index.json";
    // This read must come before the first index_put, while there is still no file to find.
    auto missing = project_index_read_at(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Absent);

    struct Case {
        const char* text;
        Kind kind;
        const char* message;  // nullptr: any non-empty message
        // Compared only for UnsupportedSchema, so the other rows leave it at zero.
        std::uint32_t schema = 0;
    };
    // The schema is judged before the other members: with schema 2, an "endpoints" that is plain
    // text still gives UnsupportedSchema. With schema 1 the members are checked, and a ref or a
    // directory entry without "display" makes the whole document invalid.
    const Case cases[] = {
        {"", Kind::Invalid, nullptr},
        {"{\"schema\":", Kind::Invalid, nullptr},
        {"[]", Kind::Invalid, "no schema field"},
        {"{}", Kind::Invalid, "no schema field"},
        {"\"schema\"", Kind::Invalid, "no schema field"},
        {R"({"schema":"1"})", Kind::Invalid, "no schema field"},
        {R"({"schema":1.5})", Kind::Invalid, "no schema field"},
        {R"({"schema":-1})", Kind::Invalid, "no schema field"},
        {R"({"schema":null})", Kind::Invalid, "no schema field"},
        {R"({"schema":2,"endpoints":"whatever"})", Kind::UnsupportedSchema, nullptr, 2},
        {R"({"schema":0})", Kind::UnsupportedSchema, nullptr, 0},
        {R"({"schema":4294967298})", Kind::UnsupportedSchema, nullptr, 2},  // low 32 bits
        {R"({"schema":1,"generated_ms":"5"})", Kind::Invalid, nullptr},
        {R"({"schema":1,"generated_ms":-5})", Kind::Invalid, nullptr},
        {R"({"schema":1,"endpoints":{"a":{"refs":[{"id":"x"}]}}})", Kind::Invalid, nullptr},
        {R"({"schema":1,"cwds":{"/w":{"id":"x"}}})", Kind::Invalid, nullptr},
        {"{\"schema\":1,\"source_generation\":\"\xff\"}", Kind::Invalid, nullptr},
    };
    for (const auto& c : cases) {
        index_put(path, c.text);
        auto read = project_index_read_at(path);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().kind, c.kind) << c.text;
        if (c.kind == Kind::UnsupportedSchema) {
            // 4294967298 is 2^32 + 2, so the 32-bit field reports 2. The document is refused all
            // the same.
            EXPECT_EQ(read.error().schema, c.schema) << c.text;
        }
        if (c.kind == Kind::Invalid) {
            if (c.message) {
                EXPECT_EQ(read.error().text(), c.message) << c.text;
            }
            EXPECT_FALSE(read.error().text().empty()) << c.text;
        }
    }

    // A well-formed index past the bound reads as invalid, without being parsed.
    index_put(path, R"({"schema":1)" + std::string(vyn::proto::limits::project_index_bytes, ' ') + "}");
    // The opening text has 11 bytes and the brace 1, so the file is 12 bytes over the bound.
    // Spaces are legal there in JSON, which leaves the size as the only reason to refuse it.
    auto huge = project_index_read_at(path);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, Kind::Invalid);

    // A path that exists but cannot be read as a file.
    std::filesystem::remove(path);
    // The file has to be removed first, because a directory cannot be created where a file stands.
    std::filesystem::create_directories(path);
    auto dir = project_index_read_at(path);
    ASSERT_FALSE(dir);
    // Something is there, so the answer is Invalid and not Absent, which is kept for a path with
    // nothing at it.
    EXPECT_EQ(dir.error().kind, Kind::Invalid);
}

TEST(ProjectIndexRead, SmallestDocumentUnknownMembersAndRepeatedKeys) {
    TempDir tmp;
    const auto path = tmp / "project-index.json";
    index_put(path, R"({"schema":1})");
    auto smallest = project_index_read_at(path);
    ASSERT_TRUE(smallest) << smallest.error().text();
    // Only the schema is required; every other member falls back to its default.
    EXPECT_EQ(*smallest, ProjectIndex{});

    // Unknown members stand at three levels here: in the document, in an endpoint and in a ref.
    // None of them may make the read fail.
    index_put(path, R"({"future":[1,2],"schema":1,"generated_ms":7,"endpoints":{"e1":{"updated_ms":1,"x":{},)"
                    R"("refs":[{"id":"p","display":"P","weight":3}]},"e1":{"updated_ms":2}}})");
    auto read = project_index_read_at(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->generated_ms, 7u);
    ASSERT_EQ(read->endpoints.size(), 1u);
    // The second "e1" replaces the first as a whole and is not merged with it, so the ref of the
    // first is gone too.
    EXPECT_EQ(read->endpoints.at("e1"), (EndpointProject{.updated_ms = 2}));  // the later one counts
    // Unknown members are not written back.
    auto text = project_index_encode(*read);
    ASSERT_TRUE(text);
    // An empty source_generation is still written, while the empty members of an endpoint and an
    // empty "cwds" are left out.
    EXPECT_EQ(*text,
              R"({"schema":1,"generated_ms":7,"source_generation":"","endpoints":{"e1":{"updated_ms":2}}})");
}

// One index is encoded without directories, then given some and written to disk, so that both the
// omissions and the full form are seen.
TEST(ProjectIndexWrite, CompactFormOmissionsOrderAndRoundTrip) {
    ProjectIndex index;
    index.generated_ms = 1700000000000;
    index.source_generation = "0909305b262b1b34";
    // "zeta" goes in before "alpha", yet the text below has "alpha" first: the order follows the
    // keys, not the insertion.
    index.endpoints["zeta"] = EndpointProject{.updated_ms = 5};
    index.endpoints["alpha"] = EndpointProject{
        .project_id = "host-team-tool",
        .display = "Tool",
        .source = "session-cwd",
        .updated_ms = 9,
        .refs = {ProjectRefEntry{"host-team-tool", "/w/tool", "Tool", "session-cwd"},
                 ProjectRefEntry{"notes", "", "Notes", std::nullopt}},
    };
    auto no_cwds = project_index_encode(index);
    ASSERT_TRUE(no_cwds);
    // The second ref has an empty directory and no source, so only its id and display appear. The
    // numbers and names are compared as exact text, which also fixes the order of the members.
    EXPECT_EQ(
        *no_cwds,
        R"({"schema":1,"generated_ms":1700000000000,"source_generation":"0909305b262b1b34","endpoints":{)"
        R"("alpha":{"project_id":"host-team-tool","display":"Tool","source":"session-cwd","updated_ms":9,)"
        R"("refs":[{"id":"host-team-tool","dir":"/w/tool","display":"Tool","source":"session-cwd"},)"
        R"({"id":"notes","display":"Notes"}]},"zeta":{"updated_ms":5}}})");

    index.cwds["/w/tool"] = CwdProject{"host-team-tool", "Tool"};
    index.cwds["/a"] = CwdProject{"a", "A"};
    TempDir tmp;
    // Neither "home" nor "index" exists yet, so the write has to create both.
    const auto path = tmp / "home" / "index" / "project-index.json";
    ASSERT_TRUE(project_index_write(path, index));
    const auto text = slurp(path);
    EXPECT_NE(
        text.find(
            R"("cwds":{"/a":{"id":"a","display":"A"},"/w/tool":{"id":"host-team-tool","display":"Tool"}}})"),
        std::string::npos)
        << text;
    // This works as a test of the compact form only because no value in this index contains a
    // space or a line break.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // Only the owner may read or write the file, and only the owner may enter its folder.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    auto back = project_index_read_at(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, index);

    // Text that JSON cannot hold is refused, and the previous file stays.
    ProjectIndex bad;
    // The byte 0xff never occurs in valid UTF-8, so this key cannot be put into JSON text.
    bad.endpoints["\xff"] = EndpointProject{};
    EXPECT_FALSE(project_index_write(path, bad));
    // The refusal must come before the old file is touched, so its text is compared byte for byte.
    EXPECT_EQ(slurp(path), text);
}

TEST(ProjectIndexSourceGeneration, ProjectPairsOnlyInAnyOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(project_index_source_generation({}), "e3b0c44298fc1c14");
    // The same value as for no pairs at all: a branch without the "p-" prefix adds nothing, so
    // commits to it leave the generation as it was.
    EXPECT_EQ(project_index_source_generation(Pairs{{"a-agent", "def"}}), "e3b0c44298fc1c14");
    EXPECT_EQ(project_index_source_generation(Pairs{{"p-tool", "abc"}}), "0909305b262b1b34");
    EXPECT_EQ(project_index_source_generation(Pairs{{"a-agent", "def"}, {"p-tool", "abc"}}),
              "0909305b262b1b34");
    EXPECT_EQ(project_index_source_generation(Pairs{{"p-b", "2"}, {"p-a", "1"}}), "558e6e6fbebd8c44");
    // The same pairs in the other order give the same value, so callers need not sort the tips.
    EXPECT_EQ(project_index_source_generation(Pairs{{"p-a", "1"}, {"p-b", "2"}}), "558e6e6fbebd8c44");
    // Only the tip of p-b differs, from "2" to "3", and that alone changes the value.
    EXPECT_NE(project_index_source_generation(Pairs{{"p-a", "1"}, {"p-b", "3"}}), "558e6e6fbebd8c44");
}

TEST(ProjectIndexLookup, EndpointExactAndCwdByKey) {
    TempDir tmp;
    const auto path = tmp / "project-index.json";
    ProjectIndex index;
    index.endpoints["Alpha"] = EndpointProject{.project_id = "p", .updated_ms = 1};
    // The key is stored in its folded form, lower-case and without a final slash, because the
    // lookup folds the path it is asked for before comparing.
    index.cwds["/work/tool"] = CwdProject{"tool", "Tool"};
    ASSERT_TRUE(project_index_write(path, index));

    auto read = project_index_read_at(path);
    EXPECT_TRUE(project_index_endpoint_project(read, "Alpha"));
    // Endpoint names are compared as they are, so a different case is a different endpoint.
    EXPECT_FALSE(project_index_endpoint_project(read, "alpha"));
    EXPECT_EQ(project_index_cwd_project(*read, "/Work/Tool/"), (CwdProject{"tool", "Tool"}));
    EXPECT_EQ(project_index_cwd_project(*read, "/work/tool"), (CwdProject{"tool", "Tool"}));
    // The lookup does not climb to parent folders: a sub-folder needs an entry of its own.
    EXPECT_FALSE(project_index_cwd_project(*read, "/work/tool/sub"));

    // The entry is on disk, but a failed read knows nothing.
    const ProjectIndexRead failed = std::unexpected(ProjectIndexReadError{Kind::Invalid, 0, "broken"});
    // The lookup takes the whole read result, so a caller can pass on a failed read and get no
    // project, without checking it first.
    EXPECT_FALSE(project_index_endpoint_project(failed, "Alpha"));

    EnvGuard env;
    env.set("VYN_HOME", (tmp / "home").string());
    EXPECT_EQ(project_index_path().value(), tmp / "home" / "index" / "project-index.json");
    // The index written above lies directly in the temporary directory, not under this home, so
    // nothing is found here.
    EXPECT_EQ(project_index_read().error().kind, Kind::Absent);
}
