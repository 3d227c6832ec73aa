#pragma once
// The declaration of every manifest record: its name, its keys, and per field
// the key, the member, the value form, what absence gives and whether writing
// leaves the key out at that default. One declaration serves the reader
// (read_record), the writers (manifest_to_toml_value and the JSON form) and
// the schema, so the three cannot disagree on a key. Private to vyn-runtime.

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

namespace decl_forms {
inline constexpr auto optional_text = form::optional(form::text);
inline constexpr auto optional_role = form::optional(form::with(read_session_role));
}  // namespace decl_forms

template <>
struct RecordDecl<Adapter> {
    static constexpr std::string_view name = "Adapter";
    static constexpr std::string_view description =
        "The manifest's header: the adapter's name, kind and version, and the lowest core version it "
        "tolerates.";
    static constexpr auto& keys = record_keys::adapter;
    static constexpr auto fields = std::tuple{
        field("name", &Adapter::name, form::text, required),
        field("kind", &Adapter::kind, form::word<AdapterKind>, default_from(default_adapter_kind)),
        field("version", &Adapter::version, form::text, required),
        field("min_vyn_core_version", &Adapter::min_vyn_core_version, form::text, required),
        field("hostable_types", &Adapter::hostable_types, form::list(form::text), default_empty),
        field("shortcut_basename", &Adapter::shortcut_basename, form::optional(form::text), default_empty),
        field("web_short_path", &Adapter::web_short_path, form::optional(form::text), default_empty),
        field("docs_dir", &Adapter::docs_dir, form::optional(form::text), default_empty),
        field("host_binaries", &Adapter::host_binaries, form::list(form::text), default_empty),
    };
};

template <>
struct RecordDecl<IdleTranslationBinary> {
    static constexpr std::string_view name = "IdleTranslationBinary";
    static constexpr std::string_view description =
        "An opt-in program for delivering messages while the agent is idle; at most one of `command` and "
        "`path`.";
    static constexpr auto& keys = record_keys::idle_translation_binary;
    static constexpr auto fields = std::tuple{
        field("command", &IdleTranslationBinary::command, form::optional(form::text), default_empty),
        field("path", &IdleTranslationBinary::path, form::optional(form::text), default_empty),
    };
};

template <>
struct RecordDecl<SessionRole> {
    static constexpr std::string_view name = "SessionRole";
    static constexpr std::string_view description =
        "One session role: a command template, the context it is spawned in, and its budget when run "
        "bounded.";
    static constexpr auto& keys = record_keys::session_role;
    static constexpr auto fields = std::tuple{
        field("command", &SessionRole::command, form::text, required),
        field("cwd", &SessionRole::cwd, form::optional(form::text), default_empty),
        field("recursion_guard_env", &SessionRole::recursion_guard_env, form::optional(form::text),
              default_empty),
        field("detach", &SessionRole::detach, form::boolean, default_empty),
        field("env_remove", &SessionRole::env_remove, form::list(form::text), default_empty),
        field("keys", &SessionRole::keys, form::list(form::text), default_empty),
        field("invocation_budget_secs", &SessionRole::invocation_budget_secs,
              form::optional(form::integer<std::uint64_t>("u64")), default_empty),
    };
};

template <>
struct RecordDecl<Session> {
    static constexpr std::string_view name = "Session";
    static constexpr std::string_view description =
        "How the adapter's agent sessions are launched and driven: watched directories and the role "
        "templates.";
    static constexpr auto& keys = record_keys::session;
    static constexpr auto fields = std::tuple{
        field("commune_dir", &Session::commune_dir, form::optional(form::text), default_empty),
        field("signoff_dir", &Session::signoff_dir, form::optional(form::text), default_empty),
        field("self", &Session::self_, decl_forms::optional_role, default_empty),
        field("resume", &Session::resume, decl_forms::optional_role, default_empty),
        field("psyche_init", &Session::psyche_init, decl_forms::optional_role, default_empty),
        field("psyche_resume", &Session::psyche_resume, decl_forms::optional_role, default_empty),
        field("echo_commune", &Session::echo_commune, decl_forms::optional_role, default_empty),
        field("signoff", &Session::signoff, decl_forms::optional_role, default_empty),
        field("notif", &Session::notif, decl_forms::optional_role, default_empty),
    };
};

template <>
struct RecordDecl<Identity> {
    static constexpr std::string_view name = "Identity";
    static constexpr std::string_view description = "How the harness's own session id is obtained.";
    static constexpr auto& keys = record_keys::identity;
    static constexpr auto fields = std::tuple{
        field("session_id_source", &Identity::session_id_source, form::word<SessionIdSource>, required),
        field("parent_ancestor_name", &Identity::parent_ancestor_name, form::optional(form::text),
              default_empty),
    };
};

template <>
struct RecordDecl<Hook> {
    static constexpr std::string_view name = "Hook";
    static constexpr std::string_view description =
        "The `vyn api` command a harness hook runs for one of the harness's events.";
    static constexpr auto& keys = record_keys::hook;
    static constexpr auto fields = std::tuple{
        field("fires", &Hook::fires, form::text, required),
        field("reads", &Hook::reads, form::list(form::text), default_empty),
        field("can_inject", &Hook::can_inject, form::boolean, default_empty),
    };
};

template <>
struct RecordDecl<EnvVar> {
    static constexpr std::string_view name = "EnvVar";
    static constexpr std::string_view description =
        "An environment variable set in the adapter's spawned processes, or captured from them.";
    static constexpr auto& keys = record_keys::env_var;
    static constexpr auto fields = std::tuple{
        field("direction", &EnvVar::direction, form::word<EnvDirection>, required),
        field("value", &EnvVar::value, form::optional(form::text), default_empty),
        field("channel", &EnvVar::channel, form::optional(form::text), default_empty),
    };
};

template <>
struct RecordDecl<Inject> {
    static constexpr std::string_view name = "Inject";
    static constexpr std::string_view description =
        "The methods by which input reaches the agent while active and while idle; an empty list means "
        "`hook`.";
    static constexpr auto& keys = record_keys::inject;
    static constexpr auto fields = std::tuple{
        field("activity", &Inject::activity, form::list(form::word<InjectMethod>), default_empty),
        field("idle", &Inject::idle, form::list(form::word<InjectMethod>), default_empty),
    };
};

template <>
struct RecordDecl<NowSignalSpec> {
    static constexpr std::string_view name = "NowSignalSpec";
    static constexpr std::string_view description =
        "Which now-signal categories the adapter wants, and how many lines of each.";
    static constexpr auto& keys = record_keys::now_signal_spec;
    static constexpr auto fields = std::tuple{
        field("only", &NowSignalSpec::only, form::list(form::text), default_empty),
        field("without", &NowSignalSpec::without, form::list(form::text), default_empty),
        field("max_lines", &NowSignalSpec::max_lines, form::optional(form::integer<std::uint64_t>("usize")),
              default_empty),
    };
};

template <>
struct RecordDecl<Io> {
    static constexpr std::string_view name = "Io";
    static constexpr std::string_view description =
        "The adapter's IO-funnel declaration: whether the core may parse its ingest, and its now-signal "
        "tuning.";
    static constexpr auto& keys = record_keys::io;
    static constexpr auto fields = std::tuple{
        field("compliance", &Io::compliance, form::boolean, default_empty),
        field("shortform", &Io::shortform, form::optional(form::boolean), default_empty),
        field("now_signal", &Io::now_signal, form::optional(form::with(read_now_signal_spec)), default_empty),
    };
};

template <>
struct RecordDecl<Hint> {
    static constexpr std::string_view name = "Hint";
    static constexpr std::string_view description =
        "A keyword hint shown at most once per session; the first matching entry wins.";
    static constexpr auto& keys = record_keys::hint;
    static constexpr auto fields = std::tuple{
        field("keywords", &Hint::keywords, form::list(form::text), default_empty),
        field("text", &Hint::text, form::text, required),
        field("regex", &Hint::regex, form::boolean, default_empty),
    };
};

template <>
struct RecordDecl<History> {
    static constexpr std::string_view name = "History";
    static constexpr std::string_view description =
        "Who produces the normalized history of a harness session.";
    static constexpr auto& keys = record_keys::history;
    static constexpr auto fields = std::tuple{
        field("strategy", &History::strategy, form::word<HistoryStrategy>, required),
        field("fetcher", &History::fetcher, form::optional(form::text), default_empty),
        field("locate_template", &History::locate_template, form::optional(form::text), default_empty),
        field("normalize_command", &History::normalize_command, form::optional(form::text), default_empty),
    };
};

template <>
struct RecordDecl<Digest> {
    static constexpr std::string_view name = "Digest";
    static constexpr std::string_view description =
        "The adapter's session-digest extractor and its presentation defaults.";
    static constexpr auto& keys = record_keys::digest;
    static constexpr auto fields = std::tuple{
        field("strategy", &Digest::strategy, form::word<DigestStrategy>,
              default_from(default_digest_strategy)),
        field("extractor", &Digest::extractor, form::text, required),
        field("source", &Digest::source, form::optional(form::text), default_empty),
        field("window_turns", &Digest::window_turns, form::optional(form::integer<std::uint64_t>("usize")),
              default_empty),
        field("arg_truncation", &Digest::arg_truncation,
              form::optional(form::integer<std::uint64_t>("usize")), default_empty),
        field("sprint_collapse", &Digest::sprint_collapse, form::optional(form::boolean), default_empty),
    };
};

template <>
struct RecordDecl<ShellCapability> {
    static constexpr std::string_view name = "ShellCapability";
    static constexpr std::string_view description =
        "An op a shell offers: its argument names and the approval gate of each use.";
    static constexpr auto& keys = record_keys::shell_capability;
    static constexpr auto fields = std::tuple{
        field("args", &ShellCapability::args, form::list(form::text), default_empty),
        field("require_approval", &ShellCapability::require_approval, form::word<ShellApproval>,
              default_from(default_shell_approval), omitted_at_default),
        field("class_key", &ShellCapability::class_key, form::optional(form::text), default_empty),
    };
};

template <>
struct RecordDecl<Sensory> {
    static constexpr std::string_view name = "Sensory";
    static constexpr std::string_view description =
        "The payload types a shell may emit to its owner's live session.";
    static constexpr auto& keys = record_keys::sensory;
    static constexpr auto fields = std::tuple{
        field("types", &Sensory::types, form::list(form::text), default_empty),
    };
};

template <>
struct RecordDecl<Drive> {
    static constexpr std::string_view name = "Drive";
    static constexpr std::string_view description = "The payload types an owner may push to a shell.";
    static constexpr auto& keys = record_keys::drive;
    static constexpr auto fields = std::tuple{
        field("types", &Drive::types, form::list(form::text), default_empty),
    };
};

template <>
struct RecordDecl<Tunnel> {
    static constexpr std::string_view name = "Tunnel";
    static constexpr std::string_view description =
        "A shell's opt-in for the opaque byte tunnel over its owner link.";
    static constexpr auto& keys = record_keys::tunnel;
    static constexpr auto fields = std::tuple{
        field("enable", &Tunnel::enable, form::boolean, default_empty),
        field("protocol", &Tunnel::protocol, form::optional(form::text), default_empty),
    };
};

template <>
struct RecordDecl<Shell> {
    static constexpr std::string_view name = "Shell";
    static constexpr std::string_view description =
        "The body of a shell adapter: how an instance is spawned, closed and woken, and its gates and "
        "vocabularies.";
    static constexpr auto& keys = record_keys::shell;
    static constexpr auto fields = std::tuple{
        field("spawn", &Shell::spawn, form::text, required),
        field("ephemeral", &Shell::ephemeral, form::boolean, default_empty),
        field("broadcast", &Shell::broadcast, form::optional(form::word<Broadcast>), default_empty),
        field("command_receipt", &Shell::command_receipt, form::optional(form::word<CommandReceipt>),
              default_empty),
        field("pre_close", &Shell::pre_close, form::optional(form::text), default_empty),
        field("close_timeout_ms", &Shell::close_timeout_ms,
              form::optional(form::integer<std::uint64_t>("u64")), default_empty),
        field("persistent", &Shell::persistent, form::boolean, default_empty),
        field("wake_command", &Shell::wake_command, form::optional(form::text), default_empty),
        field("can_shutdown", &Shell::can_shutdown, form::boolean, default_empty),
        field("require_approval", &Shell::require_approval, form::word<ShellApproval>,
              default_from(default_shell_approval), omitted_at_default),
        field("max_instances_per_owner", &Shell::max_instances_per_owner,
              form::optional(form::integer<std::uint32_t>("u32")), default_empty),
        field("over_cap", &Shell::over_cap, form::word<OverCap>, default_from(default_over_cap),
              omitted_at_default),
        field("capabilities", &Shell::capabilities, form::map(form::with(read_shell_capability)),
              default_empty),
        field("sensory", &Shell::sensory, form::with(read_sensory), default_from(default_sensory),
              omitted_at_default),
        field("drive", &Shell::drive, form::with(read_drive), default_from(default_drive),
              omitted_at_default),
        field("tunnel", &Shell::tunnel, form::with(read_tunnel), default_from(default_tunnel),
              omitted_at_default),
    };
};

template <>
struct RecordDecl<Service> {
    static constexpr std::string_view name = "Service";
    static constexpr std::string_view description =
        "The resident service the daemon supervises for this adapter.";
    static constexpr auto& keys = record_keys::service;
    static constexpr auto fields = std::tuple{
        field("command", &Service::command, form::text, required),
        field("start", &Service::start, form::word<ServiceStart>, required),
        field("stop_grace_ms", &Service::stop_grace_ms, form::integer<std::uint64_t>("u64"),
              default_from(default_stop_grace_ms)),
    };
};

template <>
struct RecordDecl<UpdatePost> {
    static constexpr std::string_view name = "UpdatePost";
    static constexpr std::string_view description = "The step run after an applied update.";
    static constexpr auto& keys = record_keys::update_post;
    static constexpr auto fields = std::tuple{
        field("command", &UpdatePost::command, form::text, required),
        field("self_verifies", &UpdatePost::self_verifies, form::boolean, default_empty),
    };
};

template <>
struct RecordDecl<Update> {
    static constexpr std::string_view name = "Update";
    static constexpr std::string_view description =
        "How the adapter obtains a newer version of itself and how the fetched content is trusted.";
    static constexpr auto& keys = record_keys::update;
    static constexpr auto fields = std::tuple{
        field("avenue", &Update::avenue, form::word<UpdateAvenue>, required),
        field("command", &Update::command, decl_forms::optional_text, default_empty),
        field("repo", &Update::repo, decl_forms::optional_text, default_empty),
        field("path_regex", &Update::path_regex, decl_forms::optional_text, default_empty),
        field("asset", &Update::asset, decl_forms::optional_text, default_empty),
        field("signing_key", &Update::signing_key, decl_forms::optional_text, default_empty),
        field("self_verifies", &Update::self_verifies, form::boolean, default_empty),
        field("uninstall", &Update::uninstall, decl_forms::optional_text, default_empty),
        field("message", &Update::message, decl_forms::optional_text, default_empty),
        field("post", &Update::post, form::optional(form::with(read_update_post)), default_empty),
        field("transport", &Update::transport, form::word<Transport>, default_from(default_transport),
              omitted_at_default),
    };
};

template <>
struct RecordDecl<Manifest> {
    using M = Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr std::string_view description =
        "An adapter's manifest: only `[adapter]` is required; every other section has an absent meaning.";
    static constexpr auto& keys = record_keys::manifest;
    static constexpr auto fields = std::tuple{
        field("adapter", &M::adapter, form::with(read_adapter), required),
        field("hooks", &M::hooks, form::map(form::with(read_hook)), default_empty),
        field("session", &M::session, form::with(read_session), default_empty),
        field("env", &M::env, form::map(form::with(read_env_var)), default_empty),
        field("history", &M::history, form::optional(form::with(read_history)), default_empty),
        field("digest", &M::digest, form::optional(form::with(read_digest)), default_empty),
        field("inject", &M::inject, form::optional(form::with(read_inject)), default_empty),
        field("io", &M::io, form::optional(form::with(read_io)), default_empty),
        field("message-idle-translation-binary", &M::message_idle_translation_binary,
              form::optional(form::with(read_idle_translation_binary)), default_empty),
        field("service", &M::service, form::optional(form::with(read_service)), default_empty),
        field("identity", &M::identity, form::optional(form::with(read_identity)), default_empty),
        field("update", &M::update, form::optional(form::with(read_update)), default_empty),
        field("shell", &M::shell, form::optional(form::with(read_shell)), default_empty),
        // Shipped profiles stay raw until one is applied; its content is looked at then.
        field("profiles", &M::profiles, form::map(form::raw_value), default_empty),
        field("strings", &M::strings, form::raw_table, default_empty),
        field("hints", &M::hints, form::list(form::with(read_hint)), default_empty),
    };
};

// ---- walking a declaration, for the writers and the schema ----

// Calls `fn(field)` for each field of R in declaration order while it returns true.
template <class R, class Fn>
bool for_each_field(Fn&& fn) {
    return std::apply([&](const auto&... fd) { return (fn(fd) && ...); }, RecordDecl<R>::fields);
}

// Whether writing leaves the field out: its value is the reading default and
// the field is one that is left out at it.
template <class Fd, class T>
bool omitted_when_written(const Fd& fd, const T& value) {
    if constexpr (detail::has_reading_default<Fd>)
        return fd.omission == Omission::AtDefault && value == detail::reading_default(fd);
    else
        return false;
}

// A form that reads through a named reader holds either a record or an enumeration.
template <class R>
constexpr bool is_enumeration = requires {
    EnumDecl<R>::words;
};

}  // namespace vyn::runtime::manifest
