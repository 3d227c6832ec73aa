// The project index writer's statistics file: what the status command can
// read back, and what makes the file unreadable.
#include "vyn/store/project/index_writer_stats.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

TEST(IndexWriterStatsFile, WritesKeysInOrderAndReadsBack) {
    IndexWriterStats stats;
    stats.generated_ms = 5;
    stats.pending_refresh = true;
    stats.last_cycle = {1, 2, 3};
    const std::string text = writer_stats_text(stats);
    EXPECT_EQ(text.rfind(R"({"generated_ms":5,"source_generation":"","pending_refresh":true,"last_run_ms":0,)", 0),
              0u)
        << text;
    EXPECT_EQ(text.find("last_error"), std::string::npos);
    EXPECT_NE(text.find(R"("last_cycle":{"branch_enumerations":1,"tree_scans":2,"derivations":3})"),
              std::string::npos);
    EXPECT_EQ(writer_stats_parse(text), stats);

    stats.last_error = "git failed";
    EXPECT_EQ(writer_stats_parse(writer_stats_text(stats)), stats);

    TempDir dir;
    const auto path = dir.path() / "index" / "project-index-stats.json";
    write_writer_stats(stats, path);
    EXPECT_EQ(read_writer_stats(path), stats);
    EXPECT_EQ(read_writer_stats(dir.path() / "missing.json"), std::nullopt);
}

TEST(IndexWriterStatsFile, MissingKeysDefaultButCountersAreRequired) {
    IndexWriterStats only_projects;
    only_projects.projects = 4;
    const struct {
        const char* name;
        std::string text;
        std::optional<IndexWriterStats> want;
    } cases[] = {
        {"empty object", "{}", IndexWriterStats{}},
        {"unknown key ignored", R"({"projects":4,"later":true})", only_projects},
        {"a counter missing in last_cycle", R"({"last_cycle":{"tree_scans":1,"derivations":1}})", std::nullopt},
        {"a counter missing in cumulative", R"({"cumulative":{"branch_enumerations":1}})", std::nullopt},
        {"a key given twice", R"({"projects":1,"projects":4})", std::nullopt},
        {"a count as text", R"({"projects":"4"})", std::nullopt},
        {"not an object", "[1]", std::nullopt},
        {"not json", "{", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(writer_stats_parse(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace vyn::store
