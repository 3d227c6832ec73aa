// `vyn whoami`, the SELF block it shares with the endpoint listing, and the
// wording of how a caller was recognised as an endpoint's.
#include "vyn/cli/handlers/root/whoami.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/groups/root_view.hpp"
#include "vyn/cli/handlers/endpoint/list.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"

namespace vyn::cli {

namespace {

bool whoami_present(const std::optional<std::string>& text) {
    return text && !text->empty();
}

std::string_view whoami_flag_word(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string describe_identity_source(const CallerEvidence& evidence) {
    if (evidence.kind == CallerEvidence::Kind::EnvVar) return fmt::format("${} is set", evidence.name);
    return fmt::format("this process runs inside hosted session '{}'", evidence.name);
}

std::string identity_source_remedy(const CallerEvidence& evidence) {
    if (evidence.kind == CallerEvidence::Kind::EnvVar)
        return fmt::format("if you are a human whose shell inherited this, clear it and re-run: unset {}",
                           evidence.name);
    return "run this from a terminal of your own \u2014 a shell that is not descended from an agent's hosted "
           "session";
}

std::string self_status_block(std::string_view id, std::string_view head,
                              const std::optional<std::string>& note, const std::optional<std::string>& at,
                              const SelfDetail& extras) {
    std::string out = whoami_present(note) ? fmt::format("SELF: {}  {}  \u2014 {}", id, head, *note)
                                           : fmt::format("SELF: {}  {}", id, head);
    if (whoami_present(at)) out += fmt::format("  (self @ {})", *at);
    if (const auto& error = extras.psyche_host_error)
        out += fmt::format("\n  psyche-host: FAILED ({}; {} attempt{}; {})", error->reason, error->attempts,
                           error->attempts == 1 ? "" : "s", error->ts);
    if (whoami_present(extras.drop_dir)) out += fmt::format("\n  commune drop dir: {}", *extras.drop_dir);
    if (whoami_present(extras.translation_fault))
        out += fmt::format(
            "\n  input-translation: FAILED ({}) \u2014 typed input may not reach this session; start a fresh "
            "one "
            "with `vyn endpoint start <id>`",
            *extras.translation_fault);
    if (whoami_present(extras.host_error))
        out += fmt::format("\n  host: FAILED \u2014 the daemon could not host or resume this endpoint ({})",
                           *extras.host_error);
    return out;
}

int whoami_command(bool json) {
    const auto self = msg::resolve_session_endpoint();
    if (!self) {
        if (json) {
            (void)print_json_view(WhoamiJson{});
        } else {
            (void)proto::emit_line("NO_PERCH: this session owns no endpoint on this node");
        }
        return 1;
    }
    // A session variable is the caller's own text: an id that cannot name a
    // directory has no record here rather than a path outside the root.
    std::optional<store::InfoJson> info;
    bool ready = false;
    bool alive = false;
    bool unbound = false;
    if (auto dir = store::endpoint_dir(*self)) {
        info = store::info_read(*dir);
        std::error_code ec;
        ready = std::filesystem::exists(store::ready_marker_in(*dir), ec);
        alive = store::endpoint_is_online(*dir);
        unbound = store::endpoint_is_unbound(*dir);
    }
    if (json) {
        WhoamiJson view;
        view.id = *self;
        if (info) {
            view.state = info->state;
            view.description = info->resources;
        }
        view.ready = ready;
        view.alive = alive;
        view.unbound = unbound;
        return print_json_view(view);
    }
    const std::string head =
        info ? fmt::format("{}  ready={} alive={}{}", info->state, whoami_flag_word(ready),
                           whoami_flag_word(alive), unbound ? "  UNBOUND" : "")
             : std::string("(no local perch)");
    SelfDetail extras;
    std::optional<std::string> note;
    if (info) {
        extras = self_detail_new(info->translation_fault, info->host_error, endpoint_adapter_detail(info),
                                 info->psyche_host_error);
        note = info->resources;
    }
    std::string block = self_status_block(*self, head, note, this_node_label(), extras);
    block += '\n';
    proto::FdSink out(1);
    (void)out.write_all(block);
    return 0;
}

void command::define_whoami(Command& cmd) {
    cmd.about("Who am I? This session's own endpoint, identity-only and fast")
        .long_about(
            paragraphs("Who am I? This session's own endpoint, identity-only and fast",
                       {"Resolves the calling session to its endpoint ($QAV_SESSION_ID / $VYN_AGENT_ID / "
                        "process ancestry) and "
                        "prints that one endpoint's SELF line — id, liveness, description. Never enumerates "
                        "the roster, never "
                        "derives projects, never touches git or the network, so it answers in bounded time "
                        "from hooks and "
                        "scripts under deadlines. For the full roster view use `vyn endpoint list`."}))
        .for_agents();
}

int command::handle_whoami(const Whoami&, const Invocation& invocation) {
    return whoami_command(invocation.json);
}

}  // namespace vyn::cli
