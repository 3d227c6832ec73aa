// A fresh home with a harness adapter whose sessions the daemon hosts in
// pseudo-terminals, for the tests that walk a hosted endpoint's road through
// the built binary.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

// A harness adapter whose session binds and reports idle through the api
// verbs, then appends every line it reads to `out`; its translation program
// types each event's line and presses Enter. `traps` is shell run before the
// loop (signal handlers), with $out and $1 at hand.
inline void hosted_adapter(const fs::path& dir, const fs::path& out, const std::string& traps = {}) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testh\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh {id}\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
           "[message-idle-translation-binary]\ncommand = \"translate.sh\"\n";
    write_executable(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
{2}
'{1}' api bind "$1" >> "$out.hook" 2>&1
'{1}' api state idle "$1" >> "$out.hook" 2>&1
while IFS= read -r line; do
  printf '%s line %s\n' "$1" "$line" >> "$out"
done
)SH",
                                                    out.string(), VYN_BINARY, traps));
    write_executable(dir / "translate.sh", std::string(echo_translation_program));
}

class HostedHome : public test::BinaryHome {
  public:
    ~HostedHome() { (void)run_vyn({"node", "stop", "--force"}); }
    bool hosts(const std::string& id) const {
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return false;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return false;
        return std::ranges::any_of(*sessions, [&](const wire::SessionInfo& s) { return s.endpoint == id; });
    }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    bool stamped_down(const std::string& id) const {
        auto record = store::info_read(dir(id));
        return record && record->status == "offline" && record->rest_state == "suspended";
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    // Creates and starts a hosted endpoint; the pid of its session's root.
    std::optional<sys::Pid> bring_up(const std::string& id) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "testh"});
        EXPECT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        auto pid = started_pid(started.err);
        if (!pid) return std::nullopt;
        EXPECT_TRUE(eventually([&] { return hosts(id); }, 30s)) << log();
        return pid;
    }
    // The pid of the session's root that `endpoint start` names in its output.
    static std::optional<sys::Pid> started_pid(const std::string& err) {
        std::smatch m;
        if (!std::regex_search(err, m, std::regex("pid=(\\d+)"))) return std::nullopt;
        return static_cast<sys::Pid>(std::stoul(m[1].str()));
    }
};

}  // namespace vyn::test
