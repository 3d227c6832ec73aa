// mDNS between two network namespaces joined by a bridge in a third: a node
// dials another by its id alone, and an address added to the serving node's
// interface reaches the records the other finds (route netlink refreshes it).
//
// Making namespaces needs root (as CI runs); the test says so and skips
// where they cannot be made. Nothing leaves the namespaces: the bridge joins
// only them, and the host's own interfaces are never touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::discovery {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Runs a command to its end, its output to `out` when given; its exit code.
int run(const std::vector<std::string>& argv, const fs::path* out = nullptr) {
    std::FILE* f = out ? std::fopen(out->c_str(), "w") : nullptr;
    sys::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
    if (f) spec.output_fd = ::fileno(f);
    auto child = sys::spawn_child(spec);
    if (f) std::fclose(f);
    if (!child) return -1;
    auto rc = child->wait_timeout(60'000);
    if (!rc || !*rc) {
        child->kill();
        (void)child->wait_timeout(5'000);
        return -1;
    }
    return **rc;
}

// Three namespaces: A and B, each with one veth end, and S holding the
// bridge their other ends join. Removed (with everything in them) at the end.
class Namespaces {
  public:
    Namespaces()
        : tag_(std::to_string(::getpid() % 100'000)), net_(fmt::format("10.251.{}", ::getpid() % 250)) {}
    ~Namespaces() {
        for (const auto& ns : made_)
            run({"ip", "netns", "del", ns});
    }
    std::string a() const { return "vyn-a-" + tag_; }
    std::string b() const { return "vyn-b-" + tag_; }
    std::string ifa() const { return "va" + tag_; }
    std::string addr(int host) const { return fmt::format("{}.{}", net_, host); }

    bool make() {
        const std::string s = "vyn-s-" + tag_;
        for (const auto& ns : {a(), b(), s}) {
            if (run({"ip", "netns", "add", ns}) != 0) return false;
            made_.push_back(ns);
        }
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", s, "link", "add", "br0", "type", "bridge"},
            {"ip", "link", "add", ifa(), "netns", a(), "type", "veth", "peer", "name", "pa" + tag_, "netns",
             s},
            {"ip", "link", "add", "vb" + tag_, "netns", b(), "type", "veth", "peer", "name", "pb" + tag_,
             "netns", s},
            {"ip", "-n", s, "link", "set", "pa" + tag_, "master", "br0", "up"},
            {"ip", "-n", s, "link", "set", "pb" + tag_, "master", "br0", "up"},
            {"ip", "-n", s, "link", "set", "br0", "up"},
            {"ip", "-n", a(), "addr", "add", addr(1) + "/24", "dev", ifa()},
            {"ip", "-n", b(), "addr", "add", addr(2) + "/24", "dev", "vb" + tag_},
            {"ip", "-n", a(), "link", "set", ifa(), "up"},
            {"ip", "-n", b(), "link", "set", "vb" + tag_, "up"},
            {"ip", "-n", a(), "link", "set", "lo", "up"},
            {"ip", "-n", b(), "link", "set", "lo", "up"},
        };
        for (const auto& step : steps)
            if (run(step) != 0) return false;
        return true;
    }

  private:
    std::string tag_, net_;
    std::vector<std::string> made_;
};

// A node serving in a namespace until the test ends.
struct Server {
    sys::ChildProcess process;
    ~Server() {
        if (process.valid() && !process.await_end(0)) {
            process.kill();
            (void)process.wait_timeout(5'000);
        }
    }
};

// Runs the fixture in a namespace to its end; its standard output.
std::pair<int, std::string> node(const std::string& ns, const std::vector<std::string>& args,
                                 const fs::path& dir) {
    const fs::path out = dir / "node.out";
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, VYN_DISC_NODE};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = run(argv, &out);
    return {rc, test_support::read_file(out)};
}

TEST(MdnsBetweenNamespaces, ABareIdDialsAcrossTheBridgeAndNewAddressesAreAnnounced) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    Namespaces ns;
    if (!ns.make()) GTEST_SKIP() << "network namespaces cannot be made here";
    TempDir dir;
    const fs::path ready = dir.path / "ready";

    std::FILE* err = std::fopen((dir.path / "server.err").c_str(), "w");
    ASSERT_TRUE(err);
    Server server{*sys::spawn_child(sys::SpawnSpec{
        .program = "ip",
        .args = {"netns", "exec", ns.a(), VYN_DISC_NODE, "serve", ready.string(), "any", "mdns"},
        .output_fd = ::fileno(err)})};
    std::fclose(err);
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(20)))
        << test_support::read_file(dir.path / "server.err");
    std::string hex = test_support::read_file(ready);
    hex.erase(hex.find_last_not_of(" \n") + 1);
    ASSERT_EQ(hex.size(), 64u);

    // The record found from B names A's address on the bridge, nothing of the host's.
    auto [rc, found] = node(ns.b(), {"resolve", hex, "mdns"}, dir.path);
    ASSERT_EQ(rc, 0) << found;
    EXPECT_NE(found.find(R"({"Ip":")" + ns.addr(1) + ":"), std::string::npos) << found;
    EXPECT_EQ(found.find("127.0.0.1"), std::string::npos) << found;

    auto [dial_rc, echoed] = node(ns.b(), {"dial", hex, "mdns"}, dir.path);
    EXPECT_EQ(dial_rc, 0) << echoed << test_support::read_file(dir.path / "server.err");
    EXPECT_EQ(echoed, "echo=ping\n");

    // Without local discovery the same id has no address to dial.
    auto [off_rc, off] = node(ns.b(), {"resolve", hex, "no-mdns"}, dir.path);
    ASSERT_EQ(off_rc, 0);
    EXPECT_EQ(off.find("Ip"), std::string::npos) << off;

    // A new address on A's interface: the serving node publishes it again.
    ASSERT_EQ(run({"ip", "-n", ns.a(), "addr", "add", ns.addr(9) + "/24", "dev", ns.ifa()}), 0);
    EXPECT_TRUE(test_support::eventually(
        [&] {
            auto [r, again] = node(ns.b(), {"resolve", hex, "mdns"}, dir.path);
            return r == 0 && again.find(R"({"Ip":")" + ns.addr(9) + ":") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << test_support::read_file(dir.path / "server.err");
}

}  // namespace
}  // namespace vyn::net::discovery
