/*
 * Carries out serve requests inside the daemon. A JSON payload is decoded, given the current time
 * and home directory, and routed by serve_apply: docs status is answered from process-wide state,
 * LAN requests go to installed callbacks, and the rest go to registry_writer, which works on the
 * registry file under its lock. The docs port, its failure text and the callbacks are shared
 * between threads, the first as an atomic and the others behind a mutex each. They start out
 * empty, so until start-up code publishes or installs them, LAN requests find no listener to drive
 * and docs status has no port to report.
 */
#include "vyn/daemon/serve_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/serve_records.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/serving/input_path.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::daemon {

namespace fs = std::filesystem;

namespace {

namespace host_op = serve_op;
namespace host_out = serve_outcome;
using store::ServingRegistry;
using HostError = store::IoError;
using HostResult = std::expected<ServeResult, HostError>;

// Zero stands for "no port"; docs_bound_port turns it into an empty optional.
std::atomic<std::uint16_t> docs_port_cell{0};
// Written once at start-up when the bind fails; read only when no port is.
std::mutex docs_failure_mu;
std::optional<std::string> docs_failure_text;

// Installed once at start-up, read by every seed-socket thread.
std::mutex lan_ops_mu;
ServeLanOps lan_ops_installed;

// Hands out a copy so that the mutex is free again before a callback runs; a slow listener start
// then does not hold up other threads that need the callbacks.
ServeLanOps lan_ops() {
    std::lock_guard lock(lan_ops_mu);
    return lan_ops_installed;
}

HostError host_error(std::errc kind, std::string_view text) {
    return HostError::with_text(kind, std::string(text));
}

// The same kind as the error, with the code in front of its text.
HostError host_prefixed(std::string_view code, const HostError& e) {
    return HostError{e.code, std::string(code) + e.text()};
}

// ---- The registry writer ----

// What one operation did to the loaded registry.
struct Applied {
    ServeResult result;
    // Tells registry_writer whether to write the registry back; a plain listing leaves it false.
    bool save = false;
};
using ApplyResult = std::expected<Applied, HostError>;

ApplyResult apply_add(ServingRegistry& registry, const host_op::Add& r, std::uint64_t now_ms) {
    auto entry = store::register_served_source(registry, r.path, r.as_name, r.origin, now_ms);
    if (!entry) return std::unexpected(entry.error());
    return Applied{host_out::Entry{std::move(*entry)}, true};
}

// Part of the registry's own scope rule, but by id alone: a served name that
// happens to equal the new entry's id must not draw the scope to itself.
std::optional<store::ServedEntry> scope_by_id(ServingRegistry& registry, std::string_view id, std::uint64_t ttl_ms,
                                              std::string audience, const std::optional<std::string>& origin) {
    for (auto& e : registry.entries) {
        if (e.id != id) continue;
        e.ttl_ms = ttl_ms;
        e.audience = std::move(audience);
        // A request without an origin keeps whatever origin the entry already has.
        if (origin) e.origin = origin;
        return e;
    }
    return std::nullopt;
}

ApplyResult apply_add_scoped(ServingRegistry& registry, const host_op::AddScoped& r, std::uint64_t now_ms) {
    auto entry = store::register_served_source(registry, r.path, r.as_name, r.origin, now_ms);
    if (!entry) return std::unexpected(entry.error());
    // Registration takes no ttl or audience here, so they are set on the stored entry afterwards.
    // The copy returned by scope_by_id is the one to answer with, since the entry from
    // registration predates the change.
    auto scoped = scope_by_id(registry, entry->id, r.ttl_ms, r.audience, r.origin);
    if (!scoped) return std::unexpected(host_error(store::serving_errc::other, serve_scope_lost_text));
    return Applied{host_out::Entry{std::move(*scoped)}, true};
}

// The request path's last component as a served name, when it has one.
std::optional<std::string> attachment_name_of(const std::string& path) {
    // A path whose last component is "report.pdf" yields that name; one that ends in "..", has no
    // components or ends in invalid UTF-8 yields none, and the attach then needs an explicit name.
    auto parts = store::served_path_components(path);
    if (parts.empty() || parts.back() == ".." || !proto::is_valid_utf8(parts.back())) return std::nullopt;
    return std::string(parts.back());
}

void drop_snapshot(const fs::path& snapshot) {
    (void)sys::remove_file(snapshot);  // a copy left behind only costs space
}

// The snapshot is taken before the registry changes and removed again when
// the request fails after it, so a failed attach leaves no file behind.
HostResult apply_attach(const fs::path& home, const fs::path& registry_path, ServingRegistry& registry,
                        const host_op::Attach& r, std::uint64_t now_ms) {
    auto snapshot = store::snapshot_attachment(home, r.path);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::optional<std::string> name = r.as_name ? r.as_name : attachment_name_of(r.path);
    if (!name) {
        drop_snapshot(snapshot->path);
        return std::unexpected(host_error(store::serving_errc::invalid_input, serve_attach_name_text));
    }
    auto entry =
        store::register_attachment(registry, snapshot->path, *name, r.ttl_ms, r.origin, r.audience, now_ms);
    if (!entry) {
        drop_snapshot(snapshot->path);
        return std::unexpected(entry.error());
    }
    // Saved here and not by registry_writer, because a failed save must still be able to remove
    // the snapshot.
    if (auto saved = store::serving_registry_save(registry, registry_path); !saved) {
        drop_snapshot(snapshot->path);
        return std::unexpected(saved.error());
    }
    return host_out::Attached{std::move(*entry), snapshot->bytes};
}

// "~/" names the user's own home directory, never vyn's.
std::expected<fs::path, HostError> input_reference_path(const std::string& path) {
    // For "~/notes/a.txt" the first two characters are cut and "notes/a.txt" is joined to the home
    // directory. Other forms, such as a bare "~" or "~name/x", pass through unchanged.
    if (!path.starts_with("~/")) return fs::path(path);
    auto home = sys::user_home_dir();
    if (!home) return std::unexpected(host_error(store::serving_errc::other, input_path_home_unavailable_text));
    return *home / path.substr(2);
}

HostResult apply_input_reference(const fs::path& registry_path, ServingRegistry& registry,
                                 const host_op::AddInputReference& r, std::uint64_t now_ms) {
    auto path = input_reference_path(r.path);
    if (!path) return std::unexpected(path.error());
    // The id that served this path before registration, if there was one; it is compared below to
    // tell a new entry from one that was already there.
    std::optional<std::string> before;
    for (const auto& e : registry.entries)
        if (store::same_served_path(e.path, path->string())) {
            before = e.id;
            break;
        }
    auto entry = store::register_input_path(registry, *path, r.receipt_id, r.audience, r.received_at_ms, now_ms);
    if (!entry) return std::unexpected(entry.error());
    // Registration can succeed without an entry. That is reported as Missing, a normal result and
    // not an error, and nothing is saved.
    if (!*entry) return host_out::Missing{};
    // An empty before is unequal to every id, so a first registration is saved. When the same id
    // comes back, the file is not rewritten.
    if ((*entry)->id != before)
        if (auto saved = store::serving_registry_save(registry, registry_path); !saved)
            return std::unexpected(host_prefixed("INPUT_PATH_REGISTRY: ", saved.error()));
    return host_out::Entry{std::move(**entry)};
}

ApplyResult apply_remove(ServingRegistry& registry, const host_op::Remove& r) {
    auto removed = store::remove_served_entry(registry, r.name_or_id);
    // An unknown name or id is an error, so registry_writer returns before its save and the file
    // stays as it was.
    if (!removed)
        return std::unexpected(
            host_error(store::serving_errc::not_found, std::string("SERVE_NOT_FOUND: ") + r.name_or_id));
    return Applied{host_out::Removed{std::move(*removed)}, true};
}

std::vector<store::ServedEntry> listed_entries(const ServingRegistry& registry) {
    auto entries = store::served_entries(registry);
    return {entries.begin(), entries.end()};
}

// Adapter web roots follow the installed adapters: a root whose adapter is
// gone is dropped, every installed adapter gets its root. The first failure
// ends it with nothing changed on disk.
ApplyResult apply_reconcile(const fs::path& home, ServingRegistry& registry, std::uint64_t now_ms) {
    const fs::path adapters = store::adapters_dir_in(home);
    const auto installed = runtime::registry::registry_list(adapters);
    std::set<std::string, std::less<>> names;
    for (const auto& [record, manifest] : installed)
        names.insert(record.name);
    // The ids are collected first because removing an entry while looping over registry.entries
    // would invalidate the loop.
    std::vector<std::string> gone;
    for (const auto& e : registry.entries)
        if (e.adapter && !names.contains(*e.adapter)) gone.push_back(e.id);
    for (const auto& id : gone)
        (void)store::remove_served_entry(registry, id);
    for (const auto& [record, manifest] : installed) {
        auto web = store::adapter_web_root(adapters, record.name);
        if (!web) return std::unexpected(web.error());
        const auto& short_path = manifest.adapter.web_short_path;
        auto registered = store::register_adapter_web_root(
            registry, *web, record.name,
            short_path ? std::optional<std::string_view>(*short_path) : std::nullopt, now_ms);
        if (!registered) return std::unexpected(registered.error());
    }
    // Asks for a save on every successful run, even when no root was added or removed.
    return Applied{host_out::Listed{listed_entries(registry)}, true};
}

// Runs lock, load, change and save in that order. The lock is held until the function returns, so
// another writer that takes it cannot save between this load and this save and have its change
// overwritten.
HostResult registry_writer(const fs::path& home, const ServeRequest& request, std::uint64_t now_ms) {
    const fs::path path = store::serving_registry_path_in(home);
    auto lock = store::serving_registry_lock(path);
    if (!lock) return std::unexpected(lock.error());
    // Remembered before the load because input references report a registry failure with their own
    // code in front, here as well as in their own save.
    const bool input_reference = std::holds_alternative<host_op::AddInputReference>(request);
    auto loaded = store::serving_registry_load(path);
    if (!loaded)
        return std::unexpected(input_reference ? host_prefixed("INPUT_PATH_REGISTRY: ", loaded.error())
                                               : loaded.error());
    ServingRegistry& registry = *loaded;

    // Attach and input references save (or not) as part of their own steps.
    if (const auto* r = std::get_if<host_op::Attach>(&request)) return apply_attach(home, path, registry, *r, now_ms);
    if (const auto* r = std::get_if<host_op::AddInputReference>(&request))
        return apply_input_reference(path, registry, *r, now_ms);

    // Each remaining operation only edits the loaded registry and says whether to save. An error
    // from any of them returns before the save, so a half-made change is discarded with the
    // in-memory copy.
    ApplyResult applied = std::visit(
        [&](const auto& r) -> ApplyResult {
            using R = std::remove_cvref_t<decltype(r)>;
            if constexpr (std::is_same_v<R, host_op::Add>)
                return apply_add(registry, r, now_ms);
            else if constexpr (std::is_same_v<R, host_op::AddScoped>)
                return apply_add_scoped(registry, r, now_ms);
            else if constexpr (std::is_same_v<R, host_op::Remove>)
                return apply_remove(registry, r);
            else if constexpr (std::is_same_v<R, host_op::List>)
                return Applied{host_out::Listed{listed_entries(registry)}, false};
            else if constexpr (std::is_same_v<R, host_op::Reconcile>)
                return apply_reconcile(home, registry, now_ms);
            else
                // The others never reach the writer.
                return std::unexpected(host_error(store::serving_errc::other, "not a registry request"));
        },
        request);
    if (!applied) return std::unexpected(applied.error());
    if (applied->save)
        if (auto saved = store::serving_registry_save(registry, path); !saved) return std::unexpected(saved.error());
    return std::move(applied->result);
}

// ---- The LAN bootstrap listener ----

HostResult lan_apply(const fs::path& home, const ServeRequest& request) {
    const ServeLanOps ops = lan_ops();
    if (const auto* r = std::get_if<host_op::LanBootstrap>(&request)) {
        if (!ops.start) return host_out::LanRefused{std::string(lan_bootstrap_absent_text)};
        // A port named in the request wins, even 0; the default is worked out only when none was
        // given.
        auto up = ops.start(home, r->port ? *r->port : lan_bootstrap_default_port());
        // Start failures come back as a LanRefused result and not as an error, so the caller can
        // tell them from a failure of the exchange itself.
        if (!up) return host_out::LanRefused{std::move(up.error())};
        return std::move(*up);
    }
    if (std::holds_alternative<host_op::LanStop>(request)) {
        if (!ops.stop) return host_out::Refused{std::string(lan_bootstrap_absent_text)};
        auto stopped = ops.stop();
        if (!stopped) return host_out::Refused{std::move(stopped.error())};
        // True from the callback means a listener was stopped. False means none was up, which is
        // still answered as LanStopped, with a code that says so.
        if (*stopped) return host_out::LanStopped{std::nullopt};
        return host_out::LanStopped{std::string(lan_bootstrap_not_up_code)};
    }
    // Only a status request is left here, because serve_apply sends nothing but the three LAN
    // kinds to this function.
    if (!ops.status) return host_out::Refused{std::string(lan_bootstrap_absent_text)};
    auto up = ops.status();
    if (!up) return host_out::LanStopped{std::string(lan_bootstrap_not_up_code)};
    // The listener was running before this request came in, so the answer is marked that way.
    up->already_up = true;
    return std::move(*up);
}

bool is_lan_request(const ServeRequest& request) {
    return std::holds_alternative<host_op::LanBootstrap>(request) || std::holds_alternative<host_op::LanStop>(request) ||
           std::holds_alternative<host_op::LanStatus>(request);
}

}  // namespace

std::expected<ServeResult, store::IoError> serve_apply(const fs::path& home, const ServeRequest& request,
                                                std::uint64_t now_ms) {
    // Neither of these takes the registry's lock, so they are answered while a
    // registry request waits for it.
    if (std::holds_alternative<host_op::DocsStatus>(request)) {
        auto port = docs_bound_port();
        // The failure text is looked up only when no port is bound, so a stale failure never
        // appears beside a working port.
        return host_out::DocsStatus{port, port ? std::nullopt : docs_listener_failure()};
    }
    if (is_lan_request(request)) return lan_apply(home, request);
    return registry_writer(home, request, now_ms);
}

std::expected<ServeResult, store::IoError> serve_apply_now(const ServeRequest& request) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count would turn into a huge number in the unsigned cast below, and entries would
    // be stamped far in the future.
    if (ms < 0) return std::unexpected(host_error(store::serving_errc::other, "the system clock reads before 1970"));
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error());
    return serve_apply(*home, request, static_cast<std::uint64_t>(ms));
}

// Each failure, whether in decoding the request or in carrying it out, becomes a Refused result,
// so the client gets the reason as an ordinary reply and not a broken exchange.
proto::Json serve_handle_request_payload(const proto::Json& payload) {
    auto request = serve_request_read(payload);
    if (!request) return serve_result_json(host_out::Refused{std::move(request.error())});
    auto result = serve_apply_now(*request);
    if (!result) return serve_result_json(host_out::Refused{result.error().text()});
    return serve_result_json(*result);
}

// Runs the same reconcile a client can request, keeps only success or failure, and drops the list.
std::expected<void, store::IoError> serve_reconcile_at_start(const fs::path& home, std::uint64_t now_ms) {
    auto result = serve_apply(home, host_op::Reconcile{}, now_ms);
    if (!result) return std::unexpected(result.error());
    return {};
}

// The first source that answers wins: the test switch gives 0, then the numeric tunable, then the
// daemon's config, then the built-in fallback. The config is not loaded when an earlier source
// decides.
std::uint16_t lan_bootstrap_default_port() {
    if (proto::tunable_on("VYN_TEST_EPHEMERAL_ADVISORY_PORTS")) return 0;
    if (auto env = proto::tunable_number("VYN_LAN_BOOTSTRAP_PORT")) return static_cast<std::uint16_t>(*env);
    return daemon_config_load().lan_bootstrap_port.value_or(lan_bootstrap_fallback_port);
}

std::optional<std::uint16_t> docs_bound_port() {
    // Pairs with the release store in docs_port_publish: a thread that sees the port also sees
    // what the publishing thread wrote before it.
    const std::uint16_t port = docs_port_cell.load(std::memory_order_acquire);
    if (port == 0) return std::nullopt;
    return port;
}

// Publishing 0 withdraws the port, and docs_bound_port reports none again.
void docs_port_publish(std::uint16_t port) {
    docs_port_cell.store(port, std::memory_order_release);
}

std::optional<std::string> docs_listener_failure() {
    std::lock_guard lock(docs_failure_mu);
    return docs_failure_text;
}

// An empty optional clears an earlier failure.
void docs_listener_failure_publish(std::optional<std::string> text) {
    std::lock_guard lock(docs_failure_mu);
    docs_failure_text = std::move(text);
}

// Replaces the whole set of callbacks at once. A request already under way finishes with the copy
// it took, so whatever the old callbacks refer to must outlive such requests.
void serve_lan_ops_install(ServeLanOps ops) {
    std::lock_guard lock(lan_ops_mu);
    lan_ops_installed = std::move(ops);
}

}  // namespace vyn::daemon
