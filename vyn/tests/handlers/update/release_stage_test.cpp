/*
 * Builds small tar archives in memory, writes them to a scratch directory and has them unpacked
 * into a stage and deployed to a destination. The tests then compare the names that arrive in the
 * destination. They cover the choice of the platform directory, the refusal of members that point
 * outside the stage or are links, and the error for input that is no archive. Each Stage object
 * owns its own scratch tree, so nothing carries over from one case to the next.
 */
#include "vyn/cli/handlers/update/release_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "vyn/testing/scratch_dir.hpp"

namespace vyn::cli::release_stage_test {

namespace fs = std::filesystem;

// A tar archive written by hand, so that a test can hold the members a
// careful packer never writes: "../" names, absolute names, links.
struct TarMember {
    std::string name;
    char type = '0';  // '0' file, '5' directory, '2' symbolic link, '1' hard link
    std::string body;  // a file's bytes, or a link's target
};

// Each member becomes a header block of 512 bytes followed by its data. Numbers are written as
// octal text, as the tar format requires, and names are not checked in any way.
std::string tar_of(const std::vector<TarMember>& members) {
    std::string out;
    for (const auto& m : members) {
        std::array<char, 512> h{};
        // Copies at most 99 bytes into the 100-byte name field, so the zero that ends the name
        // remains. A longer name would be cut.
        std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 99));
        std::snprintf(h.data() + 100, 8, "%07o", m.type == '5' ? 0755 : 0644);
        std::snprintf(h.data() + 108, 8, "%07o", 0);
        std::snprintf(h.data() + 116, 8, "%07o", 0);
        // Just plain files have data blocks. For a link the body is the target, which goes into
        // the header, so its size must be 0 or a reader would take the next header for data.
        const std::size_t size = m.type == '0' ? m.body.size() : 0;
        std::snprintf(h.data() + 124, 12, "%011zo", size);
        std::snprintf(h.data() + 136, 12, "%011o", 0);
        h[156] = m.type;
        if (m.type == '1' || m.type == '2') std::memcpy(h.data() + 157, m.body.data(), std::min<std::size_t>(m.body.size(), 99));
        std::memcpy(h.data() + 257, "ustar", 6);
        std::memcpy(h.data() + 263, "00", 2);
        // The checksum is taken with its own field filled with blanks, so this has to come after
        // the other fields are set and before the sum.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        // Added as unsigned bytes; a plain char may be negative for values above 127 and would
        // give a different sum.
        for (char c : h) sum += static_cast<unsigned char>(c);
        std::snprintf(h.data() + 148, 8, "%06o", sum);
        out.append(h.data(), h.size());
        if (size) {
            out += m.body;
            // Fills the data up to a whole block: 3 bytes get 509 zeros, and a body of exactly 512
            // gets none thanks to the outer remainder.
            out.append((512 - size % 512) % 512, '\0');
        }
    }
    // Two blocks of zeros mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

// The paths are built from dir, so dir has to stay the first member. The stage sits two levels
// down, which leaves the names that climb out of it a place inside the scratch tree to land.
struct Stage {
    vyn::testing::ScratchDir dir;
    fs::path archive = dir.path() / "release.tar";
    fs::path stage = dir.path() / "work" / "stage";
    fs::path dest = dir.path() / "work" / "dest";

    Stage() {
        fs::create_directories(stage);
        fs::create_directories(dest);
    }
    std::expected<void, StageError> run(const std::vector<TarMember>& members,
                                        std::string_view platform = "x86_64-pc-windows-msvc") {
        // The stream is a temporary that closes at the end of this statement, so the archive is
        // complete on disk before it is unpacked.
        std::ofstream(archive, std::ios::binary) << tar_of(members);
        return fill_and_deploy_stage(archive, stage, dest, platform);
    }
    std::vector<std::string> dest_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dest))
            names.push_back(e.path().lexically_relative(dest).string());
        std::ranges::sort(names);
        return names;
    }
};

TEST(ReleaseStage, OnlyThisPlatformsDirectoryIsDeployedBesideTheSharedFiles) {
    Stage s;
    // The matching directory is dropped from the path, so a.exe lands beside the manifest. The
    // Linux directories are left behind, including the empty one.
    ASSERT_TRUE(s.run({{"manifest.toml", '0', "name = 'a'"},
                       {"x86_64-pc-windows-msvc/", '5', ""},
                       {"x86_64-pc-windows-msvc/a.exe", '0', "win"},
                       {"x86_64-unknown-linux-gnu/", '5', ""},
                       {"x86_64-unknown-linux-gnu/a", '0', "gnu"},
                       {"x86_64-unknown-linux-musl/", '5', ""}}));
    EXPECT_EQ(s.dest_names(), (std::vector<std::string>{"a.exe", "manifest.toml"}));

    Stage whole;
    // No member here is a platform directory, so the archive counts as common to all platforms and
    // is deployed as it stands.
    ASSERT_TRUE(whole.run({{"bin/", '5', ""}, {"bin/tool", '0', "t"}, {"README", '0', "r"}}));
    EXPECT_EQ(whole.dest_names(), (std::vector<std::string>{"README", "bin", "bin/tool"}));

    Stage other;
    // There are platform directories but none for this platform. That is an error, and not a
    // reason to deploy the whole archive.
    auto missing = other.run({{"x86_64-unknown-linux-gnu/", '5', ""}, {"x86_64-unknown-linux-gnu/a", '0', "g"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "NoArtifactForPlatform(x86_64-pc-windows-msvc)");
    EXPECT_TRUE(other.dest_names().empty());
}

TEST(ReleaseStage, MembersThatLeaveTheStageOrLinkAnywhereAreRefused) {
    // The stage is <scratch>/work/stage: "../../outside" is <scratch>/outside.
    using Members = std::function<std::vector<TarMember>(const fs::path& outside)>;
    const std::vector<std::pair<std::string, Members>> cases{
        {"dot-dot name", [](const fs::path&) { return std::vector<TarMember>{{"../../outside/x", '0', "x"}}; }},
        {"dot-dot inside",
         [](const fs::path&) { return std::vector<TarMember>{{"a/../../../outside/x", '0', "x"}}; }},
        {"absolute name",
         [](const fs::path& out) { return std::vector<TarMember>{{(out / "x").string(), '0', "x"}}; }},
        {"symbolic link out",
         [](const fs::path& out) {
             // The second member would be written through the link made by the first, so its
             // harmless-looking name would end up outside.
             return std::vector<TarMember>{{"link", '2', out.string()}, {"link/x", '0', "x"}};
         }},
        {"relative symbolic link",
         [](const fs::path&) { return std::vector<TarMember>{{"link", '2', "../../outside"}}; }},
        {"hard link", [](const fs::path&) {
             // This link stays within the stage and is refused all the same: the rule goes by the
             // kind of member, not by where it points.
             return std::vector<TarMember>{{"file", '0', "x"}, {"again", '1', "file"}};
         }},
    };
    for (const auto& [name, members] : cases) {
        SCOPED_TRACE(name);
        Stage s;
        const auto outside = s.dir.path() / "outside";
        fs::create_directories(outside);
        auto staged = s.run(members(outside));
        ASSERT_FALSE(staged);
        EXPECT_TRUE(s.dest_names().empty());
        // Checked besides the error, since a refusal that comes after the unpacking could already
        // have written outside.
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST(ReleaseStage, AFailingUnpackIsATarError) {
    Stage s;
    std::ofstream(s.archive, std::ios::binary) << "not an archive at all, and long enough to be read as one";
    auto staged = fill_and_deploy_stage(s.archive, s.stage, s.dest);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind, StageError::Kind::Tar);
    EXPECT_TRUE(staged.error().message().starts_with("tar: exit Some(2)")) << staged.error().message();
}

}  // namespace vyn::cli::release_stage_test
