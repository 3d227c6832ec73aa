// A home and runtime directory of a test's own for runs of the built binary:
// no session identity, no colour, no forced launch rung. A daemon that a
// failed check left running in the home is killed when the test ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <algorithm>

#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test {

// A loopback port no listener holds now. The docs server of a build without
// test seams binds its fixed default, which a daemon of another test (or one
// of an earlier test, still on its way out) may hold: each home gets its own.
inline std::string free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool got = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    return got ? std::to_string(ntohs(addr.sin_port)) : std::string();
}

class BinaryHome {
  public:
    BinaryHome()
        : home_(dir_.path / "home"),
          runtime_(dir_.path / "run"),
          env_home_("VYN_HOME", home_.c_str()),
          env_runtime_("XDG_RUNTIME_DIR", runtime_.c_str()),
          env_ntp_("VYN_NTP_SERVER", "off"),
          // A daemon with a node key starts the peer endpoint: keep it on loopback.
          env_bind_("VYN_NET_BIND", "loopback"),
          env_discovery_("VYN_NET_LOCAL_DISCOVERY", "off"),
          // The docs server (and a LAN listener a test starts) take ports the
          // kernel picks, so daemons of tests running side by side never collide.
          env_ports_("VYN_TEST_EPHEMERAL_ADVISORY_PORTS", "1"),
          env_docs_("VYN_DOCS_PORT", docs_port_.empty() ? nullptr : docs_port_.c_str()),
          env_color_("NO_COLOR", "1"),
          env_force_("FORCE_COLOR", nullptr),
          env_rung_("VYN_FORCE_LAUNCH_RUNG", nullptr),
          env_session_("QAV_SESSION_ID", nullptr),
          env_agent_("VYN_AGENT_ID", nullptr),
          env_endpoint_("VYN_ENDPOINT_ID", nullptr) {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(runtime_);
        // Private like a home the binary makes itself, which then has nothing to say about it.
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    }
    ~BinaryHome() {
        // daemon.pid outlives its daemon, and tests beside this one run the
        // same binary: a pid handed on since then is killed only if the
        // process that holds it now was started for this home.
        if (auto pid = daemon_pid(); pid && sys::pid_alive(*pid) && started_for_home(*pid)) {
            auto exe = sys::process_image_path(*pid);
            std::error_code ec;
            if (exe && std::filesystem::equivalent(*exe, VYN_BINARY, ec))
                ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
    }
    BinaryHome(const BinaryHome&) = delete;
    BinaryHome& operator=(const BinaryHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // A file beside the home, for a test's own streams and inputs.
    std::filesystem::path file(const std::string& name) const { return dir_.path / name; }
    // Writes the empty access policy a first load mints, so that the first
    // send of a test does not print the mint's line.
    void keep_access_policy() const {
        auto store = policy::access::access_store_default();
        store.version = 2;
        if (!policy::access::access_store_save_at(store, store::access_path_in(home_)))
            throw std::runtime_error("cannot write the access policy");
    }
    // The line the first load of a missing access policy prints.
    std::string access_minted_line() const {
        return "ACCESS_STORE_MINTED " + store::access_path_in(home_).string() +
               " — no access store was present at first load in this process, so an EMPTY baseline was written "
               "(everything open that the chain leaves open). If this node had access rules, they are GONE: the "
               "store was removed while the daemon was down, and this mint replaced it. Re-apply them (`vyn "
               "endpoint access ...`); a restart cannot tell a wipe from a first boot.\n";
    }
    // Whether the environment the process was started with names this home.
    bool started_for_home(sys::Pid pid) const {
        const std::string env = test_support::read_file("/proc/" + std::to_string(pid) + "/environ");
        const std::string want = "VYN_HOME=" + home_.string();
        for (std::size_t at = 0; at < env.size();) {
            const auto end = std::min(env.find('\0', at), env.size());
            if (std::string_view(env).substr(at, end - at) == want) return true;
            at = end + 1;
        }
        return false;
    }
    std::optional<sys::Pid> daemon_pid() const {
        std::string text = test_support::read_file(home_ / "daemon.pid");
        if (text.empty()) return std::nullopt;
        return static_cast<sys::Pid>(std::stoul(text));
    }

  private:
    test_support::TempDir dir_;
    std::filesystem::path home_, runtime_;
    std::string docs_port_ = free_loopback_port();
    test_support::ScopedEnv env_home_, env_runtime_, env_ntp_, env_bind_, env_discovery_, env_ports_, env_docs_,
        env_color_, env_force_, env_rung_, env_session_, env_agent_, env_endpoint_;
};

// The running brain's pid, from the brain.ready it writes once it serves: the
// number after its "pid" key (no JSON reader here, this header is everywhere).
inline std::optional<sys::Pid> brain_pid_of(const std::filesystem::path& home) {
    const std::string doc = test_support::read_file(home / "brain.ready");
    const auto key = doc.find("\"pid\":");
    if (key == std::string::npos) return std::nullopt;
    std::size_t at = key + 6;
    while (at < doc.size() && doc[at] == ' ') ++at;
    std::size_t end = at;
    while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9') ++end;
    if (end == at || end - at > 9) return std::nullopt;
    return static_cast<sys::Pid>(std::stoul(doc.substr(at, end - at)));
}

}  // namespace vyn::test
