#include "vyn/cli/api/poll.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/value_parsers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vyn/cli/api/io_events.hpp"
#include "vyn/cli/api/notif_drain.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::string_view hook_window_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" = 'default' ORDER BY id ASC";
constexpr std::string_view hook_wide_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" != 'idle_only' ORDER BY id "
    "ASC";
// A shell's own spool: every waiting row, whatever its window.
constexpr std::string_view link_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";

std::uint64_t poll_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A dormant or suspended endpoint is served only its ordinary window.
bool endpoint_resting(const std::filesystem::path& dir) {
    auto record = store::info_read(dir);
    if (!record || !record->rest_state) return false;
    return *record->rest_state == "dormant" || *record->rest_state == "suspended";
}

// Purges what expired, then claims under the select for this process.
std::vector<store::SpooledMessage> claim_for_hook(const std::filesystem::path& dir, std::string_view select) {
    auto db = store::spool_open(dir);
    if (!db) return {};
    if (!store::spool_purge_expired(*db)) return {};
    auto rows = store::spool_claim_rows(*db, select, store::spool_taker_self(store::SpoolTakerLeg::HookPoll));
    if (!rows) return {};
    return std::move(*rows);
}

std::optional<std::filesystem::path> endpoint_dir_of(std::string_view id) {
    auto root = store::endpoint_root_dir();
    if (!root) return std::nullopt;
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) return std::nullopt;
    return *dir;
}

}  // namespace

std::vector<runtime::manifest::InjectMethod> inject_methods_for(const runtime::manifest::Manifest* manifest,
                                                                bool idle) {
    const auto state =
        idle ? runtime::manifest::EndpointActivity::Idle : runtime::manifest::EndpointActivity::Active;
    return runtime::manifest::effective_inject_methods(manifest ? manifest->inject : std::nullopt, state);
}

void give_back_unwritten(const std::filesystem::path& dir, const std::vector<std::int64_t>& rows) {
    if (rows.empty()) return;
    // Nobody else touches a taken row, so handing it back cannot undo another reader's claim.
    (void)store::spool_unclaim(dir, rows);
}

std::vector<DrainedMessage> hook_drain(std::string_view id, bool include_deferred) {
    auto dir = endpoint_dir_of(id);
    if (!dir) return {};
    const bool wide = include_deferred && !endpoint_resting(*dir);
    auto rows = claim_for_hook(*dir, wide ? hook_wide_select : hook_window_select);
    if (rows.empty()) return {};
    auto kept = drain_notifications(
        std::move(rows), [](const store::SpooledMessage& m) -> std::string_view { return m.body; },
        notif_store_default(), poll_now_ms());
    std::vector<DrainedMessage> drained;
    drained.reserve(kept.size());
    for (auto& m : kept)
        drained.push_back(DrainedMessage{m.id, std::move(m.from_id), std::move(m.body)});
    // Every message is on the io bus before the first is shown.
    for (const auto& m : drained)
        emit_msg_in_event(id, "MSG_IN", m.from, m.body);
    return drained;
}

bool print_delivery(std::string_view id, std::string_view from, std::string_view body) {
    std::string line = msg::msg_header_render(id, from, body);
    line += '\n';
    return sys::write_std(sys::StdStream::Out, line).has_value();
}

int api_poll(std::string_view id, bool include_deferred, const runtime::manifest::Manifest* manifest) {
    auto dir = endpoint_dir_of(id);
    if (!dir) return 0;
    const auto methods = inject_methods_for(manifest, store::is_idle_in(*dir));
    // Another channel serves this state: the messages stay spooled for it.
    if (std::find(methods.begin(), methods.end(), runtime::manifest::InjectMethod::Hook) == methods.end())
        return 0;
    const auto drained = hook_drain(id, include_deferred);
    for (std::size_t i = 0; i < drained.size(); ++i) {
        if (print_delivery(id, drained[i].from, drained[i].body)) continue;
        std::vector<std::int64_t> unwritten;
        for (std::size_t j = i; j < drained.size(); ++j)
            unwritten.push_back(drained[j].row);
        give_back_unwritten(*dir, unwritten);
        return 0;
    }
    return 0;
}

int api_poll_link(std::string_view id, std::string_view link_token) {
    auto root = store::endpoint_root_dir();
    std::optional<hubs::ShellRef> shell;
    if (root) shell = hubs::shell_find_by_link_token(*root, link_token);
    if (!shell) {
        (void)proto::emit_line(fmt::format("AUTH_REFUSED:{}: no instance holds this link token", id));
        return 1;
    }
    if (shell->shell != id) {
        (void)proto::emit_line(
            fmt::format("AUTH_REFUSED:{}: the link token belongs to {}", id, shell->shell));
        return 1;
    }
    const auto key = hubs::link_key_derive(link_token);
    // The shell's name passes the safe-segment rule before it becomes a path.
    auto dir = store::shell_entry_path(*root, shell->owner, shell->shell);
    if (!dir) return 0;
    auto db = store::spool_open(*dir);
    if (!db) return 0;
    auto rows =
        store::spool_claim_rows(*db, link_select, store::spool_taker_self(store::SpoolTakerLeg::HookPoll));
    if (!rows) return 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        std::string line = hubs::shellchan_restamp(*dir, key, (*rows)[i].body);
        line += '\n';
        if (sys::write_std(sys::StdStream::Out, line)) continue;
        std::vector<std::int64_t> unwritten;
        for (std::size_t j = i; j < rows->size(); ++j)
            unwritten.push_back((*rows)[j].id);
        give_back_unwritten(*dir, unwritten);
        return 0;
    }
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_poll(Command& cmd) {
    cmd.arg(positional(&Poll::id).required())
        .arg(flag(&Poll::include_deferred))
        .arg(option(&Poll::link).secret().help("Shell link token (the relay command-receipt drain)"));
    auth_flags_define(cmd);
    cmd.about(
        "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: the "
        "link token is the auth, and the drained rows are the shell's MAC-stamped command/text/file frames");
}

}  // namespace vyn::cli::api_verb
