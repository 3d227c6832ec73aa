#include "vyn/store/pumphealth/pump_health.hpp"

#include <algorithm>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::store {

namespace {

using HealthJson = nlohmann::ordered_json;

void put_set(HealthJson& out, const char* key, const std::set<std::string>& set) {
    if (set.empty()) return;
    auto& array = out[key] = HealthJson::array();
    for (const auto& item : set) array.push_back(item);
}

void put_time(HealthJson& out, const char* key, const std::optional<std::uint64_t>& time) {
    if (time) out[key] = *time;
}

// A key of the wrong type refuses the record, as a damaged file does.
bool get_count(const Json& doc, const char* key, std::uint64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool get_time(const Json& doc, const char* key, std::optional<std::uint64_t>& out) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool get_set(const Json& doc, const char* key, std::set<std::string>& out) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& item : *it) {
        if (!item.is_string()) return false;
        out.insert(item.get<std::string>());
    }
    return true;
}

bool in_targets(const PumpHealth& h, const std::string& node) {
    return h.targets.contains(node);
}

void recount(PumpHealth& h) {
    h.live_peers = static_cast<std::uint64_t>(
        std::ranges::count_if(h.connected, [&](const std::string& node) { return in_targets(h, node); }));
}

void recompute_since(PumpHealth& h, std::uint64_t now_ms) {
    recount(h);
    const bool any_target_failing =
        std::ranges::any_of(h.targets, [&](const std::string& node) { return h.failing.contains(node); });
    const bool every_target_failing =
        std::ranges::all_of(h.targets, [&](const std::string& node) { return h.failing.contains(node); });
    if (!h.targets.empty() && h.live_peers == 0 && every_target_failing) {
        if (!h.all_fail_since_ms) h.all_fail_since_ms = now_ms;
    } else {
        h.all_fail_since_ms.reset();
    }
    if (!h.targets.empty() && any_target_failing) {
        if (!h.any_fail_since_ms) h.any_fail_since_ms = now_ms;
    } else {
        h.any_fail_since_ms.reset();
    }
}

}  // namespace

PumpHealth pump_health_default() {
    return PumpHealth{};
}

Path pump_health_path(const Path& heartbeat_path) {
    Path path = heartbeat_path;
    return path.replace_filename("pump-health.json");
}

std::string pump_health_text(const PumpHealth& h) {
    HealthJson out = HealthJson::object();
    out["peers_total"] = h.peers_total;
    out["live_peers"] = h.live_peers;
    put_set(out, "connected", h.connected);
    put_time(out, "last_dial_ok_ms", h.last_dial_ok_ms);
    put_time(out, "last_registry_admit_ms", h.last_registry_admit_ms);
    put_time(out, "all_fail_since_ms", h.all_fail_since_ms);
    put_time(out, "any_fail_since_ms", h.any_fail_since_ms);
    if (!h.failing.empty()) {
        auto& failing = out["failing"] = HealthJson::object();
        for (const auto& [node, stage] : h.failing) failing[node] = stage;
    }
    put_set(out, "targets", h.targets);
    put_set(out, "node_offline", h.node_offline);
    put_time(out, "node_offline_at_ms", h.node_offline_at_ms);
    // Node ids and stage words come from peers and error texts: never let a
    // stray byte make the record unwritable.
    return out.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<PumpHealth> pump_health_parse(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    PumpHealth h;
    bool ok = get_count(*doc, "peers_total", h.peers_total) && get_count(*doc, "live_peers", h.live_peers) &&
              get_set(*doc, "connected", h.connected) && get_time(*doc, "last_dial_ok_ms", h.last_dial_ok_ms) &&
              get_time(*doc, "last_registry_admit_ms", h.last_registry_admit_ms) &&
              get_time(*doc, "all_fail_since_ms", h.all_fail_since_ms) &&
              get_time(*doc, "any_fail_since_ms", h.any_fail_since_ms) && get_set(*doc, "targets", h.targets) &&
              get_set(*doc, "node_offline", h.node_offline) &&
              get_time(*doc, "node_offline_at_ms", h.node_offline_at_ms);
    if (!ok) return std::nullopt;
    if (auto it = doc->find("failing"); it != doc->end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [node, stage] : it->items()) {
            if (!stage.is_string()) return std::nullopt;
            h.failing.emplace(node, stage.get<std::string>());
        }
    }
    return h;
}

PumpHealth pump_health_read(const Path& path) {
    auto text = read_document(path);
    if (!text) return pump_health_default();
    return pump_health_parse(*text).value_or(pump_health_default());
}

void pump_health_write(const PumpHealth& health, const Path& path) {
    if (Path dir = path.parent_path(); !dir.empty()) (void)create_private_dirs(dir);
    // Replaced whole (temporary file and rename), so a status command reading
    // it meanwhile never meets half a record and reports the node idle.
    (void)write_atomic(path, pump_health_text(health));
}

namespace {

// Whether the file holding `written` may stay for `health`: the same record,
// or one that differs only in the offline set's stamp while no peer fails.
// Each pass stamps the set anew, and only the offline test reads the stamp,
// which holds for no record without a failing peer; the first record with one
// is written, stamped by its pass, so a verdict read from the file is the
// same as from the record.
bool health_file_stands(const PumpHealth& health, const PumpHealth& written) {
    if (health == written) return true;
    if (!health.failing.empty() || !written.failing.empty()) return false;
    PumpHealth same = health;
    same.node_offline_at_ms = written.node_offline_at_ms;
    return same == written;
}

}  // namespace

void pump_health_write_changed(const PumpHealth& health, const Path& path, std::optional<PumpHealth>& written) {
    std::error_code ec;
    if (written && health_file_stands(health, *written) && std::filesystem::is_regular_file(path, ec)) return;
    if (Path dir = path.parent_path(); !dir.empty()) (void)create_private_dirs(dir);
    // Swapped in, sparing the disk an immediate writeback: the record is there
    // to be shown, and the pump starts afresh from a default one anyway.
    if (write_atomic_lazy(path, pump_health_text(health)))
        written = health;
    else
        written.reset();
}

void health_reset_connected(PumpHealth& health) {
    health.connected.clear();
    recount(health);
}

void health_set_connected(PumpHealth& health, const std::set<std::string>& connected) {
    health.connected = connected;
    recount(health);
}

void health_set_targets(PumpHealth& health, const std::set<std::string>& targets, std::uint64_t now_ms) {
    health.targets = targets;
    health.peers_total = targets.size();
    std::erase_if(health.failing, [&](const auto& entry) { return !targets.contains(entry.first); });
    std::erase_if(health.node_offline, [&](const std::string& node) { return !targets.contains(node); });
    recompute_since(health, now_ms);
}

bool health_record_failure(PumpHealth& health, std::string_view node, std::string_view stage,
                           const std::set<std::string>& connected, std::uint64_t now_ms) {
    health.connected = connected;
    recount(health);
    auto it = health.failing.find(std::string(node));
    const bool changed = it == health.failing.end() || it->second != stage;
    health.failing[std::string(node)] = std::string(stage);
    recompute_since(health, now_ms);
    return changed;
}

void health_record_dial_ok(PumpHealth& health, std::string_view node, const std::set<std::string>& connected,
                           std::uint64_t now_ms) {
    health.failing.erase(std::string(node));
    health.connected = connected;
    recount(health);
    health.last_dial_ok_ms = now_ms;
    recompute_since(health, now_ms);
}

void health_set_node_offline(PumpHealth& health, const std::set<std::string>& offline, std::uint64_t now_ms) {
    health.node_offline = offline;
    health.node_offline_at_ms = now_ms;
}

void health_note_registry_admit(PumpHealth& health, std::uint64_t admit_ms) {
    if (admit_ms == 0) return;
    health.last_registry_admit_ms = std::max(health.last_registry_admit_ms.value_or(0), admit_ms);
}

std::string_view reachability_word(Reachability kind) {
    switch (kind) {
        case Reachability::Idle: return "idle";
        case Reachability::Healthy: return "healthy";
        case Reachability::Connecting: return "connecting";
        case Reachability::Degraded: return "degraded";
        case Reachability::DegradedPartial: return "degraded-partial";
        case Reachability::PeersAbsent: return "peers-absent";
    }
    return "idle";
}

std::string dominant_failure_stage(const PumpHealth& health) {
    std::map<std::string, std::size_t> counts;
    for (const auto& [node, stage] : health.failing) ++counts[stage];
    std::string best = "unknown";
    std::size_t best_count = 0;
    // Ascending byte order, so ">=" lets the word that sorts last win a tie.
    for (const auto& [stage, count] : counts) {
        if (count >= best_count) {
            best = stage;
            best_count = count;
        }
    }
    return best;
}

bool failures_explained_by_offline(const PumpHealth& health) {
    if (health.failing.empty() || !health.node_offline_at_ms || !health.last_registry_admit_ms) return false;
    const std::uint64_t gap = *health.node_offline_at_ms > *health.last_registry_admit_ms
                                  ? *health.node_offline_at_ms - *health.last_registry_admit_ms
                                  : 0;
    if (gap > 300'000) return false;
    return std::ranges::all_of(health.failing,
                               [&](const auto& entry) { return health.node_offline.contains(entry.first); });
}

ReachabilityVerdict pump_health_verdict(const PumpHealth& health) {
    auto bare = [](Reachability kind) {
        ReachabilityVerdict verdict;
        verdict.kind = kind;
        return verdict;
    };
    auto carrying = [&](Reachability kind, std::optional<std::uint64_t> since) {
        return ReachabilityVerdict{kind, health.failing.size(), health.targets.size(),
                                   dominant_failure_stage(health), since};
    };
    if (health.targets.empty()) return bare(Reachability::Idle);
    if ((health.all_fail_since_ms || (health.live_peers > 0 && !health.failing.empty())) &&
        failures_explained_by_offline(health))
        return carrying(Reachability::PeersAbsent, health.any_fail_since_ms);
    if (health.all_fail_since_ms) return carrying(Reachability::Degraded, health.all_fail_since_ms);
    if (health.live_peers == 0) return bare(Reachability::Connecting);
    if (health.failing.empty()) return bare(Reachability::Healthy);
    return carrying(Reachability::DegradedPartial, health.any_fail_since_ms);
}

std::string dial_failure_stage(std::string_view error_text) {
    constexpr std::string_view prefix = "stage=";
    if (!error_text.starts_with(prefix)) return "unknown";
    std::string_view rest = error_text.substr(prefix.size());
    const auto end = rest.find_first_of(": \t");
    return std::string(rest.substr(0, end));
}

}  // namespace vyn::store
