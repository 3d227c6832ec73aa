// An adapter's strings/ tree, checked and copied without following anything
// out of it.
#include "vyn/runtime/registry/strings_tree.hpp"

#include <fmt/format.h>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

namespace {

namespace fs = std::filesystem;
namespace limits = proto::limits;

// Refusals by rule share one error code, which keeps them apart from failures that the system
// reports with its own code.
store::IoError refused(const Path& at, std::string_view why) {
    return store::IoError::with_text(std::errc::operation_not_permitted,
                                     fmt::format("adapter file {} refused: {}", at.string(), why));
}

// State shared by the whole recursion, so the limits hold for the tree as a whole and not for each
// directory.
struct Walk {
    Path root;  // the tree's own place, links resolved
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
};

// The bytes of the regular file at `from` (no link followed), counted
// against the tree's bound; `shown` is the name a refusal gives.
store::IoResult<std::string> read_counted(Walk& walk, const Path& from, const Path& shown) {
    auto in = sys::open_read_regular(from);
    if (!in) {
        if (sys::is_not_regular(in.error())) return std::unexpected(refused(shown, "not a regular file"));
        return std::unexpected(store::IoError::system(in.error()));
    }
    // This cannot wrap below zero: bytes grows only by sizes already found to be no more than what
    // was left.
    const std::uint64_t left = limits::adapter_strings_tree_bytes - walk.bytes;
    auto size = sys::fd_byte_size(*in);
    if (!size) return std::unexpected(store::IoError::system(size.error()));
    auto over = [&] {
        return refused(shown, fmt::format("the strings/ tree holds more than {} bytes",
                                          limits::adapter_strings_tree_bytes));
    };
    // Refuses a file known to be too large before reading it.
    if (*size > left) return std::unexpected(over());
    // The size may have changed since it was taken, so one byte more than allowed is asked for.
    // With 10 bytes left, up to 11 are read: 10 are accepted, and an 11th shows that the file is
    // over.
    auto text = sys::read_up_to(*in, static_cast<std::size_t>(left) + 1);
    if (!text) return std::unexpected(store::IoError::system(text.error()));
    if (text->size() > left) return std::unexpected(over());
    walk.bytes += text->size();
    return std::move(*text);
}

store::IoResult<void> write_copy(const Path& to, std::string_view bytes) {
    // A file of the same name is replaced, never written through.
    if (auto kind = sys::entry_kind(to, false); kind && *kind == sys::EntryKind::Symlink)
        (void)sys::remove_file(to);
    // The copy gets mode 0600 when it is created; the source file's mode is not carried over.
    auto out = sys::open_truncate(to, 0600);
    if (!out) return std::unexpected(store::IoError::system(out.error()));
    if (auto w = sys::write_all(*out, bytes); !w) return std::unexpected(store::IoError::system(w.error()));
    return {};
}

// Without a destination this is a pure check, yet it still reads each file so that the byte limit
// is tested against real contents. With one, directories are made on the way down and each file is
// written right after it is read. The first failure ends the walk.
store::IoResult<void> walk_dir(Walk& walk, const Path& dir, const std::optional<Path>& destination) {
    if (destination)
        if (auto made = sys::create_dirs(*destination, 0700); !made)
            return std::unexpected(store::IoError::system(made.error()));
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(store::IoError::system(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(store::IoError::system(ec));
        const Path from = it->path();
        const std::optional<Path> to =
            destination ? std::optional<Path>(*destination / from.filename()) : std::nullopt;
        // Counts files, directories and links alike. The count is raised before the test, so a
        // tree with exactly the limit passes and the next entry is refused.
        if (++walk.entries > limits::adapter_strings_tree_entries)
            return std::unexpected(refused(
                from, fmt::format("the strings/ tree has more than {} entries", limits::adapter_strings_tree_entries)));
        // Links are not followed here, so a link shows up as one and reaches its own case below.
        auto kind = sys::entry_kind(from, false);
        if (!kind) return std::unexpected(store::IoError::system(kind.error()));
        switch (*kind) {
            case sys::EntryKind::Missing:
                break;  // gone since the listing
            case sys::EntryKind::Directory:
                if (auto r = walk_dir(walk, from, to); !r) return r;
                break;
            case sys::EntryKind::File: {
                auto bytes = read_counted(walk, from, from);
                if (!bytes) return std::unexpected(bytes.error());
                if (to)
                    if (auto w = write_copy(*to, *bytes); !w) return w;
                break;
            }
            case sys::EntryKind::Symlink: {
                Path target = fs::canonical(from, ec);
                if (ec) return std::unexpected(refused(from, "a link that leads nowhere"));
                // Compared with the root of the tree, not the current directory, so a link in one
                // subdirectory may point to a file in another.
                if (!path_strictly_inside(target, walk.root))
                    return std::unexpected(
                        refused(from, fmt::format("a link that leads out of the adapter's strings/ ({})",
                                                  target.string())));
                // Links to directories are refused, which also keeps the recursion from running in
                // a circle.
                auto target_kind = sys::entry_kind(target, false);
                if (!target_kind || *target_kind != sys::EntryKind::File)
                    return std::unexpected(refused(from, "a link to something other than a file"));
                // The bytes come from the target but a refusal names the link. The copy is a
                // regular file under the link's name.
                auto bytes = read_counted(walk, target, from);
                if (!bytes) return std::unexpected(bytes.error());
                if (to)
                    if (auto w = write_copy(*to, *bytes); !w) return w;
                break;
            }
            case sys::EntryKind::Other:
                return std::unexpected(refused(from, "a FIFO, socket or device"));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own test; this one keeps a partial listing from passing as complete.
    if (ec) return std::unexpected(store::IoError::system(ec));
    return {};
}

}  // namespace

// Compares whole components, so "/a/strings-old" is not inside "/a/strings", and equal paths give
// false. It looks at the text alone: callers have to resolve links and ".." in both paths first.
bool path_strictly_inside(const Path& inner, const Path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return i != inner.end();
}

// A missing strings/ is success with nothing copied. An empty destination asks for the check
// alone.
store::IoResult<void> strings_tree_take(const Path& source, const std::optional<Path>& destination) {
    auto kind = sys::entry_kind(source, false);
    if (!kind) return std::unexpected(store::IoError::system(kind.error()));
    if (*kind == sys::EntryKind::Missing) return {};
    if (*kind == sys::EntryKind::Symlink)
        return std::unexpected(refused(source, "strings/ is a link; links in an adapter tree are not followed"));
    if (*kind != sys::EntryKind::Directory) return std::unexpected(refused(source, "strings/ is not a directory"));
    std::error_code ec;
    Walk walk{fs::canonical(source, ec)};
    if (ec) return std::unexpected(store::IoError::system(ec));
    // Checked whole first, so that a refused tree leaves no half copy behind.
    if (auto checked = walk_dir(walk, source, std::nullopt); !checked || !destination) return checked;
    // The second walk counts from zero again. With the first walk's totals kept, a tree filling 60
    // percent of a limit would reach 120 and be refused halfway through the copy.
    walk.bytes = 0;
    walk.entries = 0;
    return walk_dir(walk, source, destination);
}

// A manifest may be a link as long as it ends inside the adapter's directory. A missing manifest
// passes.
store::IoResult<void> manifest_file_check(const Path& manifest, const Path& adapter_dir) {
    auto kind = sys::entry_kind(manifest, false);
    if (!kind) return std::unexpected(store::IoError::system(kind.error()));
    if (*kind == sys::EntryKind::Symlink) {
        std::error_code ec;
        const Path target = fs::canonical(manifest, ec);
        if (ec) return std::unexpected(refused(manifest, "a link that leads nowhere"));
        // The directory is resolved as well, since a target with its links resolved can be
        // compared only with a path in the same form.
        const Path dir = fs::canonical(adapter_dir, ec);
        if (ec) return std::unexpected(store::IoError::system(ec));
        if (!path_strictly_inside(target, dir))
            return std::unexpected(
                refused(manifest, fmt::format("a link that leads out of the adapter's directory ({})", target.string())));
        // From here on kind describes the target, so a link to a FIFO is refused by the same test
        // as a FIFO in the manifest's own place.
        kind = sys::entry_kind(target, false);
        if (!kind) return std::unexpected(store::IoError::system(kind.error()));
    }
    if (*kind == sys::EntryKind::Other) return std::unexpected(refused(manifest, "a FIFO, socket or device"));
    return {};
}

}  // namespace vyn::runtime::registry
