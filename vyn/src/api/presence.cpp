#include "vyn/cli/api/presence.hpp"
#include "vyn/cli/api/definitions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/cli/api/seed.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli::api {

std::filesystem::path presence_json_path(const std::filesystem::path& home) {
    return home / "presence.json";
}

int presence_command(std::string_view id) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["last_active_endpoint"] = std::string(id);
    record["ts"] = unix_seconds_text();
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("PRESENCE_FAIL:{}: {}", id, home.error().text()));
        return 1;
    }
    // A plain write: nothing else reads the file, and a torn one is rewritten next turn.
    if (auto written = sys::write_file(presence_json_path(*home), record.dump(), 0600); !written) {
        (void)proto::emit_line(fmt::format("PRESENCE_FAIL:{}: {}", id, written.error().message()));
        return 1;
    }
    (void)proto::emit_line(fmt::format("PRESENCE:{}", id));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_presence(Command& cmd) {
    define_id_verb(cmd, "Report user/agent presence at this endpoint");
}

}  // namespace vyn::cli::api_verb
