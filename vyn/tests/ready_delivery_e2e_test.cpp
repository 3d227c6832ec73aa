// What `vyn ready` promises about delivery, through the built binary in a
// temporary home: a receiver ended while its output is stuck (kill -9, or a
// SIGTERM it handles) loses nothing it had taken, live or spooled, and the next
// `vyn ready --once` prints every message; and a raw perch client whose frame
// carries bytes after it hears exactly what the receiver did with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/fd.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test::run_vyn_with;
using test::wait_vyn;
using test_support::eventually;
using test_support::read_file;
using namespace std::chrono_literals;

// A pipe that is full before the receiver writes a byte, and that nobody
// reads: every write of the receiver waits until the test lets it go.
struct StuckPipe {
    sys::Fd read_end, write_end;
    StuckPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        const int w = write_end.get();
        (void)::fcntl(w, F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(w, F_GETFL);
        ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(w, filler.data(), filler.size()) > 0) {
        }
        while (::write(w, ".", 1) > 0) {
        }
        ::fcntl(w, F_SETFL, flags);
    }
};

class DeliveryHome : public test::BinaryHome {
  public:
    ~DeliveryHome() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            (void)wait_vyn(pid);
        }
    }
    fs::path root() const { return home() / "qavery"; }
    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(root(), id); }

    // `vyn ready <id>` with standard output on `out_fd`, standard error on a file.
    pid_t start_ready(const std::string& id, int out_fd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, file(id + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        if (test::spawn_binary({"ready", id}, &actions, pid) != 0) return -1;
        children_.push_back(pid);
        return pid;
    }
    // `vyn ready <id>` printing to `out`, once it says READY; -1 when it does not.
    pid_t start_ready_to(const std::string& id, const fs::path& out) {
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0) return -1;
        pid_t pid = start_ready(id, out_fd);
        ::close(out_fd);
        const bool ready = eventually([&] { return read_file(file(id + ".err")) == "READY:" + id + "\n"; }, 20s);
        return ready ? pid : -1;
    }
    std::optional<sys::SocketAddr> perch_address(const std::string& id) const {
        auto address = store::registry_lookup_address(id, root());
        if (!address) return std::nullopt;
        return sys::parse_socket_addr(*address);
    }
    int finish(pid_t pid) {
        std::erase(children_, pid);
        return wait_vyn(pid);
    }

    // `vyn send <to> --from alice` for each body, a few at a time; returns
    // each body's outcome line.
    std::map<std::string, std::string> send_all(const std::string& to,
                                                const std::vector<std::string>& bodies) {
        std::map<std::string, std::string> lines;
        std::mutex mutex;
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> senders;
        for (int s = 0; s < 8; ++s)
            senders.emplace_back([&] {
                for (std::size_t i; (i = next++) < bodies.size();) {
                    auto r = run_vyn_with(bodies[i], {"send", to, "--from", "alice"});
                    std::lock_guard lock(mutex);
                    lines[bodies[i]] = r.err;
                }
            });
        senders.clear();
        return lines;
    }

  private:
    std::vector<pid_t> children_;
};

std::vector<std::string> numbered(const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(fmt::format("{}-{}", stem, i));
    return out;
}

// How often each body shows in EVENT output.
std::map<std::string, int> shown_bodies(const std::string& out) {
    std::map<std::string, int> seen;
    const std::string open = "<EVENT type=\"msg\" from=\"alice\"", close = "</EVENT>";
    for (auto at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
        auto body = out.find('>', at);
        auto end = out.find(close, at);
        if (body == std::string::npos || end == std::string::npos || end < body) break;
        ++seen[out.substr(body + 1, end - body - 1)];
    }
    return seen;
}

// The receiver is ended while its first write waits: in "backlog" it holds
// spooled messages it claimed at start, in "live" a message whose sender was
// told SENT. Senders meanwhile time out on it and spool. Nothing may be lost,
// and since no write of the receiver ever completed, nothing may show twice.
TEST(ReadyDelivery, AReceiverEndedWhileItsOutputIsStuckLosesNothing) {
    struct Case {
        const char* name;
        int spooled_first;  // queued before the receiver starts
        bool live_first;    // one message delivered live to the stuck receiver
        int signal;
    };
    const Case cases[] = {
        {"backlog, kill -9", 40, false, SIGKILL},
        {"backlog, SIGTERM", 40, false, SIGTERM},
        {"live, kill -9", 0, true, SIGKILL},
        {"live, SIGTERM", 0, true, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryHome h;
        h.keep_access_policy();
        // A record, so that mail for bob is queued while nobody listens.
        ASSERT_EQ(run_vyn({"ready", "bob", "--once"}).exit_code, 0);
        std::vector<std::string> sent;

        auto first = numbered("queued", c.spooled_first);
        for (const auto& [body, line] : h.send_all("bob", first))
            EXPECT_EQ(line, "QUEUED:bob\n") << body;
        sent.insert(sent.end(), first.begin(), first.end());

        StuckPipe out;
        ASSERT_TRUE(out.write_end.valid());
        pid_t bob = h.start_ready("bob", out.write_end.get());
        ASSERT_TRUE(eventually([&] { return read_file(h.file("bob.err")) == "READY:bob\n"; }, 20s))
            << read_file(h.file("bob.err"));
        if (c.live_first) {
            auto live = run_vyn_with("live-0", {"send", "bob", "--from", "alice"});
            EXPECT_EQ(live.err, "SENT:bob\n");
            sent.push_back("live-0");
        }
        // The receiver is stuck: these wait for it, give up and spool.
        auto later = numbered("later", 10);
        for (const auto& [body, line] : h.send_all("bob", later))
            EXPECT_EQ(line, "QUEUED:bob\n") << body;
        sent.insert(sent.end(), later.begin(), later.end());

        ASSERT_EQ(::kill(bob, c.signal), 0);
        const int code = h.finish(bob);
        EXPECT_EQ(code, 128 + c.signal);
        if (c.signal == SIGTERM) {
            // Ended by its own hand: the perch is released.
            EXPECT_FALSE(fs::exists(h.dir("bob") / "ready"));
            EXPECT_FALSE(store::registry_lookup_address("bob", h.root()));
        }

        auto collect = run_vyn({"ready", "bob", "--once"});
        EXPECT_EQ(collect.exit_code, 0) << collect.err;
        auto seen = shown_bodies(collect.out);
        for (const auto& body : sent)
            EXPECT_EQ(seen[body], 1) << body;
        EXPECT_EQ(seen.size(), sent.size());
    }
}

// A frame followed by stray bytes, or one with nothing to say, is refused
// whole: not shown, and its sender reads a reset ("not taken"); a frame alone
// is shown and closed in order.
// One perch frame: its length, the sender's and the body.
std::string frame(std::string_view from, std::string_view body) {
    std::string payload(4, '\0');
    payload[3] = static_cast<char>(from.size());
    payload += from;
    payload += body;
    std::string out(4, '\0');
    out[2] = static_cast<char>(payload.size() >> 8);
    out[3] = static_cast<char>(payload.size() & 0xFF);
    return out + payload;
}

// Writes raw bytes to a perch: true when the receiver closed in order (taken), false on a reset.
bool send_raw_frame(const sys::SocketAddr& to, const std::string& bytes) {
    auto conn = sys::tcp_connect_loopback(to, 2s);
    EXPECT_TRUE(conn);
    if (!conn) return false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    if (!sys::socket_write_all_until(conn->get(), std::as_bytes(std::span(bytes)), {}, deadline)) return false;
    sys::socket_shutdown_write(conn->get());
    std::array<std::byte, 8> buf{};
    auto n = sys::socket_read(conn->get(), buf, deadline);
    return n && *n == 0;
}

TEST(ReadyDelivery, APerchClientHearsExactlyWhatTheReceiverDid) {
    DeliveryHome h;
    const auto out_path = h.file("bob.out");
    pid_t bob = h.start_ready_to("bob", out_path);
    ASSERT_GT(bob, 0);
    auto to = h.perch_address("bob");
    ASSERT_TRUE(to);

    auto send_raw = [&](const std::string& bytes) { return send_raw_frame(*to, bytes); };

    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
    };
    const Case cases[] = {
        {"one stray byte after", frame("alice", "stray-byte") + "!", false},
        {"a second frame after", frame("alice", "first-of-two") + frame("alice", "second-of-two"), false},
        {"no sender and no body", frame("", ""), false},
        {"a body of blanks only", frame("alice", " \n\t "), false},
        {"a body of one NUL byte", frame("alice", std::string(1, '\0')), false},
        {"a body that is not UTF-8", frame("alice", "caf\xc3"), false},
        {"the frame alone", frame("alice", "alone"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_raw(c.bytes), c.taken);
    }
    // The good frame was shown; wait for it, then nothing else may be there.
    ASSERT_TRUE(eventually([&] { return shown_bodies(read_file(out_path)).contains("alone"); }, 10s));
    auto seen = shown_bodies(read_file(out_path));
    EXPECT_EQ(seen, (std::map<std::string, int>{{"alone", 1}})) << read_file(out_path);
    EXPECT_EQ(read_file(out_path).find("<EVENT type=\"msg\" from=\"\">"), std::string::npos) << read_file(out_path);

    ::kill(bob, SIGTERM);
    EXPECT_EQ(h.finish(bob), 128 + SIGTERM);
}

// A sender that gave up on a live hand-off the receiver had in fact taken
// spools the message too: the receiver shows one copy of a message id, and
// settles the other as shown.
TEST(ReadyDelivery, ASecondCopyOfAMessageIdIsSettledNotShown) {
    DeliveryHome h;
    const auto out_path = h.file("bob.out");
    pid_t bob = h.start_ready_to("bob", out_path);
    ASSERT_GT(bob, 0);
    const std::string body = R"(<EVENT type="msg" from="alice" msg-id="DUPE2222">twice over</EVENT>)";
    auto to = h.perch_address("bob");
    ASSERT_TRUE(to);
    ASSERT_TRUE(send_raw_frame(*to, frame("alice", body)));
    ASSERT_TRUE(eventually([&] { return read_file(out_path).find("twice over") != std::string::npos; }, 10s));
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", body));
    // The copy is taken at the next poll and settled: nothing waits any more.
    ASSERT_TRUE(eventually([&] { return store::spool_count_pending(h.dir("bob")).value_or(1) == 0; }, 10s));
    const auto out = read_file(out_path);
    std::size_t shown = 0;
    for (auto at = out.find("twice over"); at != std::string::npos; at = out.find("twice over", at + 1)) ++shown;
    EXPECT_EQ(shown, 1u) << out;
    ::kill(bob, SIGTERM);
    EXPECT_EQ(h.finish(bob), 128 + SIGTERM);
}

}  // namespace
}  // namespace vyn
