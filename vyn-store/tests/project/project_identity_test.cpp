/*
 * Checks how a project gets its id and display name, first from text alone and then from real
 * directories. A directory is tried in steps: the origin remote, the top-level folder of the
 * repository, the folder's own name, and last a fixed fallback. A step whose text normalises to an
 * empty id gives way to the next, so the text rules in the first test also steer the directory
 * tests. The last test swaps git for stubs through the search path to reach the failing steps.
 */
#include "vyn/store/project/project_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/git_test_support.hpp"
#include "store_test_support.hpp"

using namespace vyn::store;
using namespace vyn::store::testing;
using namespace std::chrono_literals;

// The id drops the scheme, the user and a final ".git", lower-cases the rest and turns each run of
// other characters into one hyphen. The display is the last path segment with its case kept. So
// "Ünï--x" adds "n-x" to the id, because letters outside ASCII count as separators, but is
// displayed unchanged.
TEST(ProjectIdentityText, RemoteFormsIdsAndDisplays) {
    struct Case {
        const char* url;
        const char* id;
        const char* display;
    };
    const Case cases[] = {
        // One repository, three remote forms: one id.
        {"https://host/Team/Tool.git", "host-team-tool", "Tool"},
        {"ssh://user@host/team/tool", "host-team-tool", "tool"},
        {"user@host:team/tool.git", "host-team-tool", "tool"},
        {"  https://host/Team/Tool/  \n", "host-team-tool", "Tool"},
        // Lower-cased before the ending is dropped; the display keeps it.
        {"https://host/team/Tool.GIT", "host-team-tool", "Tool.GIT"},
        {"host:", "host", "host"},
        {"file:///srv/Git Repos/Ünï--x.git", "srv-git-repos-n-x", "Ünï--x"},
        {"://", "", ""},
        {"@", "", "@"},
        {".git", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_project_id(c.url), c.id) << c.url;
        EXPECT_EQ(project_display_from_remote(c.url), c.display) << c.url;
    }
    // Plain folder names go through the same function as remotes.
    EXPECT_EQ(normalize_project_id("Notes 7"), "notes-7");
    EXPECT_EQ(normalize_project_id("--a__b--"), "a-b");
    // Nothing is left once the separators are trimmed; a folder with this name ends at the
    // fallback below.
    EXPECT_EQ(normalize_project_id("__"), "");
}

TEST(ProjectIdentity, ProbesInOrderWithARealGit) {
    TempDir tmp;
    // A failed ASSERT leaves only this lambda, not the test that calls it.
    const auto git = [](std::vector<std::string> args) {
        auto out = git_run_checked(args, std::nullopt, std::nullopt);
        ASSERT_TRUE(out) << out.error().text();
    };
    // A clone with an origin: the remote decides, whatever the folder is called.
    const auto cloned = tmp / "local name";
    std::filesystem::create_directories(cloned / "src");
    git({"init", "-q", cloned.string()});
    // This only records the address in the config; the host is not contacted.
    git({"-C", cloned.string(), "remote", "add", "origin", "https://host/Team/Tool.git"});
    EXPECT_EQ(project_identity_for_dir(cloned / "src"), (ProjectIdentity{"host-team-tool", "Tool"}));
    EXPECT_EQ(project_id_for_dir(cloned), "host-team-tool");

    // No origin: the top-level folder's name, also from a sub-folder.
    const auto repo = tmp / "My Repo";
    std::filesystem::create_directories(repo / "deep" / "er");
    git({"init", "-q", repo.string()});
    EXPECT_EQ(project_identity_for_dir(repo / "deep" / "er"), (ProjectIdentity{"my-repo", "My Repo"}));

    // Outside any repository: the folder's own name, else the fallback.
    std::filesystem::create_directories(tmp / "Notes 7");
    std::filesystem::create_directories(tmp / "__");
    // This holds only while the temporary directory is not itself inside a repository, since git
    // would then report that one's top-level folder.
    EXPECT_EQ(project_identity_for_dir(tmp / "Notes 7"), (ProjectIdentity{"notes-7", "Notes 7"}));
    // A path ending in a slash has an empty filename, so the name must come from the part before
    // it.
    EXPECT_EQ(project_identity_for_dir(tmp / "Notes 7/"), (ProjectIdentity{"notes-7", "Notes 7"}));
    EXPECT_EQ(project_identity_for_dir(tmp / "__"), (ProjectIdentity{"unnamed-project", "unnamed-project"}));
    // The root has no folder name at all, so it ends at the fallback as "__" does.
    EXPECT_EQ(project_identity_for_dir("/"), (ProjectIdentity{"unnamed-project", "unnamed-project"}));
}

TEST(ProjectIdentity, FailingOrMissingGitFallsThroughToTheFolderName) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "Side Project");
    // A git that refuses everything, and none at all.
    write_stub_git(tmp / "bin", "echo nope >&2; exit 1");
    EXPECT_EQ(project_identity_for_dir_with(tmp / "Side Project",
                                            options_with_env(env_with_path_first(tmp / "bin"), 0ms)),
              (ProjectIdentity{"side-project", "Side Project"}));
    // An empty folder as the whole search path means that no git can be found to run.
    std::filesystem::create_directories(tmp / "nothing");
    EXPECT_EQ(project_identity_for_dir_with(tmp / "Side Project",
                                            options_with_env({"PATH=" + (tmp / "nothing").string()}, 0ms)),
              (ProjectIdentity{"side-project", "Side Project"}));
    // A remote that normalises to nothing passes on to the next probe.
    write_stub_git(tmp / "bin2",
                   "if [ \"$3\" = remote ]; then echo '://'; exit 0; fi; echo /srv/Top-Level; exit 0");
    // The stub answers by its third argument, which is "remote" when the command starts with -C
    // and the directory. Any other call prints /srv/Top-Level, and only the last part of that path
    // is used, so it need not exist.
    EXPECT_EQ(project_identity_for_dir_with(tmp / "Side Project",
                                            options_with_env(env_with_path_first(tmp / "bin2"), 0ms)),
              (ProjectIdentity{"top-level", "Top-Level"}));
}
