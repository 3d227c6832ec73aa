#include "vyn/store/crc_swap.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

using store::IoError;
using store::IoResult;

bool exists_no_follow(const Path& path) {
    auto kind = sys::entry_kind(path, /*follow=*/false);
    return !kind || *kind != sys::EntryKind::Missing;  // an unreadable entry counts as taken
}

IoError link_refused(const Path& path) {
    return IoError::with_text(std::errc::operation_not_permitted,
                              fmt::format("crc_swap plan: {} is a symbolic link — refused", path.string()));
}

// No component from the root down to the target may be a link: a link there would
// carry the swap outside the live tree.
IoResult<void> check_target_path(const Path& target_root, const Path& rel) {
    Path at = target_root;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        at /= *it;
        if (std::next(it) == rel.end()) break;  // the target itself is replaced, never followed
        auto kind = sys::entry_kind(at, /*follow=*/false);
        if (!kind) return std::unexpected(IoError::system(kind.error()));
        if (*kind == sys::EntryKind::Missing) break;
        if (*kind == sys::EntryKind::Symlink) return std::unexpected(link_refused(at));
    }
    return {};
}

IoResult<void> collect_changed(const Path& source_root, const Path& dir, const Path& target_root,
                               SwapPlan& out) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(IoError::system(ec));
        const Path path = it->path();
        auto kind = sys::entry_kind(path, /*follow=*/false);
        if (!kind) return std::unexpected(IoError::system(kind.error()));
        if (*kind == sys::EntryKind::Symlink) return std::unexpected(link_refused(path));
        if (*kind == sys::EntryKind::Directory) {
            if (auto r = collect_changed(source_root, path, target_root, out); !r) return r;
            continue;
        }
        const Path rel = path.lexically_relative(source_root);
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
            return std::unexpected(IoError::with_text(
                std::errc::invalid_argument,
                fmt::format("crc_swap plan: {} lies outside the staging tree", path.string())));
        if (auto r = check_target_path(target_root, rel); !r) return std::unexpected(std::move(r.error()));
        const Path dst = target_root / rel;
        bool differs = true;
        if (auto live = sys::read_file(dst)) {
            auto staged = sys::read_file(path);
            if (!staged) return std::unexpected(IoError::system(staged.error()));
            differs = *live != *staged;
        }
        if (differs) out.push_back({rel, path, dst});
    }
    if (ec) return std::unexpected(IoError::system(ec));
    return {};
}

IoResult<void> plain_rename(const Path& from, const Path& to) {
    return store::lift(sys::rename_file(from, to));
}

// A fresh copy: an older staged copy (or a link put in its place) is removed first,
// so the write never goes through a link.
IoResult<void> copy_staged(const Path& src, const Path& to) {
    auto bytes = sys::read_file(src);
    if (!bytes) return std::unexpected(IoError::system(bytes.error()));
    std::error_code ec;
    const auto perms = std::filesystem::status(src, ec).permissions();
    if (ec) return std::unexpected(IoError::system(ec));
    if (auto removed = sys::remove_file(to);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(IoError::system(removed.error()));
    // The owner's bits only: a program keeps its execute bit, nobody else gets any.
    auto fd = sys::create_exclusive(to, static_cast<unsigned>(perms) & 0700);
    if (!fd) return std::unexpected(IoError::system(fd.error()));
    if (auto w = sys::write_all(*fd, *bytes); !w) return std::unexpected(IoError::system(w.error()));
    return {};
}

void purge_stale_olds(const Path& dst) {
    if (!exists_no_follow(dst) || !dst.has_filename() || !dst.has_parent_path()) return;
    const std::string name = dst.filename().string();
    const std::string exact = name + ".old", numbered = name + ".old-";
    std::error_code ec;
    std::filesystem::directory_iterator it(dst.parent_path(), ec);
    if (ec) return;
    std::vector<Path> stale;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto entry = it->path().filename().string();
        if (entry == exact || entry.starts_with(numbered)) stale.push_back(it->path());
    }
    for (const auto& path : stale)
        (void)sys::remove_file(path);
}

struct Done {
    Path dst;
    std::optional<Path> old;
};

void roll_back(const std::vector<Done>& done, const RenameOp& rename) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        (void)rename(it->dst, crc_swap_new_path(it->dst));
        if (it->old) (void)rename(*it->old, it->dst);
    }
}

void discard_new(const SwapPlan& plan) {
    for (const auto& entry : plan)
        (void)sys::remove_file(crc_swap_new_path(entry.dst));
}

}  // namespace

Path crc_swap_sibling(const Path& dst, std::string_view suffix) {
    const std::string name = dst.has_filename() ? dst.filename().string() : std::string();
    return dst.parent_path() / fmt::format("{}.{}", name, suffix);
}

Path crc_swap_new_path(const Path& dst) {
    return crc_swap_sibling(dst, "new");
}

Path crc_swap_free_old_path(const Path& dst) {
    Path old = crc_swap_sibling(dst, "old");
    for (unsigned n = 1; exists_no_follow(old); ++n)
        old = crc_swap_sibling(dst, fmt::format("old-{}", n));
    return old;
}

IoError crc_swap_error(std::string_view step, const Path& from, const Path& to, const IoError& error) {
    return IoError{error.code,
                   fmt::format("crc_swap {}: {} -> {}: {}", step, from.string(), to.string(), error.text())};
}

IoResult<SwapPlan> crc_swap_plan(const Path& source_root, const Path& target_root) {
    SwapPlan plan;
    if (auto r = collect_changed(source_root, source_root, target_root, plan); !r)
        return std::unexpected(std::move(r.error()));
    std::sort(plan.begin(), plan.end(), [](const SwapEntry& a, const SwapEntry& b) { return a.rel < b.rel; });
    return plan;
}

IoResult<void> crc_swap_execute(const SwapPlan& plan) {
    return crc_swap(plan, plain_rename);
}

IoResult<void> crc_swap(const SwapPlan& plan, const RenameOp& rename) {
    for (const auto& entry : plan)
        purge_stale_olds(entry.dst);

    for (const auto& entry : plan) {
        if (auto made = store::lift(sys::create_dirs(entry.dst.parent_path(), 0700)); !made) return made;
        const Path staged = crc_swap_new_path(entry.dst);
        if (auto copied = copy_staged(entry.src, staged); !copied)
            return std::unexpected(crc_swap_error("stage new", entry.src, staged, copied.error()));
    }

    std::vector<Done> done;
    for (const auto& entry : plan) {
        const Path staged = crc_swap_new_path(entry.dst);
        std::optional<Path> old;
        if (exists_no_follow(entry.dst)) {
            old = crc_swap_free_old_path(entry.dst);
            if (auto moved = rename(entry.dst, *old); !moved) {
                roll_back(done, rename);
                discard_new(plan);
                return std::unexpected(crc_swap_error("displace original", entry.dst, *old, moved.error()));
            }
        }
        if (auto committed = rename(staged, entry.dst); !committed) {
            if (old) (void)rename(*old, entry.dst);
            roll_back(done, rename);
            discard_new(plan);
            return std::unexpected(crc_swap_error("commit new", staged, entry.dst, committed.error()));
        }
        done.push_back({entry.dst, std::move(old)});
    }

    for (const auto& d : done)
        if (d.old) (void)sys::remove_file(*d.old);
    return {};
}

}  // namespace vyn::store
