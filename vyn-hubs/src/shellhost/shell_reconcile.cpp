// One owner's shells after its rest state changed, and the named arguments of
// a shell command op.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::hubs {

std::vector<std::string> shell_reconcile_owner(const std::filesystem::path& endpoint_root,
                                               std::string_view owner, const std::filesystem::path& adapters,
                                               bool close_online, bool relaunch_offline,
                                               const ShellHostEnv& env) {
    std::vector<std::string> lines;
    for (const auto& entry : store::shell_list(endpoint_root, owner)) {
        // An adapter that does not load counts as one without a [shell] section.
        const auto adapter = shell_adapter_load(adapters, entry.info.adapter_name);
        const std::optional<Shell> section =
            adapter ? std::optional<Shell>(adapter->section) : std::optional<Shell>();
        if (close_online && entry.info.status == "online") {
            if (auto closed = shell_close(endpoint_root, owner, entry.name, section, env); !closed)
                lines.push_back(fmt::format("{}: close: {}", entry.name, closed.error()));
        } else if (relaunch_offline && entry.info.status == "offline" && section && section->persistent) {
            ShellLaunchArgs args{endpoint_root,           std::string(owner),   entry.name,
                                 entry.info.adapter_name, adapter->adapter_dir, *section};
            if (auto spawned = shell_spawn(args, env); !spawned)
                lines.push_back(fmt::format("{}: relaunch: {}", entry.name, spawned.error()));
        }
    }
    return lines;
}

std::expected<std::string, std::string> shell_cmd_args(const Shell& section, std::string_view op,
                                                       const std::vector<std::string>& given) {
    auto found = section.capabilities.find(op);
    if (found == section.capabilities.end()) {
        std::vector<std::string_view> names;
        for (const auto& [name, capability] : section.capabilities)
            names.push_back(name);
        return std::unexpected(
            fmt::format("unknown op '{}' — the cmd capability set is [{}]; send-payload verbs and "
                        "drive types are not listed here; see the adapter's manifest",
                        op, fmt::join(names, ", ")));
    }
    const auto& declared = found->second.args;
    if (given.size() > declared.size())
        return std::unexpected(fmt::format("op '{}' takes at most {} arg(s) [{}], got {}", op,
                                           declared.size(), fmt::join(declared, ", "), given.size()));
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < given.size(); ++i)
        object[declared[i]] = given[i];
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vyn::hubs
