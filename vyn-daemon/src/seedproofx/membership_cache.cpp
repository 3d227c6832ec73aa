#include "vyn/daemon/seedproofx/membership_cache.hpp"

#include <algorithm>
#include <system_error>

#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {
namespace {

using Names = std::set<std::string, std::less<>>;

// The subnets subnet.json holds: none held when it is absent, nothing known
// when it is there but does not read (the caller keeps what it knew).
std::optional<Names> held_subnets(const std::filesystem::path& file) {
    auto text = store::read_document(file);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return Names{};
        return std::nullopt;
    }
    auto parsed = store::subnet_store_format().parse(*text);
    if (!parsed) return std::nullopt;
    Names names;
    for (const auto& s : store::subnet_records_iter(*parsed))
        names.insert(s.name);
    return names;
}

}  // namespace

std::string MembershipCache::key(std::string_view subnet, std::string_view peer_hex) {
    std::string k;
    k.reserve(subnet.size() + 1 + peer_hex.size());
    k.append(subnet).push_back('\n');
    k.append(peer_hex);
    return k;
}

void MembershipCache::reload() {
    const store::RosterStore roster = store::roster_store_load_at(roster_file_);
    Names fresh;
    for (const auto& t : roster.tombstones)
        fresh.insert(key(t.subnet, t.pubkey_hex));
    auto held = held_subnets(subnet_file_);
    std::vector<std::function<void()>> tell;
    std::vector<std::function<void()>> tell_revoked;
    {
        std::lock_guard lock(mu_);
        // Both sets are sorted: one walk finds a tombstone the last read lacked.
        const bool grew = reads_ > 0 && !std::ranges::includes(tombstones_, fresh);
        tombstones_ = std::move(fresh);
        if (held) held_ = std::move(*held);
        ++reads_;
        tell = listeners_;
        if (grew) tell_revoked = revocation_listeners_;
    }
    for (const auto& changed : tell)
        changed();
    for (const auto& revoked : tell_revoked)
        revoked();
}

std::shared_ptr<MembershipCache> MembershipCache::start(std::filesystem::path roster_file,
                                                        std::filesystem::path subnet_file) {
    std::shared_ptr<MembershipCache> cache(new MembershipCache(std::move(roster_file), std::move(subnet_file)));
    // The watch opens before the first read: a save between the two is
    // then a change it reports, never one missed.
    auto watch = sys::NameWatch::open(
        cache->roster_file_.parent_path(),
        std::vector<std::string>{cache->roster_file_.filename().string(), cache->subnet_file_.filename().string()});
    cache->reload();
    if (!watch) return cache;
    cache->watched_ = true;
    // The thread holds the cache by its raw pointer: the cache's end stops
    // and joins it first.
    cache->watch_ = std::jthread([raw = cache.get(), watch = std::move(*watch)](std::stop_token stop) mutable {
        sys::set_thread_name("membership-watch");
        for (;;) {
            auto change = watch.wait(stop);
            if (change && *change == sys::NameWatch::Change::Changed) {
                raw->reload();
                continue;
            }
            if (change && *change == sys::NameWatch::Change::Stopped) return;
            // The directory went (or the watch broke): the checks read the files from now on.
            std::lock_guard lock(raw->mu_);
            raw->watched_ = false;
            return;
        }
    });
    return cache;
}

MembershipCache::~MembershipCache() {
    if (watch_.joinable()) {
        watch_.request_stop();
        watch_.join();
    }
}

bool MembershipCache::refused(std::string_view subnet, std::string_view peer_hex) const {
    {
        std::lock_guard lock(mu_);
        if (watched_) return tombstones_.contains(key(subnet, peer_hex)) || (held_ && !held_->contains(subnet));
    }
    if (store::roster_is_tombstoned(store::roster_store_load_at(roster_file_), subnet, peer_hex)) return true;
    auto held = held_subnets(subnet_file_);
    std::lock_guard lock(mu_);
    if (held) held_ = std::move(*held);
    return held_ && !held_->contains(subnet);
}

void MembershipCache::on_change(std::function<void()> changed) {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(changed));
}

void MembershipCache::on_revocation(std::function<void()> revoked) {
    std::lock_guard lock(mu_);
    revocation_listeners_.push_back(std::move(revoked));
}

std::uint64_t MembershipCache::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

}  // namespace vyn::daemon
