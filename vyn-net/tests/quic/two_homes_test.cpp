// Two processes, each with its own home and node key, meet over QUIC on
// 127.0.0.1: one dials the other by node id and port, and each learns the
// other's node id from the handshake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vyn/store/node_key.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"

extern char** environ;

namespace vyn::net::quic {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// This process's environment with a home of its own, a private runtime
// directory and no time server.
std::vector<std::string> node_environment(const fs::path& home, const fs::path& runtime) {
    const std::map<std::string, std::string> set = {
        {"VYN_HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}, {"VYN_NTP_SERVER", "off"}};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!set.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : set)
        env.push_back(k + "=" + v);
    return env;
}

std::map<std::string, std::string> read_fields(const fs::path& p) {
    std::map<std::string, std::string> out;
    std::istringstream in(test_support::read_file(p));
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// Kills what it still holds when the test ends early.
struct Child {
    sys::ChildProcess process;
    ~Child() {
        if (process.valid() && !process.await_end(0)) {
            process.kill();
            (void)process.wait_timeout(5'000);
        }
    }
};

TEST(QuicTwoHomes, EachNodeLearnsTheOthersIdFromTheHandshake) {
    TempDir dir;
    const fs::path home_a = dir.path / "home-a", home_b = dir.path / "home-b", runtime = dir.path / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path ready = dir.path / "a.ready", out_a = dir.path / "a.out", out_b = dir.path / "b.out";

    // Each node's standard error goes to a file the failure messages show.
    std::FILE* err_a = std::fopen((dir.path / "a.err").c_str(), "w");
    std::FILE* err_b = std::fopen((dir.path / "b.err").c_str(), "w");
    ASSERT_TRUE(err_a && err_b);
    Child a{*sys::spawn_child(sys::SpawnSpec{.program = VYN_QUIC_NODE,
                                             .args = {"listen", ready.string(), out_a.string()},
                                             .environment = node_environment(home_a, runtime),
                                             .error_fd = ::fileno(err_a)})};
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(20)));
    std::istringstream announced(test_support::read_file(ready));
    std::string a_hex, port;
    announced >> a_hex >> port;

    Child b{*sys::spawn_child(sys::SpawnSpec{.program = VYN_QUIC_NODE,
                                             .args = {"dial", a_hex, port, out_b.string()},
                                             .environment = node_environment(home_b, runtime),
                                             .error_fd = ::fileno(err_b)})};
    auto b_exit = b.process.wait_timeout(30'000);
    auto a_exit = a.process.wait_timeout(30'000);
    std::fclose(err_a);
    std::fclose(err_b);
    ASSERT_TRUE(b_exit && *b_exit) << "the dialler did not end";
    ASSERT_TRUE(a_exit && *a_exit) << "the listener did not end";
    ASSERT_EQ(**b_exit, 0) << test_support::read_file(dir.path / "b.err");
    ASSERT_EQ(**a_exit, 0) << test_support::read_file(dir.path / "a.err");

    // The ids each home holds in its node.key.
    auto key_a = store::node_key_read_at(store::node_key_path_in(home_a));
    auto key_b = store::node_key_read_at(store::node_key_path_in(home_b));
    ASSERT_TRUE(key_a && key_b);
    const auto id_a = proto::public_key_hex(key_a->public_key());
    const auto id_b = proto::public_key_hex(key_b->public_key());
    EXPECT_NE(id_a, id_b);
    EXPECT_EQ(a_hex, id_a);

    const auto a_learned = read_fields(out_a), b_learned = read_fields(out_b);
    EXPECT_EQ(a_learned.at("remote"), id_b);
    EXPECT_EQ(b_learned.at("remote"), id_a);
    // What each side told the other matches what the other proved.
    EXPECT_EQ(a_learned.at("peer_saw"), id_a);
    EXPECT_EQ(b_learned.at("peer_saw"), id_b);
}

}  // namespace
}  // namespace vyn::net::quic
