// The stderr log the daemon ("broker") and each brain generation write into:
// both run without a console, so standard error is pointed at one shared,
// size-bounded file under the home, and a header line marks where each
// process's output begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vyn::daemon {

// The log names of the two writers: the daemon's is "broker", as its header says.
inline constexpr std::string_view kStderrLogRoleDaemon = "broker";
inline constexpr std::string_view kStderrLogRoleBrain = "brain";

// The live log is moved aside at set-up when it has reached this size.
inline constexpr std::uint64_t kStderrLogRotateBytes = 5'242'880;
// The live log plus one rotated copy, daemon.stderr.log.1.
inline constexpr std::size_t kStderrLogKeep = 2;

std::filesystem::path stderr_log_dir_in(const std::filesystem::path& home);   // <home>/logs
std::filesystem::path stderr_log_path_in(const std::filesystem::path& home);  // <home>/logs/daemon.stderr.log

// "=== vyn {role} stderr — generation {generation} — pid {pid} ===" and a line break.
std::string stderr_log_header(std::string_view role, std::uint64_t generation, std::uint32_t pid);

// Removes daemon.stderr.log.{keep-1}, shifts the numbered copies up by one and
// moves the live log to .1; each step goes on when the one before failed.
void rotate_stderr_logs(const std::filesystem::path& dir, std::size_t keep);

// Points standard error at the live log of the home (rotating it first when
// it is full) after writing the header; returns the live log's path. On
// failure one STDERR_PERSIST_SKIP line goes to the standard error the process
// already has, which stays as it was, and nothing is returned.
std::optional<std::filesystem::path> stderr_log_persist(std::string_view role, std::uint64_t generation);
std::optional<std::filesystem::path> stderr_log_persist_in(const std::filesystem::path& home,
                                                           std::string_view role, std::uint64_t generation);

// Keeps a long-lived process's standard error on the live log: when another
// process (a new brain generation) rotates the log away, standard error is
// reopened on the fresh live log, so that a later rotation, which removes the
// old copy, never leaves this process writing into a deleted file. The daemon
// starts one right after stderr_log_persist and keeps it for its lifetime.
class StderrLogFollower {
  public:
    static std::expected<StderrLogFollower, std::error_code> start(const std::filesystem::path& live_log);
    StderrLogFollower(StderrLogFollower&&) noexcept = default;
    StderrLogFollower& operator=(StderrLogFollower&&) noexcept = default;
    ~StderrLogFollower() = default;  // the thread is asked to stop and joined

  private:
    explicit StderrLogFollower(std::jthread thread) : thread_(std::move(thread)) {}
    std::jthread thread_;
};

// Reopens standard error on `live_log` unless it already is that file; true when it did.
bool stderr_log_reattach(const std::filesystem::path& live_log);

}  // namespace vyn::daemon
