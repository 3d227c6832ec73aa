// The registry's listing kept between the calls of one long-lived reader:
// listed again exactly when a file it read changed, never kept while a file
// it read is too fresh to trust its stamp.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "vyn/runtime/registry/registry_list_cache.hpp"

#include "registry_fixture.hpp"

namespace vyn::runtime::registry {
namespace {

namespace fs = std::filesystem;
using testing::delegated_update;
using testing::harness_manifest;
using testing::RegistryHome;
using vyn::testing::write_text;

// Every file and directory under `root` is dated `seconds_ago` back, past the
// settle of a fresh stamp; each call with another age gives them new stamps.
void age_tree(const fs::path& root, int seconds_ago) {
    const auto at = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    for (const auto& entry : fs::recursive_directory_iterator(root)) fs::last_write_time(entry.path(), at);
    fs::last_write_time(root, at);
}

std::vector<std::string> versions(const RegistryEntries& entries) {
    std::vector<std::string> out;
    for (const auto& [record, manifest] : entries) out.push_back(record.name + "@" + manifest.adapter.version);
    return out;
}

TEST(RegistryListCache, ListsAgainOnlyOnceAFileItReadChanged) {
    struct Case {
        const char* what;
        std::function<void(RegistryHome&)> change;
        std::vector<std::string> listed;
        // Only a registration changes nothing the listing read but the
        // adapters directory itself.
        bool only_the_directory_shows_it = false;
    };
    const std::vector<Case> cases = {
        {"the manifest rewritten",
         [](RegistryHome& h) {
             const auto text = harness_manifest("alpha");
             write_text(h.adapters / "alpha/manifest.toml", std::string(text).replace(text.find("1.0"), 3, "2.0"));
         },
         {"alpha@2.0", "beta@1.0"}},
        {"a pointer adapter's source manifest rewritten",
         [](RegistryHome& h) {
             const auto text = harness_manifest("beta", delegated_update);
             write_text(h.dir / "src/beta/manifest.toml", std::string(text).replace(text.find("1.0"), 3, "2.0"));
         },
         {"alpha@1.0", "beta@2.0"}},
        {"an adapter registered", [](RegistryHome& h) { h.must_add(h.source("gamma", harness_manifest("gamma"))); },
         {"alpha@1.0", "beta@1.0", "gamma@1.0"},
         true},
        {"an adapter deregistered",
         [](RegistryHome& h) { ASSERT_TRUE(registry_deregister(h.adapters, "beta")); },
         {"alpha@1.0"}},
        {"a record removed", [](RegistryHome& h) { fs::remove(h.adapters / "alpha/record.toml"); }, {"beta@1.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryHome h;
        h.must_add(h.source("alpha", harness_manifest("alpha")));
        EXPECT_EQ(h.must_add(h.source("beta", harness_manifest("beta", delegated_update))).mode, RecordMode::Pointer);
        age_tree(h.dir.path(), 30);
        RegistryListCache cache;
        EXPECT_EQ(versions(cache.list(h.adapters, h.warnings)), (std::vector<std::string>{"alpha@1.0", "beta@1.0"}));
        EXPECT_EQ(versions(cache.list(h.adapters, h.warnings)), (std::vector<std::string>{"alpha@1.0", "beta@1.0"}));
        EXPECT_EQ(cache.listings(), 1u) << "nothing changed: the second call reads nothing";

        const auto directory_time = fs::last_write_time(h.adapters);
        c.change(h);
        age_tree(h.dir.path(), 20);
        // The directory's stamp is put back wherever a file below it shows
        // the change, so that the change is seen in that file's own stamp.
        if (!c.only_the_directory_shows_it) fs::last_write_time(h.adapters, directory_time);
        EXPECT_EQ(versions(cache.list(h.adapters, h.warnings)), c.listed);
        EXPECT_EQ(cache.listings(), 2u);
        EXPECT_EQ(versions(cache.list(h.adapters, h.warnings)), c.listed);
        EXPECT_EQ(cache.listings(), 2u);
    }
}

// A file written within the last second may change again within the same
// clock tick, its stamp unmoved: such a listing is not kept. Nor is one that
// skipped an adapter, whose fix may lie in a file it did not stamp.
TEST(RegistryListCache, KeepsNoListingOfFreshFilesOrOfSkippedAdapters) {
    {
        RegistryHome h;
        h.must_add(h.source("alpha", harness_manifest("alpha")));
        RegistryListCache cache;
        (void)cache.list(h.adapters, h.warnings);
        (void)cache.list(h.adapters, h.warnings);
        EXPECT_EQ(cache.listings(), 2u) << "fresh files: listed each time";
        age_tree(h.dir.path(), 30);
        (void)cache.list(h.adapters, h.warnings);
        (void)cache.list(h.adapters, h.warnings);
        EXPECT_EQ(cache.listings(), 3u) << "settled: kept";
    }
    {
        RegistryHome h;
        h.must_add(h.source("alpha", harness_manifest("alpha")));
        write_text(h.adapters / "alpha/manifest.toml", "[adapter\n");
        age_tree(h.dir.path(), 30);
        RegistryListCache cache;
        proto::StringSink warned;
        EXPECT_TRUE(cache.list(h.adapters, warned).empty());
        EXPECT_NE(warned.str().find("ADAPTER_SKIP:alpha"), std::string::npos) << warned.str();
        (void)cache.list(h.adapters, warned);
        EXPECT_EQ(cache.listings(), 2u) << "a listing that skipped an adapter is not kept";
    }
}

}  // namespace
}  // namespace vyn::runtime::registry
