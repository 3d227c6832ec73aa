#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/proto/json_read.hpp"

#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/document.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

template <>
struct vyn::proto::Codec<vyn::store::HelperLine> {
    using R = vyn::store::HelperLine;
    static constexpr auto fields = std::tuple{
        field("msg_id", &R::msg_id),
        field("path", &R::path),
        field("url", &R::url),
        field("at_ms", &R::at_ms),
    };
};

namespace vyn::store {

namespace {

// The file's lines: each ends at LF, a CR before the LF is not part of it, and
// text after the last LF is a line too.
std::vector<std::string_view> split_helper_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

IoError system_error(std::error_code ec) {
    return IoError::system(ec);
}

}  // namespace

Path helper_fetch_path(const Path& endpoint_dir) {
    return endpoint_dir / "helper-fetch.jsonl";
}

Path helper_fetch_trim_path(const Path& endpoint_dir) {
    return endpoint_dir / "helper-fetch.jsonl.trim";
}

Path helper_fetch_lock_path(const Path& endpoint_dir) {
    return endpoint_dir / ".helper-fetch.lock";
}

std::optional<HelperLine> helper_line_parse(std::string_view line) {
    auto doc = proto::json_read<proto::Json>(line);
    if (!doc) return std::nullopt;
    auto record = proto::decode_record<HelperLine>(*doc);
    if (!record) return std::nullopt;
    return std::move(*record);
}

IoResult<void> helper_fetch_trim(const Path& endpoint_dir) {
    auto text = store::read_document(helper_fetch_path(endpoint_dir));
    if (!text) return {};
    auto lines = split_helper_lines(*text);
    if (lines.size() <= helper_fetch_keep_lines) return {};
    std::string kept;
    kept.reserve(text->size());
    for (std::size_t i = lines.size() - helper_fetch_keep_lines; i < lines.size(); ++i) {
        kept.append(lines[i]);
        kept += '\n';
    }
    const Path trim = helper_fetch_trim_path(endpoint_dir);
    auto fd = sys::open_truncate(trim, 0600);
    if (!fd) return std::unexpected(system_error(fd.error()));
    if (auto w = sys::write_all(*fd, kept); !w) return std::unexpected(system_error(w.error()));
    if (auto r = sys::rename_file(trim, helper_fetch_path(endpoint_dir)); !r)
        return std::unexpected(system_error(r.error()));
    return {};
}

IoResult<void> helper_fetch_append(const Path& endpoint_dir, const HelperLine& line) {
    std::string json;
    try {
        json = proto::encode_record(line).dump();
    } catch (const proto::Json::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::illegal_byte_sequence, e.what()));
    }
    json += '\n';
    // Held from the append through the trim: a trim reads the file and renames
    // its shortened copy over it, so a line appended in between would be lost.
    auto lock = sys::FileLock::acquire(helper_fetch_lock_path(endpoint_dir));
    if (!lock) return std::unexpected(system_error(lock.error()));
    const Path log = helper_fetch_path(endpoint_dir);
    {
        auto fd = sys::open_append(log, 0600);
        if (!fd) return std::unexpected(system_error(fd.error()));
        auto size = sys::file_byte_size(log);
        if (!size) return std::unexpected(system_error(size.error()));
        if (*size > 0) {
            // A torn last line is closed first, so it stays a line of its own
            // (which the reader skips) rather than spoiling the new one.
            auto reader = sys::open_read(log);
            if (!reader) return std::unexpected(system_error(reader.error()));
            auto last = sys::read_from(*reader, *size - 1);
            if (last && !last->empty() && last->front() != '\n') {
                if (auto w = sys::write_all(*fd, "\n"); !w) return std::unexpected(system_error(w.error()));
            }
        }
        if (auto w = sys::write_all(*fd, json); !w) return std::unexpected(system_error(w.error()));
    }
    return helper_fetch_trim(endpoint_dir);
}

std::vector<HelperLine> helper_fetch_recent(const Path& endpoint_dir) {
    std::vector<HelperLine> out;
    auto text = store::read_document(helper_fetch_path(endpoint_dir));
    if (!text) return out;
    for (std::string_view line : split_helper_lines(*text)) {
        // A line that is not text (a write torn inside a character) is skipped
        // like any other unreadable line; the records after it still count.
        if (!proto::is_valid_utf8(line)) continue;
        if (auto record = helper_line_parse(line)) out.push_back(std::move(*record));
    }
    if (out.size() > helper_fetch_recent_max)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(helper_fetch_recent_max));
    return out;
}

}  // namespace vyn::store
