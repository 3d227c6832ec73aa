#include "vyn/cli/handlers/go/go.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/handlers/command_helpers.hpp"
#include "vyn/cli/handlers/endpoint/bring_up.hpp"
#include "vyn/cli/handlers/endpoint/lifecycle.hpp"
#include "vyn/cli/handlers/endpoint/wake_suspend.hpp"
#include "vyn/cli/handlers/rc/rc.hpp"
#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/cli/rc/rc_target.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/raw_keys.hpp"

namespace vyn::cli {

namespace {

void go_styled(std::string_view text) {
    proto::emit_line(style_guidance_text(text, stderr_use_color()));
}

bool go_provisional_session_id(std::string_view id) {
    if (id.size() != 16) return false;
    for (const unsigned char c : id)
        if (!std::isxdigit(c)) return false;
    return true;
}

// No broker: no session.
bool go_session_live(std::string_view id, const std::optional<store::InfoJson>& record) {
    auto client = connect_broker_client();
    if (!client) return false;
    return go_session_live_from(broker_session_is_live(*client, id), record);
}

}  // namespace

bool go_session_live_from(std::optional<bool> listed, const std::optional<store::InfoJson>& record) {
    if (listed) return *listed;
    return record && record->status == "online" && record->controllable == true;
}

GoPlan go_plan(const GoFacts& facts) {
    if (facts.remote_or_engine_room) return GoPlan::Remote;
    if (!facts.exists) return GoPlan::Missing;
    if (facts.live) return facts.controlled ? GoPlan::OfferTake : GoPlan::Attach;
    if (facts.suspended) return GoPlan::Wake;
    return facts.has_previous_session ? GoPlan::Resume : GoPlan::Start;
}

int go_rc_attach(std::string_view id, wire::AttachIntent mode) {
    auto attached = rc_command_prechecked(id, mode);
    if (attached) return 0;
    proto::emit_line(fmt::format("RC_FAIL:{}: {}", id, attached.error()));
    return 1;
}

std::optional<store::SessionEntry> last_session_entry(const std::filesystem::path& endpoint_dir) {
    auto entries = store::sessions_log_read(endpoint_dir);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (!go_provisional_session_id(it->session_id)) return std::move(*it);
    return std::nullopt;
}

int go_start_or_resume(const std::filesystem::path& endpoint_dir, std::string_view id) {
    const PriorLaunch prior = endpoint_prior_launch(id);
    auto adapter = choose_adapter(std::nullopt, prior.adapter, harness_adapter_names());
    if (!adapter) return adapter_choice_failed_report(id, adapter.error());
    BringUpRequest request;
    request.adapter = *adapter;
    request.id = std::string(id);
    request.cwd = prior.cwd;
    request.detach = false;
    if (auto last = last_session_entry(endpoint_dir)) request.resume_session = last->session_id;
    return endpoint_run_session(request);
}

int go_command(std::string_view id) {
    GoFacts facts;
    facts.remote_or_engine_room =
        policy::engineroom::is_engine_room_id(id) || id.find('@') != std::string_view::npos;
    if (facts.remote_or_engine_room) {
        // A qualified id is checked before anything dials for it.
        if (!policy::engineroom::is_engine_room_id(id))
            if (auto addr = proto::parse_qualified_addr(id); !addr) {
                proto::emit_line(fmt::format("INVALID_ID:{}: {}", daemon::lifecycle::listing_safe_text(id),
                                             addr.error().text()));
                return 2;
            }
        return rc_cli_entry(id, wire::AttachIntent::Control, std::nullopt);
    }
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
        proto::emit_line(
            fmt::format("INVALID_ID:{}: {}", daemon::lifecycle::listing_safe_text(id), valid.error().text()));
        return 2;
    }
    auto dir = store::endpoint_dir(id);
    facts.exists = dir && endpoint_exists(id);
    std::optional<store::InfoJson> record;
    if (facts.exists) {
        record = store::info_read(*dir);
        facts.live = go_session_live(id, record);
        facts.controlled = record && record->controlled;
        facts.suspended = record && record->rest_state == "suspended";
        facts.has_previous_session = last_session_entry(*dir).has_value();
    }
    // From inside the live session itself nothing is attached, nor its
    // controller (this very window, as a rule) asked to be kicked.
    if (facts.live)
        if (auto refused = rc::rc_self_attach_refusal(id)) {
            proto::emit_line(fmt::format("RC_FAIL:{}: {}", id, *refused));
            return 1;
        }
    switch (go_plan(facts)) {
        case GoPlan::Remote:
            break;
        case GoPlan::Missing:
            go_styled(fmt::format("NO_SUCH_ENDPOINT:{0}: nothing here by that name — mint it with `vyn endpoint "
                                  "create {0}`, or check the spelling with `vyn endpoint list`",
                                  id));
            return 2;
        case GoPlan::OfferTake: {
            // Whoever drives it is named as this node's record has it, another node's text included.
            std::optional<std::string> driver;
            if (record && record->driven_by) driver = daemon::lifecycle::listing_safe_text(*record->driven_by);
            const bool asked = sys::stdin_is_terminal();
            if (go_take_confirm(id, driver)) return go_rc_attach(id, wire::AttachIntent::Take);
            // Without a terminal the GO_CONTROLLED line already said why nothing attached.
            if (asked) proto::emit_line(fmt::format("GO_CANCELLED:{}: left at its controls; nothing attached", id));
            return 0;
        }
        case GoPlan::Attach:
            return go_rc_attach(id, wire::AttachIntent::Control);
        case GoPlan::Wake:
            // Not woken when no session could run in its folder: the start
            // below would refuse, after WOKE had said otherwise.
            if (auto missing = missing_folder_line(id, endpoint_prior_launch(id).cwd)) {
                go_styled(*missing);
                return 1;
            }
            if (int woke = endpoint_wake_suspend_command(id, net::rest::RestEvent::Wake, "WOKE", true); woke != 0)
                return woke;
            return go_start_or_resume(*dir, id);
        case GoPlan::Resume:
        case GoPlan::Start:
            return go_start_or_resume(*dir, id);
    }
    return 1;
}

namespace command {

void define_go(Command& cmd) {
    cmd.arg(positional(&Go::id).required().help("The endpoint id to be taken to"))
        .about("Take me to this endpoint — whatever state it is in")
        .long_about(paragraphs(
            "Take me to this endpoint — whatever state it is in",
            {"The one verb for \"put me at the controls of `<id>`\". It reads the endpoint's state and does "
             "whatever "
             "that state needs before handing you the terminal: attaches when it is already up, asks before "
             "kicking "
             "a controller off it, wakes it when it is resting, resumes its latest session when it is "
             "offline, and "
             "starts its first session when it has never run one. The lifecycle verbs under `endpoint` "
             "(**create**/**start**/**resume**) are the same steps taken one at a time, without the "
             "attach."}));
}

int handle_go(const Go& record, const Invocation&) {
    return go_command(record.id);
}

}  // namespace command

}  // namespace vyn::cli
