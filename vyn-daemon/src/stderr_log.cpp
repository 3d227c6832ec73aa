/*
 * Sends the process's stderr to a log file under the home and keeps it on that name when the file
 * is rotated. stderr_log_persist_in makes the directory, clears links from the live name, rotates
 * a large log, opens the file, writes a header and then redirects stderr. An open descriptor
 * follows the file and not its name, so after a rename stderr would go on into the old log.
 * StderrLogFollower therefore watches the name on a thread and calls stderr_log_reattach on each
 * change.
 */
#include "vyn/daemon/stderr_log.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/stderr_redirect.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kLiveName = "daemon.stderr.log";
constexpr unsigned kLogMode = 0600;

std::string error_text(std::error_code ec) {
    return store::IoError::system(ec).text();
}

Path numbered(const Path& dir, std::size_t n) {
    return dir / fmt::format("{}.{}", kLiveName, n);
}

}  // namespace

Path stderr_log_dir_in(const Path& home) {
    return home / "logs";
}
Path stderr_log_path_in(const Path& home) {
    return stderr_log_dir_in(home) / kLiveName;
}

std::string stderr_log_header(std::string_view role, std::uint64_t generation, std::uint32_t pid) {
    return fmt::format("=== vyn {} stderr — generation {} — pid {} ===\n", role, generation, pid);
}

// Works from the highest number down, so no rename lands on a file still waiting to be moved. With
// keep 3, .2 is removed, .1 becomes .2 and the live file becomes .1. Errors are ignored because
// gaps in the numbering are normal while few logs exist.
void rotate_stderr_logs(const Path& dir, std::size_t keep) {
    // keep counts the live file too, so below 2 there is no numbered place to move it to, and the
    // unsigned keep - 2 below would wrap.
    if (keep < 2) return;
    (void)sys::remove_file(numbered(dir, keep - 1));
    for (std::size_t i = keep - 2; i >= 1; --i)
        (void)sys::rename_file(numbered(dir, i), numbered(dir, i + 1));
    (void)sys::rename_file(dir / kLiveName, numbered(dir, 1));
}

std::optional<Path> stderr_log_persist_in(const Path& home, std::string_view role, std::uint64_t generation) {
    const Path dir = stderr_log_dir_in(home);
    if (auto made = store::create_private_dirs(dir); !made) {
        proto::emit_line(
            fmt::format("STDERR_PERSIST_SKIP: could not create {}: {}", dir.string(), made.error().text()));
        return std::nullopt;
    }
    const Path live = dir / kLiveName;
    // A link planted at the live name would carry the daemon's lines to its
    // target, and so would a second name of a file elsewhere: either is taken
    // away unfollowed (the logs directory is ours alone; removing a second
    // name leaves the other file as it was) and the log begun afresh, the
    // line after its header naming what was there.
    std::string planted;
    if (auto kind = sys::entry_kind(live, false); kind && *kind == sys::EntryKind::Symlink) {
        std::error_code ec;
        const Path target = std::filesystem::read_symlink(live, ec);
        planted = fmt::format(
            "STDERR_LOG_LINK_REFUSED: {} was a symbolic link (to {}); vyn writes through none, so the link was "
            "removed and this log begun afresh\n",
            live.string(), ec ? std::string("?") : target.string());
        (void)sys::remove_file(live);
    } else if (auto refused = sys::sole_file_refusal(live); refused && kind && *kind == sys::EntryKind::File) {
        // Only a regular file is unlinked in this branch; another kind of refused entry stays and
        // is met by the open below.
        planted = fmt::format(
            "STDERR_LOG_LINK_REFUSED: {} was a second name of a file that has another (a hard link); vyn writes "
            "through none, so this name was removed and this log begun afresh\n",
            live.string());
        (void)sys::remove_file(live);
    }
    // Comes after the link checks, so a link's target is not what gets measured. A size that
    // cannot be read counts as 0 and rotates nothing; a log of exactly the limit does rotate.
    if (sys::file_byte_size(live).value_or(0) >= kStderrLogRotateBytes)
        rotate_stderr_logs(dir, kStderrLogKeep);

    auto fd = sys::open_append(live, kLogMode);
    if (!fd) {
        proto::emit_line(
            fmt::format("STDERR_PERSIST_SKIP: could not open {}: {}", live.string(), error_text(fd.error())));
        return std::nullopt;
    }
    (void)sys::write_all(*fd, stderr_log_header(role, generation, sys::current_pid()) + planted);
    // The header went straight to the file before this point, so it stands ahead of whatever this
    // process's stderr writes there after the redirect.
    auto lock = proto::lock_stderr();
    if (auto moved = sys::redirect_stderr(*fd); !moved) {
        proto::emit_line(fmt::format("STDERR_PERSIST_SKIP: could not open {}: {}", live.string(),
                                     error_text(moved.error())));
        return std::nullopt;
    }
    return live;
}

std::optional<Path> stderr_log_persist(std::string_view role, std::uint64_t generation) {
    auto home = store::home_dir();
    if (!home) {
        proto::emit_line(fmt::format("STDERR_PERSIST_SKIP: could not create logs: {}", home.error().text()));
        return std::nullopt;
    }
    return stderr_log_persist_in(*home, role, generation);
}

// Returns true only if stderr was moved; false means either that it is already on the named file
// or that the open or redirect failed. File identities are compared, since the path alone cannot
// show a rename. When either identity cannot be read, the move is tried.
bool stderr_log_reattach(const Path& live_log) {
    auto current = sys::fd_identity(sys::kStderrFd);
    auto named = sys::path_identity(live_log);
    if (current && named && *current == *named) return false;
    auto fd = sys::open_append(live_log, kLogMode);
    if (!fd) return false;
    auto lock = proto::lock_stderr();
    return sys::redirect_stderr(*fd).has_value();
}

// The watch is opened on the caller's thread, so its failure is returned and no thread is started.
std::expected<StderrLogFollower, std::error_code> StderrLogFollower::start(const Path& live_log) {
    auto watch = sys::NameWatch::open(live_log.parent_path(), live_log.filename().string());
    if (!watch) return std::unexpected(watch.error());
    std::jthread thread([live_log, watch = std::move(*watch)](std::stop_token stop) mutable {
        sys::set_thread_name("stderr-follow");
        // A rotation between set-up and the start of the watch is caught here.
        stderr_log_reattach(live_log);
        for (;;) {
            auto change = watch.wait(stop);
            // A stop, an error or any other kind of change ends the thread; stderr then stays on
            // the file it last had.
            if (!change || *change != sys::NameWatch::Change::Changed) return;
            stderr_log_reattach(live_log);
        }
    });
    return StderrLogFollower(std::move(thread));
}

}  // namespace vyn::daemon
