#include "vyn/store/iolog.hpp"
#include "vyn/proto/utf8.hpp"

#include <limits>

#include <fmt/format.h>

#include "text.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

constexpr std::uint64_t seq_max = std::numeric_limits<std::uint64_t>::max();

IoError exhausted() {
    return IoError{std::make_error_code(std::errc::value_too_large), "io-events sequence exhausted"};
}

std::string_view trim_blank(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The file cut into lines, each with its LF; a last piece without LF is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        auto len = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return lines;
}

std::string join_from(const std::vector<std::string_view>& lines, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i)
        out += lines[i];
    return out;
}

// An open lock file, locked exclusively or shared; unlocked and closed when dropped.
struct HeldLock {
    sys::Fd fd;
    ~HeldLock() {
        if (fd) (void)sys::unlock(fd);
    }
};

// What the head and the tail of the log tell an append, read without the body
// in between: the first line's number, the largest number of the last lines,
// and whether the file ends on a LF.
struct EdgeScan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool ends_with_lf = true;
};

// The numbers of the log's edges when they prove what a whole scan would find:
// a numbered first line, and a tail whose numbered lines rise and are not below
// it. Anything else (no number in reach, numbers out of order, an unreadable
// file) gives nothing and the append scans the file whole. An empty or
// missing log gives the zero scan: its first row is 1.
std::optional<EdgeScan> scan_edges(const Path& log) {
    auto fd = sys::open_read(log);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory) return EdgeScan{};
        return std::nullopt;
    }
    auto size = sys::fd_byte_size(*fd);
    if (!size) return std::nullopt;
    if (*size == 0) return EdgeScan{};

    auto head = sys::read_at(*fd, 0, proto::limits::io_log_scan_chunk);
    if (!head) return std::nullopt;
    std::string_view first_line = *head;
    if (auto lf = first_line.find('\n'); lf != std::string_view::npos) first_line = first_line.substr(0, lf + 1);
    // Only a TAB within the chunk gives a number, so a cut prefix is never
    // taken for a shorter one.
    auto first = iolog_line_seq(first_line);
    if (!first) return std::nullopt;

    EdgeScan edges;
    edges.first = *first;
    std::size_t want = proto::limits::io_log_scan_chunk;
    for (;;) {
        const std::uint64_t start = *size > want ? *size - want : 0;
        auto tail = sys::read_at(*fd, start, static_cast<std::size_t>(*size - start));
        if (!tail || tail->size() != *size - start) return std::nullopt;
        std::string_view usable = *tail;
        edges.ends_with_lf = !usable.empty() && usable.back() == '\n';
        if (start > 0) {
            // Up to the first LF is the end of a line that began before the window.
            auto lf = usable.find('\n');
            usable = lf == std::string_view::npos ? std::string_view{} : usable.substr(lf + 1);
        }
        std::optional<std::uint64_t> previous;
        for (auto line : split_lines(usable)) {
            auto seq = iolog_line_seq(line);
            if (!seq) continue;
            if ((previous && *seq <= *previous) || *seq < edges.first) return std::nullopt;
            previous = seq;
        }
        if (previous) {
            edges.last = *previous;
            return edges;
        }
        if (start == 0 || want >= proto::limits::io_log_tail_scan) return std::nullopt;
        want = std::min(want * 2, proto::limits::io_log_tail_scan);
    }
}

IoResult<std::string> row_line(std::uint64_t seq, const IoLogRow& row) {
    std::string json;
    try {
        json = proto::encode_record(row).dump();
    } catch (const std::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, e.what()));
    }
    if (json.find('\n') != std::string::npos)
        return std::unexpected(
            IoError::with_text(std::errc::invalid_argument, "io-events row holds a raw line feed"));
    return fmt::format("{}\t{}\n", seq, json);
}

IoResult<void> append_line(const Path& log, std::string_view line) {
    auto fd = sys::open_append(log, 0600);
    if (!fd)
        return std::unexpected(
            IoError{fd.error(), fmt::format("{}: {}", log.string(), IoError::system(fd.error()).text())});
    if (auto r = sys::write_all(*fd, line); !r) return std::unexpected(IoError::system(r.error()));
    return {};
}

IoResult<std::uint64_t> scanned_append(const Path& dir, const IoLogRow& row);

// The append of a log in good order: the next number is the last line's plus
// one, and while the numbers from the first line to the last span fewer lines
// than the trim trigger the file cannot be due a trim, so only its edges are
// read. A log that is due one, or whose edges do not prove its order, takes
// the whole scan.
IoResult<std::uint64_t> locked_append(const Path& dir, const IoLogRow& row) {
    const auto edges = scan_edges(iolog_path(dir));
    if (!edges) return scanned_append(dir, row);
    const bool empty = edges->last == 0;
    if (!empty && edges->last - edges->first + 1 >= iolog_trim_trigger) return scanned_append(dir, row);
    if (edges->last == seq_max) return std::unexpected(exhausted());
    const std::uint64_t seq = edges->last + 1;
    auto line = row_line(seq, row);
    if (!line) return std::unexpected(line.error());
    // A writer that died mid-line left a remnant without its LF: end it, so the
    // new row is not glued to it and lost to every reader.
    if (!edges->ends_with_lf) line->insert(line->begin(), '\n');
    if (auto r = append_line(iolog_path(dir), *line); !r) return std::unexpected(r.error());
    return seq;
}

// The whole scan: every line counted for the trim, every number for the order.
IoResult<std::uint64_t> scanned_append(const Path& dir, const IoLogRow& row) {
    const Path log = iolog_path(dir);
    std::string text;
    if (auto read = sys::read_file(log)) {
        text = std::move(*read);
    } else if (read.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            IoError{read.error(), fmt::format("{}: {}", log.string(), IoError::system(read.error()).text())});
    }
    auto lines = split_lines(text);
    std::uint64_t max = 0;
    bool out_of_order = false;
    std::optional<std::uint64_t> previous;
    for (auto line : lines) {
        auto seq = iolog_line_seq(line);
        if (!seq) continue;
        if (previous && *seq <= *previous) out_of_order = true;
        previous = seq;
        max = std::max(max, *seq);
    }
    std::size_t count = lines.size();
    // The lines in the file once this append has run, before the trim.
    std::string base;
    bool base_written = false;
    if (out_of_order) {
        const std::size_t keep = count > iolog_trim_trigger ? iolog_trim_keep : count;
        for (std::size_t i = count - keep; i < count; ++i) {
            auto line = lines[i];
            if (!iolog_line_seq(line)) {
                base += line;
                continue;
            }
            if (max == seq_max) return std::unexpected(exhausted());
            ++max;
            base += fmt::format("{}{}", max, line.substr(line.find('\t')));
        }
        count = keep;
        base_written = true;
    } else {
        base = std::move(text);
    }
    if (max == seq_max) return std::unexpected(exhausted());
    const std::uint64_t seq = max + 1;

    auto built = row_line(seq, row);
    if (!built) return std::unexpected(built.error());
    std::string line = std::move(*built);
    if (!base.empty() && base.back() != '\n') {
        base += '\n';
        if (!base_written) line.insert(line.begin(), '\n');
    }
    if (base_written) {
        if (auto r = write_atomic(log, base); !r) return std::unexpected(r.error());
    }
    if (auto r = append_line(log, line); !r) return std::unexpected(r.error());
    ++count;
    if (count > iolog_trim_trigger) {
        std::string all = base;
        all.append(line, line.front() == '\n' ? 1 : 0);
        auto kept = split_lines(all);
        (void)write_atomic(log, join_from(kept, kept.size() - iolog_trim_keep));
    }
    return seq;
}

}  // namespace

Path iolog_path(const Path& dir) {
    return dir / "io-events.log";
}

Path iolog_lock_path(const Path& dir) {
    return dir / ".io-events.lock";
}

std::optional<std::uint64_t> iolog_line_seq(std::string_view line) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto prefix = line.substr(0, tab);
    if (!proto::is_valid_utf8(prefix)) return std::nullopt;
    prefix = trim_blank(prefix);
    if (prefix.empty() || prefix.front() < '0' || prefix.front() > '9') return std::nullopt;
    return text::parse_u64(prefix);
}

IoResult<std::uint64_t> iolog_append(const Path& dir, const IoLogRow& row) {
    if (auto made = sys::create_dirs(dir, 0700); !made) return std::unexpected(IoError::system(made.error()));
    const Path lock = iolog_lock_path(dir);
    auto fd = sys::open_no_truncate(lock, 0600);
    if (!fd)
        return std::unexpected(
            IoError{fd.error(), fmt::format("{}: {}", lock.string(), IoError::system(fd.error()).text())});
    if (auto locked = sys::lock_exclusive(*fd); !locked)
        return std::unexpected(IoError::system(locked.error()));
    HeldLock held{std::move(*fd)};
    return locked_append(dir, row);
}

IoLogPage iolog_read(const Path& dir, std::uint64_t after, std::optional<std::size_t> limit) {
    std::string text;
    {
        HeldLock held;
        if (auto fd = sys::open_no_truncate(iolog_lock_path(dir), 0600)) {
            if (sys::lock_shared(*fd)) held.fd = std::move(*fd);
        }
        if (auto read = sys::read_file(iolog_path(dir))) text = std::move(*read);
    }
    IoLogPage page;
    for (auto line : split_lines(text)) {
        auto seq = iolog_line_seq(line);
        if (!seq) continue;
        page.max_seq = std::max(page.max_seq, *seq);
        if (*seq <= after || (limit && page.rows.size() >= *limit)) continue;
        if (!proto::is_valid_utf8(line)) continue;
        auto json = proto::json_read<proto::Json>(line.substr(line.find('\t') + 1));
        if (!json || !json->is_object()) continue;
        auto row = proto::decode_record<IoLogRow>(*json);
        if (!row) continue;
        row->seq = *seq;
        page.rows.push_back(std::move(*row));
    }
    return page;
}

std::uint64_t iolog_last_seq(const Path& dir) {
    auto fd = sys::open_read(iolog_path(dir));
    if (!fd) return 0;
    auto size = sys::file_byte_size(iolog_path(dir));
    if (!size || *size == 0) return 0;
    const std::uint64_t start = *size > iolog_tail_window ? *size - iolog_tail_window : 0;
    auto window = sys::read_from(*fd, start);
    if (!window) return 0;
    std::string_view usable = *window;
    if (start > 0) {
        auto lf = usable.find('\n');
        if (lf == std::string_view::npos || lf + 1 == usable.size()) {
            // One line fills the window: only the whole file shows its number.
            window = sys::read_from(*fd, 0);
            if (!window) return 0;
            usable = *window;
        } else {
            usable.remove_prefix(lf + 1);
        }
    }
    std::uint64_t best = 0;
    for (auto line : split_lines(usable))
        if (auto seq = iolog_line_seq(line)) best = std::max(best, *seq);
    return best;
}

}  // namespace vyn::store
