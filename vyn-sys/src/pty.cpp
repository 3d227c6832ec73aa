/*
 * Runs programs on pseudo-terminals and moves bytes through the master side. pty_spawn opens a
 * master, sizes it and starts the child on the slave; the returned master then carries input,
 * output and size changes. The master is non-blocking, so the waiting calls are loops that try
 * first and poll when the kernel has nothing to give or no room. find_program and
 * environment_entries produce values that fit the spawn request's program and environment.
 */
#include "vyn/sys/pty.hpp"
#include "vyn/sys/file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "vyn/sys/term_child.hpp"

extern char** environ;

namespace vyn::sys {

namespace {

// posix_spawn takes char* arrays; the strings outlive the call.
std::vector<char*> c_array(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    // Iterates by reference because the pointers must aim into the caller's strings; a copy would
    // leave them dangling.
    for (const auto& item : items)
        out.push_back(const_cast<char*>(item.c_str()));
    // The null entry is how exec finds the end of the array.
    out.push_back(nullptr);
    return out;
}

// Owns the attribute and file-action objects of one posix_spawn call.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    // A copy would destroy the same spawn objects twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Directories and other non-regular files are passed over without touching refused. It is set only
// when a regular file exists but may not be executed, which lets the search tell "not permitted"
// from "not found".
bool is_executable_file(const std::filesystem::path& candidate, int& refused) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // AT_EACCESS tests the effective ids, as exec does; plain access would test the real ones.
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) {
        refused = errno;
        return false;
    }
    return true;
}

}  // namespace

// The copy shares the open file description, so it is non-blocking too, and output read through
// one descriptor is gone for the other.
std::expected<PtyMaster, std::error_code> PtyMaster::duplicate() const {
    int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    return PtyMaster(copy);
}

// Waits until there is output and returns how much was read; for a non-empty buffer, 0 means the
// output has ended.
std::expected<std::size_t, std::error_code> PtyMaster::read(std::span<char> buffer) const {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // Linux reports EIO on the master once no process holds the slave open, so it counts as
        // the end, not a failure.
        if (errno == EIO) return 0;
        if (errno == EAGAIN) {
            // The description is non-blocking: wait for output as a blocking
            // read would.
            struct pollfd pfd {fd_.get(), POLLIN, 0};
            (void)::poll(&pfd, 1, -1);
            // The poll result is not examined: the next read tells output, end and error apart.
            continue;
        }
        return std::unexpected(last_error());
    }
}

// Three outcomes besides an error: a positive count is data, 0 is the end, and an empty optional
// means nothing to read yet. Callers must not take the last two for each other.
std::expected<std::optional<std::size_t>, std::error_code> PtyMaster::read_now(std::span<char> buffer) const {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EIO) return std::optional<std::size_t>(0);
        if (errno == EAGAIN) return std::optional<std::size_t>();
        return std::unexpected(last_error());
    }
}

PtyMaster::PtyMaster(int fd) noexcept : fd_(fd) {
    // Non-blocking for good: a read waits in a poll first and a write that
    // must wait polls for room, so a write that must not wait costs no flag
    // changes on the description every descriptor of the terminal shares.
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Writes what fits now and returns that count, which may be 0. If the terminal takes 3 of 5 bytes
// and then reports EAGAIN, the result is 3.
std::expected<std::size_t, std::error_code> PtyMaster::write_now(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An error after some bytes went out is held back, so that the caller learns the count; a
        // further write then meets the error itself.
        if (n < 0 && errno != EAGAIN && done == 0) return std::unexpected(last_error());
        break;
    }
    return done;
}

// A negative stop_fd means the wait cannot be cancelled. The first write happens before the stop
// is looked at, so bytes that fit at once are sent even if the stop is already raised. After an
// error or a cancel, part of the bytes may have been written, and the count is not reported.
std::expected<void, std::error_code> PtyMaster::write_waiting(std::string_view bytes, int stop_fd) const {
    for (;;) {
        auto done = write_now(bytes);
        if (!done) return std::unexpected(done.error());
        bytes.remove_prefix(std::min(*done, bytes.size()));
        if (bytes.empty()) return {};
        std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLOUT, 0}, pollfd{stop_fd, POLLIN, 0}};
        for (;;) {
            // With no stop descriptor only the first entry is polled. An interrupted poll is
            // repeated without writing again.
            if (::poll(fds.data(), stop_fd >= 0 ? 2 : 1, -1) >= 0) break;
            if (errno != EINTR) return std::unexpected(last_error());
        }
        // The stop wins even when room appeared at the same moment.
        if (stop_fd >= 0 && fds[1].revents != 0) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        // Room, or a terminal that is finished: the next write says which.
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0 ||
            (fds[0].revents & (POLLHUP | POLLOUT)) == POLLHUP)
            return std::unexpected(std::make_error_code(std::errc::io_error));
    }
}

std::expected<void, std::error_code> PtyMaster::write_all_until(std::string_view bytes, const WakeEvent& stop) const {
    return write_waiting(bytes, stop.fd());
}

// Can block indefinitely if the program on the terminal stops reading its input.
std::expected<void, std::error_code> PtyMaster::write_all(std::string_view bytes) const {
    return write_waiting(bytes, -1);
}

// On Linux a changed size also sends SIGWINCH to the terminal's foreground process group.
std::expected<void, std::error_code> PtyMaster::set_size(TermSize size) const {
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<TermSize, std::error_code> PtyMaster::size() const {
    struct winsize ws {};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
    return TermSize{ws.ws_row, ws.ws_col};
}

// True while the terminal is in canonical mode, where input reaches the program a line at a time.
// The program can switch this whenever it likes, so the answer holds only for the moment.
std::expected<bool, std::error_code> PtyMaster::reads_lines() const {
    struct termios settings {};
    if (::tcgetattr(fd_.get(), &settings) != 0) return std::unexpected(last_error());
    return (settings.c_lflag & ICANON) != 0;
}

// Counts input the program has not read yet. The question has to be put to the slave side, since
// FIONREAD on the master would count the program's output instead.
std::expected<std::size_t, std::error_code> PtyMaster::input_unread() const {
    char slave_name[PATH_MAX];
    if (int rc = ::ptsname_r(fd_.get(), slave_name, sizeof slave_name); rc != 0)
        return std::unexpected(std::error_code(rc, std::system_category()));
    // O_NOCTTY keeps this terminal from becoming the caller's controlling terminal.
    Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (slave.get() < 0) return std::unexpected(last_error());
    int unread = 0;
    if (::ioctl(slave.get(), FIONREAD, &unread) != 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(std::max(unread, 0));
}

std::expected<PtySpawned, std::error_code> pty_spawn(const PtySpawnRequest& request) {
    if (request.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    PtyMaster master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.fd() < 0) return std::unexpected(last_error());
    if (::grantpt(master.fd()) != 0 || ::unlockpt(master.fd()) != 0) return std::unexpected(last_error());
    char slave_name[PATH_MAX];
    // ptsname_r returns the error number, as posix_spawn does below, so rc is used rather than
    // errno.
    if (int rc = ::ptsname_r(master.fd(), slave_name, sizeof slave_name); rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    // Sized before the spawn, so the program sees the right dimensions from its first query.
    if (auto sized = master.set_size(request.size); !sized) return std::unexpected(sized.error());

    SpawnSetup setup;
    // The new session has no controlling terminal until it opens one: opening
    // the slave (without O_NOCTTY) as the session leader makes it the
    // session's terminal. glibc performs setsid before the file actions.
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, slave_name, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    // File actions run in order before exec, so a relative program path is resolved against this
    // directory.
    if (request.cwd) ::posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str());

    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    // The daemon ignores SIGPIPE; a hosted program must not inherit that.
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setflags(&setup.attr,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto argv = c_array(request.argv);
    auto envp = c_array(request.env);
    pid_t pid = 0;
    int rc =
        ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    // The child belongs to this process, so someone here must wait for pid or it stays a zombie.
    return PtySpawned{std::move(master), pid};
}

// A name with a slash skips the search and is returned without checking that it exists. Otherwise
// the first executable match in path_var wins.
std::expected<std::filesystem::path, std::error_code> find_program(std::string_view name,
                                                                   std::string_view path_var,
                                                                   const std::filesystem::path& base_dir) {
    if (name.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path given{std::string(name)};
        return given.is_absolute() ? given : base_dir / given;
    }
    int refused = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path_var.find(':', start);
        std::string_view entry = path_var.substr(start, end == std::string_view::npos ? end : end - start);
        std::filesystem::path dir{std::string(entry)};
        // Relative and empty entries count from base_dir, not the current directory. With
        // "/a::/b", base "/w" and name "ls", the candidates are /a/ls, /w/ls and /b/ls.
        if (!dir.is_absolute()) dir = base_dir / dir;
        auto candidate = dir / std::string(name);
        if (is_executable_file(candidate, refused)) return candidate;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A refusal seen along the way is reported in preference to ENOENT; with several, the last one
    // stands.
    return std::unexpected(std::error_code(refused != 0 ? refused : ENOENT, std::system_category()));
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> out;
    // environ itself can be null, for instance after clearenv, which gives an empty list.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        out.emplace_back(*entry);
    return out;
}

}  // namespace vyn::sys
