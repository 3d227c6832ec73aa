#include "vyn/term/pty.hpp"

#include <csignal>
#include <system_error>

#include <fmt/format.h>

#include "vyn/sys/term_child.hpp"

namespace vyn::term {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

std::optional<TermError> check_spawn_words(const std::vector<std::string>& words,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
    // The OS takes NUL-terminated strings: a NUL would silently cut a word,
    // and "=" in a name would set a different variable than the one asked for.
    for (const auto& word : words) {
        if (word.find('\0') != std::string::npos) return TermError{"a program word holds a NUL byte"};
    }
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            return TermError{fmt::format("bad environment variable name {:?}", name)};
        }
        if (value.find('\0') != std::string::npos) {
            return TermError{fmt::format("environment variable {} holds a NUL byte", name)};
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ChildProcess::pid() const {
    if (pid_ <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(pid_);
}

std::expected<void, std::error_code> ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    if (status_) return {};
    return sys::child_signal_group(pid_, SIGKILL);
}

std::expected<std::int32_t, std::error_code> ChildProcess::wait() {
    {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
    }
    // Wait without reaping and without the lock, so kill() stays possible
    // meanwhile; the id stays ours until the reap below.
    auto ended = sys::child_wait_ended(pid_);
    std::lock_guard lock(mutex_);
    if (status_) return *status_;  // reaped by try_wait meanwhile
    if (!ended) return std::unexpected(ended.error());
    auto status = sys::child_reap(pid_);
    if (!status) return std::unexpected(status.error());
    status_ = *status;
    return *status_;
}

std::expected<std::optional<std::int32_t>, std::error_code> ChildProcess::try_wait() {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    auto status = sys::child_try_reap(pid_);
    if (!status) return std::unexpected(status.error());
    status_ = *status;
    return status_;
}

bool ChildProcess::while_unreaped(const std::function<void()>& act) {
    std::lock_guard lock(mutex_);
    if (status_) return false;
    act();
    return true;
}

PtyWriter::PtyWriter(std::shared_ptr<const sys::PtyMaster> master) : master_(std::move(master)) {
    if (auto event = sys::WakeEvent::create()) stop_.emplace(std::move(*event));
}

std::expected<void, std::error_code> PtyWriter::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (!stop_) return master_->write_all(bytes);
    return master_->write_all_until(bytes, *stop_);
}

void PtyWriter::stop() {
    if (stop_) stop_->signal();
}

std::expected<std::size_t, std::error_code> PtyWriter::try_write(std::string_view bytes) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    return master_->write_now(bytes);
}

std::optional<bool> PtyWriter::reads_lines() const {
    auto canonical = master_->reads_lines();
    if (!canonical) return std::nullopt;
    return *canonical;
}

std::optional<std::size_t> PtyWriter::input_unread() const {
    auto unread = master_->input_unread();
    if (!unread) return std::nullopt;
    return *unread;
}

std::vector<std::string> child_environment(
    std::vector<std::string> base, const std::vector<std::pair<std::string, std::string>>& overrides) {
    auto set = [&base](std::string_view name, std::string_view value) {
        std::string entry = fmt::format("{}={}", name, value);
        for (auto& existing : base) {
            if (entry_name(existing) == name) {
                existing = std::move(entry);
                return;
            }
        }
        base.push_back(std::move(entry));
    };
    set("TERM", "xterm-256color");
    for (const auto& [name, value] : overrides)
        set(name, value);
    return base;
}

std::expected<std::filesystem::path, TermError> resolve_program(const std::string& program,
                                                                const std::vector<std::string>& env,
                                                                const std::filesystem::path& base_dir) {
    std::string_view path_var = kDefaultPath;
    for (const auto& entry : env) {
        if (entry_name(entry) == "PATH") path_var = std::string_view(entry).substr(5);
    }
    auto found = sys::find_program(program, path_var, base_dir);
    if (found) return *found;
    if (program.empty()) return std::unexpected(TermError{"no program given"});
    if (found.error() == std::errc::no_such_file_or_directory) {
        return std::unexpected(TermError{fmt::format("{}: program not found on PATH", program)});
    }
    return std::unexpected(TermError{fmt::format("{}: {}", program, found.error().message())});
}

namespace {

// The HOME the child's environment names, when it is a directory.
std::optional<std::filesystem::path> user_home_in(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (!entry.starts_with("HOME=")) continue;
        std::filesystem::path home(entry.substr(5));
        std::error_code ec;
        if (home.is_absolute() && std::filesystem::is_directory(home, ec)) return home;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::expected<Pty, TermError> pty_spawn_command(const std::string& program,
                                                const std::vector<std::string>& args, std::uint16_t rows,
                                                std::uint16_t cols,
                                                const std::optional<std::filesystem::path>& cwd,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    if (auto bad = check_spawn_words(words, env)) return std::unexpected(*bad);
    std::error_code ec;
    if (cwd && !std::filesystem::is_directory(*cwd, ec)) {
        return std::unexpected(
            TermError{fmt::format("working directory {} is not a directory", cwd->string())});
    }
    sys::PtySpawnRequest request;
    request.env = child_environment(sys::environment_entries(), env);
    // A program given no folder starts in the user's home, as a terminal
    // window opens there: this process's own folder is its home (vyn's), no
    // place for the user's program.
    std::optional<std::filesystem::path> start_dir = cwd ? cwd : user_home_in(request.env);
    std::filesystem::path base_dir = start_dir ? *start_dir : std::filesystem::current_path(ec);
    auto resolved = resolve_program(program, request.env, base_dir);
    if (!resolved) return std::unexpected(resolved.error());
    request.program = *resolved;
    request.argv.reserve(args.size() + 1);
    request.argv.push_back(program);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.cwd = start_dir;
    request.size = sys::TermSize{rows, cols};
    auto spawned = sys::pty_spawn(request);
    if (!spawned) {
        return std::unexpected(
            TermError{fmt::format("{}: {}", request.program.string(), spawned.error().message())});
    }
    auto master = std::make_shared<const sys::PtyMaster>(std::move(spawned->master));
    return Pty{master, std::make_shared<PtyWriter>(master), std::make_shared<ChildProcess>(spawned->pid)};
}

std::expected<void, std::error_code> pty_write(PtyWriter& writer, std::string_view bytes) {
    return writer.write(bytes);
}

std::expected<std::size_t, std::error_code> pty_try_write(PtyWriter& writer, std::string_view bytes) {
    return writer.try_write(bytes);
}

void pty_writer_stop(PtyWriter& writer) {
    writer.stop();
}

std::expected<void, std::error_code> pty_resize(const Pty& pty, std::uint16_t rows, std::uint16_t cols) {
    return pty.master->set_size(sys::TermSize{rows, cols});
}

std::expected<void, std::error_code> pty_child_kill(ChildProcess& child) {
    return child.kill();
}

std::optional<std::uint32_t> pty_child_pid(const ChildProcess& child) {
    return child.pid();
}

}  // namespace vyn::term
