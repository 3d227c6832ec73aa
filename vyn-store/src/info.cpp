#include "vyn/store/info.hpp"

#include <atomic>
#include <limits>

#include "vyn/proto/json_read.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_owners.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// A writer replaces the file by rename; a read that meets that moment is simply
// tried again at once.
constexpr int read_attempts = 5;
// Fields 1-9 of the array form carry no default of their own.
constexpr std::size_t info_array_min_values = 9;

Path lock_path_in(const Path& dir) {
    return dir / ".info.lock";
}

std::optional<Json> nested_as_record(const Json& value, const std::vector<std::string_view>& names) {
    if (!value.is_array()) return value;
    return array_as_record(value, names, 0);
}

std::optional<std::string> read_text(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::optional<std::uint32_t> PidValue::as_number() const {
    if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
    return std::nullopt;
}

InfoJson info_json_new(std::string_view id, std::string_view started, std::uint32_t pid,
                       std::string_view session_id, std::string_view state) {
    InfoJson record;
    record.id = std::string(id);
    record.started = std::string(started);
    record.pid = PidValue::number(pid);
    record.session_id = std::string(session_id);
    record.state = std::string(state);
    return record;
}

std::optional<InfoJson> info_json_parse(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return std::nullopt;
    static const auto info_names = record_field_names<InfoJson>();
    static const auto host_error_names = record_field_names<PsycheHostError>();
    static const auto role_absent_names = record_field_names<PsycheRoleAbsent>();
    // An object form is the record's document itself, not a copy of it.
    auto object = doc->is_array() ? array_as_record(*doc, info_names, info_array_min_values) : std::move(doc);
    if (!object) return std::nullopt;
    for (auto [key, names] : {std::pair{"psyche_host_error", &host_error_names},
                              std::pair{"psyche_role_absent", &role_absent_names}}) {
        auto it = object->find(key);
        if (it == object->end()) continue;
        auto nested = nested_as_record(*it, *names);
        if (!nested) return std::nullopt;
        *it = std::move(*nested);
    }
    auto record = proto::decode_record<InfoJson>(*object);
    if (!record) return std::nullopt;
    return std::move(*record);
}

IoResult<std::string> info_json_text(const InfoJson& record) {
    try {
        return proto::encode_record(record).dump();
    } catch (const Json::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, e.what()));
    }
}

std::optional<InfoJson> info_read(const Path& dir) {
    const Path file = info_json_in(dir);
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        auto text = read_text(file);
        if (!text) continue;
        if (auto record = info_json_parse(*text)) return record;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> info_pid_peek(const Path& dir) {
    const Path file = info_json_in(dir);
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        auto text = read_text(file);
        if (!text) continue;
        auto read = proto::json_read<Json>(*text);
        if (!read) continue;
        const Json& doc = *read;
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find("pid");
        if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
        if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
        const auto pid = it->get<std::uint64_t>();
        if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::uint32_t>(pid);
    }
    return std::nullopt;
}

IoResult<InfoLock> info_lock_acquire(const Path& dir) {
    return lift(sys::FileLock::acquire(lock_path_in(dir)));
}

IoResult<void> info_write_locked(const Path& dir, const InfoJson& record) {
    auto lock = info_lock_acquire(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return info_write_unlocked(dir, record);
}

namespace {
std::atomic<std::uint64_t> info_writes{0};
}  // namespace

std::uint64_t info_writes_made() {
    return info_writes.load(std::memory_order_acquire);
}

IoResult<void> info_write_unlocked(const Path& dir, const InfoJson& record) {
    auto text = info_json_text(record);
    if (!text) return std::unexpected(std::move(text.error()));
    auto written = write_atomic_durable(info_json_in(dir), *text);
    // Counted after the rename, failed or not: a look that sees the count
    // moved finds the new file.
    info_writes.fetch_add(1, std::memory_order_release);
    if (written) owners_note(dir, record);
    return written;
}

}  // namespace vyn::store
