// Hosted shells of an endpoint: <root>/<owner>/shells/<name>/ holds the
// shell's description ("info.json", a ShellInfo), the record of its process
// ("shell.launch.json", a ShellLaunch) and a plain pid file ("shell.pid").
// The shell verbs of the command line, the daemon's shell host, shell wake and
// the cross-node shell link call these from several processes at once; every
// call reads the files afresh. Readers never fail: what cannot be read is
// absent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/liveness_probe.hpp"

namespace vyn::store {

struct ShellInfo {
    std::string type;          // "Shell" for every shell record
    std::string owner;         // the owner endpoint's id
    std::string adapter_name;  // as given at creation, ":" part included
    std::string status;        // "offline" when created, then "online" or "offline"
    std::optional<std::string> alias;
    bool operator==(const ShellInfo&) const = default;
};

struct ShellLaunch {
    std::optional<std::uint32_t> pid;             // 0 once closed; absent when never recorded
    std::optional<std::uint64_t> pid_started_at;  // the process's start stamp (equality only)
    std::uint64_t launched_ms = 0;
    bool operator==(const ShellLaunch&) const = default;
};

// The failure of the operations that create, alias, change and remove shells.
struct ShellError {
    enum class Kind { AliasTaken, NotFound, Io } kind = Kind::Io;
    std::string detail;  // the alias, the reference as given, or the error's own text
    // "alias already in use: <alias>", "no shell instance matches: <reference>", "io: <text>"
    std::string text() const;
    bool operator==(const ShellError&) const = default;
};

struct ShellEntry {
    std::string name;
    ShellInfo info;
    bool operator==(const ShellEntry&) const = default;
};

struct ShellProcessIdentity {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_stamp;
    bool operator==(const ShellProcessIdentity&) const = default;
};

// ---- One shell's files, by the shell's directory ----

// The record of "info.json"; absent unless it reads and its type is exactly "Shell".
std::optional<ShellInfo> shell_record_read(const Path& shell_dir);
// Creates the directory (and parents) and replaces "info.json" whole, under
// the shell's lock, so it never interleaves with shell_info_update.
IoResult<void> shell_record_write(const Path& shell_dir, const ShellInfo& info);
// type "Shell", that owner and adapter, status "offline", no alias.
ShellInfo shell_info_new(std::string_view owner, std::string_view adapter_name);

// The one way to change an existing shell's "info.json": under the lock file
// ".info.lock" in the shell's directory the record is read, changed and
// written back, so an alias set by the command line and a status written by
// the shell host at the same moment both survive. NotFound (carrying the
// directory's name) when the shell's directory or record is gone: a change
// never brings a removed shell back. The record as written.
std::expected<ShellInfo, ShellError> shell_info_update(const Path& shell_dir,
                                                       const std::function<void(ShellInfo&)>& change);

std::optional<ShellLaunch> shell_launch_load(const Path& shell_dir);
// Publishes the launch: "shell.launch.json" with the pid, its start stamp
// (none for pid 0) and the time, then "shell.pid" (whose failure is ignored).
// Creates no directory. The launcher passes the stamp it read while the
// program was surely its own; the form without a stamp reads it now, which
// proves only a process the caller knows to be running.
IoResult<void> shell_launch_record(const Path& shell_dir, std::uint32_t pid,
                                   std::optional<std::uint64_t> stamp, std::uint64_t launched_ms);
IoResult<void> shell_launch_record(const Path& shell_dir, std::uint32_t pid, std::uint64_t launched_ms);
// pid 0 and no stamp, launched_ms kept (0 without a record); "shell.pid" removed.
IoResult<void> shell_mark_closed(const Path& shell_dir);

// The launch record's pid and stamp, else the pid file's pid with the stamp of
// a second load (the pid file is read first, so a launcher that writes the
// launch record before the pid file is seen whole); absent when neither says.
std::optional<ShellProcessIdentity> shell_process_identity(const Path& shell_dir);
// True only when the recorded process is proven gone (never for pid 0, no
// identity, or a process whose liveness cannot be judged).
bool shell_process_gone(const Path& shell_dir);
bool shell_process_gone(const Path& shell_dir, LivenessProbe probe);
// The stored status, except that "online" reads "offline" once its process is
// proven gone.
std::string shell_status_text(const Path& shell_dir, const ShellInfo& info);
std::string shell_status_text(const Path& shell_dir, const ShellInfo& info, LivenessProbe probe);
bool shell_is_online(const Path& shell_dir, const ShellInfo& info);
bool shell_is_online(const Path& shell_dir, const ShellInfo& info, LivenessProbe probe);

// ---- An owner's shells, by the endpoint root and the owner's id ----

// Every directory of <root>/<owner>/shells holding a shell record, sorted by
// name (bytes); links and plain files are not shells. Empty when the owner id
// breaks the endpoint-id rule or the directory cannot be read.
std::vector<ShellEntry> shell_list(const Path& root, std::string_view owner);
// A reference is a shell's name (a plain path segment naming a real directory
// with a record) or else the alias of the first listed shell that has it; so a
// name beats another shell's alias.
std::optional<ShellEntry> shell_find(const Path& root, std::string_view owner, std::string_view reference);
// No shell has the text as its name or alias.
bool shell_alias_free(const Path& root, std::string_view owner, std::string_view alias);
// "<prefix>-<n>": the prefix is the adapter name up to its first ":", n the
// smallest number no directory "<prefix>-<digits>" holds (a directory counts
// with or without a record, so gaps fill first).
std::string shell_next_name(const Path& root, std::string_view owner, std::string_view adapter_name);

// Makes the shell's directory exclusively (a name taken meanwhile moves on to
// the next number, so two creations never share one) and writes its record
// with status "offline". AliasTaken writes nothing.
std::expected<std::string, ShellError> shell_create(const Path& root, std::string_view owner,
                                                    std::string_view adapter_name,
                                                    std::optional<std::string_view> alias);
// Sets the alias through shell_info_update; an alias equal to any shell's name
// or another shell's alias is refused (the shell's own current alias is fine).
std::expected<std::string, ShellError> shell_set_alias(const Path& root, std::string_view owner,
                                                       std::string_view reference, std::string_view alias);
// Removes the shell's whole directory and returns its name. The entry is first
// renamed aside (into the owner's directory), so it stops being a shell at
// once and no change in flight can write into it again; a symbolic link is
// removed as a link, its target never touched.
std::expected<std::string, ShellError> shell_remove(const Path& root, std::string_view owner,
                                                    std::string_view reference);

}  // namespace vyn::store
