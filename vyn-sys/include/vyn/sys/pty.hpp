// Pseudo-terminals for hosted sessions: the master side, the spawn of a program
// as the session leader of a new terminal, and the PATH search that finds it.
// The terminal-hosting module builds its sessions on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

class WakeEvent;

struct TermSize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    bool operator==(const TermSize&) const = default;
};

// What a terminal in canonical mode holds of a line not yet ended, its line
// break included (Linux's line buffer less one byte).
inline constexpr std::size_t pty_line_buffer_bytes = 4095;

// The master side of a pseudo-terminal. Move-only; closes its descriptor.
class PtyMaster {
  public:
    PtyMaster() = default;
    // Takes the descriptor and makes its description non-blocking.
    explicit PtyMaster(int fd) noexcept;

    int fd() const noexcept { return fd_.get(); }

    // A second descriptor on the same terminal (close-on-exec), so that a
    // reader thread owns its own and never races a close.
    std::expected<PtyMaster, std::error_code> duplicate() const;

    // Blocks for output. 0 means the terminal is finished: every holder of
    // the slave side has closed it (Linux reports that as EIO).
    std::expected<std::size_t, std::error_code> read(std::span<char> buffer) const;
    // What output there is, never waiting: none when nothing is there yet,
    // 0 when the terminal is finished.
    std::expected<std::optional<std::size_t>, std::error_code> read_now(std::span<char> buffer) const;
    // Writes every byte, over short writes and interruptions.
    std::expected<void, std::error_code> write_all(std::string_view bytes) const;
    // Writes what the terminal takes without waiting and says how much that
    // was (0 when it would block). The caller keeps every other writer out.
    std::expected<std::size_t, std::error_code> write_now(std::string_view bytes) const;
    // Writes every byte, waiting for the terminal to take them, until `stop`
    // is signalled: then the rest is given up (ECANCELED). A terminal that
    // nobody reads holds a plain blocking write for ever.
    std::expected<void, std::error_code> write_all_until(std::string_view bytes, const WakeEvent& stop) const;
    // The kernel raises SIGWINCH in the terminal's foreground group.
    std::expected<void, std::error_code> set_size(TermSize size) const;
    std::expected<TermSize, std::error_code> size() const;
    // Whether the program on the terminal reads whole lines (canonical mode),
    // as Linux shows the slave's settings through the master. The line
    // discipline then keeps only `pty_line_buffer_bytes` of a line not yet
    // ended, and drops what comes past them.
    std::expected<bool, std::error_code> reads_lines() const;
    // How many bytes typed into the terminal its program has not read yet
    // (in canonical mode, only those of ended lines). Asked of a descriptor
    // of the slave side opened for the question and closed after it, so the
    // terminal still ends when its programs close it.
    std::expected<std::size_t, std::error_code> input_unread() const;

  private:
    // Writes every byte, polling for room, until `stop_fd` (-1: none) is readable.
    std::expected<void, std::error_code> write_waiting(std::string_view bytes, int stop_fd) const;
    Fd fd_;
};

struct PtySpawnRequest {
    std::filesystem::path program;  // a path, as find_program gives it
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> env;   // the complete environment, "NAME=value"
    std::optional<std::filesystem::path> cwd;
    TermSize size;
};

struct PtySpawned {
    PtyMaster master;
    int pid = 0;
};

// Starts the program in a new session whose controlling terminal is a fresh
// pseudo-terminal of the requested size (stdin, stdout and stderr on it),
// with every signal disposition back at its default and an empty signal mask.
// The parent keeps no descriptor of the slave side, so reads on the master
// end once the session's programs have all closed it.
std::expected<PtySpawned, std::error_code> pty_spawn(const PtySpawnRequest& request);

// Resolves a program name the way a shell does: a name holding "/" is taken
// as is (relative to `base_dir`); a bare name is the first regular file with
// the execute bit in the directories of `path_var`. Empty or relative PATH
// entries count from `base_dir`, like a shell started there would see them.
// Scripts need nothing more: the kernel runs them through their "#!" line.
std::expected<std::filesystem::path, std::error_code> find_program(std::string_view name,
                                                                   std::string_view path_var,
                                                                   const std::filesystem::path& base_dir);

// A copy of this process's environment, "NAME=value" each.
std::vector<std::string> environment_entries();

}  // namespace vyn::sys
