// The built binary's self-update from a local release source: a set is
// fetched, verified and staged, then applied onto a copy of the binary (the
// build's own binary is never replaced); a tampered set stages nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"

namespace vyn::update_e2e_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the program at `exe` (a copy of the binary) as run_vyn runs the build's.
test::Run run_program(const fs::path& exe, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words{exe.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    test_support::CaptureRequest request;
    request.outputs = {out[0], err[0]};
    if (rc == 0) request.children.push_back(pid);
    auto got = test_support::capture_output(request);
    test::Run run;
    if (rc != 0) return run;
    run.out = std::move(got.outputs[0]);
    run.err = std::move(got.outputs[1]);
    run.exit_code = got.exit_codes.front();
    return run;
}

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct Signer {
    std::string id;
    proto::NodeSigningKey key;
    explicit Signer(std::string key_id, std::uint8_t b) : id(std::move(key_id)), key(seed(b)) {}
    std::string sign(std::string_view text) const {
        return proto::hex_encode(key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
        std::array<std::uint8_t, 32> s{};
        s.fill(b);
        return s;
    }
};

// A release source directory holding a signed set, its executables and its docs bundle.
struct Source {
    fs::path dir;
    std::string metadata;
    void write(const std::string& signature_hex) const {
        nlohmann::json wrapper{{"metadata_json", metadata}, {"signature_hex", signature_hex}};
        put(dir / "update-set.json", wrapper.dump());
    }
};

struct UpdateHome {
    test::BinaryHome home;
    Signer signer{"e2e-release-key", 7};
    std::string program = "#!/bin/sh\necho new-vyn\n";
    std::string other = "other platform's program";
    std::string docs_bundle;
    fs::path cache = home.home() / "releases";

    UpdateHome() {
        put(home.home() / "identity" / "release-keys.json",
            fmt::format(R"({{"keys": {{"{}": "{}"}}}})", signer.id, proto::public_key_hex(signer.key.public_key())));
        fs::permissions(home.home() / "identity", fs::perms::owner_all);
        put(home.file("docs-src") / "index.html", "<h1>docs</h1>");
        const auto bundle = home.file("docs.tar.gz");
        EXPECT_EQ(std::system(fmt::format("tar -czf '{}' -C '{}' .", bundle.string(), home.file("docs-src").string())
                                  .c_str()),
                  0);
        docs_bundle = test_support::read_file(bundle);
    }

    Source source(const std::string& name, std::uint64_t version, std::string_view served_program) const {
        Source s{home.file(name), {}};
        const std::string triple(proto::platform_triple());
        s.metadata = fmt::format(
            R"({{"version": {}, "channel": "stable", "expires_at_ms": 4000000000000, "key_id": "{}", )"
            R"("artifacts": {{"{}": {{"artifact_sha256": "{}", "brain_ipc_version": 1, "broker_resource_abi": 1, )"
            R"("asset_name": "vyn-linux"}}, "x86_64-pc-windows-msvc": {{"artifact_sha256": "{}", )"
            R"("brain_ipc_version": 1, "broker_resource_abi": 1, "asset_name": "vyn.exe"}}}}, )"
            R"("product_version": "0.71.0", "docs": {{"asset_name": "docs.tar.gz", "sha256": "{}"}}}})",
            version, signer.id, triple, proto::sha256_hex(program), proto::sha256_hex(other),
            proto::sha256_hex(docs_bundle));
        put(s.dir / "vyn-linux", served_program);
        put(s.dir / "vyn.exe", other);
        put(s.dir / "docs.tar.gz", docs_bundle);
        return s;
    }
};

TEST(UpdateE2e, ATamperedSetStagesNothing) {
    UpdateHome u;
    const Signer stranger("e2e-release-key", 9);  // the trusted id, another key
    auto forged = u.source("forged", 5, u.program);
    forged.write(stranger.sign(forged.metadata));
    auto swapped = u.source("swapped", 5, "evil program");
    swapped.write(u.signer.sign(swapped.metadata));

    for (const auto* s : {&forged, &swapped}) {
        test_support::ScopedEnv repo("VYN_INSTALL_REPO", ("file://" + s->dir.string()).c_str());
        auto run = test::run_vyn({"update", "fetch"});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("UPDATE_FETCH_REJECTED: "));
        EXPECT_FALSE(fs::exists(u.cache / "release.json"));
        EXPECT_FALSE(fs::exists(u.cache / "artifacts"));
    }
}

TEST(UpdateE2e, FetchStagesAVerifiedSetAndApplyLandsItBesideItsRollback) {
    UpdateHome u;
    auto good = u.source("good", 5, u.program);
    good.write(u.signer.sign(good.metadata));
    const std::string repo = "file://" + good.dir.string();
    test_support::ScopedEnv env_repo("VYN_INSTALL_REPO", repo.c_str());

    auto fetched = test::run_vyn({"update", "fetch"});
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_EQ(fetched.out, fmt::format("UPDATE_STAGED:5 (set, 2 platforms, from {}) — run `vyn update apply` to "
                                       "apply\n",
                                       repo));
    EXPECT_THAT(fetched.err, HasSubstr(fmt::format("Fetching update set from {}…\n", repo)));
    EXPECT_EQ(test_support::read_file(u.cache / "artifacts" / (std::string(proto::platform_triple()) + ".bin")),
              u.program);

    auto again = test::run_vyn({"update", "fetch"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Update (counter 5) is already downloaded. Run `vyn update apply` to install it.\n");

    // The apply replaces the running executable: run it from a copy.
    const auto exe = u.home.file("bin") / "vyn";
    fs::create_directories(exe.parent_path());
    fs::copy_file(VYN_BINARY, exe);
    const auto original_size = fs::file_size(exe);
    auto applied = run_program(exe, {"update", "apply"});
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_THAT(applied.out, HasSubstr("Installed vyn-core v0.71.0 on disk."));
    EXPECT_THAT(applied.out, HasSubstr(fmt::format("UPDATE_DOCS_LANDED: {}\n", (u.home.home() / "docs").string())));
    EXPECT_EQ(test_support::read_file(u.home.home() / "docs" / "index.html"), "<h1>docs</h1>");
    EXPECT_FALSE(fs::exists(u.cache / "docs.tar.gz"));
    EXPECT_EQ(fs::file_size(exe.parent_path() / "vyn.old-5"), original_size);
    EXPECT_EQ(test_support::read_file(exe), u.program);
    auto landed = run_program(exe, {});
    EXPECT_EQ(landed.out, "new-vyn\n");  // in place, whole and executable

    // The kept executable sees the stage as already applied.
    auto current = run_program(exe.parent_path() / "vyn.old-5", {"update", "apply"});
    EXPECT_EQ(current.exit_code, 0) << current.err;
    EXPECT_EQ(current.out, "vyn-core is already up to date (v0.71.0).\n");
}

}  // namespace vyn::update_e2e_test
