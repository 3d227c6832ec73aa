// `vyn endpoint create`, `start`, `resume` and `auto-start`: the checks and
// choices of each command before the shared bring-up takes over.
#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/bring_up.hpp"
#include "vyn/cli/handlers/endpoint/lifecycle.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"

namespace vyn::cli {

namespace {

// Prints one message through the guidance styling, with colour decided by `stderr_use_color`.
// Messages that embed an error's own text go straight to `proto::emit_line` instead.
void lifecycle_styled(std::string_view text) {
    proto::emit_line(style_guidance_text(text, stderr_use_color()));
}

// An id that breaks the endpoint-id rule is refused before any path is made of it.
std::optional<int> refuse_bad_endpoint_id(std::string_view id) {
    // The result is an exit code to return at once, or nullopt to carry on, which is why callers
    // test it and return `*refused`.
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
        proto::emit_line(fmt::format("INVALID_ID:{}: {}", id, valid.error().text()));
        return 2;
    }
    return std::nullopt;
}

// The registered harness adapters, listed only when the choice needs them:
// the listing reads every adapter's record and manifest, which a start whose
// endpoint records its adapter never looks at.
std::vector<std::string> adapter_candidates_unless(bool chosen) {
    // An empty list from here can mean "not looked up" and not "none registered". That holds only
    // while `choose_adapter` settles on a given or recorded adapter without consulting the list;
    // otherwise the failure report would claim that the node has no adapters.
    return chosen ? std::vector<std::string>{} : harness_adapter_names();
}

}  // namespace

// Takes the list that `choose_adapter` returns as its error and tells two cases apart by it. An
// empty list means there is nothing to run under; a list such as `a`, `b` means the user has to
// pick, and the names are printed joined as "a, b".
int adapter_choice_failed_report(std::string_view id, std::span<const std::string> candidates) {
    if (candidates.empty())
        lifecycle_styled(fmt::format("NO_HARNESS_ADAPTER:{}: this node has no registered harness adapter to run a "
                                     "session under (`vyn adapter list`)",
                                     id));
    else
        proto::emit_line(
            fmt::format("ADAPTER_UNSETTLED:{}: name one with --adapter — this node has: {}", id, fmt::join(candidates, ", ")));
    // In these commands 2 marks a request refused as it stands, such as a bad id or an unsettled
    // adapter, while 1 marks a failed adapter check or a failed save.
    return 2;
}

// `verb` is printed inside the quoted command, so pass the subcommand as the user types it, for
// example "auto-start".
int no_such_endpoint_report(std::string_view id, std::string_view verb) {
    lifecycle_styled(fmt::format("NO_SUCH_ENDPOINT:{0}: `endpoint {1}` works on an endpoint that already exists — "
                                 "mint this one with `vyn endpoint create {0}`, or check the spelling with "
                                 "`vyn endpoint list`",
                                 id, verb));
    return 2;
}

// Makes explicit launch choices the endpoint's new defaults. This is best effort: if the directory
// cannot be resolved or the update fails, nothing is reported, and the caller keeps the exit code
// of the session it has already run.
void endpoint_remember_launch(std::string_view id, const std::optional<std::string>& adapter,
                              const std::optional<std::string>& cwd) {
    // A start without overrides leaves the record untouched.
    if (!adapter && !cwd) return;
    auto dir = store::endpoint_dir(id);
    if (!dir) return;
    (void)store::info_update_locked(*dir, [&](store::InfoJson& record) {
        // Each field is written only if it was given, so starting with `--adapter` alone keeps the
        // recorded folder.
        if (adapter) record.adapter = adapter;
        if (cwd) record.cwd = cwd;
    });
}

// Refusals run from cheap to costly: the id's form, reserved ids, existence, then the adapter. All
// of them come before `endpoint_create_confirm`, so a refused request never reaches that step. No
// session is started here; the closing message points to the commands that do.
int endpoint_create_command(const endpoint_action::Create& args) {
    const std::string& id = args.new_id;
    if (auto refused = refuse_bad_endpoint_id(id)) return *refused;
    // `reserved` holds the result of the check, so it is false when the id is reserved.
    if (auto reserved = policy::engineroom::check_not_engine_room_id(id); !reserved) {
        proto::emit_line(fmt::format("ENDPOINT_CREATE_RESERVED_ID:{}: {}", id, reserved.error()));
        return 2;
    }
    if (endpoint_exists(id)) {
        lifecycle_styled(fmt::format("ENDPOINT_EXISTS:{0}: create MINTS a new endpoint and this one already exists — "
                                     "start a new session on it with `vyn endpoint start {0}`, or go to it with "
                                     "`vyn go {0}`",
                                     id));
        return 2;
    }
    // A new endpoint has no earlier launch to fall back on, hence the nullopt below. Without
    // `--adapter` the choice rests on this list alone, so it is read here without the shortcut
    // that the other commands use.
    const std::vector<std::string> candidates = harness_adapter_names();
    auto adapter = choose_adapter(args.adapter, std::nullopt, candidates);
    if (!adapter) return adapter_choice_failed_report(id, adapter.error());
    auto adapters = store::adapters_dir();
    // Shared by the two lookups below, so an unresolved adapters directory and an adapter that
    // does not load give the same code and exit status, differing only in the reason. It
    // dereferences `adapter`, so it must stay below the check that a choice was made.
    auto unregistered = [&](std::string_view why) {
        proto::emit_line(fmt::format("ENDPOINT_RUN_ADAPTER_UNREGISTERED:{}: not an active registered harness adapter / "
                                     "valid profile on this node ({}; vyn adapter list)",
                                     *adapter, why));
        return 1;
    };
    if (!adapters) return unregistered(adapters.error().text());
    // The choice can carry a profile, as in `name:profile`, so it is loaded as an option and not
    // as a bare name.
    auto loaded = runtime::registry::registry_load_option(*adapters, *adapter);
    if (!loaded) return unregistered(loaded.error().text());
    // An explicit `--adapter` can name a registered adapter of another kind. The kind is known
    // only once the manifest is loaded, so this test has to follow the load.
    if (loaded->second.adapter.kind != runtime::manifest::AdapterKind::Harness) {
        lifecycle_styled(fmt::format("ENDPOINT_RUN_NOT_HARNESS:{}: not a kind=\"harness\" adapter — an endpoint hosts "
                                     "a harness (shells use `shell spawn`)",
                                     *adapter));
        return 1;
    }
    // Without `--cwd` this gives the folder the command is run from, which then becomes the
    // endpoint's default folder.
    const auto cwd = create_cwd(args.cwd);
    // When `handled` is set, this step has already settled the outcome and its exit code ends the
    // command; the success message below is for the other case.
    if (auto confirm = endpoint_create_confirm(id, *adapter, args.subnet, cwd); confirm.handled)
        return confirm.exit_code;
    lifecycle_styled(fmt::format("ENDPOINT_CREATED:{0} adapter={1} (bring it up with `vyn endpoint start {0}`, or go "
                                 "straight to it with `vyn go {0}`)",
                                 id, *adapter));
    return 0;
}

// Each setting is resolved on its own: a flag wins over the remembered launch, and for the adapter
// the node's registered ones are the last resort. The new defaults are stored only after the
// session run has succeeded.
int endpoint_start_command(const endpoint_action::Start& args) {
    const std::string& id = args.id;
    if (auto refused = refuse_bad_endpoint_id(id)) return *refused;
    if (!endpoint_exists(id)) return no_such_endpoint_report(id, "start");
    const PriorLaunch prior = endpoint_prior_launch(id);
    // The adapter listing is skipped if either source already names one, matching the order in
    // which the choice is made.
    auto adapter =
        choose_adapter(args.adapter, prior.adapter, adapter_candidates_unless(args.adapter || prior.adapter));
    if (!adapter) return adapter_choice_failed_report(id, adapter.error());
    // A folder as typed is kept absolute: later starts run from elsewhere.
    std::optional<std::string> given_cwd;
    // Called only for a given folder. With no `--cwd`, `create_cwd` would supply the current
    // folder, and that would displace the remembered one.
    if (args.cwd) given_cwd = create_cwd(args.cwd);
    BringUpRequest request;
    request.adapter = *adapter;
    request.id = id;
    // If the endpoint last ran in `/a` and the user types a plain start in `/b`, the session runs
    // in `/a`. With neither a flag nor a remembered folder, the field stays unset.
    request.cwd = given_cwd ? given_cwd : prior.cwd;
    request.detach = true;
    const int code = endpoint_run_session(request);
    // The arguments as given are passed, not the resolved values, so an adapter picked only
    // because the node offered it is not stored by this call. A failed start leaves the earlier
    // defaults in place.
    if (code == 0) endpoint_remember_launch(id, args.adapter, given_cwd);
    return code;
}

// Has no overrides: the session, adapter and folder come from the last entry in the sessions log,
// with the endpoint's record filling gaps. Nothing is written back to that record here.
int endpoint_resume_command(const endpoint_action::Resume& args) {
    const std::string& id = args.id;
    if (auto refused = refuse_bad_endpoint_id(id)) return *refused;
    if (!endpoint_exists(id)) return no_such_endpoint_report(id, "resume");
    auto dir = store::endpoint_dir(id);
    std::vector<store::SessionEntry> entries;
    // If the directory cannot be resolved, the list stays empty and the command ends in the
    // refusal below. Past that refusal `dir` is therefore known to hold a value, which the later
    // `*dir` depends on.
    if (dir) entries = store::sessions_log_read(*dir);
    if (entries.empty()) {
        lifecycle_styled(fmt::format("NO_SESSION_TO_RESUME:{0}: this endpoint has never recorded a session — start "
                                     "its first one with `vyn endpoint start {0}`",
                                     id));
        return 2;
    }
    // A reference into `entries`, which has to stay alive and unchanged until the session id is
    // copied into the request.
    const store::SessionEntry& last = entries.back();
    PriorLaunch prior{last.adapter, last.cwd};
    // Filled field by field, so the session's own values win. If the entry has an adapter but no
    // folder, the adapter stays and only the folder comes from the record. An unreadable record
    // leaves the gaps as they are.
    if (!prior.adapter || !prior.cwd) {
        if (auto record = store::info_read(*dir)) {
            if (!prior.adapter) prior.adapter = record->adapter;
            if (!prior.cwd) prior.cwd = record->cwd;
        }
    }
    auto adapter = choose_adapter(std::nullopt, prior.adapter, adapter_candidates_unless(prior.adapter.has_value()));
    if (!adapter) return adapter_choice_failed_report(id, adapter.error());
    BringUpRequest request;
    request.adapter = *adapter;
    request.id = id;
    // This field is what separates a resume from a start; the start command leaves it at its
    // default.
    request.resume_session = last.session_id;
    request.cwd = prior.cwd;
    request.detach = true;
    return endpoint_run_session(request);
}

// Only edits the daemon's startup entries; no session is brought up by this call. Setting needs an
// existing endpoint and a settled adapter, while clearing needs just an acceptable id.
int endpoint_auto_start_command(const endpoint_action::AutoStart& args) {
    const std::string& id = args.id;
    // Here the reserved check comes before the form check, the reverse of create, so an id that
    // failed both would be reported as reserved.
    if (auto reserved = policy::engineroom::check_not_engine_room_id(id); !reserved) {
        proto::emit_line(fmt::format("ENDPOINT_AUTOSTART_RESERVED_ID:{}: {}", id, reserved.error()));
        return 2;
    }
    if (auto refused = refuse_bad_endpoint_id(id)) return *refused;
    // Handled before the existence check, so an entry left behind by an endpoint that is gone can
    // still be cleared.
    if (args.off) {
        auto removed = daemon::startup_endpoint_remove(id);
        if (!removed) {
            proto::emit_line(fmt::format("ENDPOINT_AUTOSTART_SAVE_FAIL:{}: {}", id, removed.error().text()));
            return 1;
        }
        // The outer result says whether the removal worked, the inner value whether there was an
        // entry to remove. Both cases exit 0, so repeating `--off` is not an error.
        proto::emit_line(*removed ? fmt::format("ENDPOINT_AUTOSTART_CLEARED:{}", id)
                                  : fmt::format("ENDPOINT_AUTOSTART_NOT_SET:{}: nothing to clear", id));
        return 0;
    }
    if (!endpoint_exists(id)) return no_such_endpoint_report(id, "auto-start");
    const PriorLaunch prior = endpoint_prior_launch(id);
    auto adapter = choose_adapter(std::nullopt, prior.adapter, adapter_candidates_unless(prior.adapter.has_value()));
    if (!adapter) return adapter_choice_failed_report(id, adapter.error());
    // The entry stores the adapter and folder as they are now. `endpoint_remember_launch` changes
    // the endpoint's record and not this entry, so run auto-start again to pick up later defaults.
    // The folder may be unset if no earlier launch recorded one.
    auto saved = daemon::startup_endpoint_set(daemon::StartupEndpoint{id, *adapter, prior.cwd});
    if (!saved) {
        proto::emit_line(fmt::format("ENDPOINT_AUTOSTART_SAVE_FAIL:{}: {}", id, saved.error().text()));
        return 1;
    }
    // `*saved` is true when an entry for this id was already there and has been replaced.
    proto::emit_line(
        fmt::format("ENDPOINT_AUTOSTART_SAVED:{} adapter={}{}", id, *adapter, *saved ? " (replaced prior entry)" : ""));
    return 0;
}

namespace endpoint_action {

// Only the id is required by the parser. The rules on subnet and adapter depend on what the node
// holds, so they are left to the command when it runs.
void define_create(Command& cmd) {
    constexpr const char* about = "Create a NEW endpoint (bring it up with start, or go to it with go)";
    cmd.arg(positional(&Create::new_id)
                .required()
                .help("The new endpoint's id (charset: alphanumeric, `-`, `_`)"))
        .arg(option(&Create::subnet)
                 .help("Home this endpoint to a named subnet. Required on a node that holds more than one "
                       "subnet (the "
                       "anchor is assigned at creation and is permanent); the sole subnet is used "
                       "automatically when "
                       "there is one"))
        .arg(option(&Create::adapter)
                 .help(
                     "The harness adapter to host: `<adapter>[:profile]` (must be a registered "
                     "`kind=\"harness\"` "
                     "adapter on this node). Omit on a node that has exactly one registered harness adapter"))
        .arg(option(&Create::cwd)
                 .value_name("DIR")
                 .help("The project folder the harness runs in (defaults to the directory this command is "
                       "run from)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"The only way an endpoint is minted. The adapter and working directory recorded here "
             "become the endpoint's session defaults — every later **start** lands on them unless told "
             "otherwise. The anchor subnet is assigned here and is permanent (the cross-subnet move is "
             "`fork`). An id that already exists is REFUSED: bring the existing one up with **start**, "
             "or go straight to it with `vyn go <id>`."}));
}

// The invocation is ignored, as in the other handlers below, so its `json` setting does not change
// their output.
int handle_create(const Create& record, const Invocation&) {
    return endpoint_create_command(record);
}

// Both options must stay without a parser default. The start command reads an unset value as "use
// the remembered one", so a default here would override the remembered launch on each start and
// then be stored as the new one.
void define_start(Command& cmd) {
    constexpr const char* about = "Start a NEW session on an endpoint that already exists";
    cmd.arg(positional(&Start::id).required().help("The endpoint id to start a new session on"))
        .arg(option(&Start::adapter)
                 .help("Run this session under a different harness adapter, and remember it as the "
                       "endpoint's adapter "
                       "from now on"))
        .arg(option(&Start::cwd)
                 .value_name("DIR")
                 .help("Run this session in a different project folder, and remember it as the endpoint's "
                       "folder from "
                       "now on"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Lands on the endpoint's most-recent adapter in its most-recent project folder — never on "
             "the folder you happen to be standing in. `--adapter` / `--cwd` override this run AND "
             "become the new remembered defaults. An UNKNOWN id is refused rather than minted (that is "
             "**create**'s job); the sibling verbs are **resume** (its latest session), **wake** (an "
             "endpoint that is only resting, not offline), and `vyn go <id>` (start-and-attach, "
             "whatever state it is in)."}));
}

int handle_start(const Start& record, const Invocation&) {
    return endpoint_start_command(record);
}

// The id is the sole argument because adapter and folder follow the recorded session; a flag added
// here would also need a place in the fallback order of `endpoint_resume_command`.
void define_resume(Command& cmd) {
    constexpr const char* about = "Resume an endpoint's LATEST session";
    cmd.arg(positional(&Resume::id).required().help("The endpoint id whose latest session to resume"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Brings the endpoint back up on the last session it recorded, in the project folder that "
             "session ran in. An endpoint that has never recorded a session has nothing to resume — "
             "**start** it instead. The siblings are **start** (a fresh session), **wake** (it is only "
             "resting, not offline), and `vyn go <id>` (resume-and-attach)."}));
}

int handle_resume(const Resume& record, const Invocation&) {
    return endpoint_resume_command(record);
}

// One command covers both directions: without `--off` it sets or replaces the entry, with it the
// entry is removed and the endpoint's adapter and folder are not consulted.
void define_auto_start(Command& cmd) {
    constexpr const char* about = "Replay this endpoint at every daemon start";
    cmd.arg(positional(&AutoStart::id).required().help("The endpoint id to auto-start"))
        .arg(flag(&AutoStart::off).help("Stop auto-starting this endpoint (remove its startup default)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Records a startup default: the daemon brings the endpoint up (a fresh session, on its "
             "remembered adapter and folder) every time it starts, until you turn it off with `--off`. "
             "One entry per endpoint id — setting it again replaces the prior one. An endpoint that "
             "fails to come up logs the failure and never blocks the daemon."}));
}

int handle_auto_start(const AutoStart& record, const Invocation&) {
    return endpoint_auto_start_command(record);
}

}  // namespace endpoint_action

}  // namespace vyn::cli
