// project-index.json is a stored document anyone with the home can edit. Its
// reader first tries a quick one that knows only the shape the writer writes
// and then falls back to the general one: every text, written or mangled,
// must read exactly as the general reader reads it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <string>

#include "store_test_support.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/project/project_index.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

ProjectIndex sample_index(std::mt19937& rng, int endpoints) {
    ProjectIndex index;
    index.generated_ms = rng();
    index.source_generation = rng() % 2 ? "0909305b262b1b34" : "";
    for (int i = 0; i < endpoints; ++i) {
        EndpointProject project;
        project.updated_ms = rng() % 3 ? rng() : 0;
        if (rng() % 3) project.project_id = fmt::format("p{}", rng() % 4);
        if (rng() % 3) project.display = fmt::format("Project \u00e9 {}", rng() % 4);
        if (rng() % 2) project.source = "session-cwd";
        for (unsigned r = rng() % 3; r > 0; --r)
            project.refs.push_back(ProjectRefEntry{fmt::format("p{}", r), r % 2 ? fmt::format("/w/p{}", r) : "",
                                                   fmt::format("P \"{}\"", r),
                                                   r % 2 ? std::optional<std::string>("origin-cwd") : std::nullopt});
        index.endpoints.emplace(fmt::format("agent-{}", i), std::move(project));
    }
    for (unsigned c = rng() % 3; c > 0; --c)
        index.cwds.emplace(fmt::format("/w/p{}", c), CwdProject{fmt::format("p{}", c), "P"});
    return index;
}

// Flips, drops, repeats and inserts bytes, the way a torn write or a hand edit would.
std::string mangle(std::string text, std::mt19937& rng) {
    using namespace std::string_view_literals;
    static constexpr std::string_view alphabet = "{}[]\":,0123456789-.e \\\x00nulltrueidrefsschema"sv;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
        if (text.empty()) text = "{";
        std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 4) {
            case 0:
                text[at(rng)] = c;
                break;
            case 1:
                text.erase(at(rng), 1 + rng() % 4);
                break;
            case 2:
                text.insert(at(rng), 1, c);
                break;
            default: {
                const std::size_t from = at(rng);
                text.insert(at(rng), text.substr(from, 1 + rng() % 24));
            }
        }
    }
    return text;
}

// Whether the text read as a record, once both readers gave the same answer.
void expect_read_as_decoded(const std::filesystem::path& path, const std::string& text, bool* read_whole = nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const auto read = project_index_read_at(path);
    if (read_whole) *read_whole = read.has_value();
    if (!proto::is_valid_utf8(text)) {
        ASSERT_FALSE(read) << text;
        return;
    }
    const auto decoded = project_index_decode(text);
    ASSERT_EQ(read.has_value(), decoded.has_value()) << text;
    if (read) {
        EXPECT_EQ(*read, *decoded) << text;
    } else {
        EXPECT_EQ(read.error().kind, decoded.error().kind) << text;
        EXPECT_EQ(read.error().text(), decoded.error().text()) << text;
    }
}

TEST(ProjectIndexProperty, EveryTextReadsAsTheGeneralReaderReadsIt) {
    TempDir tmp;
    const auto path = tmp / "project-index.json";
    std::mt19937 rng(20261231);
    int read_whole = 0;
    for (int round = 0; round < 24; ++round) {
        const ProjectIndex index = sample_index(rng, 1 + round % 6);
        auto text = project_index_encode(index);
        ASSERT_TRUE(text);
        // The writer's own text reads back as the record it wrote.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *text;
        auto back = project_index_read_at(path);
        ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
        EXPECT_EQ(*back, index) << *text;
        for (int i = 0; i < 60; ++i) {
            bool whole = false;
            ASSERT_NO_FATAL_FAILURE(expect_read_as_decoded(path, mangle(*text, rng), &whole));
            read_whole += whole;
        }
    }
    // Some mangled texts still read (a changed digit, a dropped optional
    // member), so both readers were compared on records, not only on refusals.
    EXPECT_GT(read_whole, 60);
}

// What the writer never writes, each beside a text the quick reader would take.
TEST(ProjectIndexProperty, ShapesTheWriterNeverWritesReadAsTheGeneralReaderReadsThem) {
    TempDir tmp;
    const auto path = tmp / "project-index.json";
    using namespace std::string_literals;
    const std::string texts[] = {
        R"({"schema":1,"endpoints":{"e":{"refs":[{"id":"p","display":"P"}]}}})",
        R"({"schema":1,"endpoints":{"e":{"refs":[{"id":"p","display":"P","id":"q"}]}}})",
        R"({"schema":1,"endpoints":{"e":{"updated_ms":1,"display":"A"},"e":{"updated_ms":2}}})",
        R"({"schema":1,"cwds":{"/w":{"id":"a","display":"A"},"/w":{"id":"b","display":"B"}}})",
        R"({"endpoints":{},"schema":1,"schema":1})",
        R"({"schema":1,"endpoints":{"e":{"project_id":null}}})",
        R"({"schema":1,"endpoints":{"e":{"updated_ms":1.0}}})",
        R"({"schema":1,"endpoints":{"e":{"refs":{}}}})",
        R"({"schema":1,"endpoints":{"e":{"refs":[["p"]]}}})",
        R"({"schema":1,"endpoints":{"e":{"refs":[{"display":"P"}]}}})",
        R"({"schema":1,"endpoints":{"e":[]}})",
        R"({"schema":1,"endpoints":[]})",
        R"({"schema":1,"cwds":{"/w":{"id":"a"}}})",
        R"({"schema":1,"later":true})",
        R"({"schema":2})",
        R"({"generated_ms":5})",
        R"([{"schema":1}])",
        "{\"schema\":1,\"source_generation\":\"a\0b\"}"s,
        R"({"schema":1} {"schema":1})",
    };
    for (const auto& text : texts)
        ASSERT_NO_FATAL_FAILURE(expect_read_as_decoded(path, text));
}

}  // namespace
}  // namespace vyn::store
