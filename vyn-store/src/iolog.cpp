#include "vyn/store/iolog.hpp"
#include "vyn/proto/utf8.hpp"

#include <limits>

#include <fmt/format.h>

#include "text.hpp"
#include "vyn/proto/json_read.hpp"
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

IoResult<std::uint64_t> locked_append(const Path& dir, const IoLogRow& row) {
    const Path log = iolog_path(dir);
    std::string text;
    if (auto read = sys::read_file(log)) {
        text = std::move(*read);
    } else if (read.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(IoError::system(read.error()));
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

    std::string json;
    try {
        json = proto::encode_record(row).dump();
    } catch (const std::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, e.what()));
    }
    if (json.find('\n') != std::string::npos)
        return std::unexpected(
            IoError::with_text(std::errc::invalid_argument, "io-events row holds a raw line feed"));
    std::string line = fmt::format("{}\t{}\n", seq, json);
    // A writer that died mid-line left a remnant without its LF: end it, so the
    // new row is not glued to it and lost to every reader.
    if (!base.empty() && base.back() != '\n') {
        base += '\n';
        if (!base_written) line.insert(line.begin(), '\n');
    }
    if (base_written) {
        if (auto r = write_atomic(log, base); !r) return std::unexpected(r.error());
    }
    {
        auto fd = sys::open_append(log, 0600);
        if (!fd)
            return std::unexpected(
                IoError{fd.error(), fmt::format("{}: {}", log.string(), IoError::system(fd.error()).text())});
        if (auto r = sys::write_all(*fd, line); !r) return std::unexpected(IoError::system(r.error()));
    }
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
