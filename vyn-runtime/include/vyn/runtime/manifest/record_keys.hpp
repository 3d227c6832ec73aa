#pragma once
// The key lists of the 22 manifest records, in declaration order: the order of
// the array form, of the checks for absent keys, of writing and of the schema.
// Each record's reader declaration must list the same keys (its reader checks
// that at compile time). Keys are exact: snake_case, except the top-level
// `message-idle-translation-binary`.

#include <array>
#include <string_view>

namespace vyn::runtime::manifest::record_keys {

inline constexpr auto manifest = std::to_array<std::string_view>({
    "adapter",
    "hooks",
    "session",
    "env",
    "history",
    "digest",
    "inject",
    "io",
    "message-idle-translation-binary",
    "service",
    "identity",
    "update",
    "shell",
    "profiles",
    "strings",
    "hints",
});
inline constexpr auto adapter = std::to_array<std::string_view>({
    "name",
    "kind",
    "version",
    "min_vyn_core_version",
    "hostable_types",
    "shortcut_basename",
    "web_short_path",
    "docs_dir",
    "host_binaries",
});
inline constexpr auto idle_translation_binary = std::to_array<std::string_view>({"command", "path"});
inline constexpr auto session = std::to_array<std::string_view>({
    "commune_dir",
    "signoff_dir",
    "self",
    "resume",
    "psyche_init",
    "psyche_resume",
    "echo_commune",
    "signoff",
    "notif",
});
inline constexpr auto session_role = std::to_array<std::string_view>({
    "command",
    "cwd",
    "recursion_guard_env",
    "detach",
    "env_remove",
    "keys",
    "invocation_budget_secs",
});
inline constexpr auto identity =
    std::to_array<std::string_view>({"session_id_source", "parent_ancestor_name"});
inline constexpr auto hook = std::to_array<std::string_view>({"fires", "reads", "can_inject"});
inline constexpr auto env_var = std::to_array<std::string_view>({"direction", "value", "channel"});
inline constexpr auto inject = std::to_array<std::string_view>({"activity", "idle"});
inline constexpr auto io = std::to_array<std::string_view>({"compliance", "shortform", "now_signal"});
inline constexpr auto now_signal_spec = std::to_array<std::string_view>({"only", "without", "max_lines"});
inline constexpr auto hint = std::to_array<std::string_view>({"keywords", "text", "regex"});
inline constexpr auto history = std::to_array<std::string_view>({
    "strategy",
    "fetcher",
    "locate_template",
    "normalize_command",
});
inline constexpr auto digest = std::to_array<std::string_view>({
    "strategy",
    "extractor",
    "source",
    "window_turns",
    "arg_truncation",
    "sprint_collapse",
});
inline constexpr auto shell = std::to_array<std::string_view>({
    "spawn",
    "ephemeral",
    "broadcast",
    "command_receipt",
    "pre_close",
    "close_timeout_ms",
    "persistent",
    "wake_command",
    "can_shutdown",
    "require_approval",
    "max_instances_per_owner",
    "over_cap",
    "capabilities",
    "sensory",
    "drive",
    "tunnel",
});
inline constexpr auto shell_capability =
    std::to_array<std::string_view>({"args", "require_approval", "class_key"});
inline constexpr auto sensory = std::to_array<std::string_view>({"types"});
inline constexpr auto drive = std::to_array<std::string_view>({"types"});
inline constexpr auto tunnel = std::to_array<std::string_view>({"enable", "protocol"});
inline constexpr auto service = std::to_array<std::string_view>({"command", "start", "stop_grace_ms"});
inline constexpr auto update = std::to_array<std::string_view>({
    "avenue",
    "command",
    "repo",
    "path_regex",
    "asset",
    "signing_key",
    "self_verifies",
    "uninstall",
    "message",
    "post",
    "transport",
});
inline constexpr auto update_post = std::to_array<std::string_view>({"command", "self_verifies"});

}  // namespace vyn::runtime::manifest::record_keys
