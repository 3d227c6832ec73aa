// A fresh home with the shipped adapters installed, for tests that host the
// reference bash or python session through the built binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test {

class ShippedHome : public BinaryHome {
  public:
    ShippedHome() {
        keep_access_policy();
        auto installed = run_vyn(
            {"install", "--dir", std::filesystem::path(VYN_BINARY).parent_path().string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~ShippedHome() { (void)run_vyn({"node", "stop", "--force"}); }
    // Creates and starts a hosted session of `adapter`, then waits for its
    // first turn report (its prompt).
    void bring_up(const std::string& id, const std::string& adapter) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", adapter});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(test_support::eventually([&] { return idle(id); }, std::chrono::seconds(30))) << log();
    }
    bool idle(const std::string& id) const {
        auto dir = store::endpoint_dir_in(home() / "qavery", id);
        return dir && store::is_idle_in(*dir);
    }
    // Whether the endpoint's record says a window is at its controls.
    bool controlled(const std::string& id) const {
        auto dir = store::endpoint_dir_in(home() / "qavery", id);
        if (!dir) return false;
        auto record = store::info_read(*dir);
        return record && record->controlled;
    }
    std::string log() const { return test_support::read_file(home() / "logs" / "daemon.stderr.log"); }
    // The processor time, in clock ticks, the daemon's thread named `name` has used.
    std::optional<std::uint64_t> daemon_thread_ticks(const std::string& name) const {
        std::ifstream pid_file(home() / "daemon.pid");
        long pid = 0;
        if (!(pid_file >> pid) || pid <= 0) return std::nullopt;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::string comm;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            if (comm != name) continue;
            std::string stat;
            std::getline(std::ifstream(task.path() / "stat"), stat);
            // utime and stime: fields 14 and 15, counted after the command's ')'.
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string field;
            std::uint64_t user = 0, system = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 14) user = std::stoull(field);
                if (i == 15) system = std::stoull(field);
            }
            return user + system;
        }
        return std::nullopt;
    }
};

}  // namespace vyn::test
