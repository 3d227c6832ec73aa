// One psyche turn: resume (or start) the psyche's own session through the
// adapter's `[session.psyche_resume]` role and relay the `notify` items of its
// answer as notifications from the psyche.
#include <map>

#include <fmt/format.h>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain::pulse {

namespace {

struct RelayBundle {
    store::Database& notifs;
    store::EpochCounter& epoch;
    std::string node_id;
    std::string subnet;
    std::string psyche_id;
};

std::string trimmed(std::string_view text) {
    const auto* ws = " \t\r\n\f\v";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

std::vector<RelayResult> relay_items(const PulseContext& ctx, const std::vector<RelayItem>& items,
                                     RelayBundle& bundle) {
    std::vector<RelayResult> results;
    for (const auto& item : items) {
        const auto body = trimmed(item.body);
        if (body.empty()) {
            results.push_back(RelayResult::Empty);
        } else if (body.size() > relay_body_max_bytes) {
            results.push_back(RelayResult::TooLarge);
        } else if (item.kind == RelayKind::Reply) {
            results.push_back(RelayResult::NoTarget);  // the pulse worker's turns reply to no one
        } else {
            auto posted = msg::notif_post_simple(bundle.notifs, bundle.node_id, bundle.epoch, bundle.subnet,
                                                 "psyche", bundle.psyche_id, body, msg::notif_audience_load_in(ctx.home),
                                                 ctx.endpoint_root, ctx.now_ms(), net::notif::notif_hooks_in(ctx.home));
            if (posted) {
                results.push_back(RelayResult::Posted);
            } else {
                // The turn stays Ok, but a lost notification leaves a trace.
                ctx.diag(
                    fmt::format("PSYCHE_NOTIFY_POST_FAIL:{}: {}", bundle.psyche_id, posted.error()));
                results.push_back(RelayResult::PostFailed);
            }
        }
    }
    return results;
}

void write_context_file(const PulseContext& ctx, const std::filesystem::path& psyche_dir,
                        const std::filesystem::path& file, std::string_view text) {
    if (auto made = store::create_private_dirs(psyche_dir); !made) {
        ctx.diag(fmt::format("PSYCHE_CONTEXT_WRITE_FAIL:{}: {}", ctx.id, made.error().text()));
        return;
    }
    if (auto written = sys::write_file(file, text, 0600); !written) {
        ctx.diag(fmt::format("PSYCHE_CONTEXT_WRITE_FAIL:{}: {}", ctx.id, written.error().message()));
    }
}

}  // namespace

PulseOutcome psyche_turn(PulseContext& ctx, std::string_view session_id, std::string_view input) {
    const auto dir = ctx.endpoint_dir();
    auto record = store::info_read(dir);
    auto base = ctx.runtime_copy();
    std::map<std::string, std::string, std::less<>> env;
    if (record) env.insert(record->read_env.begin(), record->read_env.end());
    const auto runner =
        runtime::runtime_with_endpoint_id(runtime::runtime_with_env(*base, std::move(env)), ctx.id);

    const std::string psyche_id = ctx.id + "-psyche";
    auto psyche_dir_r = store::endpoint_dir_in(ctx.endpoint_root, psyche_id);
    const std::filesystem::path psyche_dir = psyche_dir_r ? *psyche_dir_r : dir / "nested" / psyche_id;
    const auto manifest = ctx.manifest_copy();
    const auto budget = runtime::manifest::invocation_budget(
        manifest->session.psyche_resume ? manifest->session.psyche_resume->invocation_budget_secs
                                        : std::nullopt);

    const std::string subnet = record && record->home_subnet ? *record->home_subnet : std::string();
    runtime::TemplateVars vars;
    vars["id"] = ctx.id;
    vars["session_id"] = std::string(session_id);
    if (!subnet.empty()) vars["subnet"] = subnet;

    const auto context_file = psyche_dir / "psyche-context.txt";
    std::string psyche_session;
    if (auto custody = store::psyche_custody_read(psyche_dir)) {
        psyche_session = *custody;
        write_context_file(ctx, psyche_dir, context_file, "");
    } else {
        psyche_session = store::psyche_session_id_new();
        if (auto kept = store::psyche_custody_write(psyche_dir, psyche_session); !kept) {
            ctx.diag(fmt::format("PSYCHE_CUSTODY_WRITE_FAIL:{}: {}", ctx.id, kept.error().text()));
        }
        const std::optional<std::string> cwd = record ? record->cwd : std::nullopt;
        auto note_in = [&](const std::optional<std::string>& d,
                           std::string_view suffix) -> std::optional<std::filesystem::path> {
            if (!d) return std::nullopt;
            auto resolved = resolve_drop_dir(*d, cwd);
            if (!resolved) return std::nullopt;
            return *resolved / (ctx.id + std::string(suffix));
        };
        auto text = ctx.live->compose_fresh_context(ctx.id, project_anchor_for(ctx, cwd),
                                                    note_in(ctx.commune_dir, "-commune.md"),
                                                    note_in(ctx.signoff_dir, "-signoff.md"));
        write_context_file(ctx, psyche_dir, context_file, text.empty() ? "<fresh-psyche/>" : text);
    }
    vars["session_id"] = psyche_session;
    if (!session_id.empty()) vars["parent_session_id"] = std::string(session_id);
    vars["psyche_context_file"] = context_file.string();

    auto notifs = store::notifs_open(store::notifs_db_path_in(ctx.home));
    if (!notifs) return PulseOutcome::failed("turn: notif store: " + notifs.error().text());
    auto epoch = store::epoch_open_at(store::psyche_ops_dir_in(ctx.home));
    RelayBundle bundle{*notifs, epoch, store::local_node_id_or_empty_at(store::node_key_path_in(ctx.home)),
                       subnet, psyche_id};

    auto answer = ctx.live->psyche_turn(LiveCall{runner, vars, budget}, input);
    if (!answer) {
        const auto& error = answer.error();
        if (error.exit_code == reseed_exit_code) {
            (void)store::psyche_custody_clear(psyche_dir);
            ctx.diag(fmt::format("PSYCHE_RESEED:{}", ctx.id));
        }
        if (error.timed_out) return PulseOutcome::timed_out("turn: " + error.text);
        return PulseOutcome::failed("turn: " + error.text);
    }
    (void)relay_items(ctx, ctx.live->parse_answer(*answer), bundle);
    return PulseOutcome::ok();
}

}  // namespace vyn::brain::pulse
