#include "vyn/store/endpoint_liveness.hpp"

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace vyn::store {

namespace {

constexpr int info_read_attempts = 5;

std::optional<InfoFacts> info_facts_once(const std::filesystem::path& file) {
    auto text = sys::read_file(file);
    if (!text) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    InfoFacts facts;
    if (auto it = doc.find("status"); it != doc.end() && it->is_string())
        facts.status = it->get<std::string>();
    if (auto it = doc.find("pid"); it != doc.end() && it->is_number_unsigned() &&
                                   it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        facts.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = doc.find("controllable"); it != doc.end() && it->is_boolean())
        facts.controllable = it->get<bool>();
    return facts;
}

bool pid_runs(std::uint32_t pid) {
    return pid != 0 && sys::pid_alive(pid);
}

}  // namespace

std::optional<InfoFacts> info_facts_read(const std::filesystem::path& endpoint_dir) {
    const auto file = info_json_in(endpoint_dir);
    for (int i = 0; i < info_read_attempts; ++i) {
        if (auto facts = info_facts_once(file)) return facts;
    }
    return std::nullopt;
}

bool endpoint_is_live(std::string_view id, std::uint32_t pid, const std::filesystem::path& endpoint_root) {
    if (auto dir = endpoint_dir_in(endpoint_root, id)) {
        if (auto facts = info_facts_read(*dir); facts && facts->status) {
            return *facts->status == "online" || *facts->status == "unbound";
        }
    }
    return pid_runs(pid);
}

bool endpoint_is_online(const std::filesystem::path& endpoint_dir) {
    auto facts = info_facts_read(endpoint_dir);
    if (!facts) return false;
    if (facts->status && *facts->status == "online") return true;
    return facts->pid && pid_runs(*facts->pid);
}

bool perch_is_live_in(const std::filesystem::path& endpoint_root, std::string_view id) {
    auto dir = endpoint_dir_in(endpoint_root, id);
    if (!dir) return false;
    std::error_code ec;
    if (!std::filesystem::exists(ready_marker_in(*dir), ec)) return false;
    return endpoint_is_online(*dir);
}

}  // namespace vyn::store
