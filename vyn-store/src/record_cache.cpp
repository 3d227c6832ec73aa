#include "vyn/store/record_cache.hpp"

#include <chrono>
#include <map>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// A stamp is trusted only once its file is older than this at the look that
// took it: a rename-rewrite may give the name back the inode it had (ext4
// does, two rewrites on), and on a clock of coarse ticks two rewrites of one
// length within a tick then leave the stamp as it was. Longer than any
// file system's tick that keeps modification times.
constexpr std::chrono::seconds stamp_settle{1};

// Now less the settle, in the stamps' unit; taken before the stamp it judges.
std::int64_t settled_before_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() - stamp_settle).time_since_epoch())
        .count();
}

}  // namespace

struct RecordCache::State {
    // The two readings of one state of a file; each is made on first use.
    struct Entry {
        sys::FileStamp stamp;
        std::optional<std::optional<InfoJson>> typed;
        std::optional<InfoValue> loose;
        // Whether the file was older than the settle when its stamp was taken:
        // only then does an equal stamp at a later look say it is unchanged.
        bool settled = false;
        bool touched = true;
        std::uint64_t stamped_pass = 0;    // the pass whose look took the stamp
        std::uint64_t stamped_writes = 0;  // info_writes_made() as it was then
    };
    std::map<std::filesystem::path, Entry> entries;
    std::uint64_t pass = 1;
    std::uint64_t reads = 0;
    std::uint64_t stamps = 0;

    // Keeps `stamp` as the one of this pass, emptying the entry when the file changed.
    // `settled_before` is settled_before_now() of a moment before the stamp was taken.
    Entry& adopt(const std::filesystem::path& dir, const sys::FileStamp& stamp, std::uint64_t writes,
                 std::int64_t settled_before) {
        auto [it, fresh] = entries.try_emplace(dir);
        Entry& entry = it->second;
        if (fresh || !entry.settled || !(entry.stamp == stamp))
            entry = Entry{stamp, std::nullopt, std::nullopt, false, true, 0, 0};
        entry.settled = stamp.mtime_ns <= settled_before;
        entry.touched = true;
        entry.stamped_pass = pass;
        entry.stamped_writes = writes;
        return entry;
    }

    // The entry of the directory's current file, emptied when the file changed;
    // none when the file cannot be stamped (missing, or unreadable for now).
    Entry* current(const std::filesystem::path& dir) {
        const std::uint64_t writes = info_writes_made();
        if (auto it = entries.find(dir);
            it != entries.end() && it->second.stamped_pass == pass && it->second.stamped_writes == writes) {
            it->second.touched = true;
            return &it->second;
        }
        ++stamps;
        const std::int64_t settled_before = settled_before_now();
        auto stamp = sys::file_stamp(info_json_in(dir));
        if (!stamp) {
            entries.erase(dir);
            return nullptr;
        }
        return &adopt(dir, *stamp, writes, settled_before);
    }

    const InfoValue& loose(Entry& entry, const std::filesystem::path& dir) {
        if (!entry.loose) {
            ++reads;
            entry.loose = info_value_read(dir);
        }
        return *entry.loose;
    }
};

RecordCache::RecordCache() : state_(std::make_unique<State>()) {}
RecordCache::RecordCache(RecordCache&&) noexcept = default;
RecordCache& RecordCache::operator=(RecordCache&&) noexcept = default;
RecordCache::~RecordCache() = default;

std::vector<std::string> RecordCache::ids_in(const std::filesystem::path& endpoint_root) {
    const std::uint64_t writes = info_writes_made();
    const std::int64_t settled_before = settled_before_now();
    return endpoint_ids_stamped_in(endpoint_root, [&](const std::string& id, const sys::FileStamp& stamp) {
        ++state_->stamps;
        // Only where the id's directory is the one the walk found (a top-level id).
        if (auto dir = endpoint_dir_in(endpoint_root, id); dir && *dir == endpoint_root / id)
            state_->adopt(*dir, stamp, writes, settled_before);
    });
}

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
    return endpoint_is_online_by(state_->loose(*entry, endpoint_dir));
}

bool RecordCache::unbound(const std::filesystem::path& endpoint_dir) {
    State::Entry* entry = state_->current(endpoint_dir);
    if (!entry) {
        ++state_->reads;
        return endpoint_is_unbound(endpoint_dir);
    }
    return info_status_of(state_->loose(*entry, endpoint_dir)) == "unbound";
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
    ++state_->pass;
}

std::uint64_t RecordCache::reads() const {
    return state_->reads;
}

std::uint64_t RecordCache::stamps() const {
    return state_->stamps;
}

}  // namespace vyn::store
