#include "vyn/store/sessions_log.hpp"

#include <fmt/format.h>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/lower_case.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

template <>
struct vyn::proto::EnumWords<vyn::store::SessionTrigger> {
    static constexpr std::array words{
        std::pair{vyn::store::SessionTrigger::Boot, std::string_view("boot")},
        std::pair{vyn::store::SessionTrigger::Clear, std::string_view("clear")},
        std::pair{vyn::store::SessionTrigger::Compact, std::string_view("compact")}};
};

template <>
struct vyn::proto::EnumWords<vyn::store::ProjectLinkBasis> {
    static constexpr std::array words{
        std::pair{vyn::store::ProjectLinkBasis::SessionCwd, std::string_view("session-cwd")},
        std::pair{vyn::store::ProjectLinkBasis::OriginCwd, std::string_view("origin-cwd")},
        std::pair{vyn::store::ProjectLinkBasis::ContextRecency, std::string_view("context-recency")}};
};

template <>
struct vyn::proto::Codec<vyn::store::SessionEntry> {
    using R = vyn::store::SessionEntry;
    static constexpr auto fields = std::tuple{
        field("ts", &R::ts),
        field("session_id", &R::session_id),
        field("trigger", &R::trigger),
        field("cwd", &R::cwd, omitted, default_none),
        field("ordinal", &R::ordinal, omitted, default_none),
        field("adapter", &R::adapter, omitted, default_none),
    };
};

namespace vyn::store {

namespace {

Path log_path(const Path& dir) {
    return dir / "sessions.log";
}

Path log_lock_path(const Path& dir) {
    return dir / ".sessions.lock";
}

std::optional<SessionEntry> parse_line(std::string_view line) {
    auto json = proto::json_read<proto::Json>(line);
    if (!json || !json->is_object()) return std::nullopt;
    auto entry = proto::decode_record<SessionEntry>(*json);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

std::vector<SessionEntry> parse_log(std::string_view rest) {
    std::vector<SessionEntry> out;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (proto::is_blank(line)) continue;
        if (auto entry = parse_line(line)) out.push_back(std::move(*entry));
    }
    return out;
}

// The log's text: empty for a log that is not there, an error naming the
// file for one that is there but cannot be read as text.
IoResult<std::string> read_log_text(const Path& dir) {
    const Path file = log_path(dir);
    auto text = sys::read_file(file);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory ||
            text.error() == std::errc::not_a_directory)
            return std::string();
        return std::unexpected(
            IoError{text.error(), fmt::format("cannot read {}: {} — it was left as it is", file.string(),
                                              IoError::system(text.error()).text())});
    }
    if (!proto::is_valid_utf8(*text))
        return std::unexpected(IoError{
            std::make_error_code(std::errc::illegal_byte_sequence),
            fmt::format("cannot read {}: it is not UTF-8 text — it was left as it is", file.string())});
    return std::move(*text);
}

}  // namespace

std::string_view session_trigger_name(SessionTrigger trigger) {
    return proto::enum_word(trigger);
}

std::string_view project_link_basis_name(ProjectLinkBasis basis) {
    return proto::enum_word(basis);
}

Path sessions_log_path_in(const Path& endpoint_dir) {
    return log_path(endpoint_dir);
}

std::vector<SessionEntry> sessions_log_read(const Path& endpoint_dir) {
    auto text = read_log_text(endpoint_dir);
    if (!text) return {};
    return parse_log(*text);
}

IoResult<bool> sessions_log_append(const Path& endpoint_dir, SessionEntry entry) {
    if (auto made = create_private_dirs(endpoint_dir); !made) return std::unexpected(made.error());
    auto lock = lift(sys::FileLock::acquire(log_lock_path(endpoint_dir)));
    if (!lock) return std::unexpected(lock.error());
    auto text = read_log_text(endpoint_dir);
    if (!text) return std::unexpected(text.error());
    auto entries = parse_log(*text);
    if (!entries.empty() && entries.back().session_id == entry.session_id) return false;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].ordinal) entries[i].ordinal = i;
    entry.ordinal = entries.empty() ? 0 : *entries.back().ordinal + 1;
    entries.push_back(std::move(entry));
    std::size_t first =
        entries.size() > sessions_log_max_entries ? entries.size() - sessions_log_max_entries : 0;

    std::string content;
    for (std::size_t i = first; i < entries.size(); ++i) {
        try {
            content += proto::encode_record(entries[i]).dump();
        } catch (const std::exception&) {
            // A text that is not UTF-8 cannot be written; an empty line is
            // skipped by every read.
        }
        content += '\n';
    }
    if (auto w = write_atomic(log_path(endpoint_dir), content); !w) return std::unexpected(w.error());
    return true;
}

std::vector<SessionEntry> sessions_log_tail(const Path& endpoint_dir, std::size_t n) {
    if (n == 0) return {};
    auto entries = sessions_log_read(endpoint_dir);
    if (entries.size() > n) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(n));
    return entries;
}

std::vector<SessionEntry> sessions_log_tail_numbered(const Path& endpoint_dir, std::size_t n) {
    if (n == 0) return {};
    auto entries = sessions_log_read(endpoint_dir);
    const std::size_t start = entries.size() > n ? entries.size() - n : 0;
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(start));
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].ordinal) entries[i].ordinal = start + i;
    return entries;
}

std::string cwd_key(const Path& path) {
    std::string text = proto::lossy_utf8(path.native());
    for (char& c : text)
        if (c == '\\') c = '/';
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return proto::full_lower_case(text);
}

bool cwd_within(const Path& a, const Path& b) {
    const std::string kb = cwd_key(b);
    if (kb.empty()) return false;
    const std::string ka = cwd_key(a);
    return ka == kb || (ka.size() > kb.size() && ka.starts_with(kb) && ka[kb.size()] == '/');
}

}  // namespace vyn::store
