// The adapter context of an api call from --manifest and --adapter: each
// refusal is one line, a registered adapter that does not load leaves the
// context empty, and the adapter's directory follows the manifest's path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vyn/cli/api/context.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::adapter_context_test {

using test_support::TempDir;

const std::string fake_manifest =
    "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
    "hostable_types = [\"LiveAgent\"]\n";

struct Resolved {
    std::expected<ApiContext, ContextRefused> context;
    std::string lines;
};

class ContextDir {
  public:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto path = dir_.path / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Resolved resolve(const std::optional<std::filesystem::path>& manifest,
                     const std::optional<std::string>& adapter) {
        proto::StringSink err;
        auto context = resolve_api_context(manifest, adapter, dir_.path / "adapters", &err);
        return Resolved{std::move(context), err.str()};
    }
    const std::filesystem::path& path() const { return dir_.path; }

  private:
    TempDir dir_;
};

TEST(ApiContext, ManifestRefusalsAreOneLineEach) {
    ContextDir dir;
    const auto good = dir.write("good.toml", fake_manifest);
    const auto bad = dir.write("bad.toml", "[adapter\nname = ");
    struct Case {
        const char* what;
        std::filesystem::path manifest;
        std::optional<std::string> adapter;
        std::string prefix;
    };
    const Case cases[] = {
        {"missing file", dir.path() / "none.toml", std::nullopt,
         "MANIFEST_READ:" + (dir.path() / "none.toml").string() + ": "},
        {"missing file with an adapter", dir.path() / "none.toml", "fakeh", "MANIFEST_READ:"},
        {"not TOML", bad, std::nullopt, "MANIFEST_INVALID:"},
        {"not TOML with an adapter", bad, "fakeh", "MANIFEST_INVALID:"},
        {"another adapter, profile shown", good, "other:fast",
         "ADAPTER_MISMATCH: --adapter other:fast but manifest declares fakeh\n"},
        {"case matters", good, "FakeH", "ADAPTER_MISMATCH: --adapter FakeH but manifest declares fakeh\n"},
        {"a profile nobody has", good, "fakeh:nope", "PROFILE_UNRESOLVED: --adapter fakeh:nope: "},
    };
    for (const auto& c : cases) {
        auto got = dir.resolve(c.manifest, c.adapter);
        EXPECT_FALSE(got.context) << c.what;
        if (!got.context) {
            EXPECT_EQ(got.context.error().code, 1) << c.what;
        }
        EXPECT_EQ(got.lines.substr(0, c.prefix.size()), c.prefix) << c.what;
        EXPECT_EQ(std::count(got.lines.begin(), got.lines.end(), '\n'), 1) << c.what << ": " << got.lines;
    }
}

TEST(ApiContext, AManifestGivesItsDirectoryAndTheAdapterNameMayMatchIt) {
    ContextDir dir;
    const auto good = dir.write("good.toml", fake_manifest);
    for (const auto& adapter : {std::optional<std::string>(), std::optional<std::string>("fakeh")}) {
        auto got = dir.resolve(good, adapter);
        ASSERT_TRUE(got.context) << got.lines;
        ASSERT_TRUE(got.context->manifest);
        EXPECT_EQ(got.context->manifest->adapter.name, "fakeh");
        EXPECT_EQ(got.context->adapter_dir, dir.path());
        EXPECT_EQ(got.lines, "");
    }
}

TEST(ApiContext, ABareRelativeManifestHasAnEmptyDirectory) {
    ContextDir dir;
    dir.write("m.toml", fake_manifest);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto got = dir.resolve(std::filesystem::path("m.toml"), std::nullopt);
    std::filesystem::current_path(before);
    ASSERT_TRUE(got.context) << got.lines;
    ASSERT_TRUE(got.context->adapter_dir);
    EXPECT_TRUE(got.context->adapter_dir->empty());
}

TEST(ApiContext, AnUnregisteredAdapterOrNothingLeavesItEmptyAndSilent) {
    ContextDir dir;
    for (const auto& adapter : {std::optional<std::string>("nobody"), std::optional<std::string>()}) {
        auto got = dir.resolve(std::nullopt, adapter);
        ASSERT_TRUE(got.context);
        EXPECT_FALSE(got.context->manifest);
        EXPECT_FALSE(got.context->adapter_dir);
        EXPECT_EQ(got.lines, "");
    }
}

}  // namespace vyn::cli::api::adapter_context_test
