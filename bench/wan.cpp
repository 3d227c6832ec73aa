// What the cross-node receiver adds to a spooled message: one `wan_receive`
// of a fresh operation id (admission, the contact, the reservation, the
// ladder's live and broker tries, the spool insert) beside a bare
// `spool_enqueue` into the same kind of spool. Nothing listens and nothing is
// hosted, so every receipt ends in the spool. The round trip between two
// loopback daemons needs the brain's dispatch of peer streams and is measured
// once that is wired in.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/net/xnode/wan_receive.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/spool.hpp"

namespace {

using namespace vyn;

const std::string body =
    R"(<EVENT type="msg" from="alice" msg-id="abcd2345">a short note to the agent</EVENT>)";
const std::string peer(64, 'b');

struct ScratchHome {
    std::filesystem::path path;
    std::string old_home;
    ScratchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-wan-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        if (const char* h = ::getenv("VYN_HOME")) old_home = h;
        ::setenv("VYN_HOME", path.c_str(), 1);
        (void)store::node_key_load_or_create_at(store::node_key_path_in(path));
        auto dir = store::endpoint_root_dir_in(path) / "bob";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "info.json") << "{}";
    }
    ~ScratchHome() {
        if (old_home.empty())
            ::unsetenv("VYN_HOME");
        else
            ::setenv("VYN_HOME", old_home.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path dir() const { return store::endpoint_root_dir_in(path) / "bob"; }
};

void BM_SpoolEnqueue(benchmark::State& state) {
    ScratchHome home;
    for (auto _ : state) {
        if (!store::spool_enqueue(home.dir(), "alice", body)) state.SkipWithError("spool");
    }
}
BENCHMARK(BM_SpoolEnqueue)->Unit(benchmark::kMicrosecond);

void BM_WanReceive(benchmark::State& state) {
    ScratchHome home;
    net::xnode::WanReceiveEnv env;
    env.home = home.path;
    env.endpoint_root = store::endpoint_root_dir_in(home.path);
    env.broker_socket = (home.path / "no-broker.sock").string();
    env.registry_nodes_of = [](std::string_view) { return std::vector<std::string>{}; };
    // Every receipt writes the serve-for step's declined line; keep it off the report.
    const int saved_err = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) ::dup2(null_fd, 2);
    std::uint64_t n = 0;
    for (auto _ : state) {
        net::wire::WanMessage m{"bob",        "alice",     body, "op-" + std::to_string(n++),
                                std::nullopt, std::nullopt};
        if (net::xnode::wan_receive(m, peer, env) != net::xnode::WanLanding::Spooled)
            state.SkipWithError("landing");
    }
    if (saved_err >= 0) {
        ::dup2(saved_err, 2);
        ::close(saved_err);
    }
    if (null_fd >= 0) ::close(null_fd);
}
BENCHMARK(BM_WanReceive)->Unit(benchmark::kMicrosecond);

}  // namespace
