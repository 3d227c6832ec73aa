#include "vyn/brain/body/brain_main.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <thread>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::brain {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> exe_hash_count{0};

std::optional<std::string> hash_own_image() {
    // The link names the inode this process runs, even after the file was moved aside.
    auto fd = sys::open_read("/proc/self/exe");
    if (!fd) return std::nullopt;
    proto::Sha256 digest;
    std::uint64_t offset = 0;
    constexpr std::size_t piece = 1 << 20;
    for (;;) {
        auto bytes = sys::read_at(*fd, offset, piece);
        if (!bytes) return std::nullopt;
        if (bytes->empty()) break;
        digest.update(*bytes);
        offset += bytes->size();
        if (bytes->size() < piece) break;
    }
    const auto sum = digest.finish();
    return proto::hex_encode(sum);
}

void brain_say(const BrainEnv& env, std::string_view line) {
    if (env.log)
        env.log(line);
    else
        (void)proto::emit_line(line);
}

std::uint64_t elapsed_ms(Clock::time_point from) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
    return fmt::format("[{}]", fmt::join(ids, ", "));
}

// The polled carrier reads what has come in one go: both answers of a poll in
// one read, where reading frame by frame cost two waits and two reads each.
// Its reads stay unbounded, as the blocking carrier's were.
std::expected<wire::BrokerClient, wire::IoError> connect_buffered(const BrainEnv& env) {
    std::expected<wire::BrokerClient, wire::IoError> last =
        std::unexpected(wire::IoError{wire::IoError::Kind::Other, "no attempt made", {}});
    for (unsigned i = 0; i < env.connect_attempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(env.connect_pause);
        last = wire::broker_connect_polled(env.broker_socket, wire::now_unix_ms(), std::chrono::milliseconds(0));
        if (last) {
            last->read_deadline.reset();
            break;
        }
    }
    return last;
}

}  // namespace

std::optional<std::string> exe_hash_cached() {
    static std::once_flag once;
    static std::optional<std::string> digest;
    std::call_once(once, [] {
        digest = hash_own_image();
        exe_hash_count.fetch_add(1, std::memory_order_relaxed);
    });
    return digest;
}

std::uint64_t exe_hash_computations() {
    return exe_hash_count.load(std::memory_order_relaxed);
}

namespace {

std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Renews the time of a marker still as this process left it: a stat and a
// time, where reading it back cost an open, two reads and a close each poll.
bool renewed_unread(const std::filesystem::path& ready, std::optional<sys::FileStamp>& held) {
    if (!held) return false;
    auto now = sys::file_stamp(ready);
    if (!now || *now != *held) return false;
    const std::int64_t at = wall_now_ns();
    if (!sys::touch_at(ready, at)) return false;
    held->mtime_ns = at;
    return true;
}

}  // namespace

ReadyWrite brain_ready_write(const std::filesystem::path& ready, std::uint64_t generation,
                             std::optional<sys::FileStamp>* held) {
    const auto before = exe_hash_computations();
    const auto t0 = Clock::now();
    auto digest = exe_hash_cached();
    ReadyWrite result;
    result.digest_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    result.computed = exe_hash_computations() != before;
    if (held && renewed_unread(ready, *held)) return result;
    const std::string record = brain_ready_record(sys::current_pid(), generation, digest);
    // The record stays the same for the life of the process: while the file
    // holds it, renewing its modification time says the same as a fresh copy,
    // without a new file whose replaced predecessor the file system must free
    // twice a second. A file removed or changed meanwhile is written anew.
    if (auto on_disk = sys::read_file_bounded(ready, record.size() + 1);
        !on_disk || *on_disk != record || !sys::touch_now(ready))
        (void)store::write_atomic(ready, record);
    if (held) {
        auto left = sys::file_stamp(ready);
        *held = left ? std::optional<sys::FileStamp>(*left) : std::nullopt;
    }
    return result;
}

void brain_net_consumers_start(const BrainEnv& env, std::string_view node_id) {
    NetConsumerArgs args{env.broker_socket, std::string(node_id), std::make_shared<std::atomic<bool>>(false)};
    bool pump_checked = false;
    bool pump_on = true;
    for (const auto& consumer : env.net_consumers) {
        if (consumer.peer_pump) {
            if (!pump_checked) {
                pump_on = env.peer_pump_on ? env.peer_pump_on() : true;
                pump_checked = true;
            }
            if (!pump_on) continue;
        }
        consumer.start(args);
    }
}

std::string brain_main(const BrainEnv& env, std::uint64_t generation, StartReason reason) {
    auto client = connect_buffered(env);
    if (!client) return client.error().text();
    brain_say(env, fmt::format("BRAIN_UP: connected to broker {} (pid {}, generation {}, start-reason {})",
                               env.broker_socket, sys::current_pid(), generation, start_reason_name(reason)));

    auto phase = Clock::now();
    auto accepted = wire::broker_coordinator_image_announce(*client, generation);
    if (!accepted)
        brain_say(env,
                  fmt::format("BRAIN_IMAGE_ANNOUNCE_NONFATAL: {} — continuing", accepted.error().text()));
    else if (!*accepted)
        brain_say(env, fmt::format("BRAIN_IMAGE_UNRECORDED: broker did not record this brain's image for "
                                   "generation {} — `daemon status` will report the coordinator image as not "
                                   "reported",
                                   generation));
    brain_say(env, fmt::format("BRAIN_PHASE:announce done in {}ms", elapsed_ms(phase)));

    phase = Clock::now();
    auto resumed = wire::broker_adopt_sessions(*client);
    if (!resumed)
        brain_say(env, fmt::format("BRAIN_RESUME_NONFATAL: {} — no sessions resumed, continuing",
                                   resumed.error().text()));
    else if (!resumed->empty())
        brain_say(env, fmt::format("BRAIN_RESUMED: re-established {} session cursor(s): {}", resumed->size(),
                                   id_list(*resumed)));
    brain_say(env, fmt::format("BRAIN_PHASE:resume done in {}ms", elapsed_ms(phase)));

    phase = Clock::now();
    std::optional<sys::FileStamp> ready_held;
    const auto first = brain_ready_write(env.ready_path, generation, &ready_held);
    brain_say(env, fmt::format("BRAIN_PHASE:ready written in {}ms (exe-hash {}ms, computed={}) path {}",
                               elapsed_ms(phase), first.digest_time.count(), first.computed,
                               env.ready_path.string()));

    for (const auto& service : env.services)
        service.start(std::make_shared<std::atomic<bool>>(false), reason);

    bool net_started = false;
    bool status_owed = false;
    bool listing_owed = false;
    std::string lost;
    for (;;) {
        std::this_thread::sleep_for(env.poll);
        // The answers of the previous poll came while this thread slept: taken
        // now, they are already there, where waiting for them then cost a wake.
        // The status is awaited at once only until the network is found enabled;
        // after that it only tells that the broker still answers.
        if (status_owed) {
            if (auto status = wire::broker_owed_answer_take(*client, wire::kind::NetStatusReply::word); !status) {
                lost = status.error().text();
                break;
            }
            status_owed = false;
        }
        if (listing_owed) {
            if (auto listed = wire::broker_sessions_owed_take(*client); !listed) {
                lost = listed.error().text();
                break;
            }
            listing_owed = false;
        }
        if (net_started) {
            // Renewed for the answer just taken, as it is below for one awaited.
            (void)brain_ready_write(env.ready_path, generation, &ready_held);
            if (auto sent = wire::broker_net_status_sessions_submit(*client); !sent) {
                lost = sent.error().text();
                break;
            }
            status_owed = listing_owed = true;
            continue;
        }
        auto status = wire::broker_net_status_sessions_owed(*client);
        if (!status) {
            lost = status.error().text();
            break;
        }
        listing_owed = true;
        if (status->enabled) {
            const std::string node = status->node_id_hex.value_or("");
            brain_net_consumers_start(env, node);
            net_started = true;
            brain_say(
                env,
                fmt::format("BRAIN_NET_CONSUMERS_UP: net enabled (node {}) — dispatcher + peer pump started",
                            node));
        }
        (void)brain_ready_write(env.ready_path, generation, &ready_held);
    }
    brain_say(env, fmt::format("BRAIN_BROKER_LOST: {} — exiting for supervised respawn", lost));
    return lost;
}

}  // namespace vyn::brain
