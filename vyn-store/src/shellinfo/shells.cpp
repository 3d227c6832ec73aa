// An owner's hosted shells: listing, resolving a name or alias, naming new
// shells, and creating, aliasing and removing them.
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "shell_internal.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/sys/remove_tree.hpp"

namespace vyn::store {

namespace fs = std::filesystem;

namespace {

// How many taken names a creation steps over before it gives up: each step
// means another process made that very directory a moment ago.
constexpr int create_attempts = 64;

// Directories only: a link (whatever it points at), a plain file and an entry
// whose type cannot be read are not shells.
bool is_real_directory(const fs::directory_entry& e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

// The names of the real directories in the owner's shells directory, as text.
std::vector<std::string> shell_dir_names(const Path& shells_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(shells_dir, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_real_directory(*it)) names.push_back(proto::lossy_utf8(it->path().filename().string()));
    }
    return names;
}

// The text up to the first ":" (the whole text without one).
std::string_view name_prefix(std::string_view adapter_name) {
    return adapter_name.substr(0, adapter_name.find(':'));
}

// The number of a name "<prefix>-<digits>" that fits 32 bits.
std::optional<std::uint32_t> name_number(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '-')
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : name.substr(prefix.size() + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// The smallest number not taken: sorted, equal numbers raise it, the first
// larger one ends the walk.
std::uint64_t first_free(std::vector<std::uint32_t> taken) {
    std::sort(taken.begin(), taken.end());
    std::uint64_t n = 0;
    for (std::uint32_t t : taken) {
        if (t == n)
            ++n;
        else if (t > n)
            break;
    }
    return n;
}

std::vector<std::uint32_t> taken_numbers(const Path& root, std::string_view owner, std::string_view prefix) {
    std::vector<std::uint32_t> taken;
    auto shells = shells_dir_in(root, owner);
    if (!shells) return taken;
    for (const auto& name : shell_dir_names(*shells))
        if (auto n = name_number(name, prefix)) taken.push_back(*n);
    return taken;
}

// One plain path segment: not empty, no separator of either platform, not "." or "..".
bool is_plain_segment(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == s.npos;
}

ShellError shells_io_failure(const IoError& e) {
    return ShellError{ShellError::Kind::Io, e.text()};
}

// A fresh name beside the owner's shells directory for a shell being removed.
Path removal_path(const Path& owner_dir) {
    static const bool ready = sodium_init() >= 0;
    std::uint64_t nonce = 0;
    if (ready) randombytes_buf(&nonce, sizeof nonce);
    return owner_dir / fmt::format(".shell-removing-{:016x}", nonce);
}

}  // namespace

std::vector<ShellEntry> shell_list(const Path& root, std::string_view owner) {
    std::vector<ShellEntry> out;
    auto shells = shells_dir_in(root, owner);
    if (!shells) return out;
    for (auto& name : shell_dir_names(*shells))
        if (auto info = shell_record_read(*shells / name))
            out.push_back(ShellEntry{std::move(name), std::move(*info)});
    std::sort(out.begin(), out.end(),
              [](const ShellEntry& a, const ShellEntry& b) { return a.name < b.name; });
    return out;
}

std::optional<ShellEntry> shell_find(const Path& root, std::string_view owner, std::string_view reference) {
    if (is_plain_segment(reference)) {
        if (auto dir = shell_entry_path(root, owner, reference)) {
            std::error_code ec;
            if (fs::symlink_status(*dir, ec).type() == fs::file_type::directory && !ec)
                if (auto info = shell_record_read(*dir))
                    return ShellEntry{std::string(reference), std::move(*info)};
        }
    }
    for (auto& entry : shell_list(root, owner))
        if (entry.info.alias == reference) return std::move(entry);
    return std::nullopt;
}

bool shell_alias_free(const Path& root, std::string_view owner, std::string_view alias) {
    return !shell_find(root, owner, alias);
}

std::string shell_next_name(const Path& root, std::string_view owner, std::string_view adapter_name) {
    const std::string_view prefix = name_prefix(adapter_name);
    return fmt::format("{}-{}", prefix, first_free(taken_numbers(root, owner, prefix)));
}

std::expected<std::string, ShellError> shell_create(const Path& root, std::string_view owner,
                                                    std::string_view adapter_name,
                                                    std::optional<std::string_view> alias) {
    if (alias && !shell_alias_free(root, owner, *alias))
        return std::unexpected(ShellError{ShellError::Kind::AliasTaken, std::string(*alias)});
    auto shells = shells_dir_in(root, owner);
    if (!shells) return std::unexpected(shells_io_failure(shells.error()));
    if (auto made = create_private_dirs(*shells); !made)
        return std::unexpected(shells_io_failure(made.error()));

    const std::string_view prefix = name_prefix(adapter_name);
    // Names whose creation met an entry: a directory made by a concurrent
    // creation is counted anyway, but a plain file of that name would be
    // chosen again and again.
    std::vector<std::uint32_t> met;
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        auto taken = taken_numbers(root, owner, prefix);
        taken.insert(taken.end(), met.begin(), met.end());
        const std::uint64_t n = first_free(std::move(taken));
        if (n > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(shells_io_failure(IoError::with_text(
                std::errc::no_space_on_device, fmt::format("no free shell number for {}", prefix))));
        const std::string name = fmt::format("{}-{}", prefix, n);
        auto dir = shell_entry_path(root, owner, name);
        if (!dir) return std::unexpected(shells_io_failure(dir.error()));
        if (auto made = sys::create_dir(*dir, 0700); !made) {
            if (made.error() == std::errc::file_exists) {
                met.push_back(static_cast<std::uint32_t>(n));
                continue;
            }
            return std::unexpected(shells_io_failure(IoError::system(made.error())));
        }
        ShellInfo info = shell_info_new(owner, adapter_name);
        if (alias) info.alias = std::string(*alias);
        if (auto written = shell_record_write(*dir, info); !written) {
            (void)sys::remove_tree(*dir);
            return std::unexpected(shells_io_failure(written.error()));
        }
        return name;
    }
    return std::unexpected(shells_io_failure(
        IoError::with_text(std::errc::resource_unavailable_try_again,
                           fmt::format("every shell name tried for {} was taken meanwhile", prefix))));
}

std::expected<std::string, ShellError> shell_set_alias(const Path& root, std::string_view owner,
                                                       std::string_view reference, std::string_view alias) {
    const ShellError not_found{ShellError::Kind::NotFound, std::string(reference)};
    auto found = shell_find(root, owner, reference);
    if (!found) return std::unexpected(not_found);
    if (found->info.alias != alias && !shell_alias_free(root, owner, alias))
        return std::unexpected(ShellError{ShellError::Kind::AliasTaken, std::string(alias)});
    auto dir = shell_entry_path(root, owner, found->name);
    if (!dir) return std::unexpected(shells_io_failure(dir.error()));
    auto updated = shell_info_update(*dir, [&](ShellInfo& info) { info.alias = std::string(alias); });
    if (!updated) {
        if (updated.error().kind == ShellError::Kind::NotFound) return std::unexpected(not_found);
        return std::unexpected(updated.error());
    }
    return std::move(found->name);
}

std::expected<std::string, ShellError> shell_remove(const Path& root, std::string_view owner,
                                                    std::string_view reference) {
    auto found = shell_find(root, owner, reference);
    if (!found) return std::unexpected(ShellError{ShellError::Kind::NotFound, std::string(reference)});
    auto dir = shell_entry_path(root, owner, found->name);
    if (!dir) return std::unexpected(shells_io_failure(dir.error()));

    // Renaming moves the entry itself, link or directory, and never follows
    // it. Once moved, no path that a concurrent change holds reaches it.
    const Path owner_dir = dir->parent_path().parent_path();
    Path aside;
    for (int attempt = 0;; ++attempt) {
        aside = removal_path(owner_dir);
        auto moved = sys::rename_no_replace(*dir, aside);
        if (moved) break;
        if (moved.error() == std::errc::no_such_file_or_directory)
            return std::unexpected(ShellError{ShellError::Kind::NotFound, std::string(reference)});
        if (moved.error() != std::errc::file_exists || attempt >= 3)
            return std::unexpected(shells_io_failure(IoError::system(moved.error())));
    }

    auto kind = sys::entry_kind(aside, false);
    if (!kind) return std::unexpected(shells_io_failure(IoError::system(kind.error())));
    if (*kind == sys::EntryKind::Directory) {
        // A change that held the lock before the move ends (it can no longer
        // write) before the tree goes, so nothing lands in it afterwards.
        { auto wait = sys::FileLock::acquire(shell_info_lock_path(aside)); }
        if (auto removed = sys::remove_tree(aside); !removed)
            return std::unexpected(shells_io_failure(IoError::system(removed.error())));
    } else if (auto removed = sys::remove_file(aside); !removed) {
        return std::unexpected(shells_io_failure(IoError::system(removed.error())));
    }
    return std::move(found->name);
}

}  // namespace vyn::store
