/*
 * Keeps the small files of a service directory, and uses the pid record to deal with a child left
 * over from an earlier run. The record holds a pid, an image path and a start stamp, so that a
 * later sweep can tell the recorded process from a stranger that was given the same pid. The sweep
 * kills only a process it has identified, and waits until it is gone. Process queries and the kill
 * go through a ServiceProcs table, which callers pass in.
 */
#include "vyn/hubs/servicehost/service_files.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::hubs::servicehost {

namespace {

namespace fs = std::filesystem;

constexpr auto svc_wait_step = std::chrono::milliseconds(25);

// Surrounding white space is dropped first; text that is not a decimal number gives nullopt, which
// readers take as an absent field.
std::optional<std::uint64_t> svc_parse_u64(std::string_view text) {
    return proto::decimal_u64(proto::trim_unicode_white_space(text));
}

// Linux adds this suffix to a process's image path once the file has been unlinked or replaced.
// Without the trim, a service whose binary was upgraded while it ran would no longer match:
// "/opt/a/svc (deleted)" becomes "/opt/a/svc".
std::string svc_image_text(const fs::path& image) {
    std::string text = image.native();
    constexpr std::string_view deleted = " (deleted)";
    if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return text;
}

}  // namespace

// Writes up to three lines, such as "4242", "/opt/a/svc" and "98765". The image line is written
// even when empty, so that the stamp stays on the third line; the stamp line is left out when
// unknown.
void pid_record_write(const fs::path& dir, sys::Pid pid, std::string_view image_path,
                      std::optional<std::uint64_t> start_stamp) {
    // A path that is not text is written as an empty line, as the reader takes none.
    std::string text = fmt::format("{}\n{}\n", pid, proto::is_valid_utf8(image_path) ? image_path : "");
    if (start_stamp) text += fmt::format("{}\n", *start_stamp);
    // Whole or not at all: a stop reads this record while the supervisor may be
    // writing it for a relaunch, and a torn first line would name another pid.
    (void)store::write_atomic(dir / pid_file_name, text);
}

// Only the pid is required. A missing image or stamp leaves its field empty, and orphan_sweep then
// works with what there is.
std::optional<PidRecord> pid_record_read(const fs::path& dir) {
    auto text = sys::read_file_bounded(dir / pid_file_name, 16 * 1024);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    // Tells a blank line from the end of the text: "42", blank, "777" gives an empty image line
    // and still finds the stamp. A last line without a newline is returned whole.
    auto next_line = [&rest]() -> std::optional<std::string_view> {
        if (rest.empty()) return std::nullopt;
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return line;
    };
    auto first = next_line();
    if (!first) return std::nullopt;
    auto pid = svc_parse_u64(*first);
    // A larger number would be cut down by the cast below and name some other process.
    if (!pid || *pid > 0xFFFFFFFFu) return std::nullopt;
    PidRecord record;
    record.pid = static_cast<sys::Pid>(*pid);
    if (auto image = next_line()) {
        auto trimmed = proto::trim_unicode_white_space(*image);
        if (!trimmed.empty()) record.image_path = std::string(trimmed);
    }
    if (auto stamp = next_line()) record.start_stamp = svc_parse_u64(*stamp);
    return record;
}

void pid_record_remove(const fs::path& dir) {
    (void)sys::remove_file(dir / pid_file_name);
}

void capture_truncate(const fs::path& capture) {
    (void)sys::open_truncate(capture, 0600);
}

std::optional<std::string> capture_tail(const fs::path& capture) {
    auto fd = sys::open_read(capture);
    if (!fd) return std::nullopt;
    auto size = sys::file_byte_size(capture);
    if (!size) return std::nullopt;
    // With a limit of 1000 bytes, a capture of 2500 is read from offset 1500, and one of 300 from
    // 0. The cut can fall inside a UTF-8 character, which is why the bytes go through lossy
    // decoding.
    const std::uint64_t from = *size > capture_tail_bytes ? *size - capture_tail_bytes : 0;
    auto bytes = sys::read_at(*fd, from, capture_tail_bytes);
    if (!bytes) return std::nullopt;
    std::string text = proto::lossy_utf8(*bytes);
    auto trimmed = proto::trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> advisory_read(const fs::path& dir) {
    auto fd = sys::open_read(dir / advisory_file_name);
    if (!fd) return std::nullopt;
    auto bytes = sys::read_at(*fd, 0, advisory_bytes);
    if (!bytes) return std::nullopt;
    std::string text = proto::lossy_utf8(*bytes);
    std::string_view line = text;
    // Only the first line counts: if it is blank the result is nullopt, even when later lines hold
    // text.
    line = line.substr(0, line.find('\n'));
    line = proto::trim_unicode_white_space(line);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

const ServiceProcs& service_procs_system() {
    static const ServiceProcs procs{
        .is_gone = [](sys::Pid pid) { return sys::proc_is_gone(pid); },
        .image_path = [](sys::Pid pid) -> std::optional<std::string> {
            auto image = sys::process_image_path(pid);
            if (!image) return std::nullopt;
            return svc_image_text(*image);
        },
        .start_stamp = [](sys::Pid pid) { return sys::process_start_stamp(pid); },
        .terminate = [](sys::Pid pid) { sys::terminate_process(pid); },
    };
    return procs;
}

// Looks before it checks the time, so a limit of 0 still gets one look. With a limit of 60 ms the
// looks fall near 0, 25, 50 and 75 ms, and the last one gives up.
bool wait_pid_gone(const ServiceProcs& procs, sys::Pid pid, std::uint32_t limit_ms,
                   std::optional<std::uint64_t> stamp) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (procs.is_gone(pid)) return true;
        if (stamp) {
            auto now = procs.start_stamp(pid);
            // Another stamp on the same pid means the awaited process has ended and its number was
            // reissued. An unreadable stamp proves nothing, so the wait goes on.
            if (now && *now != *stamp) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(svc_wait_step);
    }
}

bool wait_recorded_pid_gone(const ServiceProcs& procs, const fs::path& dir, std::uint32_t limit_ms) {
    auto record = pid_record_read(dir);
    // With no readable record there is no process to wait for, and the answer is the same as for
    // one that is gone.
    if (!record) return true;
    return wait_pid_gone(procs, record->pid, limit_ms, record->start_stamp);
}

std::string SweepOutcome::text() const {
    switch (kind) {
        case Kind::NoRecord:
            return "NoRecord";
        case Kind::AlreadyDead:
            return "AlreadyDead";
        case Kind::Killed:
            return "Killed";
        case Kind::KillFailed:
            return fmt::format("KillFailed({})", pid);
        case Kind::NotOurs:
            return fmt::format("NotOurs({})", pid);
        case Kind::Unverifiable:
            return fmt::format("Unverifiable({})", pid);
    }
    return "NoRecord";
}

// Says whether a new instance may start. NotOurs counts as clear because the recorded child is
// gone, even though its pid is in use; KillFailed and Unverifiable do not.
bool sweep_cleared(const SweepOutcome& outcome) {
    using K = SweepOutcome::Kind;
    return outcome.kind == K::NoRecord || outcome.kind == K::AlreadyDead || outcome.kind == K::Killed ||
           outcome.kind == K::NotOurs;
}

// Compares byte for byte: symlinks, letter case and "." segments are not folded together.
bool image_paths_match(std::string_view a, std::string_view b) {
    return a == b;
}

SweepOutcome orphan_sweep(const fs::path& dir, std::string_view option, proto::Sink& log,
                          const ServiceProcs& procs) {
    using K = SweepOutcome::Kind;
    auto record = pid_record_read(dir);
    if (!record) return {K::NoRecord};
    const sys::Pid pid = record->pid;
    // Zero is tested first because it names no single process; on POSIX a signal sent to pid 0
    // goes to the caller's own process group.
    if (pid == 0 || procs.is_gone(pid)) {
        pid_record_remove(dir);
        return {K::AlreadyDead};
    }
    // The start stamp names one process for good, even after it has exec'd
    // another program (a script that ends in `exec`); only a record from
    // before stamps were kept is judged by its image path.
    enum class Identity { Unknown, Ours, Other } identity = Identity::Unknown;
    // A recorded stamp that cannot be compared, because the live one is unreadable, leaves the
    // identity Unknown; there is no falling back to the image path.
    if (record->start_stamp) {
        if (auto live = procs.start_stamp(pid))
            identity = *live == *record->start_stamp ? Identity::Ours : Identity::Other;
    } else if (auto live = procs.image_path(pid); live && record->image_path) {
        identity = image_paths_match(*record->image_path, *live) ? Identity::Ours : Identity::Other;
    }
    SweepOutcome outcome;
    if (identity == Identity::Unknown) {
        (void)proto::emit_line(log,
                               fmt::format("SERVICE_ORPHAN_UNVERIFIABLE:{}: pid {} is alive but its image "
                                           "path could not be verified — reported, NOT killed",
                                           option, pid));
        outcome = {K::Unverifiable, pid};
    } else if (identity == Identity::Ours) {
        procs.terminate(pid);
        // The stamp goes along so that a pid reissued right after the kill reads as gone, not as a
        // kill that failed.
        if (wait_pid_gone(procs, pid, procs.kill_confirm_ms, record->start_stamp)) {
            (void)proto::emit_line(
                log, fmt::format("SERVICE_ORPHAN_REAPED:{}: pid {} (path-verified)", option, pid));
            outcome = {K::Killed};
        } else {
            (void)proto::emit_line(log,
                                   fmt::format("SERVICE_ORPHAN_KILL_FAILED:{}: pid {} still alive after the "
                                               "kill — refusing to start a second instance on top of it",
                                               option, pid));
            // Returns ahead of the removal below: the record stays, so the next sweep finds the
            // same pid and tries again.
            return {K::KillFailed, pid};
        }
    } else {
        (void)proto::emit_line(log,
                               fmt::format("SERVICE_ORPHAN_RECYCLED:{}: pid {} is alive but runs a different "
                                           "image — the pid was reissued; nothing killed",
                                           option, pid));
        outcome = {K::NotOurs, pid};
    }
    pid_record_remove(dir);
    return outcome;
}

}  // namespace vyn::hubs::servicehost
