#include "vyn/daemon/seedproofx/tombstone_cache.hpp"

#include "vyn/store/roster/roster_store.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

std::string TombstoneCache::key(std::string_view subnet, std::string_view peer_hex) {
    std::string k;
    k.reserve(subnet.size() + 1 + peer_hex.size());
    k.append(subnet).push_back('\n');
    k.append(peer_hex);
    return k;
}

void TombstoneCache::reload() {
    const store::RosterStore roster = store::roster_store_load_at(file_);
    std::set<std::string, std::less<>> fresh;
    for (const auto& t : roster.tombstones)
        fresh.insert(key(t.subnet, t.pubkey_hex));
    std::lock_guard lock(mu_);
    tombstones_ = std::move(fresh);
    ++reads_;
}

std::shared_ptr<TombstoneCache> TombstoneCache::start(std::filesystem::path roster_file) {
    std::shared_ptr<TombstoneCache> cache(new TombstoneCache(std::move(roster_file)));
    // The watch opens before the first read: a save between the two is
    // then a change it reports, never one missed.
    auto watch = sys::NameWatch::open(cache->file_.parent_path(), cache->file_.filename().string());
    cache->reload();
    if (!watch) return cache;
    cache->watched_ = true;
    // The thread holds the cache by its raw pointer: the cache's end stops
    // and joins it first.
    cache->watch_ = std::jthread([raw = cache.get(), watch = std::move(*watch)](std::stop_token stop) mutable {
        sys::set_thread_name("tombstone-watch");
        for (;;) {
            auto change = watch.wait(stop);
            if (change && *change == sys::NameWatch::Change::Changed) {
                raw->reload();
                continue;
            }
            if (change && *change == sys::NameWatch::Change::Stopped) return;
            // The directory went (or the watch broke): the checks read the file from now on.
            std::lock_guard lock(raw->mu_);
            raw->watched_ = false;
            return;
        }
    });
    return cache;
}

TombstoneCache::~TombstoneCache() {
    if (watch_.joinable()) {
        watch_.request_stop();
        watch_.join();
    }
}

bool TombstoneCache::refused(std::string_view subnet, std::string_view peer_hex) const {
    {
        std::lock_guard lock(mu_);
        if (watched_) return tombstones_.contains(key(subnet, peer_hex));
    }
    return store::roster_is_tombstoned(store::roster_store_load_at(file_), subnet, peer_hex);
}

std::uint64_t TombstoneCache::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

}  // namespace vyn::daemon
