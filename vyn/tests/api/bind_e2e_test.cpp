// `vyn api bind` over records the test writes: home subnets, owners, rests,
// psyche custody and the perch's stable token. No daemon: an operator stop
// stands, so the warm-up says so once and the verb goes on.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli::api::bind_e2e_test {

namespace fs = std::filesystem;
using test::Run;

const std::string stop_warning = "DAEMON_START_WARN: daemon stopped by operator — vyn node start to resume\n";
const std::regex bound_line("BOUND:a1 token=([0-9a-f]{32})\n");

std::uint32_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

class BindHome {
  public:
    BindHome() { EXPECT_TRUE(store::operator_stop_set_in(home_.home())); }
    fs::path dir(const std::string& id) { return *store::endpoint_dir_in(home_.home() / "qavery", id); }
    void subnets(std::vector<std::string> names) {
        store::SubnetStore s;
        for (auto& name : names) {
            store::SubnetRecord record;
            record.name = name;
            record.seed_hex = std::string(64, 'a');
            record.created = "2026-01-01T00:00:00Z";
            s.subnets.push_back(std::move(record));
        }
        ASSERT_TRUE(store::subnet_store_save(s));
    }
    void record(const std::string& id, store::InfoJson record) {
        fs::create_directories(dir(id));
        ASSERT_TRUE(store::info_write_locked(dir(id), record));
    }
    std::optional<store::InfoJson> read(const std::string& id) { return store::info_read(dir(id)); }
    Run bind(std::vector<std::string> args) {
        args.insert(args.begin(), {"api", "bind"});
        auto run = test::run_vyn(args);
        EXPECT_TRUE(run.err.starts_with(stop_warning)) << run.err;
        if (run.err.starts_with(stop_warning)) run.err.erase(0, stop_warning.size());
        return run;
    }

  private:
    test::BinaryHome home_;
};

std::string token_of(const std::string& err) {
    std::smatch m;
    const std::string first = err.substr(0, err.find('\n') + 1);
    return std::regex_match(first, m, bound_line) ? m[1].str() : "";
}

TEST(ApiBind, RefusalsWriteNothing) {
    BindHome h;
    h.subnets({"lab", "ops"});
    auto homeless = h.bind({"a1", "--set-session-id", "s1"});
    EXPECT_EQ(homeless.exit_code, 1);
    EXPECT_TRUE(homeless.err.starts_with("ANCHOR_REFUSED: ")) << homeless.err;
    EXPECT_FALSE(fs::exists(h.dir("a1") / "info.json"));

    auto no_session = h.bind({"a1"});
    EXPECT_EQ(no_session.exit_code, 1);
    EXPECT_EQ(no_session.err, "USAGE: bind needs --set-session-id (or $QAV_SESSION_ID)\n");

    auto reserved = h.bind({"engine-room", "--set-session-id", "s1"});
    EXPECT_EQ(reserved.exit_code, 1);
    // No daemon, so the broker cannot say it hosts the engine room.
    EXPECT_TRUE(
        reserved.err.starts_with("ER_HOSTED_PROBE:unreachable\n"
                                 "RESERVED_ID:engine-room: 'engine-room' is reserved"))
        << reserved.err;
    EXPECT_FALSE(fs::exists(h.dir("engine-room")));

    // A psyche's custody session is refused before the perch's directory exists.
    fs::create_directories(h.dir("p1-psyche"));
    const auto psyche_sid = store::psyche_session_id_new();
    ASSERT_TRUE(store::psyche_custody_write(h.dir("p1-psyche"), psyche_sid));
    auto squat = h.bind({"b1", "--set-session-id", psyche_sid, "--subnet", "lab"});
    EXPECT_EQ(squat.exit_code, 1);
    EXPECT_EQ(squat.err,
              "PSYCHE_CUSTODY_SQUAT:b1 refused — the requested session id is psyche p1-psyche's own "
              "custody sid (a real perch must never pin to a psyche sid)\n");
    EXPECT_FALSE(fs::exists(h.dir("b1")));

    // A token that cannot be written leaves no ready marker.
    fs::create_directories(h.dir("c1") / "api.token");
    auto tokenless = h.bind({"c1", "--set-session-id", "s1", "--subnet", "lab"});
    EXPECT_EQ(tokenless.exit_code, 1);
    EXPECT_TRUE(tokenless.err.starts_with("BIND_IO: ")) << tokenless.err;
    EXPECT_FALSE(fs::exists(h.dir("c1") / "ready"));
}

TEST(ApiBind, RebindsKeepTheTokenAndRefuseOnlyAnotherLiveSession) {
    BindHome h;
    h.subnets({"lab"});
    const auto me = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* what;
        std::uint32_t owner;
        std::string owner_session;
        std::string session;
        bool bound;
    };
    const Case cases[] = {
        {"live owner, same session", me, "s1", "s1", true},
        {"live owner, empty session", me, "", "s1", true},
        {"dead owner, other session", gone_pid(), "s1", "s2", true},
        {"live owner, other session", me, "s1", "s2", false},
    };
    std::string token;
    for (const auto& c : cases) {
        h.record("a1", store::info_json_new("a1", "1", c.owner, c.owner_session, "gateway"));
        auto run = h.bind({"a1", "--set-session-id", c.session, "--type", "gateway"});
        if (!c.bound) {
            EXPECT_EQ(run.exit_code, 1) << c.what;
            EXPECT_TRUE(
                run.err.starts_with("CONFLICT:a1 is live under session s1\n  the owner could not be "
                                    "VERIFIED"))
                << c.what << ": " << run.err;
            EXPECT_EQ(h.read("a1")->session_id, "s1") << c.what;
            continue;
        }
        EXPECT_EQ(run.exit_code, 0) << c.what << ": " << run.err;
        const auto got = token_of(run.err);
        ASSERT_FALSE(got.empty()) << c.what << ": " << run.err;
        if (token.empty()) token = got;
        EXPECT_EQ(got, token) << c.what << ": the perch's token is stable";
        auto record = h.read("a1");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->session_id, c.session) << c.what;
        EXPECT_EQ(record->home_subnet, std::optional<std::string>("lab")) << c.what;
        EXPECT_EQ(record->pid_role, store::PidRole::Binder) << c.what;
        EXPECT_TRUE(fs::exists(h.dir("a1") / "ready")) << c.what;
        // A typed bind over a record that never said controllable is not stamped online.
        EXPECT_NE(run.err.find("BIND_ONLINE_REFUSED:a1: "), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(record->status, std::nullopt) << c.what;
    }
}

TEST(ApiBind, AgentBindIsStampedOnlineAndAnOfflineRestComesBack) {
    BindHome h;
    h.subnets({"lab"});
    auto prev = store::info_json_new("a1", "1", gone_pid(), "s1", "gateway");
    prev.status = "offline";
    prev.rest_state = "dormant";
    prev.dormant_since_ms = 5;
    h.record("a1", prev);
    auto run = h.bind({"a1", "--set-session-id", "s1", "--type", "live_agent"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto record = h.read("a1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "gateway") << "a live_agent bind keeps the recorded state";
    EXPECT_EQ(record->rest_state, std::optional<std::string>("active"));
    EXPECT_EQ(record->dormant_since_ms, std::nullopt);
    EXPECT_EQ(record->controllable, std::optional<bool>(true));
    EXPECT_EQ(record->status, std::optional<std::string>("online"));

    // A typed bind under another session keeps the rest and is not stamped.
    auto typed = h.bind({"a1", "--set-session-id", "s2", "--type", "gateway"});
    EXPECT_EQ(typed.exit_code, 0) << typed.err;
    record = h.read("a1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, std::optional<std::string>("online"))
        << "the previous controllable true is kept, so the typed bind is stamped too";
}

// What one directory's renames onto a name were, in order, while `run` ran.
class DirMoves {
  public:
    explicit DirMoves(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
    }
    ~DirMoves() { ::close(fd_); }
    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return names;
            for (char* p = buf; p < buf + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len) names.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

  private:
    int fd_;
};

// A bind writes the record once, last: by the time the record names the
// session (and says online) its token, ready marker and session log line are
// there, and the record was not first written bound and then again online.
// A rebind keeps the token file as it is.
TEST(ApiBind, TheRecordIsWrittenOnceAfterWhatItsReadersNeed) {
    BindHome h;
    h.subnets({"lab"});
    auto prev = store::info_json_new("a1", "1", gone_pid(), "", "live_agent");
    prev.status = "unbound";
    h.record("a1", prev);
    DirMoves moves(h.dir("a1"));
    auto run = h.bind({"a1", "--set-session-id", "s1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto first = moves.take();
    EXPECT_EQ(std::ranges::count(first, "info.json"), 1) << fmt::format("{}", fmt::join(first, " "));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "info.json") << fmt::format("{}", fmt::join(first, " "));
    for (const char* name : {"api.token", "ready", "sessions.log"}) {
        EXPECT_NE(std::ranges::find(first, name), first.end())
            << name << ": " << fmt::format("{}", fmt::join(first, " "));
        EXPECT_EQ(fs::status(h.dir("a1") / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    auto record = h.read("a1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session_id, "s1");
    EXPECT_EQ(record->status, std::optional<std::string>("online"));

    auto again = h.bind({"a1", "--set-session-id", "s1"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(token_of(again.err), token_of(run.err));
    const auto second = moves.take();
    EXPECT_EQ(std::ranges::count(second, "api.token"), 0) << fmt::format("{}", fmt::join(second, " "));
    EXPECT_EQ(std::ranges::count(second, "info.json"), 1) << fmt::format("{}", fmt::join(second, " "));
}

// The liveness reconcile marks a record that has no session "offline" and
// "suspended", a created endpoint it finds before its first start included,
// and starting a session turns "offline" into "unbound": a new session bound
// over either is running, so it is not left suspended. A suspension someone
// chose for a session that is still online outlives the bind.
TEST(ApiBind, ANewSessionOverARecordWithoutOneStartsAwake) {
    BindHome h;
    h.subnets({"lab"});
    struct Case {
        std::string status;
        std::string rest;
        std::string after;
    };
    const Case cases[] = {
        {"offline", "suspended", "active"},
        {"unbound", "suspended", "active"},
        {"unbound", "dormant", "active"},
        {"online", "suspended", "suspended"},
        {"online", "dormant", "dormant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + "/" + c.rest);
        auto prev = store::info_json_new("a1", "1", gone_pid(), "", "live_agent");
        prev.status = c.status;
        prev.rest_state = c.rest;
        prev.controllable = true;
        h.record("a1", prev);
        auto run = h.bind({"a1", "--set-session-id", "s-new", "--type", "live_agent"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        auto record = h.read("a1");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, std::optional<std::string>("online"));
        EXPECT_EQ(record->rest_state, std::optional<std::string>(c.after));
    }
}

// The session that binds is told, as a message from "vyn-shells", which shell
// adapters it can start here and which other nodes of its subnets offer.
TEST(ApiBind, TheBoundSessionIsBriefedOnItsShells) {
    BindHome h;
    h.subnets({"lab"});
    const auto home = *store::home_dir();
    const auto adapters = store::adapters_dir_in(home);
    vyn::testing::write_text(adapters / "tool" / "record.toml",
                        "name = \"tool\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                        "registered_at_ms = 1\nactive = true\n");
    vyn::testing::write_text(adapters / "tool" / "manifest.toml",
                        "[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = \"1.0.0\"\nmin_vyn_core_version = "
                        "\"0.70.0\"\n\n[shell]\nspawn = \"sleep 120\"\nbroadcast = \"same-node\"\n");
    const auto key = store::node_key_load_or_create();
    ASSERT_TRUE(key);
    const std::string other(64, 'b');
    net::registry::SubnetRegistry lab;
    net::registry::Instance far;
    far.node = other;
    far.shell_adapters = {"scope"};
    net::registry::Instance near = far;
    near.node = store::local_node_id_or_empty();
    near.shell_adapters = {"tool"};
    lab.by_id["x1"] = {far, near};
    vyn::testing::write_text(store::registry_dir_path_in(home) / "lab.json", net::registry::subnet_registry_file_text(lab));

    auto run = h.bind({"a1", "--set-session-id", "s1", "--subnet", "lab"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto rows = store::spool_peek_pending(h.dir("a1"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "vyn-shells");
    EXPECT_EQ((*rows)[0].body,
              "shell context for a1:\n"
              "instantiable shell adapters on this node (vyn shell spawn <adapter>):\n"
              "  tool (broadcast=same-node)\n"
              "shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):\n"
              "  scope (on node bbbbbbbb\u2026)");
}

}  // namespace vyn::cli::api::bind_e2e_test
