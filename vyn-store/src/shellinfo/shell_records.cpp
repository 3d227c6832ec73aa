// One hosted shell's files: the description, its locked change, the launch
// record, the pid file and the effective status.
#include <cerrno>
#include <limits>

#include "../text.hpp"
#include "shell_internal.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/sys/process.hpp"

template <>
struct vyn::proto::Codec<vyn::store::ShellInfo> {
    using R = vyn::store::ShellInfo;
    static constexpr auto fields = std::tuple{
        field("type", &R::type),
        field("owner", &R::owner),
        field("adapter_name", &R::adapter_name),
        field("status", &R::status),
        field("alias", &R::alias, omitted, default_none),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::ShellLaunch> {
    using R = vyn::store::ShellLaunch;
    static constexpr auto fields = std::tuple{
        field("pid", &R::pid, omitted, default_none),
        field("pid_started_at", &R::pid_started_at, omitted, default_none),
        field("launched_ms", &R::launched_ms),
    };
};

namespace vyn::store {

namespace {

constexpr std::string_view info_file = "info.json";
constexpr std::string_view launch_file = "shell.launch.json";
constexpr std::string_view pid_file = "shell.pid";

template <class R>
std::optional<R> read_record(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return std::nullopt;
    auto doc = proto::json_read<proto::Json>(*text);
    if (!doc) return std::nullopt;
    auto record = proto::decode_record<R>(*doc);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Pretty, two spaces, no line feed at the end. A text that is not UTF-8 (an
// adapter name from a foreign manifest, say) is written with U+FFFD, so
// writing a record cannot fail.
template <class R>
std::string render_record(const R& record) {
    return proto::encode_record(record).dump(2, ' ', false, proto::Json::error_handler_t::replace);
}

ShellError shell_record_io_failure(const IoError& e) {
    return ShellError{ShellError::Kind::Io, e.text()};
}

}  // namespace

Path shell_info_lock_path(const Path& shell_dir) {
    return shell_dir / ".info.lock";
}

std::string ShellError::text() const {
    switch (kind) {
        case Kind::AliasTaken:
            return "alias already in use: " + detail;
        case Kind::NotFound:
            return "no shell instance matches: " + detail;
        case Kind::Io:
            break;
    }
    return "io: " + detail;
}

std::optional<ShellInfo> shell_record_read(const Path& shell_dir) {
    auto info = read_record<ShellInfo>(shell_dir / info_file);
    if (!info || info->type != "Shell") return std::nullopt;
    return info;
}

IoResult<void> shell_record_write(const Path& shell_dir, const ShellInfo& info) {
    if (auto made = create_private_dirs(shell_dir); !made) return made;
    auto lock = lift(sys::FileLock::acquire(shell_info_lock_path(shell_dir)));
    if (!lock) return std::unexpected(lock.error());
    return write_atomic(shell_dir / info_file, render_record(info));
}

ShellInfo shell_info_new(std::string_view owner, std::string_view adapter_name) {
    return ShellInfo{"Shell", std::string(owner), std::string(adapter_name), "offline", std::nullopt};
}

std::expected<ShellInfo, ShellError> shell_info_update(const Path& shell_dir,
                                                       const std::function<void(ShellInfo&)>& change) {
    const ShellError not_found{ShellError::Kind::NotFound, proto::lossy_utf8(shell_dir.filename().string())};
    // The lock file is made inside the shell's own directory, never the
    // directory itself: a shell removed meanwhile stays removed.
    auto lock = sys::FileLock::acquire(shell_info_lock_path(shell_dir));
    if (!lock) {
        if (lock.error() == std::errc::no_such_file_or_directory ||
            lock.error() == std::errc::not_a_directory)
            return std::unexpected(not_found);
        return std::unexpected(shell_record_io_failure(IoError::system(lock.error())));
    }
    auto info = shell_record_read(shell_dir);
    if (!info) return std::unexpected(not_found);
    change(*info);
    if (auto written = write_atomic(shell_dir / info_file, render_record(*info)); !written)
        return std::unexpected(shell_record_io_failure(written.error()));
    return std::move(*info);
}

std::optional<ShellLaunch> shell_launch_load(const Path& shell_dir) {
    return read_record<ShellLaunch>(shell_dir / launch_file);
}

IoResult<void> shell_launch_record(const Path& shell_dir, std::uint32_t pid, std::uint64_t launched_ms) {
    return shell_launch_record(shell_dir, pid, pid != 0 ? sys::process_start_stamp(pid) : std::nullopt,
                               launched_ms);
}

IoResult<void> shell_launch_record(const Path& shell_dir, std::uint32_t pid,
                                   std::optional<std::uint64_t> stamp, std::uint64_t launched_ms) {
    ShellLaunch launch{pid, pid != 0 ? stamp : std::nullopt, launched_ms};
    if (auto written = write_atomic(shell_dir / launch_file, render_record(launch)); !written) return written;
    (void)write_atomic(shell_dir / pid_file, std::to_string(pid));
    return {};
}

IoResult<void> shell_mark_closed(const Path& shell_dir) {
    ShellLaunch launch = shell_launch_load(shell_dir).value_or(ShellLaunch{});
    launch.pid = 0;
    launch.pid_started_at.reset();
    if (auto written = write_atomic(shell_dir / launch_file, render_record(launch)); !written) return written;
    if (auto removed = sys::remove_file(shell_dir / pid_file);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(IoError::system(removed.error()));
    return {};
}

std::optional<ShellProcessIdentity> shell_process_identity(const Path& shell_dir) {
    auto from_launch = [](const ShellLaunch& launch) {
        const std::uint32_t pid = *launch.pid;
        return ShellProcessIdentity{pid, pid == 0 ? std::nullopt : launch.pid_started_at};
    };
    if (auto launch = shell_launch_load(shell_dir); launch && launch->pid) return from_launch(*launch);
    auto pid_text = sys::read_file(shell_dir / pid_file);
    auto second = shell_launch_load(shell_dir);
    if (second && second->pid) return from_launch(*second);
    if (!pid_text || !proto::is_valid_utf8(*pid_text)) return std::nullopt;
    auto pid = text::parse_u64(proto::trim_unicode_white_space(*pid_text));
    if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return ShellProcessIdentity{static_cast<std::uint32_t>(*pid),
                                second ? second->pid_started_at : std::nullopt};
}

bool shell_process_gone(const Path& shell_dir, LivenessProbe probe) {
    auto identity = shell_process_identity(shell_dir);
    if (!identity || identity->pid == 0) return false;
    return probe(identity->pid, identity->start_stamp) == sys::ProcessLiveness::Gone;
}

bool shell_process_gone(const Path& shell_dir) {
    return shell_process_gone(shell_dir, &process_liveness);
}

std::string shell_status_text(const Path& shell_dir, const ShellInfo& info, LivenessProbe probe) {
    if (info.status == "online" && shell_process_gone(shell_dir, probe)) return "offline";
    return info.status;
}

std::string shell_status_text(const Path& shell_dir, const ShellInfo& info) {
    return shell_status_text(shell_dir, info, &process_liveness);
}

bool shell_is_online(const Path& shell_dir, const ShellInfo& info, LivenessProbe probe) {
    return shell_status_text(shell_dir, info, probe) == "online";
}

bool shell_is_online(const Path& shell_dir, const ShellInfo& info) {
    return shell_is_online(shell_dir, info, &process_liveness);
}

}  // namespace vyn::store
