#include "vyn/store/sessions_log.hpp"
#include "vyn/proto/utf8.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vyn/proto/json_read.hpp"
#include "vyn/store/atomic_write.hpp"

namespace vyn::store {

namespace {

Path log_path(const Path& dir) {
    return dir / "sessions.log";
}

std::optional<SessionEntry> parse_line(std::string_view line) {
    auto json = proto::json_read<proto::Json>(line);
    if (!json || !json->is_object()) return std::nullopt;
    auto entry = proto::decode_record<SessionEntry>(*json);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

}  // namespace

std::string_view session_trigger_name(SessionTrigger trigger) {
    return proto::enum_word(trigger);
}

std::vector<SessionEntry> sessions_log_read(const Path& endpoint_dir) {
    std::vector<SessionEntry> out;
    std::ifstream in(log_path(endpoint_dir), std::ios::binary);
    if (!in) return out;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (!proto::is_valid_utf8(text)) return out;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        if (auto entry = parse_line(line)) out.push_back(std::move(*entry));
    }
    return out;
}

IoResult<bool> sessions_log_append(const Path& endpoint_dir, SessionEntry entry) {
    auto entries = sessions_log_read(endpoint_dir);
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
    if (auto made = create_private_dirs(endpoint_dir); !made) return std::unexpected(made.error());
    if (auto w = write_atomic(log_path(endpoint_dir), content); !w) return std::unexpected(w.error());
    return true;
}

std::vector<SessionEntry> sessions_log_tail(const Path& endpoint_dir, std::size_t n) {
    if (n == 0) return {};
    auto entries = sessions_log_read(endpoint_dir);
    if (entries.size() > n) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(n));
    return entries;
}

}  // namespace vyn::store
