// A program of a test on a pseudo-terminal of its own, as a person's terminal
// would run it: what it writes is gathered by a reader thread, keys are typed
// into it, the window can be resized, and its exit status is collected. For
// the interactive commands (`vyn rc`, code prompts) that behave differently
// when their input or output is a terminal.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/process_watch.hpp"
#include "vyn/sys/pty.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::test {

// The current environment with some variables set to other values.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (auto& entry : sys::environment_entries()) {
        bool replaced = false;
        for (const auto& [name, value] : set)
            if (entry.starts_with(name + "=")) replaced = true;
        if (!replaced) out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : set)
        out.push_back(name + "=" + value);
    return out;
}

class PtyScreen {
  public:
    // `argv[0]` is the program's path.
    explicit PtyScreen(std::vector<std::string> argv, sys::TermSize size = {24, 80},
                       std::vector<std::string> env = sys::environment_entries()) {
        sys::PtySpawnRequest req;
        req.program = argv.front();
        req.argv = std::move(argv);
        req.env = std::move(env);
        req.size = size;
        auto spawned = sys::pty_spawn(req);
        if (!spawned) {
            ADD_FAILURE() << "pty spawn: " << spawned.error().message();
            return;
        }
        pid_ = spawned->pid;
        master_ = std::move(spawned->master);
        // The screen holds the terminal open itself, as a terminal window
        // does: a reader that is told the terminal is finished the moment the
        // program's last descriptor on it closes can lose what it wrote just
        // before (seen under load: a shell's last command's output, never
        // read). The terminal is let go once the program has ended.
        char slave_name[PATH_MAX];
        if (::ptsname_r(master_.fd(), slave_name, sizeof slave_name) != 0 ||
            !(slave_ = sys::Fd(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC)))) {
            ADD_FAILURE() << "pty slave open: " << std::strerror(errno);
            return;
        }
        auto reading = master_.duplicate();
        if (!reading) {
            ADD_FAILURE() << "pty duplicate: " << reading.error().message();
            return;
        }
        reader_ = std::thread([this, m = std::move(*reading)]() mutable {
            char buf[4096];
            for (;;) {
                auto got = m.read(buf);
                std::lock_guard lock(mu_);
                if (!got || *got == 0) {
                    closed_ = true;
                    cv_.notify_all();
                    return;
                }
                text_.append(buf, *got);
                cv_.notify_all();
            }
        });
    }
    ~PtyScreen() {
        if (pid_ > 0 && !reaped_) {
            (void)sys::child_signal_group(pid_, SIGKILL);
            (void)sys::child_reap(pid_);
        }
        slave_.reset();
        if (reader_.joinable()) reader_.join();
    }
    PtyScreen(const PtyScreen&) = delete;
    PtyScreen& operator=(const PtyScreen&) = delete;

    // True once the output holds `needle` at or after `from` (a count of bytes
    // already looked at), within `limit`.
    bool wait_for(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(60),
                  std::size_t from = 0) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return text_.find(needle, from) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    std::size_t size() {
        std::lock_guard lock(mu_);
        return text_.size();
    }
    void type(std::string_view keys) { EXPECT_TRUE(master_.write_all(keys).has_value()); }
    void resize(sys::TermSize size) { EXPECT_TRUE(master_.set_size(size).has_value()); }
    // The exit status once the program ended and the terminal closed.
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        if (!sys::ProcessWatch(static_cast<sys::Pid>(pid_)).wait_gone(limit)) return std::nullopt;
        slave_.reset();
        {
            std::unique_lock lock(mu_);
            if (!cv_.wait_until(lock, until, [&] { return closed_; })) return std::nullopt;
        }
        auto status = sys::child_reap(pid_);
        reaped_ = true;
        if (!status) return std::nullopt;
        return *status;
    }

    // Ends the program at once (SIGKILL to its group), as a crash or a closed
    // window would, and reaps it.
    void kill() {
        if (pid_ <= 0 || reaped_) return;
        (void)sys::child_signal_group(pid_, SIGKILL);
        (void)sys::child_reap(pid_);
        reaped_ = true;
    }

  private:
    sys::PtyMaster master_;
    sys::Fd slave_;
    int pid_ = -1;
    bool reaped_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
    std::thread reader_;
};

}  // namespace vyn::test
