// A hosted session's pseudo-terminal: spawning its program, the input writer,
// resizing, and the child process that the session kills and its exit waiter
// reaps. The broker holds these per session; the output reader is in
// pty_reader.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vyn/sys/pty.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::term {

// A failure of this module that ends up in a diagnostic line: `text()` is
// the display form ("spawn failed: {text}").
struct TermError {
    std::string message;
    std::string text() const { return message; }
};

// The child process of a pseudo-terminal or of a translation program, shared
// by whoever may signal it and the one thread that waits for it. Reaping
// happens under the same lock as signalling, so a signal never reaches a
// process that took over a reaped child's id.
class ChildProcess {
  public:
    explicit ChildProcess(int pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::optional<std::uint32_t> pid() const;
    // SIGKILL to the child's process group (the child leads it), so that
    // programs it started in its group end with it. Succeeds when the child
    // has already been reaped.
    std::expected<void, std::error_code> kill();
    // Blocks until the child ends and reaps it: its exit code, or 128+n when
    // signal n ended it. A second call answers the same status.
    std::expected<std::int32_t, std::error_code> wait();
    // The status when the child has ended (reaping it), nothing while it runs.
    std::expected<std::optional<std::int32_t>, std::error_code> try_wait();
    // Runs `act` under the reaping lock and answers true while the child is not
    // reaped yet, so its id (and the group it leads) is still the child's;
    // answers false, running nothing, once it was reaped. `act` must be short:
    // a kill and the reap wait for it.
    bool while_unreaped(const std::function<void()>& act);

  private:
    int pid_;
    mutable std::mutex mutex_;
    std::optional<std::int32_t> status_;
};

// The terminal's input writer. Writes are serialised by its lock, so an
// injected keystroke, a cursor answer and user input never interleave.
class PtyWriter {
  public:
    explicit PtyWriter(std::shared_ptr<const sys::PtyMaster> master);
    // Waits while the terminal takes no more, until `stop`.
    std::expected<void, std::error_code> write(std::string_view bytes);
    // A write waiting for room, and every later one that would wait, gives up:
    // the session is over, and what its terminal never took is lost.
    void stop();
    // What the terminal takes at once, never waiting: 0 when it would block
    // or another write holds the terminal.
    std::expected<std::size_t, std::error_code> try_write(std::string_view bytes);
    // The terminal's descriptor, for a loop that waits until it takes input.
    int fd() const { return master_->fd(); }
    // Whether the program on it reads whole lines now (none when unknown).
    std::optional<bool> reads_lines() const;
    // Bytes typed into it that its program has not read (none when unknown).
    std::optional<std::size_t> input_unread() const;

  private:
    std::shared_ptr<const sys::PtyMaster> master_;
    std::mutex mutex_;
    // None when no event could be made: writes then block as plain writes do.
    std::optional<sys::WakeEvent> stop_;
};

// One spawned pseudo-terminal: master (resize, reader), input writer, child.
struct Pty {
    std::shared_ptr<const sys::PtyMaster> master;
    std::shared_ptr<PtyWriter> writer;
    std::shared_ptr<ChildProcess> child;
};

// `env` entries override this process's environment; TERM is
// "xterm-256color" (what the screen model understands) unless `env` sets it.
// The program starts in `cwd`; without one, in the HOME its environment names
// when that is a directory, else in this process's directory. A bare program
// name is looked up over the PATH the child will see, from that folder.
std::expected<Pty, TermError> pty_spawn_command(const std::string& program,
                                                const std::vector<std::string>& args, std::uint16_t rows,
                                                std::uint16_t cols,
                                                const std::optional<std::filesystem::path>& cwd,
                                                const std::vector<std::pair<std::string, std::string>>& env);

std::expected<void, std::error_code> pty_write(PtyWriter& writer, std::string_view bytes);
std::expected<std::size_t, std::error_code> pty_try_write(PtyWriter& writer, std::string_view bytes);
void pty_writer_stop(PtyWriter& writer);
std::expected<void, std::error_code> pty_resize(const Pty& pty, std::uint16_t rows, std::uint16_t cols);
std::expected<void, std::error_code> pty_child_kill(ChildProcess& child);
std::optional<std::uint32_t> pty_child_pid(const ChildProcess& child);

// The environment a spawned program gets: `base` ("NAME=value" entries)
// with TERM defaulted and `overrides` applied, one entry per name.
std::vector<std::string> child_environment(std::vector<std::string> base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides);

// Refuses program words or environment entries that the OS cannot carry as
// given (a NUL byte; an empty variable name or one holding "=").
std::optional<TermError> check_spawn_words(const std::vector<std::string>& words,
                                           const std::vector<std::pair<std::string, std::string>>& env);

// A program name resolved for spawning, with a display text when it cannot be.
std::expected<std::filesystem::path, TermError> resolve_program(const std::string& program,
                                                                const std::vector<std::string>& env,
                                                                const std::filesystem::path& base_dir);

}  // namespace vyn::term
