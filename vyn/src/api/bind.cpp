#include "vyn/cli/api/bind.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/reporting.hpp"

#include <fmt/format.h>

#include "vyn/cli/api/auth.hpp"
#include "vyn/cli/api/engine_room.hpp"
#include "vyn/cli/api/perch_bind.hpp"
#include "vyn/cli/api/service_bind.hpp"
#include "vyn/daemon/startup_endpoints.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli::api {

namespace {

void bind_line(proto::Sink* err, std::string_view text) {
    (void)(err ? proto::emit_line(*err, text) : proto::emit_line(text));
}

}  // namespace

std::optional<int> refuse_unbindable_id(std::string_view id, proto::Sink* err) {
    if (auto refused = refuse_invalid_id(id, err)) return refused;
    if (auto reserved = policy::engineroom::check_not_engine_room_id(id);
        !reserved && !engine_room_hosted_probe()) {
        bind_line(err, fmt::format("RESERVED_ID:{}: {}", id, reserved.error()));
        return 1;
    }
    return std::nullopt;
}

int run_bind(const api_verb::Bind& verb, const std::optional<std::string>& adapter) {
    if (auto refused = refuse_unbindable_id(verb.id)) return *refused;
    std::optional<std::string> session = verb.bind_session;
    if (!session) session = verb.auth.session_id;
    if (!session) session = sys::env_var("QAV_SESSION_ID");
    if (!session || session->empty()) {
        bind_line(nullptr, "USAGE: bind needs --set-session-id (or $QAV_SESSION_ID)");
        return 1;
    }
    const auto anchor = sys::own_parent_pid().value_or(sys::current_pid());
    const auto flavour = verb.endpoint_type == "live_agent" ? BindFlavour::AgentBind : BindFlavour::TypedBind;
    PerchBindRequest request{verb.id,     *session,           anchor,  adapter,
                             verb.subnet, verb.endpoint_type, flavour, bind_cwd()};
    request.online_when_controllable = true;
    auto token = perch_bind(request);
    if (!token) {
        print_bind_error(token.error());
        return 1;
    }
    bind_line(nullptr, fmt::format("BOUND:{} token={}", verb.id, *token));

    auto root = store::endpoint_root_dir();
    if (!root) return 0;
    auto dir = store::endpoint_dir_in(*root, verb.id);
    if (!dir) return 0;
    auto record = store::info_read(*dir);
    if (!record || record->controllable != true)
        bind_line(nullptr,
                  fmt::format("BIND_ONLINE_REFUSED:{}: bind is not broker-PTY-controllable (persisted "
                              "controllable != Some(true)) — no online stamp (ADR-0041 authority split)",
                              verb.id));
    if (auto option = adapter ? adapter : record ? record->adapter : std::nullopt) service_bind_fire(*option);
    session_start_notices(verb.id, nullptr);
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_bind(Command& cmd) {
    cmd.arg(positional(&Bind::id).required())
        .arg(option(&Bind::bind_session)
                 .long_form("set-session-id")
                 .help("The session id discovered post-spawn, written into the perch record"))
        .arg(option(&Bind::subnet).help("Anchor subnet for a NEW endpoint (see `listen`)"))
        .arg(option(&Bind::endpoint_type)
                 .long_form("type")
                 .default_value("live_agent")
                 .help("The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent "
                       "host); a non-agent endpoint — e.g. a `gateway` — binds with its own open-type tag. A "
                       "revive keeps the prior type unless this overrides it"));
    auth_flags_define(cmd);
    cmd.about("Post-spawn bind of a session to its perch");
}

}  // namespace vyn::cli::api_verb
