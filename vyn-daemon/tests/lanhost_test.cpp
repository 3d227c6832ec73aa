// The LAN listener's release check wired to the real release cache and its
// verification: a set signed by a key the node trusts, staged with its
// artifacts and applied, passes for the executable it lists; the same set
// signed by a key the node does not trust, or not yet applied, does not.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vyn/daemon/lanhost.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/update/relcache/relcache.hpp"

namespace vyn::daemon::lanhost_test {
namespace {

namespace fs = std::filesystem;

struct ReleaseSigner {
    std::string id;
    proto::NodeSigningKey key;
    ReleaseSigner(std::string key_id, std::uint8_t b) : id(std::move(key_id)), key(seed(b)) {}
    std::string sign(std::string_view text) const {
        return proto::hex_encode(
            key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
        std::array<std::uint8_t, 32> s{};
        s.fill(b);
        return s;
    }
};

struct StagedHome {
    test_support::TempDir dir;
    fs::path home = dir.path / "home";
    test_support::ScopedEnv vyn_home{"VYN_HOME", home.c_str()};
    fs::path releases = home / "releases";
    fs::path exe = dir.path / "vyn";
    ReleaseSigner trusted{"lan-test-key", 7};
    std::string triple{proto::platform_triple()};

    StagedHome() {
        fs::create_directories(home / "identity");
        (void)sys::write_file(home / "identity" / "release-keys.json",
                              fmt::format(R"({{"keys": {{"{}": "{}"}}}})", trusted.id,
                                          proto::public_key_hex(trusted.key.public_key())),
                              0600);
        (void)sys::write_file(exe, "the running program", 0700);
    }
    void stage(const ReleaseSigner& signer, std::uint64_t version) {
        const std::string metadata = fmt::format(
            R"({{"version": {}, "channel": "stable", "expires_at_ms": 4000000000000, "key_id": "{}", )"
            R"("artifacts": {{"{}": {{"artifact_sha256": "{}", "brain_ipc_version": 1, "broker_resource_abi": 1}}}}}})",
            version, signer.id, triple, proto::sha256_hex(std::string_view("the running program")));
        ASSERT_TRUE(update::relcache_store_staged(releases,
                                                  update::SignedUpdateSet{metadata, signer.sign(metadata)},
                                                  {{triple, "the running program"}}));
    }
    void applied(std::uint64_t version) {
        ASSERT_TRUE(update::relcache_record_applied_state(releases, update::AppliedDone{version}));
    }
};

TEST(LanHost, TheStagedSetPassesOnlyWhenTrustedAndApplied) {
    {
        StagedHome h;
        h.stage(h.trusted, 5);
        h.applied(5);
        auto release = web::lan_verify_running_release(h.exe, h.releases, lan_release_source());
        ASSERT_TRUE(release) << release.error();
        EXPECT_EQ(release->version, 5u);
        EXPECT_EQ(release->artifacts.at(h.triple),
                  proto::sha256_hex(std::string_view("the running program")));
        // The cached artifact is where the listener looks for it.
        EXPECT_EQ(*sys::read_file(lan_release_source().artifact_path(h.releases, h.triple)),
                  "the running program");
    }
    {
        StagedHome h;
        h.stage(ReleaseSigner{"lan-test-key", 8}, 5);  // the trusted id, another key
        h.applied(5);
        EXPECT_EQ(web::lan_verify_running_release(h.exe, h.releases, lan_release_source()).error(),
                  "LAN_BOOTSTRAP_REFUSED:unsigned-exe");
    }
    {
        StagedHome h;
        h.stage(h.trusted, 6);
        h.applied(5);
        EXPECT_EQ(web::lan_verify_running_release(h.exe, h.releases, lan_release_source()).error(),
                  "LAN_BOOTSTRAP_REFUSED:set-not-applied");
    }
}

}  // namespace
}  // namespace vyn::daemon::lanhost_test
