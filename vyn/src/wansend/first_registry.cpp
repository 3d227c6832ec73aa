#include "vyn/cli/wansend/first_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <stop_token>

#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/name_watch.hpp"

namespace vyn::cli::wansend {

std::vector<std::string> subnets_unheard(const RosterSnapshot& snapshot, const store::RosterStore& roster,
                                         const std::map<std::string, std::uint64_t>& heard,
                                         const std::map<std::string, std::uint64_t>& joined, std::uint64_t now_s,
                                         std::string_view own_node) {
    const auto window = static_cast<std::uint64_t>(first_registry_window.count());
    std::set<std::pair<std::string_view, std::string_view>> retired, with_rows;
    for (const auto& t : roster.tombstones)
        retired.emplace(t.pubkey_hex, t.subnet);
    for (const auto& [subnet, registry] : snapshot)
        for (const auto& [id, rows] : registry.by_id)
            for (const auto& row : rows)
                with_rows.emplace(row.node, subnet);
    std::set<std::string> out;
    for (const auto& m : roster.members) {
        const auto at = joined.find(m.subnet);
        if (at == joined.end() || now_s >= at->second + window) continue;
        if (m.pubkey_hex == own_node || retired.contains({m.pubkey_hex, m.subnet})) continue;
        if (heard.contains(m.pubkey_hex) || with_rows.contains({m.pubkey_hex, m.subnet})) continue;
        out.insert(m.subnet);
    }
    return {out.begin(), out.end()};
}

namespace {

std::map<std::string, std::uint64_t> join_times(const std::filesystem::path& home) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& s : store::subnet_store_read(store::subnet_path_in(home)).subnets) {
        std::uint64_t at = 0;
        const auto* end = s.created.data() + s.created.size();
        if (auto [p, ec] = std::from_chars(s.created.data(), end, at); ec == std::errc() && p == end)
            out.emplace(s.name, at);
    }
    return out;
}

std::uint64_t unix_now_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::optional<std::vector<std::string>> first_registry_wait_in(
    const std::filesystem::path& home, std::string_view own_node, const RosterSnapshot& snapshot,
    const std::function<bool(const RosterSnapshot&)>& routed, std::chrono::milliseconds limit) {
    const auto joined = join_times(home);
    if (joined.empty()) return std::nullopt;
    const auto dir = store::registry_dir_in(home);
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    const auto now_s = unix_now_s();
    auto unheard = subnets_unheard(snapshot, roster, store::heard_meta_read(dir), joined, now_s, own_node);
    if (unheard.empty()) return std::nullopt;
    // The names the registry host writes as a member's rows come in.
    std::vector<std::string> names{store::heard_meta_path(dir).filename().string()};
    for (const auto& subnet : unheard)
        if (auto file = store::registry_subnet_file(dir, subnet)) names.push_back(file->filename().string());
    if (!sys::create_dirs(dir, 0700)) return unheard;
    auto watch = sys::NameWatch::open(dir, std::move(names));
    if (!watch) return unheard;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool read_again = true;  // what came between the first look and the watch
    for (;;) {
        if (read_again) {
            const auto now = net::registry::roster_snapshot_read(dir);
            if (routed(now)) return std::vector<std::string>{};
            unheard = subnets_unheard(now, roster, store::heard_meta_read(dir), joined, now_s, own_node);
            if (unheard.empty()) return unheard;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return unheard;
        auto change = watch->wait_for(std::stop_token{}, left);
        if (!change || *change == sys::NameWatch::Change::Gone) return unheard;
        read_again = *change == sys::NameWatch::Change::Changed;
    }
}

std::string first_registry_warning(std::string_view target, const std::vector<std::string>& unheard) {
    std::string subnets;
    for (const auto& s : unheard)
        subnets += (subnets.empty() ? "'" : ", '") + s + "'";
    return fmt::format(
        "warning: members of {} joined moments ago have not sent this node their endpoints yet: {} may be "
        "listening on one of them",
        subnets, target);
}

}  // namespace vyn::cli::wansend
