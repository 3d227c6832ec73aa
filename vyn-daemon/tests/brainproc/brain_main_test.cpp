// The brain's body against a real broker bound in this process.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "vyn/brain/body/brain_main.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"

namespace vyn::daemon::brain_main_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The Broker below binds this name and BrainCase hands the same one to the brain, which is how the
// two meet.
constexpr std::string_view socket_name = "vyn-daemon-broker-00000000000000b5.sock";

// Collects log lines from the brain's thread while the test's thread reads them. The searches run
// on the copy that all() takes under the lock; they must not hold mu_ themselves, because all()
// locks it and std::mutex is not recursive.
class Lines {
  public:
    void add(std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::size_t count_prefix(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : all())
            n += l.starts_with(prefix);
        return n;
    }
    std::optional<std::string> first(std::string_view prefix) const {
        for (const auto& l : all())
            if (l.starts_with(prefix)) return l;
        return std::nullopt;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// A network host that reports the network enabled from its n-th status on.
class LateNet : public broker::NetHost {
  public:
    explicit LateNet(int enabled_from) : enabled_from_(enabled_from) {}
    wire::NetStatusReply status() const override {
        wire::NetStatusReply r;
        // The count is atomic and mutable because status() is const and may be asked from the
        // broker's threads. With enabled_from 3, calls 1 and 2 report the network off and call 3
        // onwards report it on, with node ab12.
        r.enabled = ++calls_ >= enabled_from_;
        if (r.enabled) r.node_id_hex = "ab12";
        return r;
    }
    void stream_release(std::uint64_t, std::uint64_t) override {}
    std::expected<void, std::string> stream_send(std::uint64_t, std::string_view, bool) override {
        return {};
    }
    bool stream_retire(std::uint64_t, bool) override { return false; }
    void presence_release(std::uint64_t) override {}
    std::uint64_t canary_age_ms() const override { return 0; }
    std::uint64_t active_dial_tasks() const override { return 0; }

  private:
    int enabled_from_;
    mutable std::atomic<int> calls_{0};
};

// Runs a broker on socket_name for as long as the object lives, with the accept loop on a thread
// of its own. Destroying it is how the tests make the brain lose its broker.
class Broker {
  public:
    Broker(const fs::path& dir, std::shared_ptr<broker::NetHost> net) {
        auto bound = broker::broker_bind(socket_name, dir / "daemon-effects.log", std::move(net),
                                         broker::BrokerBindOptions{[](std::string_view) {}, nullptr});
        // A constructor cannot use the ASSERT macros, so a failed bind is thrown and fails the
        // test that way.
        if (!bound) throw std::runtime_error(bound.error());
        state_ = *bound;
        // The loop's lambda holds its own shared_ptr, so the state cannot vanish under a running
        // loop.
        loop_ = std::async(std::launch::async, [s = state_] { return broker::broker_accept_loop(*s); });
    }
    // Stops listening and drops every connection.
    ~Broker() {
        // Shutdown has to come before the wait: the accept loop would otherwise have no reason to
        // return and the wait would hang.
        broker::broker_shutdown(*state_);
        loop_.wait();
        state_.reset();
    }

  private:
    std::shared_ptr<broker::BrokerState> state_;
    std::future<std::expected<void, wire::IoError>> loop_;
};

// The counters are atomic because the brain's side bumps them while the test polls them; node_seen
// is a string and needs mu for writing.
struct Counts {
    std::atomic<int> services{0}, dispatch{0}, pump{0};
    std::string node_seen;
    std::mutex mu;
};

// The callbacks made by env() capture this, so a BrainCase must outlive the brain using them. The
// tests declare it before the std::async future, whose destructor waits for the brain to finish.
struct BrainCase {
    testing::TempRuntime runtime;
    test_support::TempDir dir;
    Lines lines;
    Counts counts;
    bool pump_on = true;

    brain::BrainEnv env() {
        brain::BrainEnv e;
        e.broker_socket = std::string(socket_name);
        e.ready_path = dir.path / "brain.ready";
        // Short enough that the 300 ms sleeps in the tests span several polls.
        e.poll = 50ms;
        e.log = [this](std::string_view l) { lines.add(l); };
        // pump_on is a plain bool, so set it before the brain starts.
        e.peer_pump_on = [this] { return pump_on; };
        e.services = {{"counting", [this](std::shared_ptr<std::atomic<bool>> stop, brain::StartReason) {
                           EXPECT_FALSE(stop->load());
                           ++counts.services;
                       }}};
        // The bool marks the consumer that peer_pump_on governs: with pump_on false, dispatch
        // still starts and the pump does not.
        e.net_consumers = {
            {"dispatch", false,
             [this](const brain::NetConsumerArgs& a) {
                 // The count rises before node_seen is written, so a count of 1 does not mean the
                 // name is there yet; the test reads it after the brain has returned.
                 ++counts.dispatch;
                 std::lock_guard lock(counts.mu);
                 counts.node_seen = a.node_id;
             }},
            {"pump", true, [this](const brain::NetConsumerArgs&) { ++counts.pump; }},
        };
        return e;
    }
};

TEST(BrainMain, ConnectsLateRunsAndExitsWhenTheBrokerIsLost) {
    BrainCase c;
    // Publishes the same generation that brain_main is given below, so the broker records the
    // brain's image and no BRAIN_IMAGE_ line is expected.
    broker::brain_generation_store(4);
    auto env = c.env();
    auto run =
        std::async(std::launch::async, [&] { return brain::brain_main(env, 4, brain::StartReason::Crash); });
    std::this_thread::sleep_for(300ms);  // the brain is retrying meanwhile
    {
        // The network reads as off for the first two statuses, so the consumers can start only on
        // a later answer and not right at connect.
        Broker b(c.dir.path, std::make_shared<LateNet>(3));
        ASSERT_TRUE(test_support::eventually([&] { return c.counts.dispatch.load() == 1; }, 60s));
        std::this_thread::sleep_for(300ms);  // several more polls see the network enabled
        EXPECT_EQ(brain::brain_ready_read_generation(env.ready_path), 4u);
        // Once the network is up the answers are taken a poll later; each still renews the marker.
        fs::remove(env.ready_path);
        EXPECT_TRUE(test_support::eventually(
            [&] { return brain::brain_ready_read_generation(env.ready_path) == std::optional<std::uint64_t>(4); },
            60s));
        // The brain must still be running here; otherwise its end below could not be put down to
        // the loss of the broker, which comes when this block closes.
        ASSERT_EQ(run.wait_for(0s), std::future_status::timeout);
    }
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto error = run.get();
    EXPECT_FALSE(error.empty());

    // One start each, although many polls saw the network enabled: repeated answers must not start
    // services or consumers again.
    EXPECT_EQ(c.counts.services.load(), 1);
    EXPECT_EQ(c.counts.dispatch.load(), 1);
    EXPECT_EQ(c.counts.pump.load(), 1);
    EXPECT_EQ(c.counts.node_seen, "ab12");
    EXPECT_EQ(c.lines.count_prefix("BRAIN_UP: connected to broker " + std::string(socket_name) + " (pid "),
              1u);
    EXPECT_TRUE(c.lines.first("BRAIN_UP:")->ends_with(", generation 4, start-reason crash)"));
    EXPECT_EQ(c.lines.count_prefix("BRAIN_IMAGE_"), 0u);  // the published generation: recorded
    EXPECT_EQ(c.lines.count_prefix("BRAIN_PHASE:announce done in "), 1u);
    EXPECT_EQ(c.lines.count_prefix("BRAIN_PHASE:resume done in "), 1u);
    EXPECT_EQ(c.lines.count_prefix("BRAIN_RESUMED"), 0u);  // no hosted sessions
    EXPECT_EQ(c.lines.count_prefix(
                  "BRAIN_NET_CONSUMERS_UP: net enabled (node ab12) — dispatcher + peer pump started"),
              1u);
    // The returned error is the same text the last log line carries, so the expected line is built
    // from it.
    EXPECT_EQ(c.lines.all().back(), "BRAIN_BROKER_LOST: " + error + " — exiting for supervised respawn");
}

TEST(BrainMain, AnUnpublishedGenerationIsUnrecordedAndThePumpFollowsTheConfiguration) {
    BrainCase c;
    c.pump_on = false;
    // The published generation is 9 while the brain below runs as 8; that mismatch is what leaves
    // its image unrecorded.
    broker::brain_generation_store(9);
    auto env = c.env();
    // Held in an optional so that reset() can drop the broker halfway through the test and let the
    // brain end.
    std::optional<Broker> b;
    b.emplace(c.dir.path, std::make_shared<LateNet>(1));
    auto run =
        std::async(std::launch::async, [&] { return brain::brain_main(env, 8, brain::StartReason::Cold); });
    // The consumers start before the line that says so is written.
    ASSERT_TRUE(test_support::eventually(
        [&] { return c.counts.dispatch.load() == 1 && c.lines.count_prefix("BRAIN_NET_CONSUMERS_UP:") == 1; },
        60s));
    EXPECT_EQ(
        c.lines.first("BRAIN_IMAGE_UNRECORDED:"),
        "BRAIN_IMAGE_UNRECORDED: broker did not record this brain's image for generation 8 — `daemon status` "
        "will report the coordinator image as not reported");
    EXPECT_EQ(c.counts.pump.load(), 0);
    // The line reads the same with the pump held back, so its wording is no proof that the pump
    // runs; the counter above is.
    EXPECT_EQ(c.lines.count_prefix(
                  "BRAIN_NET_CONSUMERS_UP: net enabled (node ab12) — dispatcher + peer pump started"),
              1u);
    EXPECT_EQ(brain::brain_ready_read_generation(env.ready_path), 8u);  // carried on past the refusal
    b.reset();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
}

// No Broker is made, and five attempts bound the retrying, so brain_main can be called directly on
// the test's thread. The marker must not exist, since no connection was ever made.
TEST(BrainMain, ABrokerThatNeverListensEndsTheBrainWithTheLastError) {
    BrainCase c;
    auto env = c.env();
    env.connect_attempts = 5;
    const auto error = brain::brain_main(env, 0, brain::StartReason::Cold);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(c.lines.all().empty());  // no BRAIN_UP, nothing else
    EXPECT_FALSE(fs::exists(env.ready_path));
}

TEST(BrainReadyWrite, TheDigestIsComputedOnceAndReused) {
    test_support::TempDir dir;
    const auto ready = dir.path / "brain.ready";
    const auto before = brain::exe_hash_computations();
    const auto first = brain::brain_ready_write(ready, 3);
    const auto second = brain::brain_ready_write(ready, 3);
    // Another test in the same process may already have computed the digest, so the first write
    // computes it only if the count was 0. Either way the total is 1 afterwards.
    EXPECT_EQ(first.computed, before == 0);
    EXPECT_FALSE(second.computed);
    EXPECT_EQ(brain::exe_hash_computations(), 1u);
    const auto hash = brain::brain_ready_read_exe_hash(ready);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash, brain::exe_hash_cached());
}

// The twice-a-second rewrite renews the marker's time, which is what shows
// the brain alive, and never leaves a marker that was removed or changed
// meanwhile without the record.
TEST(BrainReadyWrite, ARewriteRenewsTheTimeAndPutsBackAMarkerRemovedOrChanged) {
    test_support::TempDir dir;
    const auto ready = dir.path / "brain.ready";
    (void)brain::brain_ready_write(ready, 3);
    const std::string record = vyn::testing::read_text(ready);
    // A full hour back, so that a renewed time is clearly later whatever the file system's time
    // resolution.
    const auto old = fs::last_write_time(ready) - 1h;
    fs::last_write_time(ready, old);
    (void)brain::brain_ready_write(ready, 3);
    EXPECT_GT(fs::last_write_time(ready), old);
    EXPECT_EQ(vyn::testing::read_text(ready), record);

    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // The spoilers capture ready and record by reference; the first three are used again below
    // against the path that remembers a stamp.
    const Case cases[] = {
        {"removed", [&] { fs::remove(ready); }},
        {"another record", [&] { vyn::testing::write_text(ready, "{\"pid\":1,\"generation\":2}"); }},
        {"cut short", [&] { vyn::testing::write_text(ready, record.substr(0, record.size() / 2)); }},
    };
    for (const auto& c : cases) {
        c.spoil();
        (void)brain::brain_ready_write(ready, 3);
        EXPECT_EQ(vyn::testing::read_text(ready), record) << c.name;
        EXPECT_EQ(brain::brain_ready_read_generation(ready), 3u) << c.name;
    }

    // The brain's own loop remembers the state it left and then renews the
    // time without reading the file back: that must still see every change.
    std::optional<sys::FileStamp> held;
    (void)brain::brain_ready_write(ready, 3, &held);
    ASSERT_TRUE(held.has_value());
    for (int renewal = 0; renewal < 3; ++renewal) {
        fs::last_write_time(ready, old);
        // Backdating the file changes its stamp. Without taking the new stamp into held, the next
        // write would see a foreign change and the plain renewal would go untested.
        held = sys::file_stamp(ready).value();  // as if the brain had set that time itself
        (void)brain::brain_ready_write(ready, 3, &held);
        EXPECT_GT(fs::last_write_time(ready), old) << "renewal " << renewal;
        EXPECT_EQ(vyn::testing::read_text(ready), record);
    }
    std::string same_size = record;
    // The digit sits 13 characters into the match: 12 for the quoted word and one for the colon.
    // Turning 3 into 7 keeps the length, so the file's size cannot give the change away.
    same_size[same_size.find("\"generation\":3") + 13] = '7';
    ASSERT_EQ(same_size.size(), record.size());
    const Case held_cases[] = {
        cases[0],
        cases[1],
        cases[2],
        {"another record of the same size, in place", [&] { vyn::testing::write_text(ready, same_size); }},
    };
    for (const auto& c : held_cases) {
        (void)brain::brain_ready_write(ready, 3, &held);
        c.spoil();
        (void)brain::brain_ready_write(ready, 3, &held);
        EXPECT_EQ(vyn::testing::read_text(ready), record) << c.name;
        EXPECT_EQ(brain::brain_ready_read_generation(ready), 3u) << c.name;
        // held must describe the file as this write left it, or the next renewal would compare
        // against a stale stamp.
        EXPECT_EQ(held, sys::file_stamp(ready).value()) << c.name;
    }
}

}  // namespace vyn::daemon::brain_main_test
