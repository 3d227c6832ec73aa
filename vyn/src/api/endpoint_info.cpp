#include <fmt/format.h>

#include <optional>
#include <string>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/reporting.hpp"
#include "vyn/cli/model/endpoint_row.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

int endpoint_info_command(const std::optional<std::string>& given) {
    std::optional<std::string> id = given;
    if (!id) id = msg::resolve_session_endpoint();
    if (!id) {
        (void)proto::emit_line("NO_SELF: no <id> given and this session resolves no local perch");
        return 1;
    }
    std::optional<store::InfoJson> record;
    std::optional<store::Path> dir;
    if (auto root = store::endpoint_root_dir())
        if (auto found = store::endpoint_dir_in(*root, *id)) dir = *found;
    if (dir) record = store::info_read(*dir);
    if (!record) {
        (void)proto::emit_line(fmt::format("NO_ENDPOINT:{} has no perch", *id));
        return 1;
    }

    // A node without a key gets one here, as it would at its first daemon start.
    NodeRefJson local = local_node_ref();
    local.key.clear();
    if (auto key = store::node_key_load_or_create()) local.key = proto::public_key_hex(key->public_key());

    EndpointInfoJson info;
    info.id = *id;
    info.endpoint_type = record->state;
    info.adapter = record->adapter;
    info.local_node = local;
    info.attached_node = attached_node_ref(record->driven_by, record->controlled, local.key, local);
    info.controlled = record->controlled;
    if (auto project = picker_data_load(store::project_index_read(), *id)) info.project = project->id;
    info.cwd = record->cwd;
    for (const auto& subnet : store::subnet_store_load().subnets)
        info.subnets.push_back(subnet.name);
    info.activity = std::string(store::activity_word(*dir));

    // Standard output gone ends the verb silently.
    auto text = endpoint_info_json_text(info, true);
    if (!text) {
        (void)proto::emit_line(fmt::format("ENDPOINT_INFO_ENCODE_FAIL:{}: {}", *id, text.error()));
        return 1;
    }
    (void)sys::write_std(sys::StdStream::Out, *text + "\n");
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_endpoint_info(Command& cmd) {
    cmd.arg(positional(&EndpointInfo::id)
                .help("The endpoint id to report on. Omit to self-resolve the caller's perch"))
        .about(
            "Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. "
            "With "
            "no id, reports the caller's own endpoint (like whoami); an explicit id reports that endpoint. "
            "Read-only");
}

}  // namespace vyn::cli::api_verb
