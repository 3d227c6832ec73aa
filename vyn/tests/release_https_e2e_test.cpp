// Adapter releases over direct HTTPS with the built binary: a loopback server
// of the test stands in for the code-hosting service (its web and API origins
// are the two settings), serving signed, tampered and unsigned releases. A
// release is installed only when its signature checks out against the key the
// user gave (add) or the registered manifest names (update), or on the
// explicit --allow-unsigned; and it goes through the same archive checks as
// every other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "binary_home.hpp"
#include "release_server.hpp"
#include "run_binary.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::release_https_e2e_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Publisher {
    proto::NodeSigningKey key = proto::signing_key_generate();
    std::string key_hex() const { return proto::public_key_hex(key.public_key()); }
    std::string sign(const std::string& bytes) const {
        return proto::hex_encode(key.sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) + "\n";
    }
};

std::string manifest(const std::string& name, const std::string& version, const std::string& repo,
                     const std::optional<std::string>& key) {
    std::string text = "[adapter]\nname = \"" + name + "\"\nversion = \"" + version +
                       "\"\nmin_vyn_core_version = \"0.1.0\"\nhost_binaries = [\"pilot\"]\n"
                       "[update]\navenue = \"gh_release\"\nrepo = \"" + repo + "\"\ntransport = \"https\"\n";
    if (key) text += "signing_key = \"" + *key + "\"\n";
    return text;
}

class ReleaseHttps : public ::testing::Test {
  protected:
    test::BinaryHome home;
    test::ReleaseServer server;
    test_support::ScopedEnv web{"VYN_RELEASE_DOWNLOAD_HOST", server.origin().c_str()};
    test_support::ScopedEnv api{"VYN_RELEASE_API_HOST", server.origin().c_str()};
    test_support::ScopedEnv latest{"VYN_TEST_GH_LATEST", nullptr};
    Publisher publisher;
    int tars = 0;

    // A tar of the files (and symbolic links, "->target") given.
    std::string tar_of(const std::map<std::string, std::string>& files) {
        const fs::path src = home.file("tar" + std::to_string(++tars));
        for (const auto& [name, text] : files) {
            fs::create_directories((src / name).parent_path());
            if (text.starts_with("->"))
                fs::create_symlink(text.substr(2), src / name);
            else
                std::ofstream(src / name, std::ios::binary) << text;
        }
        const fs::path archive = home.file("out" + std::to_string(tars) + ".tar");
        const std::string cmd = "tar -cf '" + archive.string() + "' -C '" + src.string() + "' .";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return test_support::read_file(archive);
    }
    // The asset and its signature at the download path of the tag (none: latest).
    void publish(const std::string& repo, const std::optional<std::string>& tag, const std::string& archive,
                 const std::optional<std::string>& signature) {
        const std::string base = "/" + repo + (tag ? "/releases/download/" + *tag : "/releases/latest/download");
        server.set(base + "/adapter.vyn", archive);
        if (signature) server.set(base + "/adapter.vyn.sig", *signature);
    }
    bool fetched_anything_of(const std::string& repo) {
        for (const auto& path : server.asked())
            if (path.starts_with("/" + repo + "/")) return true;
        return false;
    }
    std::string version_of(const std::string& name) {
        auto run = test::run_vyn({"adapter", "version", name});
        return run.exit_code == 0 ? run.out : "(" + run.err + ")";
    }
};

TEST_F(ReleaseHttps, AddInstallsOnlyWhatItsSignatureVouchesFor) {
    const std::string good = tar_of({{"manifest.toml", manifest("tool", "1.0.0", "acme/tool", publisher.key_hex())},
                                     {"bin/tool", "the tool"}});
    const std::string tampered = tar_of({{"manifest.toml", manifest("tool", "1.0.0", "acme/tool", publisher.key_hex())},
                                         {"bin/tool", "something else"}});
    const fs::path installed = home.home() / "adapters/_github/acme-tool";

    // No key and no explicit word: refused before anything is fetched.
    publish("acme/tool", std::nullopt, good, publisher.sign(good));
    auto bare = test::run_vyn({"adapter", "add", "--release", "acme/tool", "--https"});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_THAT(bare.err, HasSubstr("ADAPTER_RELEASE_REFUSED: adapter.vyn from acme/tool: no key to check its "
                                    "signature against; nothing was fetched — pass --signing-key <hex>"));
    EXPECT_FALSE(fetched_anything_of("acme/tool"));

    // Tampered bytes, a signature that is not there, a key that is not the signer's.
    publish("acme/tool", std::nullopt, tampered, publisher.sign(good));
    const Publisher stranger;
    struct Refusal {
        std::string archive;
        std::optional<std::string> signature;
        std::string key;
        std::string detail;
    };
    const Refusal refusals[] = {
        {tampered, publisher.sign(good), publisher.key_hex(), "signature verification failed: "},
        {good, std::nullopt, publisher.key_hex(), "signature verification failed: HTTP 404; nothing was installed"},
        {good, publisher.sign(good), stranger.key_hex(), "signature verification failed: "},
    };
    for (const Refusal& r : refusals) {
        server.clear();
        publish("acme/tool", std::nullopt, r.archive, r.signature);
        auto run = test::run_vyn({"adapter", "add", "--release", "acme/tool", "--https", "--signing-key", r.key});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("ADAPTER_RELEASE_REJECTED: adapter.vyn from acme/tool: " + r.detail)) << r.detail;
        EXPECT_THAT(run.err, Not(HasSubstr("ADAPTER_ADD:")));
        EXPECT_FALSE(fs::exists(installed / "manifest.toml"));
    }
    EXPECT_THAT(test::run_vyn({"adapter", "list"}).out, Not(HasSubstr("tool")));

    // The release as its publisher signed it.
    server.clear();
    publish("acme/tool", std::nullopt, good, publisher.sign(good));
    auto added = test::run_vyn({"adapter", "add", "--release", "acme/tool", "--https", "--signing-key",
                                publisher.key_hex()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_THAT(added.err, HasSubstr("Fetching adapter release asset adapter.vyn from acme/tool via Https…\n"
                                     "ADAPTER_RELEASE_VERIFIED: adapter.vyn: signature OK\n"));
    EXPECT_THAT(added.err, HasSubstr("ADAPTER_ADD:tool:"));
    EXPECT_EQ(test_support::read_file(installed / "bin/tool"), "the tool");
    EXPECT_FALSE(fs::exists(home.home() / "adapters/_github/acme-tool.add.vyn"));
    EXPECT_EQ(version_of("tool"), "1.0.0\n");

    // Signed by its publisher, yet with a link out of the adapter's directory:
    // the archive checks refuse it as they refuse any other.
    const std::string linked = tar_of({{"manifest.toml", manifest("evil", "1.0.0", "acme/evil", publisher.key_hex())},
                                       {"escape", "->/etc"}});
    publish("acme/evil", "v1", linked, publisher.sign(linked));
    auto evil = test::run_vyn({"adapter", "add", "--release", "acme/evil", "--tag", "v1", "--https",
                               "--signing-key", publisher.key_hex()});
    EXPECT_EQ(evil.exit_code, 1);
    EXPECT_THAT(evil.err, HasSubstr("ADAPTER_RELEASE_VERIFIED: adapter.vyn: signature OK\n"
                                    "ADAPTER_RELEASE_FAIL: extract: "));
    EXPECT_FALSE(fs::is_symlink(home.home() / "adapters/_github/acme-evil/escape"));
    EXPECT_THAT(test::run_vyn({"adapter", "list"}).out, Not(HasSubstr("evil")));
}

TEST_F(ReleaseHttps, UpdateTakesTheLatestReleaseOnlyWhenItsSignatureHolds) {
    const std::string v1 = tar_of({{"manifest.toml", manifest("tool", "1.0.0", "acme/tool", publisher.key_hex())},
                                   {"bin/tool", "one"}});
    publish("acme/tool", "v1.0.0", v1, publisher.sign(v1));
    ASSERT_EQ(test::run_vyn({"adapter", "add", "--release", "acme/tool", "--tag", "v1.0.0", "--https",
                             "--signing-key", publisher.key_hex()})
                  .exit_code,
              0);
    const fs::path dir = home.home() / "adapters/_github/acme-tool";

    // The service does not know the repository's latest release.
    auto unknown = test::run_vyn({"adapter", "update", "tool"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, HasSubstr("ADAPTER_UPDATE_FAIL:tool: latest release: HTTP 404 Not Found\n"));
    server.set("/repos/acme/tool/releases/latest", R"({"name": "no tag here"})");
    EXPECT_THAT(test::run_vyn({"adapter", "update", "tool"}).err,
                HasSubstr("ADAPTER_UPDATE_FAIL:tool: latest release: release JSON had no tag_name\n"));

    server.set("/repos/acme/tool/releases/latest", R"({"tag_name": "v2.0.0", "assets": []})");
    const std::string v2 = tar_of({{"manifest.toml", manifest("tool", "2.0.0", "acme/tool", publisher.key_hex())},
                                   {"bin/tool", "two"}});
    const std::string v2_tampered = tar_of({{"manifest.toml", manifest("tool", "2.0.0", "acme/tool", std::nullopt)},
                                            {"bin/tool", "two, altered"}});
    publish("acme/tool", "v2.0.0", v2_tampered, publisher.sign(v2));
    auto rejected = test::run_vyn({"adapter", "update", "tool"});
    EXPECT_EQ(rejected.exit_code, 1);
    EXPECT_THAT(rejected.err, HasSubstr("ADAPTER_UPDATE_REJECTED:tool: signature verification failed: "));
    EXPECT_EQ(test_support::read_file(dir / "bin/tool"), "one");
    EXPECT_EQ(version_of("tool"), "1.0.0\n");

    publish("acme/tool", "v2.0.0", v2, publisher.sign(v2));
    auto updated = test::run_vyn({"adapter", "update", "tool"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_THAT(updated.err, HasSubstr("ADAPTER_UPDATE:tool: 1.0.0 -> 2.0.0 (fetching adapter.vyn from acme/tool)\n"
                                       "ADAPTER_UPDATE_VERIFIED:tool: signature OK\n"));
    EXPECT_THAT(updated.err, HasSubstr("ADAPTER_UPDATE_SUMMARY:tool: updated 1.0.0 -> 2.0.0\n"));
    EXPECT_EQ(test_support::read_file(dir / "bin/tool"), "two");
    EXPECT_EQ(version_of("tool"), "2.0.0\n");
}

TEST_F(ReleaseHttps, UnsignedReleasesTakeTheExplicitWordEachTime) {
    const std::string v1 = tar_of({{"manifest.toml", manifest("plain", "1.0.0", "acme/plain", std::nullopt)}});
    publish("acme/plain", std::nullopt, v1, std::nullopt);
    auto added = test::run_vyn({"adapter", "add", "--release", "acme/plain", "--https", "--allow-unsigned"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_THAT(added.err, HasSubstr("ADAPTER_RELEASE_UNSIGNED: adapter.vyn from acme/plain: installed unchecked "
                                     "(--allow-unsigned)\n"));
    EXPECT_EQ(version_of("plain"), "1.0.0\n");

    server.clear();
    server.set("/repos/acme/plain/releases/latest", R"({"tag_name": "v1.1.0"})");
    const std::string v11 = tar_of({{"manifest.toml", manifest("plain", "1.1.0", "acme/plain", std::nullopt)}});
    publish("acme/plain", "v1.1.0", v11, std::nullopt);
    // The update of an adapter whose manifest names no key is its own run: the add's word does not carry over.
    for (const auto& args : {std::vector<std::string>{"adapter", "update", "plain"},
                             std::vector<std::string>{"update", "adapters", "plain"}}) {
        auto refused = test::run_vyn(args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_THAT(refused.err, HasSubstr("ADAPTER_UPDATE_REJECTED:plain: unsigned release — the manifest names no "
                                           "signing_key, so nothing was fetched; `vyn adapter update plain "
                                           "--allow-unsigned` installs this one unchecked\n"));
    }
    EXPECT_FALSE(fetched_anything_of("acme/plain"));
    EXPECT_EQ(version_of("plain"), "1.0.0\n");

    auto updated = test::run_vyn({"update", "adapters", "plain", "--allow-unsigned"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_THAT(updated.err, HasSubstr("ADAPTER_UPDATE_UNSIGNED:plain: no signing_key — trusting HTTPS + GitHub\n"));
    EXPECT_EQ(version_of("plain"), "1.1.0\n");
}

}  // namespace
}  // namespace vyn::release_https_e2e_test
