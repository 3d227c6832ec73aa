#include "vyn/cli/handlers/root/install.hpp"
#include "vyn/cli/handlers/endpoint/bring_up.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <thread>

#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/handlers/command_helpers.hpp"
#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/cli/model/translation_printed.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/cli/send/start_blocker.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/harnesshost/harness_host.hpp"
#include "vyn/msg/broker_deliver.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/program_check.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/recent_home.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

void bring_up_line(proto::Sink* err, std::string_view text) {
    (void)(err ? proto::emit_line(*err, text) : proto::emit_line(text));
}

// A line that carries guidance in backquotes.
void bring_up_styled(proto::Sink* err, std::string_view text) {
    bring_up_line(err, style_guidance_text(text, err ? false : stderr_use_color()));
}

std::optional<store::Path> bring_up_dir_of(std::string_view id) {
    if (!proto::validate_endpoint_id(id)) return std::nullopt;
    auto dir = store::endpoint_dir(id);
    if (!dir) return std::nullopt;
    return *dir;
}

std::string bring_up_conflict_line(std::string_view id) {
    return fmt::format(
        "ENDPOINT_CREATE_CONFLICT:{0}: a live session already exists — no session was created (attach with "
        "`vyn rc {0}`, or open it with `vyn go {0}`)",
        id);
}

std::optional<std::string> bring_up_current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return proto::lossy_utf8(cwd.native());
}

// A folder as typed, made absolute against the current directory: it is
// recorded and handed to a process that runs elsewhere.
std::string given_cwd_text(const std::string& given) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(given, ec);
    if (ec) return given;
    return proto::lossy_utf8(absolute.lexically_normal().native());
}

// The real outside world of the bring-up.
std::expected<void, std::string> real_ensure_daemon() {
    auto up = daemon::daemon_autostart_if_needed();
    if (!up) return std::unexpected(up.error().text());
    return {};
}

bool real_session_live(std::string_view id) {
    auto client = connect_broker_client();
    if (!client) return false;
    return broker_session_is_live(*client, id).value_or(false);
}

SpawnOutcome real_spawn(const SpawnCall& call) {
    auto socket = daemon::broker_socket_name();
    if (!socket) return SpawnFailed{"broker connect: " + socket.error().text()};
    std::optional<std::filesystem::path> cwd, install;
    if (call.cwd) cwd = std::filesystem::path(*call.cwd);
    if (call.install_dir) install = std::filesystem::path(*call.install_dir);
    hubs::HarnessRequest request{*socket,       std::string(call.id), std::string(call.adapter),
                                 std::string(call.session_id), call.manifest,       std::move(cwd),
                                 call.resuming, std::move(install),  std::nullopt};
    if (call.resuming) {
        auto spawned = hubs::harness_enter(request);
        if (!spawned) return SpawnFailed{std::move(spawned.error())};
        return SpawnedSession{spawned->pid};
    }
    auto answer = hubs::harness_spawn_fresh(request);
    if (!answer) return SpawnFailed{std::move(answer.error())};
    if (std::holds_alternative<wire::SpawnConflict>(*answer)) return SpawnConflicted{};
    return SpawnedSession{std::get<wire::Spawned>(*answer).pid};
}

void bring_up_block(proto::Sink* err, std::string_view text) {
    (void)(err ? proto::emit_block(*err, text) : proto::emit_block(text));
}

std::expected<void, std::string> real_attach(std::string_view id, bool view) {
    return rc_command_prechecked(id, rc_mode_from_flags(view, false));
}

}  // namespace

bool endpoint_exists(std::string_view id) {
    auto dir = bring_up_dir_of(id);
    if (!dir) return false;
    std::error_code ec;
    return std::filesystem::is_directory(*dir, ec);
}

std::expected<std::string, std::vector<std::string>> choose_adapter(const std::optional<std::string>& given,
                                                                    const std::optional<std::string>& recorded,
                                                                    std::span<const std::string> candidates) {
    if (given) return *given;
    if (recorded) return *recorded;
    if (candidates.size() == 1) return candidates.front();
    return std::unexpected(std::vector<std::string>(candidates.begin(), candidates.end()));
}

RunSessionMode run_session_mode(bool live, bool no_attach, bool fresh) {
    if (!live) return RunSessionMode::Spawn;
    if (fresh) return RunSessionMode::Conflict;
    return no_attach ? RunSessionMode::ReportLive : RunSessionMode::Attach;
}

std::optional<std::string> resume_session_pick(std::string_view requested, std::span<const std::string> candidates) {
    if (!hubs::is_short_hex_id(requested)) return std::string(requested);
    for (const auto& candidate : candidates)
        if (!hubs::is_short_hex_id(candidate)) return candidate;
    return std::nullopt;
}

std::vector<std::string> resume_candidates(std::string_view id) {
    std::vector<std::string> out;
    auto dir = bring_up_dir_of(id);
    if (!dir) return out;
    for (auto& entry : store::sessions_log_tail(*dir, resume_candidate_limit))
        out.push_back(std::move(entry.session_id));
    return out;
}

std::optional<std::string> session_cwd(const std::optional<std::string>& given, bool resuming, std::string_view id) {
    if (given) return given_cwd_text(*given);
    if (resuming) {
        if (auto dir = bring_up_dir_of(id))
            if (auto record = store::info_read(*dir); record && record->cwd) return record->cwd;
    }
    return bring_up_current_dir();
}

std::optional<std::string> create_cwd(const std::optional<std::string>& given) {
    if (given) return given_cwd_text(*given);
    return bring_up_current_dir();
}

std::string bring_up_pid_text(std::optional<std::uint32_t> pid) {
    return pid ? std::to_string(*pid) : std::string("-");
}

bool wait_attachable_with(int checks, std::chrono::milliseconds interval, const std::function<bool()>& probe,
                          const std::function<void(std::chrono::milliseconds)>& sleep) {
    for (int check = 1; check <= checks; ++check) {
        if (probe()) return true;
        if (check < checks) sleep(interval);
    }
    return false;
}

bool wait_for_broker_session(std::string_view id) {
    auto client = connect_broker_client();
    if (!client) return false;
    return wait_attachable_with(
        attach_wait_checks, attach_wait_interval, [&] { return broker_has_session(*client, id); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::optional<std::string> missing_folder_line(std::string_view id, const std::optional<std::string>& cwd) {
    if (!cwd) return std::nullopt;
    const auto kind = sys::entry_kind(std::filesystem::path(*cwd), true);
    if (kind && *kind == sys::EntryKind::Directory) return std::nullopt;
    return fmt::format("ENDPOINT_RUN_NO_FOLDER:{0}: its working folder {1} is gone (no directory there) — start it "
                       "in another folder with `vyn endpoint start {0} --cwd <folder>`, which it then remembers",
                       id, *cwd);
}

int endpoint_run_session(const BringUpRequest& request, const BringUpHost& host) {
    proto::Sink* err = host.err;
    const std::string& id = request.id;
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
        bring_up_line(err, fmt::format("INVALID_ID:{}: {}", id, valid.error().text()));
        return 2;
    }
    // Before anything is said about the session to come: it could not start.
    if (!host.spawn)
        if (auto missing = missing_folder_line(id, request.cwd)) {
            bring_up_line(err, *missing);
            return 1;
        }
    if (auto reserved = policy::engineroom::check_not_engine_room_id(id); !reserved) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_RESERVED_ID:{}: {}", id, reserved.error()));
        return 2;
    }
    auto adapters = store::adapters_dir();
    auto unregistered = [&](std::string_view why) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_ADAPTER_UNREGISTERED:{}: not an active registered harness "
                                       "adapter / valid profile on this node ({}; vyn adapter list)",
                                       request.adapter, why));
        return 1;
    };
    if (!adapters) return unregistered(adapters.error().text());
    auto loaded = runtime::registry::registry_load_option(*adapters, request.adapter);
    if (!loaded) return unregistered(loaded.error().text());
    const auto& [record, manifest] = *loaded;
    if (manifest.adapter.kind != runtime::manifest::AdapterKind::Harness) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_NOT_HARNESS:{}: not a kind=\"harness\" adapter — the endpoint "
                                       "lifecycle verbs bring up harness endpoints (shells use `shell spawn`)",
                                       request.adapter));
        return 1;
    }
    // A program the adapter's folder lacks would leave the session dead at
    // once, or its messages queued for ever: say so before anything starts.
    for (const auto& problem :
         runtime::adapter_program_problems(manifest, record.source_dir, sys::env_var("PATH").value_or(""))) {
        if (problem.kind == runtime::ProgramProblem::Kind::NotOnPath) continue;
        bring_up_line(err, fmt::format("ENDPOINT_RUN_ADAPTER_BROKEN:{}: adapter {} cannot run: {} (its folder {}; {})",
                                       id, record.name, problem.text(), record.source_dir,
                                       install::shipped_copy_renewal_hint(*adapters, record.name, record.source_dir)));
        return 1;
    }
    // The registration keeps its own copy of the manifest, while the
    // programs it names run from the folder: an edit of the folder's manifest
    // is not this start's until the adapter is added again. Said before the
    // start, which goes on with the copy.
    if (auto edited = runtime::registry::registry_source_manifest_changed(*adapters, record))
        bring_up_styled(err, adapter_copy_stale_line(record.name, *edited));

    auto mint = [&] { return host.mint_session_id ? host.mint_session_id() : hubs::mint_provisional_session_id(); };
    std::string session_id;
    bool resuming = false;
    if (!request.resume_session) {
        session_id = mint();
    } else {
        std::optional<std::string> picked;
        if (!hubs::is_short_hex_id(*request.resume_session)) {
            picked = *request.resume_session;
        } else {
            auto candidates = resume_candidates(id);
            std::ranges::reverse(candidates);
            picked = resume_session_pick(*request.resume_session, candidates);
        }
        if (picked) {
            session_id = std::move(*picked);
            resuming = true;
        } else {
            bring_up_line(err, fmt::format("RESUME_NO_HARNESS_SESSION:{}: no harness-reported session to resume "
                                           "(only a spawn provisional on record) — starting a FRESH session",
                                           id));
            session_id = mint();
        }
    }

    auto daemon_up = host.ensure_daemon ? host.ensure_daemon() : real_ensure_daemon();
    if (!daemon_up) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_DAEMON_FAIL:{}: {}", id, daemon_up.error()));
        return 1;
    }

    const bool live = host.session_live ? host.session_live(id) : real_session_live(id);
    auto attach = [&]() -> int {
        auto attached = host.attach ? host.attach(id, request.view) : real_attach(id, request.view);
        if (attached) return 0;
        bring_up_line(err, fmt::format("RC_FAIL:{}: {}", id, attached.error()));
        return 1;
    };
    switch (run_session_mode(live, request.detach, !resuming)) {
        case RunSessionMode::Conflict:
            bring_up_styled(err, bring_up_conflict_line(id));
            return 1;
        case RunSessionMode::ReportLive:
            bring_up_styled(err, fmt::format("ENDPOINT_ALREADY_LIVE:{0} (a live session is already running; "
                                             "attach with `vyn rc {0}` — not spawning a duplicate)",
                                             id));
            return 0;
        case RunSessionMode::Attach:
            bring_up_line(err, fmt::format("ENDPOINT_ALREADY_LIVE:{}: a live session is already running — "
                                           "attaching to it (not spawning a duplicate)",
                                           id));
            return attach();
        case RunSessionMode::Spawn:
            break;
    }

    const std::optional<std::string> cwd = session_cwd(request.cwd, resuming, id);
    if (auto confirm = endpoint_create_confirm(id, request.adapter, request.home_subnet, cwd, err); confirm.handled)
        return confirm.exit_code;

    // The record held this session id when it was offline; a failed spawn puts
    // it back, but only if nobody has changed the record since.
    std::optional<std::string> rollback;
    auto dir = store::endpoint_dir(id);
    if (dir)
        if (auto unbound = store::info_unbind_if_offline(*dir); unbound) rollback = *unbound;
    auto roll_back = [&] {
        if (rollback && dir) (void)store::info_restore_offline(*dir, *rollback);
    };
    // What the last session's end left in the record is about that session.
    if (dir)
        if (auto record = store::info_read(*dir); record && record->host_error)
            (void)store::info_set_host_error(*dir, std::nullopt);

    const SpawnCall call{id, request.adapter, session_id, manifest, cwd, record.source_dir, resuming};
    // The translation program starts with the session: a detached start
    // looks at it for a while from here, however soon the session binds.
    std::optional<std::chrono::steady_clock::time_point> translation_until;
    if (manifest.message_idle_translation_binary)
        translation_until = std::chrono::steady_clock::now() + translation_watch_bound;
    SpawnOutcome outcome = host.spawn ? host.spawn(call) : real_spawn(call);
    if (auto* failed = std::get_if<SpawnFailed>(&outcome)) {
        roll_back();
        bring_up_line(err, fmt::format("ENDPOINT_RUN_FAIL:{}: {}", id, failed->text));
        return 1;
    }
    if (std::holds_alternative<SpawnConflicted>(outcome)) {
        roll_back();
        bring_up_styled(err, bring_up_conflict_line(id));
        return 1;
    }
    const auto& spawned = std::get<SpawnedSession>(outcome);
    bring_up_line(err, fmt::format("ENDPOINT_RUN:{} adapter={} session={} pid={}", id, request.adapter, session_id,
                                   bring_up_pid_text(spawned.pid)));
    // A program that ended at its start: what it printed, and a failed start,
    // whether the start attaches or not (one that attaches would otherwise
    // wait out its whole budget for a session that never comes).
    auto exited = [&](const std::string& why) {
        bring_up_block(err, style_guidance_text(fmt::format("ENDPOINT_RUN_EXITED:{}: {}\n(`vyn endpoint list` "
                                                            "shows this until the next start)",
                                                            id, why),
                                                err ? false : stderr_use_color()));
        return 1;
    };
    const auto ended = host.start_outcome ? host.start_outcome(id, session_id)
                       : host.spawn       ? std::nullopt
                                          : watch_start_outcome(id, session_id, start_outcome_bound,
                                                                request.detach ? translation_until : std::nullopt);
    if (ended) return exited(*ended);
    if (request.detach) {
        // The session runs, but messages cannot be typed into it: said before
        // the start's own line, which stands (the session did start).
        if (!host.spawn && dir)
            if (auto now = store::info_read(*dir); now && now->translation_fault) {
                std::string degraded =
                    fmt::format("ENDPOINT_RUN_DEGRADED:{0}: the session runs (attach with `vyn rc "
                                "{0}`), but its translation program failed ({1}) — messages to it "
                                "wait in its spool; fix the adapter's translation program and the "
                                "session takes it up by itself, then types them (no restart needed)",
                                id, *now->translation_fault);
                degraded += translation_printed_block(*dir, "  ");
                bring_up_block(err, degraded);
            }
        // Nor while its delivery lock's name holds what is not one: no drain
        // can take its turn, so what waits in its spool stays there.
        if (!host.spawn && dir)
            if (auto refused = store::delivery_turn_refusal(*dir))
                bring_up_line(err, msg::delivery_turn_refused_line(id, *refused));
        bring_up_styled(err, fmt::format("ENDPOINT_RUN_STARTED:{0} (attach with `vyn rc {0}`)", id));
        return 0;
    }
    const bool listed = host.wait_listed ? host.wait_listed(id) : wait_for_broker_session(id);
    if (!listed) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_SESSION_TIMEOUT:{0}: no attachable broker session within {1}s "
                                       "— not attaching (check `vyn endpoint list`; retry with `vyn rc {0}`)",
                                       id, attach_wait_budget.count() / 1000));
        return 1;
    }
    const int attached = attach();
    // Ended at its start after all, once the attach had begun: the attach
    // said what it printed, and the start did not succeed.
    if (attached == 0 && !host.spawn && dir)
        if (auto now = store::info_read(*dir); now && now->host_error) return 1;
    return attached;
}

std::optional<std::string> watch_start_outcome(
    std::string_view id, std::string_view session_id, std::chrono::milliseconds bound,
    std::optional<std::chrono::steady_clock::time_point> translation_until) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return std::nullopt;
    // Opened before the first read, so a change between the two is not missed.
    // Closing an inotify instance waits out the kernel's grace period for its
    // watch (up to some 15 ms), while the end of the process gives it back
    // without holding up the command or its caller: the watch is kept until
    // then (held where no exit-time destructor reaches it). A start is a
    // one-shot command; a second watch in one process lets the first one go.
    static auto& kept = *new std::optional<sys::NameWatch>;
    kept.reset();
    if (auto opened = sys::NameWatch::open(*dir, "info.json")) kept.emplace(std::move(*opened));
    auto& watch = kept;
    const auto bind_until = std::chrono::steady_clock::now() + bound;
    bool bound_session = false;
    for (;;) {
        if (auto record = store::info_read(*dir)) {
            if (!bound_session) {
                if (record->host_error) return record->host_error;
                bound_session = record->status == "online" && record->session_id == session_id;
            }
            // A session that bound has started, whatever comes next; the
            // watch goes on only for its translation program, until that
            // fails, the session ends or the program's window closes.
            if (bound_session && (!translation_until || record->translation_fault || record->host_error))
                return std::nullopt;
        }
        const auto until = bound_session ? *translation_until : bind_until;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!watch || left <= std::chrono::milliseconds::zero()) return std::nullopt;
        auto change = watch->wait_for(std::stop_token{}, left);
        if (!change || *change != sys::NameWatch::Change::Changed) return std::nullopt;
    }
}

CreateConfirm endpoint_create_confirm(std::string_view id, std::string_view adapter,
                                      const std::optional<std::string>& subnet, const std::optional<std::string>& cwd,
                                      proto::Sink* err) {
    auto dir = store::endpoint_dir(id);
    if (!dir) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_SKELETON_FAIL:{}: {}", id, dir.error().text()));
        return {true, 1};
    }
    if (store::info_read(*dir)) return {false, 0};

    const store::SubnetStore subnets = store::subnet_store_load();
    const bool interactive = sys::stdin_is_terminal() && sys::std_is_terminal(sys::StdStream::Err);
    std::optional<std::string_view> project;
    if (cwd) project = *cwd;
    const std::vector<std::string> recent = store::recent_homes(project);
    std::optional<std::string_view> requested;
    if (subnet) requested = *subnet;
    const HomeSubnetChoice choice =
        home_subnet_choice(store::resolve_home_subnet(subnets, requested), interactive, recent);

    std::optional<std::string> home;
    switch (choice.kind) {
        case HomeSubnetChoice::Kind::NotMember:
            bring_up_line(err, fmt::format("ENDPOINT_RUN_NOT_MEMBER:{}: not a member of subnet '{}' — cannot home an "
                                           "endpoint there (vyn subnet list)",
                                           id, choice.name));
            return {true, 2};
        case HomeSubnetChoice::Kind::Ambiguous:
            bring_up_line(err, fmt::format("MULTI_SUBNET_HOME:{}: this node holds {} subnets ({}) — pass --subnet "
                                           "<name> (the anchor is assigned at creation, no guessing)",
                                           id, choice.names.size(), fmt::join(choice.names, ", ")));
            return {true, 1};
        case HomeSubnetChoice::Kind::Propose: {
            const std::string proposal =
                fmt::format("Proposed endpoint:\n  id      = {}\n  adapter = {}\n  home    = {}\nOk to proceed? [Y/n] ",
                            id, adapter, choice.home.value_or(""));
            if (err)
                (void)err->write_all(proposal);
            else
                (void)sys::write_std(sys::StdStream::Err, proposal);
            std::string line;
            const bool read = static_cast<bool>(std::getline(std::cin, line));
            std::string answer(proto::trim_unicode_white_space(line));
            std::ranges::transform(answer, answer.begin(), [](unsigned char c) { return std::tolower(c); });
            if (read && (answer == "n" || answer == "no")) {
                bring_up_line(err, fmt::format("MULTI_SUBNET_HOME:{}: cancelled — re-run with --subnet <name> ({})",
                                               id, fmt::join(choice.names, ", ")));
                return {true, 0};
            }
            home = choice.home;
            break;
        }
        case HomeSubnetChoice::Kind::Use:
            home = choice.home;
            break;
    }

    store::InfoJson skeleton = store::info_json_new(id, store::now_timestamp_text(),
                                                    static_cast<std::uint32_t>(::getpid()), "", "live_agent");
    skeleton.cwd = cwd;
    skeleton.adapter = std::string(adapter);
    skeleton.home_subnet = home;
    if (home) {
        store::VisibilityStore visibility = store::visibility_load();
        store::seed_sync_subnets(visibility, id, *home);
        (void)store::visibility_save(visibility);
    }
    if (auto made = store::create_private_dirs(*dir); !made) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_SKELETON_FAIL:{}: {}", id, made.error().text()));
        return {true, 1};
    }
    if (auto written = store::info_write_locked(*dir, skeleton); !written) {
        bring_up_line(err, fmt::format("ENDPOINT_RUN_SKELETON_FAIL:{}: {}", id, written.error().text()));
        return {true, 1};
    }
    (void)store::info_set_status(*dir, "unbound");
    if (home) store::record_recent_home(project, *home);
    return {false, 0};
}

std::vector<std::string> harness_adapter_names() {
    std::vector<std::string> names;
    auto adapters = store::adapters_dir();
    if (!adapters) return names;
    proto::StringSink skipped;
    for (const auto& [record, manifest] : runtime::registry::registry_list(*adapters, skipped))
        if (manifest.adapter.kind == runtime::manifest::AdapterKind::Harness) names.push_back(record.name);
    std::ranges::sort(names);
    return names;
}

PriorLaunch endpoint_prior_launch(std::string_view id) {
    PriorLaunch prior;
    auto dir = bring_up_dir_of(id);
    if (!dir) return prior;
    auto entries = store::sessions_log_read(*dir);
    if (!entries.empty()) {
        prior.adapter = entries.back().adapter;
        prior.cwd = entries.back().cwd;
    }
    if (!prior.adapter || !prior.cwd) {
        if (auto record = store::info_read(*dir)) {
            if (!prior.adapter) prior.adapter = record->adapter;
            if (!prior.cwd) prior.cwd = record->cwd;
        }
    }
    return prior;
}

}  // namespace vyn::cli
