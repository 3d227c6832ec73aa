/*
 * Follows a message from the send calls to one of two ends: a live listener, found through its
 * registry row, or the spool database in the endpoint directory. The fixture builds a temporary
 * home with endpoint records, and reading the spool back shows where a message ended up. LiveAgent
 * plays a recipient that keeps receiving, while other tests use dead rows, idle listeners or
 * unusable databases to force the fallback. A message handed over live must leave no spool row,
 * and a spooled one must not reach the listener as well.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyn/msg/listener.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/sqlite.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/testing/children.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::msg {
namespace {

using namespace std::chrono_literals;
using Kind = LocalSendOutcome::Kind;
using test_support::eventually;
using test_support::gone_pid;
using test_support::ScopedEnv;
using test_support::TempDir;

// The defaulted comparison lets a test compare the whole spool, in order, with one expected list.
struct SpoolRow {
    std::string from, body, window;
    bool ephemeral = false;
    bool operator==(const SpoolRow&) const = default;
};

class LocalSend : public ::testing::Test {
  protected:
    // The home comes first because members are initialised in declaration order and both the
    // environment setting and the root are built from its path.
    TempDir home;
    ScopedEnv env{"VYN_HOME", home.path.c_str()};
    std::filesystem::path root = home.path / "qavery";

    std::filesystem::path dir(std::string_view id) { return root / std::string(id); }

    // An endpoint with a record; `ready` adds the readiness marker.
    void perch(std::string_view id, bool ready, std::optional<std::string> status = std::nullopt) {
        std::filesystem::create_directories(dir(id));
        // The record carries the pid of the test itself, so it names a process that is running.
        auto record =
            store::info_json_new(id, "1", static_cast<std::uint32_t>(::getpid()), "sess", "ready_agent");
        record.status = status;
        ASSERT_TRUE(store::info_write_locked(dir(id), record));
        if (ready) std::ofstream(dir(id) / "ready").put('\n');
    }

    std::vector<SpoolRow> spool_rows(std::string_view id) {
        std::vector<SpoolRow> rows;
        // An endpoint that never had a message has no database, and that counts as no rows rather
        // than as a failed open.
        if (!std::filesystem::exists(dir(id) / "spool.db")) return rows;
        auto db = store::spool_open(dir(id));
        EXPECT_TRUE(db);
        // The column name is quoted because WINDOW is an SQL keyword. Ordering by id gives the
        // rows in the order they were stored.
        auto st = db->prepare("SELECT from_id, body, \"window\", ephemeral FROM messages ORDER BY id");
        EXPECT_TRUE(st) << st.error().text();
        while (st->step().value_or(false))
            rows.push_back(
                {st->column_text(0), st->column_text(1), st->column_text(2), st->column_int64(3) != 0});
        return rows;
    }
};

// A listener for `id` whose holder receives on its own thread, as `vyn ready` does.
class LiveAgent {
  public:
    // The 50 ms poll also limits how long an idle thread takes to notice a stop request. A failed
    // bind throws from value() before any thread is started.
    LiveAgent(const std::filesystem::path& root, std::string_view id)
        : listener_(msg_listener_bind_in(root, id, 50ms).value()), thread_([this](std::stop_token stop) {
              while (!stop.stop_requested())
                  if (auto f = msg_listener_recv(listener_)) {
                      std::lock_guard lock(mutex_);
                      frames_.push_back(std::move(*f));
                  }
          }) {}
    std::vector<MsgFrame> frames() {
        // The caller gets a copy made under the lock, so it can inspect the frames while the
        // thread goes on adding more.
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    MsgListener listener_;
    std::mutex mutex_;
    std::vector<MsgFrame> frames_;
    // Declared last so that the listener, mutex and vector exist before the thread uses them.
    // Destruction runs in reverse, so the thread is stopped and joined before they go.
    std::jthread thread_;
};

// Binds a port to learn a free number, then closes it on return, so a connection there is refused
// unless something else takes the port in the meantime.
std::uint16_t closed_port() {
    auto l = sys::tcp_listen_loopback().value();
    return sys::tcp_local_addr(l.get()).value().port;
}

TEST_F(LocalSend, BlankBodiesAndMissingPerchesWriteNothing) {
    perch("bob", false);
    // U+3000 is the ideographic space, so blank is judged by Unicode whitespace and not by ASCII
    // alone.
    EXPECT_EQ(msg_send_local("bob", "alice", " \n\t\u3000", root, "default", false).kind, Kind::Empty);
    EXPECT_EQ(msg_send_local("nobody", "alice", "hi", root, "default", false).kind, Kind::NoPerch);
    // Ids that are not a single path segment are treated like a missing endpoint, even though bob
    // itself exists.
    EXPECT_EQ(msg_send_local("../bob", "alice", "hi", root, "default", false).kind, Kind::NoPerch);
    EXPECT_EQ(msg_send_local("bob/..", "alice", "hi", root, "default", false).kind, Kind::NoPerch);
    EXPECT_TRUE(spool_rows("bob").empty());
    EXPECT_FALSE(std::filesystem::exists(dir("nobody")));
    EXPECT_FALSE(std::filesystem::exists(dir("bob") / ".has-messages"));
}

TEST_F(LocalSend, ARecordWithoutAListenerGetsTheMessageSpooledInEveryWindow) {
    perch("bob", false);
    for (const char* window : {"default", "idle_only", "active_only"}) {
        // The body starts with a space that the stored row lacks: " hi default" is kept as "hi
        // default".
        auto out = msg_send_local("bob", "alice", std::string(" hi ") + window, root, window, true);
        EXPECT_EQ(out.kind, Kind::Spooled) << window;
        EXPECT_EQ(out.code(), 1);
    }
    EXPECT_EQ(spool_rows("bob"), (std::vector<SpoolRow>{{"alice", "hi default", "default", true},
                                                        {"alice", "hi idle_only", "idle_only", true},
                                                        {"alice", "hi active_only", "active_only", true}}));
    EXPECT_TRUE(std::filesystem::exists(dir("bob") / ".has-messages"));
}

TEST_F(LocalSend, ALiveListenerGetsThePreparedBodyUnlessTheWindowIsActiveOnly) {
    perch("bob", true);
    LiveAgent bob(root, "bob");
    const std::string body =
        "  <EVENT type=\"msg\" from=\"alice\" mnemonics-json=\"[1]\" trust-warning=\"w\">hi</EVENT>\n";

    auto out = msg_send_local("bob", "alice", body, root, "default", false);
    EXPECT_EQ(out.kind, Kind::Live);
    EXPECT_EQ(out.code(), 0);
    ASSERT_TRUE(eventually([&] { return bob.frames().size() == 1; }));
    // Preparation has trimmed the outer whitespace and removed the monics and warning attributes,
    // which a sender could otherwise write for itself. The type, from and text stay.
    EXPECT_EQ(bob.frames()[0], (MsgFrame{"alice", "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>"}));
    EXPECT_TRUE(spool_rows("bob").empty());

    EXPECT_EQ(msg_send_local("bob", "alice", "later", root, "active_only", false).kind, Kind::Spooled);
    EXPECT_EQ(spool_rows("bob"), (std::vector<SpoolRow>{{"alice", "later", "active_only", false}}));
    // Absence cannot be waited for, so the test allows two poll intervals for a wrongly delivered
    // frame to turn up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bob.frames().size(), 1u);

    // Guarded delivery prepares the body too; deliver-or-spool passes it unchanged.
    EXPECT_EQ(msg_deliver_guarded("bob", "alice", body, root).kind, Kind::Live);
    EXPECT_EQ(msg_deliver_or_spool("bob", "alice", body, root).kind, Delivery::Kind::Live);
    ASSERT_TRUE(eventually([&] { return bob.frames().size() == 3; }));
    // The two sends run one after the other and a single thread receives them, so index 1 is the
    // guarded delivery and index 2 the unprepared one.
    EXPECT_EQ(bob.frames()[1].body, "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>");
    EXPECT_EQ(bob.frames()[2].body, body);
}

TEST_F(LocalSend, ARowWhoseProcessDiedIsRemovedAndTheMessageSpooled) {
    perch("bob", false);
    const std::string address = "127.0.0.1:" + std::to_string(closed_port());
    // The port refuses in both halves of this test; only the pid differs, and that decides whether
    // the row is removed.
    ASSERT_TRUE(store::registry_insert("bob", address, gone_pid(), root));
    EXPECT_EQ(msg_send_local("bob", "alice", "hi", root, "default", false).kind, Kind::Spooled);
    EXPECT_FALSE(store::registry_lookup_address("bob", root));

    // A row whose process still runs stays, even when its port refuses.
    ASSERT_TRUE(store::registry_insert("bob", address, static_cast<std::uint32_t>(::getpid()), root));
    EXPECT_EQ(msg_send_local("bob", "alice", "again", root, "default", false).kind, Kind::Spooled);
    EXPECT_EQ(store::registry_lookup_address("bob", root), address);
    EXPECT_EQ(spool_rows("bob").size(), 2u);
}

TEST_F(LocalSend, RowsOffTheLoopbackAreNeverDialled) {
    perch("bob", false);
    for (const char* address : {"10.255.255.1:80", "[2001:db8::1]:80", "not an address"}) {
        // The row names a running process, so the refusal cannot be put down to a dead owner. Each
        // insert replaces the row of the previous round.
        ASSERT_TRUE(store::registry_insert("bob", address, static_cast<std::uint32_t>(::getpid()), root));
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(msg_deliver_live("bob", "alice", "hi", root)) << address;
        // Never dialled: a dial off the loopback would run out the connect bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, live_connect_timeout) << address;
    }
}

TEST_F(LocalSend, AFailedSpoolWriteIsAFailureOfItsOwn) {
    perch("bob", false);
    std::filesystem::create_directories(dir("bob") / "spool.db");  // no database can open there
    auto out = msg_send_local("bob", "alice", "hi", root, "default", false);
    EXPECT_EQ(out.kind, Kind::SpoolFailed);
    EXPECT_EQ(out.code(), 4);
    EXPECT_FALSE(out.delivered());
    EXPECT_FALSE(out.spool_error.empty());
    // The marker announces waiting messages, so it must not appear when nothing was stored.
    EXPECT_FALSE(std::filesystem::exists(dir("bob") / ".has-messages"));

    // The other entry points must report the same failure, not pass it off as spooled.
    EXPECT_EQ(msg_deliver_guarded("bob", "alice", "hi", root).kind, Kind::SpoolFailed);
    EXPECT_EQ(msg_deliver_or_spool("bob", "alice", "hi", root).kind, Delivery::Kind::SpoolFailed);
    EXPECT_EQ(msg_spool_guarded_in(root, "bob", "alice", "hi").kind, Kind::SpoolFailed);
}

TEST_F(LocalSend, AFrameOverTheCapFallsBackToTheSpool) {
    perch("bob", true);
    LiveAgent bob(root, "bob");
    // The body alone fills the cap, so the sender name encoded with it pushes the payload over the
    // limit.
    std::string body(frame_max_payload, 'x');
    EXPECT_EQ(msg_send_local("bob", "alice", body, root, "default", false).kind, Kind::Spooled);
    auto rows = spool_rows("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body.size(), body.size());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bob.frames().empty());
}

TEST_F(LocalSend, AListenerThatDoesNotTakeTheFrameInTimeLeavesItInTheSpoolOnly) {
    perch("bob", true);
    // Bound but never receiving: the kernel still accepts the connection, so the sender gets as
    // far as waiting for a receipt.
    auto idle = msg_listener_bind_in(root, "bob", 50ms);
    ASSERT_TRUE(idle);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(msg_send_local("bob", "alice", "hi", root, "default", false).kind, Kind::Spooled);
    // The sender must wait out the handoff time before it falls back; 100 ms is allowed for timer
    // differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, live_handoff_timeout - 100ms);
    EXPECT_EQ(spool_rows("bob").size(), 1u);
    // The abandoned connection is not delivered a second time.
    EXPECT_FALSE(msg_listener_recv(*idle));
}

TEST_F(LocalSend, NeverHandsAMessageToAnotherUsersListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    perch("bob", true);
    // The pipe carries the port number from the child, which has to pick it after changing user,
    // to the parent.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The socket is opened after the change of user, so it belongs to the other user and not
        // to root.
        auto l = sys::tcp_listen_loopback();
        if (!l) ::_exit(4);
        std::uint16_t port = sys::tcp_local_addr(l->get()).value().port;
        (void)!::write(pipefd[1], &port, sizeof port);
        for (;;)
            ::pause();
    }
    ::close(pipefd[1]);
    // The parent has closed its write end, so a child that exits early makes the read return 0 and
    // the assertion fail instead of blocking for good.
    std::uint16_t port = 0;
    ASSERT_EQ(::read(pipefd[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(pipefd[0]);
    // The row claims the test's own running pid, so neither the registry nor the pid gives the
    // stranger away; that has to come from the connection.
    ASSERT_TRUE(store::registry_insert("bob", "127.0.0.1:" + std::to_string(port),
                                       static_cast<std::uint32_t>(::getpid()), root));
    EXPECT_EQ(msg_send_local("bob", "alice", "secret", root, "default", false).kind, Kind::Spooled);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(LocalSend, GuardedSpoolWriteNeedsARecordAndIgnoresTheListener) {
    perch("bob", true);
    LiveAgent bob(root, "bob");
    // No root is passed here, so the endpoint is found through VYN_HOME. The listener is up, yet
    // the note goes to the spool under the active_only window.
    EXPECT_EQ(msg_spool_guarded("bob", "alice", " note ").kind, Kind::Spooled);
    EXPECT_EQ(msg_spool_guarded("bob", "alice", "  ").kind, Kind::Empty);
    std::filesystem::create_directories(dir("ghost"));
    // A readiness marker without a record is not enough to accept a message.
    std::ofstream(dir("ghost") / "ready").put('\n');
    EXPECT_EQ(msg_spool_guarded("ghost", "alice", "x").kind, Kind::NoPerch);
    EXPECT_EQ(spool_rows("bob"), (std::vector<SpoolRow>{{"alice", "note", "active_only", false}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bob.frames().empty());
}

TEST_F(LocalSend, APerchIsLiveOnlyWithTheMarkerAndAnOnlineRecord) {
    perch("on", true, "online");
    perch("off", true, "offline");
    perch("nomark", false, "online");
    EXPECT_TRUE(perch_is_live("on"));
    EXPECT_FALSE(perch_is_live("off"));
    EXPECT_FALSE(perch_is_live("nomark"));
    // Having a record and being live are separate questions: this endpoint lacks only the marker.
    EXPECT_TRUE(perch_has_record("nomark"));
    EXPECT_FALSE(perch_has_record("nobody"));
    EXPECT_FALSE(perch_has_record("../on"));
}

}  // namespace
}  // namespace vyn::msg
