// Every file a home holds after ordinary use, each in turn made a FIFO, a
// link to a file outside the home and a second name (a hard link) of a file
// outside it, met by the commands that read that file through the built
// binary: each ends within a bound a user would wait, a command that does
// other than it does on the untouched home says which file, nothing outside
// the home is written, re-moded or removed, and no secret of the home is shown.
//
// The home is made once by the binary itself (install, a daemon, an endpoint
// of the shipped bash adapter started, sent to and stopped, a notification, a
// served file) and copied for each case, and the cases run a few at a time,
// each with a home and environment of its own. The table names, for every
// file such a home holds, the few commands that read it, or the daemon when
// only the daemon does, or why no command is run; a file the table does not
// name fails the test, so the table stays true as the home grows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyn/daemon/daemon_run.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

extern char** environ;

namespace vyn::home_file_table_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

// What a reading command is given before anything else is held against it;
// the daemon's start is given its own start window and a little more.
constexpr auto command_bound = 5s;
constexpr auto daemon_bound = 8s;
constexpr unsigned cases_at_once = 4;

const std::string relay_secret = "relay-Secret-4711";

// One home with the environment its commands run in, handed to each child
// whole: the cases run side by side, so nothing goes through this process's
// own environment.
struct HomeEnv {
    fs::path root;  // holds home/, run/ and the case's own files
    fs::path home() const { return root / "home"; }
    fs::path run() const { return root / "run"; }

    std::vector<std::string> environment() const {
        static const std::set<std::string> dropped = {
            "VYN_HOME",      "XDG_RUNTIME_DIR",       "VYN_NTP_SERVER", "VYN_NET_BIND",    "VYN_NET_LOCAL_DISCOVERY",
            "NO_COLOR",      "FORCE_COLOR",           "CLICOLOR_FORCE", "QAV_SESSION_ID",  "VYN_AGENT_ID",
            "VYN_ENDPOINT_ID", "VYN_FORCE_LAUNCH_RUNG", "VYN_USER_BIN_DIR", "VYN_TEST_EPHEMERAL_ADVISORY_PORTS"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!dropped.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
        }
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"VYN_HOME", home().string()},
                 {"XDG_RUNTIME_DIR", run().string()},
                 {"VYN_NTP_SERVER", "off"},
                 {"VYN_NET_BIND", "loopback"},
                 {"VYN_NET_LOCAL_DISCOVERY", "off"},
                 {"VYN_TEST_EPHEMERAL_ADVISORY_PORTS", "1"},
                 {"NO_COLOR", "1"},
                 {"VYN_USER_BIN_DIR", (root / "ubin").string()}})
            env.push_back(k + "=" + v);
        return env;
    }
};

struct Ran {
    bool ended = false;
    int exit_code = -1;
    std::string out, err;
};

// Runs the binary in `env`'s home with "hello" on standard input and gives it
// `bound` to end; past it the run is killed and counted as hung.
Ran run_in(const HomeEnv& env, const std::vector<std::string>& args, std::chrono::milliseconds bound) {
    static std::atomic<unsigned> serial{0};
    const std::string tag = std::to_string(serial++);
    const fs::path in = env.root / ("in." + tag), out = env.root / ("out." + tag), err = env.root / ("err." + tag);
    testing::write_text(in, "hello\n");
    std::vector<std::string> argv_text{VYN_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = env.environment();
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, VYN_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ran ran;
    if (rc != 0) return ran;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{handle, POLLIN, 0};
    ran.ended = handle >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
    if (handle >= 0) ::close(handle);
    if (!ran.ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = read_file(out);
    ran.err = read_file(err);
    return ran;
}

// Ends every process that was started for this home (a daemon, its brain, a
// hosted session), found by the home its environment names.
void end_processes_of(const HomeEnv& env) {
    const std::string want = "VYN_HOME=" + env.home().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        const std::string environ_text = read_file(entry.path() / "environ");
        for (std::size_t at = 0; at < environ_text.size();) {
            const auto end = std::min(environ_text.find('\0', at), environ_text.size());
            if (std::string_view(environ_text).substr(at, end - at) == want) {
                ::kill(pid, SIGKILL);
                break;
            }
            at = end + 1;
        }
    }
}

// The leading word of each line of `text`: the code a line of vyn's begins
// with (DAEMON_STARTED, SUBNET_STORE_UNUSABLE, ...), or the first word of
// another line.
std::set<std::string> line_codes(const std::string& text) {
    std::set<std::string> codes;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::size_t word = start;
        while (word < end && (std::isalnum(static_cast<unsigned char>(text[word])) || text[word] == '_')) ++word;
        if (word > start) codes.insert(text.substr(start, word - start));
        start = end + 1;
    }
    return codes;
}

// Whether a line of `text` names the file: its whole path, or its folder and
// its name (as "<folder>: <name> ...").
bool names(const std::string& text, const fs::path& file) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        if (line.find(file.string()) != std::string_view::npos ||
            (line.find(file.parent_path().string()) != std::string_view::npos &&
             line.find(file.filename().string()) != std::string_view::npos))
            return true;
        start = end + 1;
    }
    return false;
}

// Every entry below `root` with its content and mode.
std::map<std::string, std::pair<std::string, unsigned>> tree_state(const fs::path& root) {
    std::map<std::string, std::pair<std::string, unsigned>> state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        state[it->path().lexically_relative(root).string()] = {
            S_ISREG(st.st_mode) ? read_file(it->path()) : std::string("<not a file>"), st.st_mode & 07777};
    }
    return state;
}

using Args = std::vector<std::string>;
const Args node_status{"node", "status"}, subnet_status{"subnet", "status"}, endpoint_list{"endpoint", "list"},
    notif_list{"notif", "list"}, adapter_list{"adapter", "list"}, send_ep1{"send", "ep1"},
    send_ghost{"send", "ghost"}, node_access{"node", "access"};
// The daemon reads the file: it is started and stopped.
const Args daemon_start{"node", "start"};
// The endpoint's session reads or writes it: with the daemon up, ep1 is
// started, sent to once it is idle, and stopped.
const Args session_start{"endpoint", "start", "ep1"};

struct Row {
    std::string pattern;        // below the home; "*" stands for one segment, a final "**" for any below
    std::vector<Args> readers;  // none: `why` says why no command is run
    std::string why;
    bool always = true;  // false: a file that a home made this way holds only at times
};

Row read_by(std::string pattern, std::vector<Args> readers, bool always = true) {
    return Row{std::move(pattern), std::move(readers), "", always};
}
Row unread(std::string pattern, std::string why, bool always = true) {
    return Row{std::move(pattern), {}, std::move(why), always};
}

// Which commands read each file, as a trace of the commands over such a home
// shows; a file read by a command and by the daemon is met through the
// command, which is cheaper and says what it met where the user looks.
const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        read_by("adapters/*/manifest.toml", {adapter_list}),
        read_by("adapters/*/record.toml", {adapter_list, endpoint_list}),
        read_by("adapters/_shipped/*/manifest.toml", {{"install", "--no-path", "--dir", "bin"}}),
        unread("adapters/_shipped/**", "the shipped adapters' own scripts, run by the hosted shell, not by vyn"),
        read_by("brain.ready", {daemon_start}),
        read_by("daemon-effects.log", {daemon_start}),
        read_by("daemon-stop.inhibit", {node_status, send_ghost}),
        read_by("daemon.json", {node_status, subnet_status}),
        read_by("daemon.lock", {node_status, send_ghost}),
        read_by("daemon.pid", {node_status}),
        read_by("daemon.stopping", {node_status, send_ghost}),
        unread("docs/**", "pages the daemon's docs server sends as they are; no command reads them"),
        read_by("identity/advertise-now", {daemon_start}, false),
        read_by("identity/attachment.json", {daemon_start}),
        read_by("identity/cli-ops.json", {daemon_start}),
        read_by("identity/epoch", {daemon_start}),
        read_by("identity/inbound.json", {subnet_status}),
        read_by("identity/lookup-spent", {daemon_start}, false),
        read_by("identity/node.key", {node_status, send_ep1}),
        read_by("identity/notifs.db", {notif_list}),
        read_by("identity/notifs.db-shm", {notif_list}, false),
        read_by("identity/notifs.db-wal", {notif_list}, false),
        read_by("identity/pump-health.json", {node_status}),
        read_by("identity/pump-heartbeat.json", {daemon_start}),
        read_by("identity/registry/*.json", {subnet_status, endpoint_list}),
        read_by("identity/roster.json", {subnet_status, endpoint_list}),
        read_by("identity/subnet.json", {subnet_status, notif_list}),
        read_by("identity/trust/access.json", {node_access, send_ep1}),
        read_by("identity/visibility.json", {endpoint_list}),
        read_by("identity/*.lock", {daemon_start}),
        unread("identity/trust/*.lock", "a lock file, opened only to be locked by a writer of its store"),
        read_by("index/project-index-stats.json", {node_status}),
        read_by("index/project-index.json", {endpoint_list}),
        unread("index/invalidations", "the project index's change log, read only as the index is rebuilt", false),
        unread("index/invalidations.tmp", "the change log's next copy, never read", false),
        read_by("logs/daemon.stderr.log", {daemon_start}),
        read_by("messages/index.db", {send_ep1}),
        read_by("messages/index.db-shm", {send_ep1}, false),
        read_by("messages/index.db-wal", {send_ep1}, false),
        read_by("net-port", {daemon_start}),
        read_by("qavery/.owners/by-dir/*", {session_start}),
        unread("qavery/.owners/*/*", "owner entries of sessions gone, looked up only for a caller inside a session"),
        read_by("qavery/.owners/complete", {endpoint_list, send_ep1}),
        read_by("qavery/.registry", {endpoint_list, send_ep1}),
        read_by("qavery/.registry-shm", {endpoint_list, send_ep1}, false),
        read_by("qavery/.registry-wal", {endpoint_list, send_ep1}, false),
        read_by("qavery/*/.activity", {session_start}),
        read_by("qavery/*/.idle", {session_start}, false),
        read_by("qavery/*/.has-messages", {send_ep1}, false),
        unread("qavery/*/.*.lock", "a lock file, opened only to be locked by a writer of the endpoint's records"),
        read_by("qavery/*/api.token", {session_start}),
        read_by("qavery/*/info.json", {endpoint_list, send_ep1}),
        read_by("qavery/*/io-events.log", {session_start}),
        read_by("qavery/*/last-msg-in.json", {session_start}),
        read_by("qavery/*/sessions.log", {session_start}),
        read_by("qavery/*/spool.db", {send_ep1}),
        read_by("qavery/*/.translation-errors", {session_start}),
        unread("recent_home", "read only by the picker of `vyn go` on a terminal"),
        unread("recent_home_projects/*", "read only by the picker of `vyn go` on a terminal"),
        read_by("serve/registry", {daemon_start}),
        read_by("serve/registry.lock", {daemon_start}),
    };
    return rows;
}

bool segment_matches(std::string_view pattern, std::string_view name) {
    if (pattern == "*") return true;
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == name;
    const auto head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

bool matches(const std::string& pattern, const std::string& file) {
    std::vector<std::string_view> p, f;
    for (auto part : std::views::split(std::string_view(pattern), '/')) p.emplace_back(part.begin(), part.end());
    for (auto part : std::views::split(std::string_view(file), '/')) f.emplace_back(part.begin(), part.end());
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == "**") return f.size() > i;
        if (i >= f.size() || !segment_matches(p[i], f[i])) return false;
    }
    return p.size() == f.size();
}

// The first row that names the file: rows are in an order where the more
// particular come first.
const Row* row_of(const std::string& file) {
    for (const auto& row : table())
        if (matches(row.pattern, file)) return &row;
    return nullptr;
}

// The home after a day's use, made by the binary.
class UsedHome {
  public:
    UsedHome() {
        env_.root = dir_.path / "template";
        fs::create_directories(env_.home() / "identity");
        fs::create_directories(env_.run());
        fs::create_directories(env_.root / "proj");
        fs::permissions(env_.home(), fs::perms::owner_all);
        fs::permissions(env_.run(), fs::perms::owner_all);
        // A member of one subnet, whose seed is a secret of the home.
        store::SubnetSeed seed{};
        seed.fill(0x5c);
        store::SubnetStore subnets;
        if (!store::subnet_store_add_joined(subnets, "lab", seed, 1, std::nullopt, std::nullopt) ||
            !store::subnet_store_write(subnets, env_.home() / "identity/subnet.json"))
            throw std::runtime_error("cannot write the subnet store");
        std::string seed_hex;
        for (auto b : seed) seed_hex += fmt::format("{:02x}", b);
        secrets_.push_back(seed_hex);
        // The relay's password is the secret daemon.json holds.
        testing::write_text(env_.home() / "daemon.json", "{\"relay_password\":\"" + relay_secret + "\"}\n");
        fs::permissions(env_.home() / "daemon.json", fs::perms::owner_read | fs::perms::owner_write);
        secrets_.push_back(relay_secret);

        step({"install", "--no-path", "--dir", (env_.root / "bin").string()});
        step({"node", "start"}, daemon_bound);
        step({"endpoint", "create", "ep1", "--adapter", "bash", "--cwd", (env_.root / "proj").string()});
        step({"endpoint", "start", "ep1"}, daemon_bound);
        test_support::eventually([&] { return fs::exists(env_.home() / "qavery/ep1/.activity"); }, 20s);
        step({"send", "ep1"});
        step({"subnet", "notify", "--target", "lab", "--from", "ep1", "hello there"});
        testing::write_text(env_.root / "served.txt", "served\n");
        step({"serve", "add", (env_.root / "served.txt").string()});
        // The peer network's pump writes its records a moment after the start.
        test_support::eventually(
            [&] {
                return std::ranges::all_of(
                    std::vector<std::string>{"identity/pump-heartbeat.json", "identity/pump-health.json",
                                             "identity/roster.json", "identity/registry/lab.json"},
                    [&](const std::string& f) { return fs::exists(env_.home() / f); });
            },
            30s);
        step({"endpoint", "stop", "ep1"});
        step({"node", "stop"}, daemon_bound);
        end_processes_of(env_);
        for (const fs::path secret : {"identity/node.key", "qavery/ep1/api.token"}) {
            const std::string text = read_file(env_.home() / secret);
            if (text.size() >= 16) secrets_.push_back(text);
        }
    }
    ~UsedHome() { end_processes_of(env_); }

    const HomeEnv& env() const { return env_; }
    const std::string& log() const { return log_; }
    const std::vector<std::string>& secrets() const { return secrets_; }
    const fs::path& scratch() const { return dir_.path; }

    // Every entry below the home that is not a folder, as a path below it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(env_.home()); it != fs::recursive_directory_iterator(); ++it)
            if (!it->is_directory()) out.push_back(it->path().lexically_relative(env_.home()).string());
        std::ranges::sort(out);
        return out;
    }

  private:
    void step(const Args& args, std::chrono::milliseconds bound = command_bound) {
        auto ran = run_in(env_, args, bound);
        log_ += "vyn";
        for (const auto& a : args) log_ += " " + a;
        log_ += fmt::format(" → {}{}\n{}{}", ran.exit_code, ran.ended ? "" : " (hung)", ran.out, ran.err);
    }

    test_support::TempDir dir_;
    HomeEnv env_;
    std::string log_;
    std::vector<std::string> secrets_;
};

enum class Kind { Fifo, LinkOut, HardLinkOut };
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Fifo: return "a FIFO";
        case Kind::LinkOut: return "a link to a file outside";
        case Kind::HardLinkOut: return "a second name of a file outside";
    }
    return "";
}

// Makes `file` below the case's home the kind of entry asked for; the file
// outside holds what the home's file held, open to others as a file of
// someone's own might be, so that a follow, a write or a change of mode
// through the name shows there.
void plant(Kind kind, const fs::path& file, const fs::path& outside) {
    const std::string bytes = read_file(file);
    fs::remove(file);
    fs::create_directories(outside);
    testing::write_text(outside / "sentinel", "someone else's\n");
    switch (kind) {
        case Kind::Fifo:
            if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + file.string());
            return;
        case Kind::LinkOut:
        case Kind::HardLinkOut:
            testing::write_text(outside / "target", bytes);
            fs::permissions(outside / "target", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
            if (kind == Kind::LinkOut)
                fs::create_symlink(outside / "target", file);
            else
                fs::create_hard_link(outside / "target", file);
            return;
    }
}

// A copy of the used home, in a folder of the case's own.
HomeEnv copy_of(const UsedHome& used, const std::string& name) {
    HomeEnv env;
    env.root = used.scratch() / name;
    fs::create_directories(env.root);
    fs::copy(used.env().home(), env.home(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::permissions(env.home(), fs::perms::owner_all);
    fs::create_directories(env.run());
    fs::permissions(env.run(), fs::perms::owner_all);
    return env;
}

// A daemon of a sanitized build on a loaded machine can come up later than
// one start window: a start that says only that is tried again, as a user
// would, so that what is held against it is what the file made it do.
Ran start_or_run(const HomeEnv& env, const Args& args, bool daemon) {
    Ran ran = run_in(env, args, daemon ? daemon_bound : command_bound);
    for (int again = 0; daemon && again < 2 && ran.err.find("within the start window") != std::string::npos; ++again)
        ran = run_in(env, args, daemon_bound);
    return ran;
}

std::string shown(const Ran& ran) { return "\n  out: " + ran.out + "\n  err: " + ran.err; }

// What one reader made of a home: its own run (the one whose exit is
// compared), everything it and the runs around it said, their line codes,
// and what went wrong on the way.
struct Met {
    Ran ran;
    std::string said;
    std::set<std::string> codes;
    std::vector<std::string> faults;
};

void take(Met& met, const Ran& ran, const std::string& what) {
    met.said += ran.out + ran.err;
    for (auto& c : line_codes(ran.err)) met.codes.insert(c);
    if (!ran.ended) met.faults.push_back(what + " did not end within its bound" + shown(ran));
}

Met meet(const HomeEnv& env, const Args& reader, const std::string& what) {
    Met met;
    Args args = reader;
    if (args.front() == "install") args.back() = (env.root / "bin").string();
    const bool daemon = reader == daemon_start || reader == session_start;
    // The session says it is idle through its hooks, which stamp .idle (and
    // .activity): each step waits for a stamp newer than its own start (a
    // moment's grace for the file system's coarser clock), which a case
    // whose file is .idle itself waits out.
    const fs::path idle = env.home() / "qavery/ep1/.idle";
    auto idle_since = [&](fs::file_time_type since) {
        test_support::eventually(
            [&] {
                std::error_code ec;
                return fs::is_regular_file(fs::symlink_status(idle)) && fs::last_write_time(idle, ec) >= since;
            },
            command_bound);
    };
    if (reader == session_start) take(met, start_or_run(env, daemon_start, true), what + ": its daemon's start");
    auto since = fs::file_time_type::clock::now() - 50ms;
    met.ran = start_or_run(env, args, daemon);
    take(met, met.ran, what);
    if (reader == session_start) {
        idle_since(since);
        since = fs::file_time_type::clock::now() - 50ms;
        take(met, run_in(env, send_ep1, command_bound), what + ": a send to it");
        idle_since(since);
        take(met, run_in(env, {"endpoint", "stop", "ep1"}, command_bound), what + ": its stop");
    }
    if (daemon) {
        take(met, run_in(env, {"node", "stop"}, daemon_bound), what + ": the daemon's stop");
        if (daemon::daemon_instance_guard_held(env.home()))
            met.faults.push_back(what + ": a daemon stayed behind its stop");
        if (const fs::path log = env.home() / "logs/daemon.stderr.log"; fs::is_regular_file(fs::symlink_status(log)))
            met.said += read_file(log);
    }
    // A reading command that brought a daemon up leaves it behind.
    if (daemon || daemon::daemon_instance_guard_held(env.home())) end_processes_of(env);
    return met;
}

struct Baseline {
    int exit_code = -1;
    std::set<std::string> codes;
};

// What a reader does in a home whose files are all as they were made.
Baseline baseline_of(const UsedHome& used, const Args& reader, const std::string& name) {
    HomeEnv env = copy_of(used, name);
    const Met met = meet(env, reader, "untouched");
    fs::remove_all(env.root);
    return {met.ran.exit_code, met.codes};
}

// One file made one kind of entry, met by every reader of it: the faults
// found, one line each.
std::vector<std::string> run_case(const UsedHome& used, const std::string& file, Kind kind,
                                  const std::map<Args, Baseline>& baselines, const std::string& name) {
    std::vector<std::string> faults;
    const Row& row = *row_of(file);
    HomeEnv env = copy_of(used, name);
    const fs::path planted = env.home() / file, outside = env.root / "outside";
    plant(kind, planted, outside);
    const auto outside_before = tree_state(outside);
    const std::string what = file + " as " + kind_name(kind) + " × vyn ";
    for (const auto& reader : row.readers) {
        const std::string said_what = what + reader.front() + " " + reader.at(1);
        Met met = meet(env, reader, said_what);
        faults.insert(faults.end(), met.faults.begin(), met.faults.end());
        const Baseline& base = baselines.at(reader);
        std::vector<std::string> new_codes;
        std::ranges::set_difference(met.codes, base.codes, std::back_inserter(new_codes));
        if (met.ran.ended && (met.ran.exit_code != base.exit_code || !new_codes.empty()) &&
            !names(met.said, planted))
            faults.push_back(fmt::format("{}: ended {} (untouched: {}) saying {} but named no {}{}", said_what,
                                         met.ran.exit_code, base.exit_code, fmt::join(new_codes, ", "),
                                         planted.string(), "\n" + met.said));
        for (const auto& secret : used.secrets())
            if (met.said.find(secret) != std::string::npos)
                faults.push_back(said_what + ": a secret of the home was shown" + shown(met.ran));
    }
    if (tree_state(outside) != outside_before)
        faults.push_back(what + "...: a file outside the home was changed, re-moded or removed");
    fs::remove_all(env.root);
    return faults;
}

TEST(HomeFileTable, EveryFileOfAUsedHomeAsAFifoOrALinkOutIsMetInTimeByNameAndChangesNothingOutside) {
    const UsedHome used;
    const auto files = used.files();
    ASSERT_TRUE(std::ranges::find(files, "qavery/ep1/spool.db") != files.end())
        << "the home was not used as meant:\n" << used.log();

    // The table stays true: every file is in it, and every file it says a
    // home holds is there.
    for (const auto& file : files)
        EXPECT_NE(row_of(file), nullptr) << file << ": a home file the table does not name; say who reads it";
    for (const auto& row : table())
        if (row.always) {
            EXPECT_TRUE(std::ranges::any_of(files, [&](const auto& f) { return matches(row.pattern, f); }))
                << row.pattern << ": the table names a file the home no longer holds\n" << used.log();
        }

    std::map<Args, Baseline> baselines;
    for (const auto& row : table())
        for (const auto& reader : row.readers)
            if (!baselines.contains(reader))
                baselines[reader] = baseline_of(used, reader, "base" + std::to_string(baselines.size()));

    struct Case {
        std::string file;
        Kind kind;
    };
    std::vector<Case> cases;
    for (const auto& file : files)
        if (const Row* row = row_of(file); row && !row->readers.empty())
            for (Kind kind : {Kind::Fifo, Kind::LinkOut, Kind::HardLinkOut}) cases.push_back({file, kind});

    std::mutex lock;
    std::vector<std::string> faults;
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> workers;
        for (unsigned w = 0; w < cases_at_once; ++w)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < cases.size();) {
                    std::vector<std::string> found;
                    try {
                        found = run_case(used, cases[i].file, cases[i].kind, baselines, "case" + std::to_string(i));
                    } catch (const std::exception& e) {
                        found.push_back(cases[i].file + ": " + e.what());
                    }
                    std::lock_guard held(lock);
                    faults.insert(faults.end(), found.begin(), found.end());
                }
            });
    }
    for (const auto& fault : faults) ADD_FAILURE() << fault;
}

}  // namespace vyn::home_file_table_e2e_test
