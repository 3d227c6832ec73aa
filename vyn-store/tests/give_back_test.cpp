// Handing what an elevated run made in a user's home back to that user: every
// root-owned entry below the home, nothing outside it, no link followed and no
// file with a second name given away.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vyn/store/give_back.hpp"
#include "vyn/sys/file_owner.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::store::give_back_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t user_uid = 65534;
constexpr gid_t user_gid = 65534;

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

TEST(GiveHomeBack, RootsEntriesBelowTheHomeGoBackAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    test_support::TempDir dir;
    const fs::path user_home = dir.path / "user";
    const fs::path outside = dir.path / "outside";
    fs::create_directories(user_home);
    fs::create_directories(outside);
    ASSERT_EQ(::chown(user_home.c_str(), user_uid, user_gid), 0);
    std::ofstream(outside / "secret") << "root's";
    // What the elevated run made: the home (below the user's own), its tree,
    // a link out of it, and a second name of a file outside it.
    const fs::path home = user_home / ".local" / "share" / "vyn-core";
    fs::create_directories(home / "identity");
    std::ofstream(home / "identity" / "subnet.json") << "{}";
    std::ofstream(home / "identity" / "subnet.json.lock");
    fs::create_directory_symlink(outside, home / "link-out");
    fs::create_hard_link(outside / "secret", home / "second-name");

    sys::UserIdentity user;
    user.uid = user_uid;
    user.gid = user_gid;
    user.name = "nobody";
    user.home = user_home.string();
    EXPECT_EQ(give_home_back(ElevatedHome{home, user}), std::nullopt);

    for (const fs::path& p : {user_home / ".local", user_home / ".local" / "share", home, home / "identity",
                              home / "identity" / "subnet.json", home / "identity" / "subnet.json.lock",
                              home / "link-out"})
        EXPECT_EQ(owner_of(p), user_uid) << p;
    EXPECT_EQ(owner_of(outside), 0u);
    EXPECT_EQ(owner_of(outside / "secret"), 0u);
    EXPECT_EQ(owner_of(home / "second-name"), 0u);
}

TEST(GiveHomeBack, AHomeTheUserDoesNotHoldOrNoUserLeavesEverything) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    test_support::TempDir dir;
    const fs::path home = dir.path / "home";
    fs::create_directories(home);
    std::ofstream(home / "file") << "x";
    sys::UserIdentity user;
    user.uid = user_uid;
    user.gid = user_gid;
    user.home = (dir.path / "elsewhere").string();
    EXPECT_EQ(give_home_back(ElevatedHome{home, user}), std::nullopt);
    EXPECT_EQ(give_home_back(ElevatedHome{home, std::nullopt}), std::nullopt);
    EXPECT_EQ(owner_of(home / "file"), 0u);
    // Once the folder holding the home is the user's, the home is given back.
    ASSERT_EQ(::chown(dir.path.c_str(), user_uid, user_gid), 0);
    EXPECT_EQ(give_home_back(ElevatedHome{home, user}), std::nullopt);
    EXPECT_EQ(owner_of(home / "file"), user_uid);
}

}  // namespace
}  // namespace vyn::store::give_back_test
