// `vyn endpoint role [--id <id>] [--overwrite <file>]`: shows an endpoint's
// live role, or replaces it from a file as one commit on the endpoint's entry
// of the context store. The engine room's role is built in and has no writer;
// an agent overwrites only its own endpoint's role.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/handlers/endpoint/own_records.hpp"
#include "vyn/store/context/context_store.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct RoleEnv {
    proto::Sink* out = nullptr;
    proto::Sink* err = nullptr;
    bool json = false;
    std::function<RecordCaller()> caller;                   // asked only by an overwrite
    std::function<std::optional<std::string>()> self;       // the calling session's endpoint
    std::function<store::IoResult<store::Path>()> tracked;  // the context store's root, for reading
    std::function<store::IoResult<store::ContextStore>()> open_store;
};

RoleEnv role_env_of_process(bool json, proto::Sink& out, proto::Sink& err);

// The text without its trailing white space.
std::string_view role_trim_end(std::string_view text);

int endpoint_role_command(const std::optional<std::string>& id,
                          const std::optional<std::filesystem::path>& overwrite, const RoleEnv& env);

}  // namespace vyn::cli
