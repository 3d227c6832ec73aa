#include "vyn/cli/api/reporting.hpp"
#include "vyn/cli/api/definitions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/msg/notif/notif_surface.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/runtime/exec/notif_render.hpp"
#include "vyn/runtime/exec/runtime.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/siphash.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli::api {

namespace {

void rp_say(proto::Sink* sink, const std::string& line) {
    (void)(sink ? proto::emit_line(*sink, line) : proto::emit_line(line));
}

void rp_out(proto::Sink* out, const std::string& line) {
    (void)(out ? proto::emit_line(*out, line) : proto::emit_line(std::cout, line));
}

std::uint64_t rp_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::set<std::string> rp_read_seen(const std::optional<std::filesystem::path>& path) {
    std::set<std::string> keys;
    if (!path) return keys;
    auto text = sys::read_file(*path);
    if (!text) return keys;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (const auto line = rest.substr(0, end); !line.empty()) keys.emplace(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return keys;
}

void rp_write_seen(const std::filesystem::path& path, const std::set<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
        if (!text.empty()) text += '\n';
        text += key;
    }
    (void)store::create_private_dirs(path.parent_path());
    (void)store::write_atomic(path, text);
}

using HintKey = std::function<std::string(const std::string& digest)>;
using HintRender = std::function<std::string(std::string_view keyword, const runtime::manifest::Hint& hint)>;

std::optional<std::string> rp_hint_pick(const runtime::manifest::Manifest& manifest, std::string_view session_id,
                                        std::string_view message, const HintKey& key_of,
                                        const HintRender& render) {
    const auto path = hints_seen_path(session_id);
    auto seen = rp_read_seen(path);
    for (const auto& hint : manifest.hints) {
        auto key = key_of(hint_digest(hint));
        if (seen.contains(key)) continue;
        auto keyword = runtime::manifest::hint_first_match(hint, message);
        if (!keyword) continue;
        auto line = render(*keyword, hint);
        seen.insert(std::move(key));
        if (path) rp_write_seen(*path, seen);
        return line;
    }
    return std::nullopt;
}

std::string rp_full_line(std::string_view lead, std::string_view name, std::string_view keyword,
                         std::string_view text) {
    return fmt::format("{}{}: \"{}\"-->{}", lead, name, keyword, text);
}

nlohmann::ordered_json rp_optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json rp_node_ref(const NodeRefJson& ref) {
    nlohmann::ordered_json out;
    out["label"] = rp_optional_text(ref.label);
    out["key"] = ref.key;
    return out;
}

std::optional<std::filesystem::path> rp_resolve(const std::optional<std::filesystem::path>& base,
                                                const std::filesystem::path& setting) {
    if (setting.is_absolute()) return setting;
    if (!base || base->empty()) return std::nullopt;
    return *base / setting;
}

}  // namespace

// ---- Keyword hints ----------------------------------------------------

std::string hint_digest(const runtime::manifest::Hint& hint) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t count = hint.keywords.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    const auto add = [&](std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0xFF);
    };
    for (const auto& keyword : hint.keywords) add(keyword);
    add(hint.text);
    bytes.push_back(hint.regex ? 1 : 0);
    return fmt::format("{:016x}", store::siphash13(bytes));
}

std::optional<std::filesystem::path> hints_seen_path(std::string_view session_id) {
    auto dir = store::session_dir(session_id);
    if (!dir) return std::nullopt;
    return *dir / "hints-seen";
}

std::optional<std::string> adapter_hint_pick(const runtime::manifest::Manifest& manifest,
                                             std::string_view session_id, std::string_view message) {
    return rp_hint_pick(
        manifest, session_id, message, [](const std::string& digest) { return digest; },
        [&](std::string_view keyword, const runtime::manifest::Hint& hint) {
            return rp_full_line("keyword hint for VYN adapter ", manifest.adapter.name, keyword, hint.text);
        });
}

std::optional<std::string> shell_hint_pick(const runtime::manifest::Manifest& manifest,
                                           std::string_view session_id, std::string_view message,
                                           std::string_view shell_adapter, bool teaser) {
    const std::string_view mode = hint_mode_word(teaser ? HintMode::Teaser : HintMode::Full);
    return rp_hint_pick(
        manifest, session_id, message,
        [&](const std::string& digest) { return fmt::format("{}/{}/{}", shell_adapter, mode, digest); },
        [&](std::string_view keyword, const runtime::manifest::Hint& hint) {
            if (!teaser)
                return rp_full_line("keyword hint for VYN shell adapter ", shell_adapter, keyword, hint.text);
            return fmt::format("the {} shell has a hint about \"{}\". `vyn adapter hints {}` if you want to see it.",
                               shell_adapter, keyword, shell_adapter);
        });
}

int api_hint(const runtime::manifest::Manifest* manifest, std::string_view session_id,
             const std::function<std::optional<std::string>()>& read_stdin, proto::Sink* out, proto::Sink* err) {
    if (!manifest) {
        rp_say(err, "NO_MANIFEST: hint needs --manifest");
        return 1;
    }
    if (manifest->hints.empty()) return 0;
    auto text = read_stdin();
    if (!text || text->empty()) return 0;
    if (auto line = adapter_hint_pick(*manifest, session_id, *text)) rp_out(out, *line);
    return 0;
}

// ---- Sensory emission -------------------------------------------------

EmitDeps emit_deps_default() {
    EmitDeps deps;
    deps.find_by_link_token = [](std::string_view token) -> std::optional<std::pair<std::string, std::string>> {
        auto root = store::endpoint_root_dir();
        if (!root) return std::nullopt;
        auto found = hubs::shell_find_by_link_token(*root, token);
        if (!found) return std::nullopt;
        return std::pair{found->owner, found->shell};
    };
    deps.shell_adapter = [](std::string_view owner, std::string_view shell) -> std::optional<std::string> {
        auto root = store::endpoint_root_dir();
        if (!root) return std::nullopt;
        auto entry = store::shell_entry_path(*root, owner, shell);
        if (!entry) return std::nullopt;
        auto record = store::shell_record_read(*entry);
        if (!record) return std::nullopt;
        return record->adapter_name;
    };
    deps.load_adapter = [](std::string_view option) -> std::optional<runtime::manifest::Manifest> {
        auto adapters = store::adapters_dir();
        if (!adapters) return std::nullopt;
        auto loaded = runtime::registry::registry_load_option(*adapters, option);
        if (!loaded) return std::nullopt;
        return std::move(loaded->second);
    };
    deps.deliver_live = [](std::string_view owner, std::string_view from, std::string_view body) {
        auto root = store::endpoint_root_dir();
        if (!root) return false;
        return msg::perch_is_live_in(*root, owner) && msg::msg_deliver_live(owner, from, body, *root);
    };
    return deps;
}

int api_emit(const api_verb::Emit& verb, const EmitDeps& deps, proto::Sink* out, proto::Sink* err) {
    // The token is the caller's proof and is never written into a line.
    const auto found = deps.find_by_link_token(verb.link);
    if (!found) {
        rp_say(err, fmt::format("EMIT_REFUSED:{}: no instance holds this link token", verb.id));
        return 1;
    }
    const auto& [owner, shell] = *found;
    if (shell != verb.id) {
        rp_say(err, fmt::format("EMIT_REFUSED:{}: the link token belongs to {}", verb.id, shell));
        return 1;
    }
    const auto adapter = deps.shell_adapter(owner, shell);
    if (!adapter) {
        rp_say(err, fmt::format("EMIT_REFUSED:{}: shell perch record unreadable", verb.id));
        return 1;
    }
    const auto manifest = deps.load_adapter(*adapter);
    if (!manifest || manifest->adapter.kind != runtime::manifest::AdapterKind::Shell || !manifest->shell) {
        rp_say(err, fmt::format("EMIT_REFUSED:{}: adapter {} not registered", verb.id, *adapter));
        return 1;
    }
    const auto& types = manifest->shell->sensory.types;
    if (std::ranges::find(types, verb.type) == types.end()) {
        rp_say(err, fmt::format("SENSORY_TYPE_UNKNOWN:{}: the shell's sensory vocabulary is [{}]", verb.type,
                                fmt::join(types, ", ")));
        return 1;
    }
    const auto emission = proto::render_event("sensory", {{"from", shell}, {"sensory-type", verb.type}}, verb.payload);
    if (deps.deliver_live(owner, shell, emission)) {
        rp_out(out, fmt::format("SENSORY_DELIVERED:{} -> {} type={}", shell, owner, verb.type));
    } else {
        rp_out(out, fmt::format("SENSORY_DROPPED:{} type={} (owner {} not live — sensory is never spooled)", shell,
                                verb.type, owner));
    }
    return 0;
}

// ---- Session-start notices --------------------------------------------

SessionNoticeDeps session_notice_deps_default() {
    SessionNoticeDeps deps;
    deps.shells_brief = [](std::string_view endpoint) -> std::optional<std::string> {
        auto root = store::endpoint_root_dir();
        auto adapters = store::adapters_dir();
        if (!root || !adapters) return std::nullopt;
        // Other nodes' shell adapters only when this node has an identity to tell itself apart by.
        std::vector<net::registry::SubnetRegistry> registries;
        std::optional<std::string> own;
        if (auto key = store::node_key_load()) {
            own = proto::public_key_hex(key->public_key());
            if (auto dir = store::registry_dir_path()) {
                auto read = store::registry_file_read<net::registry::SubnetRegistry>(
                    *dir, [](std::string_view text) -> std::optional<net::registry::SubnetRegistry> {
                        auto parsed = net::registry::subnet_registry_from_text(text);
                        if (!parsed) return std::nullopt;
                        return std::move(*parsed);
                    });
                for (auto& [subnet, registry] : read) registries.push_back(std::move(registry));
            }
        }
        proto::StringSink warnings;  // a broken adapter record is the adapter commands' to report
        return daemon::lifecycle::shells_brief(*root, endpoint, runtime::registry::registry_list(*adapters, warnings),
                                               registries, own);
    };
    deps.queue_brief = [](std::string_view endpoint, std::string_view brief) {
        auto root = store::endpoint_root_dir();
        if (root) (void)msg::msg_deliver_guarded(endpoint, "vyn-shells", brief, *root);
    };
    return deps;
}

void session_start_notices(std::string_view endpoint_id, const runtime::manifest::Manifest* manifest) {
    session_start_notices_with(endpoint_id, manifest, session_notice_deps_default());
}

void session_start_notices_with(std::string_view endpoint_id, const runtime::manifest::Manifest* manifest,
                                const SessionNoticeDeps& deps, proto::Sink* err) {
    if (auto brief = deps.shells_brief(endpoint_id)) {
        const bool compliant = manifest && manifest->io && manifest->io->compliance;
        if (!compliant) deps.queue_brief(endpoint_id, *brief);
    }

    // A node that never stored a notification has none pending: its store is not created here.
    auto db_path = store::notifs_db_path();
    std::error_code ec;
    if (!db_path || !std::filesystem::exists(*db_path, ec)) return;
    auto db = store::notifs_open(*db_path);
    if (!db) return;
    auto root = store::endpoint_root_dir();
    if (!root) return;
    auto surfaced = msg::notif_surface_pending(*db, endpoint_id, msg::notif_audience_load(), *root, rp_now_ms(),
                                               msg::notif_resurface_interval_ms,
                                               net::notif::notif_hooks_default());
    if (!surfaced) {
        rp_say(err, fmt::format("NOTIF_RESURFACE_SKIP:{}: {}", endpoint_id, surfaced.error()));
        return;
    }
    std::vector<std::string> ids;
    for (const auto& outcome : *surfaced)
        if (outcome.kind == msg::SurfaceOutcome::Kind::Surfaced) ids.push_back(outcome.notif_id);
    if (ids.empty()) return;
    rp_say(err, fmt::format("NOTIFS_RESURFACED:{}:{}", endpoint_id, ids.size()));

    if (!manifest || !manifest->session.notif) return;
    auto runtime = runtime::runtime_new(*manifest);
    if (auto adapters = store::adapters_dir()) {
        if (auto record = runtime::registry::registry_read_record(*adapters, manifest->adapter.name))
            runtime.adapter_dir = runtime::registry::adapter_content_dir(*adapters, *record);
    }
    for (const auto& id : ids) {
        auto row = store::notif_get(*db, id);
        if (!row || !*row) continue;
        // Split into words before the fields go in, and started without a shell.
        auto started = runtime.spawn_role("notif", runtime::notif_template_vars(**row));
        if (started)
            rp_say(err, fmt::format("NOTIF_COMMAND:{} pid={}", id, *started));
        else
            rp_say(err, fmt::format("NOTIF_COMMAND_FAIL:{}: {}", id, started.error().text()));
    }
}

// ---- Endpoint information records -------------------------------------

std::string node_ref_json_text(const NodeRefJson& ref) {
    return rp_node_ref(ref).dump();
}

std::expected<std::string, std::string> endpoint_info_json_text(const EndpointInfoJson& info, bool pretty) {
    nlohmann::ordered_json out;
    out["id"] = info.id;
    out["endpoint_type"] = info.endpoint_type;
    out["adapter"] = rp_optional_text(info.adapter);
    out["local_node"] = rp_node_ref(info.local_node);
    out["attached_node"] = info.attached_node ? rp_node_ref(*info.attached_node) : nlohmann::ordered_json(nullptr);
    out["controlled"] = info.controlled;
    out["project"] = rp_optional_text(info.project);
    out["cwd"] = rp_optional_text(info.cwd);
    out["subnets"] = info.subnets;
    out["activity"] = info.activity;
    // A text that is not UTF-8 (a machine label from the environment) fails
    // the report rather than reaching the harness altered.
    try {
        return pretty ? out.dump(2) : out.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

NodeRefJson local_node_ref() {
    NodeRefJson ref;
    ref.key = store::local_node_id_or_empty();
    if (const char* name = std::getenv("COMPUTERNAME")) {
        std::string_view text = name;
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        if (first != std::string_view::npos) {
            const auto last = text.find_last_not_of(" \t\r\n\f\v");
            ref.label = std::string(text.substr(first, last - first + 1));
        }
    } else {
        // This platform's own name for the machine; the variable above overrides it.
        ref.label = sys::computer_name();
    }
    return ref;
}

std::optional<NodeRefJson> attached_node_ref(const std::optional<std::string>& driving_node, bool controlled,
                                             std::string_view local_node_id, const NodeRefJson& local_node,
                                             const std::function<std::optional<std::string>(std::string_view)>&
                                                 label_of) {
    if (driving_node) {
        if (*driving_node == local_node_id) return local_node;
        return NodeRefJson{label_of(*driving_node), *driving_node};
    }
    if (controlled) return local_node;
    return std::nullopt;
}

std::optional<NodeRefJson> attached_node_ref(const std::optional<std::string>& driving_node, bool controlled,
                                             std::string_view local_node_id, const NodeRefJson& local_node) {
    return attached_node_ref(driving_node, controlled, local_node_id, local_node, node_label_lookup);
}

// ---- Small services ---------------------------------------------------

std::map<std::string, std::string> node_label_map_in(const std::filesystem::path& registry_dir) {
    std::map<std::string, std::string> out;
    for (const auto& [subnet, registry] : net::registry::roster_snapshot_read(registry_dir)) {
        for (const auto& [node, label] : registry.node_labels) {
            std::string key = node;
            std::ranges::transform(key, key.begin(), [](unsigned char c) {
                return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            });
            out.emplace(std::move(key), label.label);  // the first label seen wins
        }
    }
    return out;
}

std::map<std::string, std::string> node_label_map() {
    auto dir = store::registry_dir_path();
    if (!dir) return {};
    return node_label_map_in(*dir);
}

std::optional<std::string> node_label_lookup(std::string_view node_id) {
    std::string key(node_id);
    std::ranges::transform(key, key.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    auto labels = node_label_map();
    if (auto it = labels.find(key); it != labels.end()) return it->second;
    return std::nullopt;
}

std::optional<DropFile> drop_file_locate(const std::optional<std::filesystem::path>& base0,
                                         const std::optional<std::filesystem::path>& base1,
                                         const std::optional<std::string>& dir_setting, std::string_view file_name) {
    if (!dir_setting) return std::nullopt;
    const std::filesystem::path setting(*dir_setting);
    std::error_code ec;
    auto first = rp_resolve(base0, setting);
    if (first) {
        *first /= file_name;
        if (std::filesystem::exists(*first, ec)) return DropFile{*first, 0};
    }
    if (auto second = rp_resolve(base1, setting)) {
        *second /= file_name;
        if (std::filesystem::exists(*second, ec) && (!first || *second != *first)) return DropFile{*second, 1};
    }
    if (first) return DropFile{*first, 0};
    return std::nullopt;
}

std::string now_ms_text() {
    return std::to_string(rp_now_ms());
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_emit(Command& cmd) {
    cmd.arg(positional(&Emit::id).required())
        .arg(option(&Emit::type).required())
        .arg(positional(&Emit::payload)
                 .required()
                 .help("The sensory payload (descriptive text / encoded blob reference)"))
        .arg(link_arg(&Emit::link))
        .about(
            "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never "
            "spooled, dropped with a diagnostic when the owner isn't live. The link token is the auth");
}

}  // namespace vyn::cli::api_verb
