#include "vyn/daemon/daemon_run.hpp"
#include "vyn/daemon/startup_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "vyn/broker/held_messages.hpp"
#include "vyn/daemon/cli_op_dealer.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/deelevate.hpp"
#include "vyn/daemon/engine_room_launcher.hpp"
#include "vyn/daemon/net_start.hpp"
#include "vyn/daemon/parked_drain.hpp"
#include "vyn/daemon/nethost/net_bind.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/net_port.hpp"
#include "vyn/daemon/seedproofx/seed_proof_wiring.hpp"
#include "vyn/daemon/serve_host.hpp"
#include "vyn/daemon/service_control.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/daemon/stderr_log.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/runtime/exec/session_env.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/custody/started_groups.hpp"
#include "vyn/term/child_groups.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/perch_census.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/console.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/stderr_redirect.hpp"
#include "vyn/daemon/hubs/drive_tunnel_hubs.hpp"
#include "vyn/daemon/hubs/service_hub_wiring.hpp"
#include "vyn/daemon/lanhost.hpp"
#include "vyn/web/docs/docs_server.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::daemon {

namespace fs = std::filesystem;

namespace {

void emit(std::string_view line) {
    proto::emit_line(line);
}

std::uint64_t now_unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Starts a worker thread the daemon never joins. A thread that cannot be
// started is fatal to the daemon: its error.
std::expected<void, std::string> spawn_worker(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start a worker thread: {}", e.what()));
    }
    return {};
}

// Held from the guard's taking until the process ends: releasing it when the
// run returns would let a new daemon in while this one's sockets still stand.
// Never destroyed, so that only the end of the process lets go of the lock:
// a static's destructor would release it at exit() while this process, its
// detached threads and whatever exit still runs go on beside a new daemon, and
// a stop that waits for the lock would answer before the process is gone.
std::optional<sys::FileLock>& instance_guard() {
    static auto* held = new std::optional<sys::FileLock>;
    return *held;
}

// The seed-proof source and hooks, built once for the daemon's life and
// handed to every start of the network host.
struct SeedProofWiring {
    net::SeedSource source;
    net::SeedProofHooks hooks;
};

std::optional<std::shared_ptr<broker::NetHost>> try_start_net(const fs::path& home, const DaemonFacilities& f,
                                                              const DaemonConfig& config,
                                                              const SeedProofWiring& proof) {
    auto key = store::node_key_read_at(store::node_key_path_in(home));
    if (!key) return std::nullopt;
    if (!f.net_bind) {
        emit("NET_BIND_FAIL: no peer network host was given to this daemon — broker runs net-less");
        return std::nullopt;
    }
    auto host = f.net_bind(
        NetStartConfig{*key, config.relay_disabled, proof.source, proof.hooks, config.lookup_bootstrap,
                       store::net_port_path_in(home), store::advertise_now_path_in(home),
                       net::quic::RelayMap{config.relay_urls, config.relay_username.value_or(""),
                                           config.relay_password.value_or("")},
                       home});
    if (!host) {
        emit(fmt::format("NET_BIND_FAIL: {} — broker runs net-less", host.error()));
        return std::nullopt;
    }
    return std::move(*host);
}

// The keeper of cross-node messages no brain has taken yet, once the
// broker has a network host: it lives as long as the daemon.
void keep_held_messages(const std::shared_ptr<broker::BrokerState>& broker,
                        std::shared_ptr<const std::atomic<bool>> stop) {
    auto host = broker->hosts.net_host.get();
    if (!host) return;
    if (auto started = spawn_worker([host, stop] {
            sys::set_thread_name("held-messages");
            broker::held_messages_keep(*host, *stop, broker::HeldMessageTimes{});
        });
        !started)
        emit(fmt::format("HELD_MESSAGES_UNSPAWNED: {} — a sender may give up on a message this node delivers later",
                         started.error()));
}

void net_bind_retry_loop(fs::path home, DaemonFacilities f, std::shared_ptr<broker::BrokerState> broker,
                         SeedProofWiring proof, std::shared_ptr<const std::atomic<bool>> stop) {
    std::chrono::seconds delay{1};
    for (;;) {
        std::this_thread::sleep_for(delay);
        // A retry reads daemon.json again: it may have changed since start-up.
        if (auto host = try_start_net(home, f, daemon_config_read(daemon_config_path_in(home)), proof)) {
            if (broker::broker_attach_net_host(*broker, std::move(*host))) {
                emit("NET_ATTACHED: net endpoint bound on retry — brain starts the consumers");
                keep_held_messages(broker, stop);
            }
            return;
        }
        delay = std::min(delay * 2, std::chrono::seconds{30});
        emit(fmt::format("NET_BIND_RETRY: net still unavailable, retrying in {}s", delay.count()));
    }
}

void reset_attachment_store(const fs::path& home, const DaemonConfig& config) {
    auto store = store::attachment_store_from_list(config.detached_subnets);
    if (auto saved = store::attachment_store_reset_at(store, store::attachment_store_path_in(home)); !saved)
        emit(fmt::format("ATTACHMENT_RESET_FAIL: {} — serving with all subnets attached", saved.error()));
    for (const auto& subnet : store.detached)
        emit(fmt::format("SUBNET_DETACHED:{0} (startup default — run: vyn subnet attach {0})", subnet));
}

void start_docs_server(const fs::path& home, const DaemonFacilities& f,
                       const std::optional<std::string>& broker_socket, const DaemonConfig& config) {
    const bool ephemeral = proto::tunable_on("VYN_TEST_EPHEMERAL_ADVISORY_PORTS");
    const std::uint16_t port =
        docs_port_resolve(config.docs_port, proto::tunable_number("VYN_DOCS_PORT"), ephemeral);

    if (!f.serve_reconcile)
        emit("SERVE_RECONCILE_FAIL: no served-entries registry was given to this daemon");
    else if (auto reconciled = f.serve_reconcile(home, now_unix_ms()); !reconciled)
        emit(fmt::format("SERVE_RECONCILE_FAIL: {}", reconciled.error()));

    auto node = f.computer_name ? f.computer_name() : std::nullopt;
    if (!node) {
        emit(
            "WEB_NODE_UNKNOWN: cannot construct node-prefixed URLs; HTTP serving unavailable this run "
            "(daemon continues)");
        return;
    }
    if (store::is_reserved_served_prefix(*node))
        emit(fmt::format(
            "WEB_NODE_RESERVED:{}: hostname collides with a reserved HTTP facet; node-prefixed URLs "
            "are ambiguous (daemon continues)",
            *node));
    auto url = f.docs_server
                   ? f.docs_server(DocsServerArgs{home, store::docs_dir_in(home), *node, port, broker_socket})
                   : std::unexpected(std::string("no documentation server was given to this daemon"));
    if (url) {
        emit(fmt::format("DOCS_SERVER_UP: {}", *url));
        return;
    }
    emit(fmt::format("DOCS_SERVER_BIND_FAIL: port {}: {} — HTTP serving unavailable this run (daemon continues)",
                     port, url.error()));
    // Whoever asks for the docs learns why there are none, and what to change.
    docs_listener_failure_publish(fmt::format(
        "DOCS_SERVER_BIND_FAIL: port {}: {} (another daemon on this machine may hold it: set `docs_port` in {} "
        "or VYN_DOCS_PORT to a free port, then `vyn node stop` and `vyn node start`)",
        port, url.error(), daemon_config_path_in(home).string()));
}

}  // namespace

fs::path effects_log_path_in(const fs::path& home) {
    return home / "daemon-effects.log";
}

fs::path daemon_instance_lock_path_in(const fs::path& home) {
    return home / "daemon.lock";
}

fs::path daemon_stopping_path_in(const fs::path& home) {
    return home / "daemon.stopping";
}

fs::path daemon_starting_path_in(const fs::path& home) {
    return home / "daemon.starting";
}

namespace {

// The daemon works from its home, not from the folder of the command that
// started it: that folder may be removed (a clone deleted after the quick
// start) or unmounted, and the daemon, the brain and every program they
// start would hold it busy or sit in a deleted folder. A hosted session
// still starts in its own working folder.
void work_from_home(const fs::path& home) {
    // A home named relative to the folder left behind is named whole for the
    // brain and every command the daemon runs.
    if (auto given = sys::env_var("VYN_HOME"); given && !given->empty() && fs::path(*given).is_relative())
        if (auto failed = sys::env_set("VYN_HOME", home.string()))
            emit(fmt::format("DAEMON_HOME_ENV_KEPT: {} — VYN_HOME stays relative ({})", failed.message(), *given));
    if (auto failed = sys::change_directory(home))
        emit(fmt::format("DAEMON_CWD_KEPT: {}: {} — working from the folder it was started in", home.string(),
                         failed.message()));
}

// What the last daemon started for its sessions and left running when it
// died (recorded by group and leader's start stamp, so a reused id is never
// taken for it) is ended before this one starts anything. What it says goes
// to `notes` too, for `node start` (past their bound, to the log alone).
// Answers whether the groups this daemon starts can be recorded.
bool end_groups_left(const fs::path& home, std::vector<std::string>& notes) {
    namespace limits = proto::limits;
    auto say = [&](std::string line) {
        emit(line);
        if (notes.size() >= limits::daemon_start_notes) return;
        if (line.size() > limits::daemon_start_note_bytes) line.resize(limits::daemon_start_note_bytes);
        notes.push_back(std::move(line));
    };
    const auto dir = store::started_groups_dir_in(home);
    // Met like the home's other odd files: never through a link, and what
    // stands there is left as it is.
    if (auto refused = store::started_groups_dir_refusal(dir)) {
        say(fmt::format("DAEMON_GROUPS_REFUSED: {} — the programs this daemon starts for sessions are not "
                        "recorded, so a daemon that dies leaves them running; move it away and start again (it "
                        "was left as it is)",
                        *refused));
        return false;
    }
    for (const auto& left : store::started_groups_read(dir)) {
        if (const auto killed = sys::process_group_end_left(left.group, left.leader_stamp); killed > 0)
            say(fmt::format("LEFT_GROUP_ENDED:{}: {} process(es) a daemon that died had started for a session "
                            "were still running — ended",
                            left.group, killed));
        store::started_group_forget(dir, left.group);
    }
    return true;
}

}  // namespace

// Every hosted session holds descriptors of this process: the soft limit a
// shell hands down (often 1,024) would cap the sessions long before the hard
// limit does.
void raise_descriptor_limit() {
    auto raised = sys::raise_open_file_limit();
    if (!raised)
        emit(fmt::format("OPEN_FILE_LIMIT_KEPT: {} — serving within the soft limit", os_error_text(raised.error())));
    else if (raised->after.soft != raised->before.soft)
        emit(fmt::format("OPEN_FILE_LIMIT: {} -> {} (the hard limit)", raised->before.soft, raised->after.soft));
}

std::expected<void, std::string> daemon_instance_guard_take(const fs::path& home) {
    if (instance_guard()) return {};
    if (auto made = store::create_private_dirs(home); !made)
        return std::unexpected(fmt::format("{}: {}", home.string(), made.error().text()));
    const fs::path path = daemon_instance_lock_path_in(home);
    const auto until = std::chrono::steady_clock::now() + instance_guard_wait;
    for (;;) {
        auto lock = sys::FileLock::try_acquire(path);
        if (lock) {
            instance_guard().emplace(std::move(*lock));
            // The mark of a daemon that was stopping when it died says nothing of this one.
            (void)sys::remove_file(daemon_stopping_path_in(home));
            // Until its seed socket listens, a command that finds the guard
            // held and no answer tells this start from a daemon whose
            // connections are all taken.
            (void)store::write_atomic(daemon_starting_path_in(home), std::to_string(sys::current_pid()));
            return {};
        }
        if (!sys::is_lock_contention(lock.error()))
            return std::unexpected(
                fmt::format("single-instance guard {}: {}", path.string(), lock.error().message()));
        if (daemon_probe_alive_in(home) || std::chrono::steady_clock::now() >= until)
            return std::unexpected(daemon_already_serves_text(home));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string daemon_already_serves_text(const fs::path& home) {
    return fmt::format("another daemon already serves this home ({} is held) — `vyn node stop` it first",
                       daemon_instance_lock_path_in(home).string());
}

bool daemon_instance_guard_held(const fs::path& home) {
    auto fd = sys::open_read(daemon_instance_lock_path_in(home));
    if (!fd) return false;
    // Only the daemon holds the guard exclusively. A look that took it
    // exclusively itself would meet another command's look, or its wait for
    // the daemon's end (a shared hold), and take either for a daemon.
    auto tried = sys::try_lock_shared(*fd);
    return !tried && sys::is_lock_contention(tried.error());
}

bool daemon_instance_guard_wait_released(const fs::path& home, std::chrono::milliseconds bound) {
    auto fd = sys::open_read(daemon_instance_lock_path_in(home));
    if (!fd) return !daemon_instance_guard_held(home);
    // A shared lock is granted the moment the holder's process ends: the wait
    // needs no polling. Its thread is left behind when the bound passes first,
    // and lets go of the lock as soon as it gets it.
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<bool> granted;
    };
    auto wait = std::make_shared<Wait>();
    auto file = std::make_shared<sys::Fd>(std::move(*fd));
    try {
        std::thread([wait, file] {
            const bool granted = sys::lock_shared(*file).has_value();
            if (granted) (void)sys::unlock(*file);
            {
                std::lock_guard hold(wait->mu);
                wait->granted = granted;
            }
            wait->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return !daemon_instance_guard_held(home);
    }
    std::unique_lock hold(wait->mu);
    if (!wait->cv.wait_for(hold, bound, [&] { return wait->granted.has_value(); })) return false;
    return *wait->granted || !daemon_instance_guard_held(home);
}

namespace {

// A mark the daemon leaves in its home says something of the daemon only
// while one holds the guard: one that died leaves it behind.
bool daemon_marked(const fs::path& mark, const fs::path& home) {
    auto kind = sys::entry_kind(mark, false);
    return kind && *kind == sys::EntryKind::File && daemon_instance_guard_held(home);
}

// " (pid N)" for the pid a file names, or nothing when it names none.
std::string pid_named_in(const fs::path& file) {
    std::string pid = sys::read_file_bounded(file, 64).value_or("");
    std::erase_if(pid, [](char c) { return c < '0' || c > '9'; });
    return pid.empty() ? std::string() : fmt::format(" (pid {})", pid);
}

}  // namespace

bool daemon_stopping_in(const fs::path& home) {
    return daemon_marked(daemon_stopping_path_in(home), home);
}

std::string daemon_stopping_text(const fs::path& home) {
    return fmt::format("the daemon{} was asked to stop and no longer serves; its process is ending and still "
                       "holds {}",
                       pid_named_in(daemon_pid_path_in(home)), daemon_instance_lock_path_in(home).string());
}

bool daemon_starting_in(const fs::path& home) {
    return daemon_marked(daemon_starting_path_in(home), home);
}

std::string daemon_starting_text(const fs::path& home) {
    return fmt::format("the daemon{} is starting and has not answered within the start window; try again in a "
                       "moment",
                       pid_named_in(daemon_starting_path_in(home)));
}

std::string daemon_busy_text(const fs::path& home) {
    return fmt::format("the daemon{} holds {} but answers on none of its sockets: every connection is taken "
                       "(busy, not stopped); try again once its clients let go",
                       pid_named_in(daemon_pid_path_in(home)), daemon_instance_lock_path_in(home).string());
}

std::uint16_t docs_port_resolve(std::optional<std::uint16_t> configured,
                                std::optional<std::uint64_t> env_port, bool ephemeral) {
    if (ephemeral) return 0;
    if (env_port) return static_cast<std::uint16_t>(*env_port);
    return configured.value_or(default_docs_port);
}

std::vector<fs::path> sweep_stale_git_locks(const fs::path& repo, std::chrono::seconds age) {
    std::vector<fs::path> removed;
    const auto now = fs::file_time_type::clock::now();
    auto sweep_file = [&](const fs::directory_entry& entry) {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec) || entry.path().extension() != ".lock") return;
        auto written = entry.last_write_time(ec);
        if (ec || now - written < age) return;
        if (fs::remove(entry.path(), ec) && !ec) removed.push_back(entry.path());
    };
    // Git's locks sit at the top of the repository and of each worktree's
    // administrative directory, and beside refs; the object store holds none.
    auto sweep_dir = [&](const fs::path& dir) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            sweep_file(*it);
    };
    std::error_code ec;
    if (!fs::is_directory(repo, ec)) return removed;
    sweep_dir(repo);
    for (fs::recursive_directory_iterator it(repo / "refs", ec), end; !ec && it != end; it.increment(ec))
        sweep_file(*it);
    for (fs::directory_iterator it(repo / "worktrees", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) sweep_dir(it->path());
    std::sort(removed.begin(), removed.end());
    return removed;
}

std::string perch_census_line(const fs::path& home) {
    const fs::path root = store::endpoint_root_dir_in(home);
    std::error_code ec;
    // A home that has never had an endpoint has no tree yet: nothing to count.
    store::PerchCensus census;
    if (fs::symlink_status(root, ec).type() != fs::file_type::not_found)
        census = store::perch_census_run(root, false);
    if (!census.tree_readable) return "PERCH_CENSUS_SKIPPED: perch tree unreadable — nothing classified";
    std::size_t occupied = 0;
    for (const auto& entry : census.entries)
        if (store::is_occupied(entry.verdict)) ++occupied;
    using store::PerchVerdict;
    return fmt::format(
        "PERCH_CENSUS: {} perch dir(s) — {} occupied, {} reapable, {} refused (spool), {} refused (empty); "
        "report only, nothing removed (see: vyn endpoint gc)",
        census.entries.size(), occupied, store::perch_census_count(census, PerchVerdict::ResidueReapable),
        store::perch_census_count(census, PerchVerdict::ResidueWithSpool),
        store::perch_census_count(census, PerchVerdict::ResidueEmpty));
}

std::optional<std::string> managed_service_kind() {
    auto service = service_control_new();
    if (service->installed() && service->active()) return service->kind();
    return std::nullopt;
}

DaemonFacilities daemon_facilities_of_this_build(const fs::path& home) {
    DaemonFacilities f;
    f.net_bind = nethost::daemon_net_bind;
    f.startup_endpoints = startup_endpoints_host_default(home);
    // The name this node publishes in the registries (COMPUTERNAME, else the
    // host name): the one other nodes address its pages by.
    f.computer_name = [] { return store::computer_name(); };
    f.serve = serve_handle_request_payload;
    f.serve_reconcile = [](const fs::path& home, std::uint64_t now_ms) -> std::expected<void, std::string> {
        if (auto reconciled = serve_reconcile_at_start(home, now_ms); !reconciled)
            return std::unexpected(reconciled.error().text());
        return {};
    };
    f.brain_supervisor = brain_supervision_start;
    f.attach_observer = attach_observer_facility(home);
    f.docs_server = [](const DocsServerArgs& args) -> std::expected<std::string, std::string> {
        auto port = web::start_docs_server(args.home, args.docs_root, args.node_name, args.port, args.broker_socket,
                                           docs_port_publish);
        if (!port) return std::unexpected(port.error());
        return web::docs_url_for(args.node_name, *port);
    };
    f.hubs = [earlier = std::move(f.hubs)](const DaemonHubArgs& args) -> std::function<void()> {
        std::function<void()> earlier_finish;
        if (earlier) earlier_finish = earlier(args);
        drive_tunnel_hubs_start(args, drive_hub_routes_in(args.home));
        auto services_finish = service_hub_start(args);
        return [earlier_finish, services_finish] {
            if (earlier_finish) earlier_finish();
            services_finish();
        };
    };
    return f;
}

std::expected<void, std::string> daemon_serve(const DaemonFacilities& f) {
    runtime::scrub_session_env();
    broker::conn_clock_start();

    if (process_is_elevated()) {
        auto program = sys::current_executable();
        if (!program) return std::unexpected(os_error_text(program.error()));
        auto respawn = spawn_deelevated(*program, {"daemon", "run", "--detached"});
        switch (respawn.kind) {
            case DeelevatedSpawn::Kind::Started:
                emit(fmt::format("DEELEVATED_RESPAWN: unelevated daemon pid {}; elevated copy exits",
                                 respawn.pid));
                return {};
            case DeelevatedSpawn::Kind::NothingToDo:
                emit("ELEVATED_DAEMON: no unelevated identity to drop to — serving with the elevated token");
                break;
            case DeelevatedSpawn::Kind::Error:
                return std::unexpected(
                    fmt::format("DEELEVATE_FAIL: {} — refusing to serve with the elevated token; run vyn "
                                "from an unelevated shell",
                                respawn.error));
        }
    }

    auto resolved_home = store::home_dir();
    if (!resolved_home) return std::unexpected(resolved_home.error().text());
    std::error_code absolute_error;
    // Whole, so that it names the same folder once the daemon works from it.
    const fs::path home = fs::absolute(*resolved_home, absolute_error);
    if (absolute_error) return std::unexpected(fmt::format("{}: {}", resolved_home->string(), absolute_error.message()));
    // Before the guard is taken through it: a daemon that could not serve
    // must not hold the home, nor answer a start as if it did.
    if (auto refused = daemon_startup_file_refusal(home)) return std::unexpected(*refused);
    // Before anything is written or started: a second daemon on this home
    // must not replace daemon.pid or launch a brain beside the first one.
    if (auto guard = daemon_instance_guard_take(home); !guard) return std::unexpected(guard.error());
    raise_descriptor_limit();
    work_from_home(home);
    // Before anything is started: what a daemon that died left running goes
    // first, and from here on every group started is recorded for the next.
    std::vector<std::string> start_notes;
    if (end_groups_left(home, start_notes)) term::child_groups_record_in(store::started_groups_dir_in(home));

    auto seeds = seed_map_new();
    // The command line's op numbers, dealt with the ping of a cross-node
    // sender; the first block is written while the rest starts.
    auto cli_ops = std::make_shared<CliOpDealer>(store::cli_ops_path_in(home));

    for (const auto& path :
         sweep_stale_git_locks(store::tracked_dir_in(home) / ".seed.git", std::chrono::seconds(60)))
        emit(fmt::format("STALE_LOCK_SWEPT:{}", path.string()));

    // Read once for the whole start-up; later readers (retries, the replay worker) read it afresh.
    const DaemonConfig config = daemon_config_read(daemon_config_path_in(home));
    reset_attachment_store(home, config);

    if (auto started = spawn_worker([home] { emit(perch_census_line(home)); }); !started)
        return std::unexpected(started.error());

    std::optional<std::shared_ptr<broker::NetHost>> net_host;
    bool have_node_id = false;
    SeedProofWiring proof;
    if (auto key = store::node_key_load_or_create_at(store::node_key_path_in(home)); key) {
        have_node_id = true;
        proof = SeedProofWiring{seed_source_new_in(home), seed_proof_hooks_new_in(home)};
        net_host = try_start_net(home, f, config, proof);
    } else {
        emit(fmt::format("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry ({})",
                         store::node_key_error_display(key.error())));
    }

    auto daemon_stop_flag = std::make_shared<std::atomic<bool>>(false);
    const std::string broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    std::shared_ptr<broker::BrokerState> broker;
    if (auto bound =
            broker::broker_bind(broker_socket, effects_log_path_in(home), net_host.value_or(nullptr));
        !bound) {
        emit(fmt::format("BROKER_BIND_FAIL: {}", bound.error()));
    } else {
        broker = std::move(*bound);
        broker->engine_room.set_launcher(engine_room_launcher_default());
        // A person's line entered or cleared while a message waited for it:
        // the spool is typed then, off the thread that read the key.
        broker->line_freed = [home](const std::string& endpoint) {
            (void)spawn_worker([home, endpoint] {
                (void)inject_into_endpoint(home, store::endpoint_root_dir_in(home), endpoint, now_unix_ms());
            });
        };
        if (auto started = spawn_worker([broker] { (void)broker::broker_accept_loop(*broker); }); !started)
            return std::unexpected(started.error());
    }

    if (broker) {
        keep_held_messages(broker, daemon_stop_flag);
        // A retry can only bind what this build can bind at all.
        if (!net_host && have_node_id && f.net_bind)
            if (auto started =
                    spawn_worker([home, f, broker, proof, daemon_stop_flag] {
                        net_bind_retry_loop(home, f, broker, proof, daemon_stop_flag);
                    });
                !started)
                return std::unexpected(started.error());

        auto observer =
            f.attach_observer
                ? f.attach_observer(broker)
                : std::unexpected(std::string("no attachment observer was given to this daemon"));
        if (!observer)
            emit(fmt::format(
                "ATTACH_OBSERVER_UNSPAWNED: {} — linked shells will not receive attachment frames this "
                "daemon lifetime",
                observer.error()));

        if (auto started = spawn_worker([broker_socket, home, host = f.startup_endpoints] {
                startup_endpoints_run(broker_socket, home, host);
            });
            !started)
            return std::unexpected(started.error());

    }
    lan_remember_executable();
    serve_lan_ops_install(lan_serve_ops());
    start_docs_server(home, f, broker ? std::optional(broker_socket) : std::nullopt, config);

    auto service_stop = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> hubs_finish;
    if (f.hubs) hubs_finish = f.hubs(DaemonHubArgs{home, broker, service_stop});

    std::function<void()> brain_finish;
    if (f.brain_supervisor) {
        auto supervision = f.brain_supervisor(home, daemon_stop_flag, broker);
        if (broker && supervision.restart)
            broker::broker_attach_brain_supervisor(*broker, std::move(supervision.restart));
        brain_finish = std::move(supervision.finish);
    }

    (void)store::write_atomic(daemon_pid_path_in(home), std::to_string(sys::current_pid()));

    SeedServeOptions seed_options;
    seed_options.serve = f.serve;
    seed_options.start_notes = std::move(start_notes);
    // Every cross-node send asks for its number here, and each one opens the
    // message index for its short ID: held open from here on, the index is
    // found ready by each (an index made after the start is taken up by the
    // next send's ask).
    auto index_hold = std::make_shared<store::MsgIdIndexHold>(home);
    index_hold->ensure();
    seed_options.cli_op = [cli_ops, index_hold] {
        auto dealt = cli_ops->next();
        index_hold->ensure();
        return dealt;
    };
    // From the stop request to the end of the process this daemon holds its
    // guard without serving: the mark lets status and a second stop tell that
    // from a daemon whose connections are all taken.
    seed_options.on_listening = [home] { (void)sys::remove_file(daemon_starting_path_in(home)); };
    seed_options.on_stop = [home] {
        (void)store::write_atomic(daemon_stopping_path_in(home), std::to_string(sys::current_pid()));
    };
    // The broker stops taking connections and its socket file goes before the
    // seed socket closes, which is what `node stop` waits for.
    // The brain goes first, so that losing its broker is not taken for a
    // crash to respawn, and a stop that sees the seed socket close finds no
    // brain left.
    // Adapter services are the daemon's children too: a stopped daemon leaves
    // none running (one that dies leaves them to the next start's orphan sweep).
    // The network goes last: its relay allocation is given back, so the next
    // start on the same port finds none left at the relay.
    seed_options.before_close = [broker, daemon_stop_flag, brain_finish, hubs_finish] {
        daemon_stop_flag->store(true, std::memory_order_seq_cst);
        if (brain_finish) brain_finish();
        if (broker) broker_shutdown(*broker);
        // The sessions' translation programs, and whatever they started in
        // their groups, end with the daemon rather than at its process's end,
        // which only closes their input.
        term::child_groups_end_all();
        if (hubs_finish) hubs_finish();
        if (broker)
            if (auto host = broker->hosts.net_host.get()) host->leave();
    };
    auto served = seed_serve(daemon_socket_name_in(home, DaemonSocket::Seed), seeds, std::move(seed_options));

    daemon_stop_flag->store(true, std::memory_order_seq_cst);
    // Kills the brain and everything it started before this process goes.
    if (brain_finish) brain_finish();
    if (hubs_finish) hubs_finish();
    term::child_groups_end_all();
    if (!served) return std::unexpected(served.error().text());
    return {};
}

std::expected<void, std::string> daemon_serve() {
    auto home = store::home_dir();
    return daemon_serve(daemon_facilities_of_this_build(home ? *home : fs::path()));
}

int daemon_run_command(bool detached) {
    if (detached) (void)sys::detach_from_terminal();
    // A run in the foreground keeps the terminal (or file) it was started
    // with: the reason it could not serve is shown there too, not only in the
    // log standard error moves to. A pipe is kept only until the daemon
    // serves, so the daemon never holds a reader waiting for its end, while a
    // refusal before that (run from a script) still reaches its reader.
    std::optional<sys::Fd> console;
    std::optional<sys::Fd> caller_pipe;
    const bool piped = sys::stderr_is_pipe();
    if (!detached)
        if (auto copy = sys::duplicate_stderr()) (piped ? caller_pipe : console).emplace(std::move(*copy));
    auto refuse = [&](std::string_view line) {
        emit(line);
        for (auto* caller : {&console, &caller_pipe})
            if (*caller) (void)sys::write_all(**caller, fmt::format("{}\n", line));
    };
    std::optional<StderrLogFollower> follower;
    if (auto live = stderr_log_persist(kStderrLogRoleDaemon, 0)) {
        if (auto started = StderrLogFollower::start(*live)) follower.emplace(std::move(*started));
    }
    if (sys::stderr_is_pipe()) (void)sys::null_std_streams();
    if (deelevation_available()) {
        refuse(
            "DAEMON_RUN_ELEVATED: `daemon run` is foreground; from an elevated shell it would respawn in the "
            "background — use `vyn node start` for a background daemon, or run from an unelevated shell");
        return 2;
    }
    if (auto kind = managed_service_kind())
        emit(fmt::format(
            "DAEMON_RUN_CONFLICT: a managed {} service is active; running inline will fight it for the "
            "socket — `vyn node stop` first, or use `vyn node start`",
            *kind));
    // A daemon already serving this home is the refusal a caller meets most;
    // told here, it reaches a pipe too (the guard's own take in the serve
    // still settles a race between two starts).
    if (caller_pipe)
        if (auto home = store::home_dir();
            home && daemon_instance_guard_held(*home) && daemon_probe_alive_in(*home)) {
            refuse(fmt::format("DAEMON_EXIT: {}", daemon_already_serves_text(*home)));
            return 1;
        }
    caller_pipe.reset();
    if (auto served = daemon_serve(); !served) {
        refuse(fmt::format("DAEMON_EXIT: {}", served.error()));
        return 1;
    }
    return 0;
}

}  // namespace vyn::daemon
