#include "vyn/store/record_cache.hpp"

#include <map>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

struct RecordCache::State {
    // The two readings of one state of a file; each is made on first use.
    struct Entry {
        sys::FileStamp stamp;
        std::optional<std::optional<InfoJson>> typed;
        std::optional<InfoValue> loose;
        bool touched = true;
    };
    std::map<std::filesystem::path, Entry> entries;
    std::uint64_t reads = 0;

    // The entry of the directory's current file, emptied when the file changed;
    // none when the file cannot be stamped (missing, or unreadable for now).
    Entry* current(const std::filesystem::path& dir) {
        auto stamp = sys::file_stamp(info_json_in(dir));
        if (!stamp) {
            entries.erase(dir);
            return nullptr;
        }
        auto [it, fresh] = entries.try_emplace(dir);
        Entry& entry = it->second;
        entry.touched = true;
        if (fresh || !(entry.stamp == *stamp)) entry = Entry{*stamp, std::nullopt, std::nullopt, true};
        return &entry;
    }
};

RecordCache::RecordCache() : state_(std::make_unique<State>()) {}
RecordCache::RecordCache(RecordCache&&) noexcept = default;
RecordCache& RecordCache::operator=(RecordCache&&) noexcept = default;
RecordCache::~RecordCache() = default;

std::optional<InfoJson> RecordCache::record(const std::filesystem::path& endpoint_dir) {
    State::Entry* entry = state_->current(endpoint_dir);
    if (!entry) {
        ++state_->reads;
        return info_read(endpoint_dir);
    }
    if (!entry->typed) {
        ++state_->reads;
        entry->typed = info_read(endpoint_dir);
    }
    return *entry->typed;
}

bool RecordCache::online(const std::filesystem::path& endpoint_dir) {
    State::Entry* entry = state_->current(endpoint_dir);
    if (!entry) {
        ++state_->reads;
        return endpoint_is_online(endpoint_dir);
    }
    if (!entry->loose) {
        ++state_->reads;
        entry->loose = info_value_read(endpoint_dir);
    }
    return endpoint_is_online_by(*entry->loose);
}

void RecordCache::end_pass() {
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
        if (!it->second.touched) {
            it = state_->entries.erase(it);
        } else {
            it->second.touched = false;
            ++it;
        }
    }
}

std::uint64_t RecordCache::reads() const {
    return state_->reads;
}

}  // namespace vyn::store
