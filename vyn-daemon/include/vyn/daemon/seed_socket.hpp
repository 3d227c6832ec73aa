#pragma once
// The seed socket: the daemon's first and last local socket. It carries the
// liveness ping, the stop request (whose client side waits until the daemon
// has really stopped answering), the ephemeral seeds that a harness start-up
// hands from `api seed` to `api listen`, and the serve host's requests. The
// daemon's run serves it on its main thread; the command line, the api verbs
// and the liveness probe are its clients.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyn/wire/frame.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::daemon {

// The daemon's own sockets speak the wire's frames.
using namespace vyn::wire;

// One ephemeral start-up seed, keyed by the process id of the harness process
// whose child will take it.
struct Seed {
    std::uint32_t parent_pid = 0;
    std::string session_id;
    std::optional<std::string> cwd;
    std::string created;
    bool operator==(const Seed&) const = default;
};

// A seed as a record holds it (a "seed_put" payload, the "seed" of a
// "seed_result"): written as an object ("cwd" left out when absent); read from
// an object ("cwd" missing or null: absent) or from an array of exactly its
// four values in order ("cwd" there, null allowed).
struct SeedForm {
    static void write(Json& out, const Seed& seed);
    static std::expected<Seed, RecordError> read(const Json& in);
};

struct TakeReq {
    std::uint32_t parent_pid = 0;
};

struct SeedResult {
    std::optional<Seed> seed;  // absent: a take found nothing
};

// A ping's payload: a sender that asks for a number of the command line's op
// counter (cli_op_dealer.hpp) along with the answer. A ping without one (a
// liveness probe, an older client) takes none.
struct PingReq {
    bool cli_op = false;
    // `node start`, once the daemon it started answers: what that start did
    // that its user must hear (the pong's `start_notes`).
    bool start_notes = false;
};

// The pong's payload: the number asked for, none when the daemon has none to
// give (its block is not on disk yet); an older daemon sends no payload at all.
struct Pong {
    std::optional<std::uint64_t> cli_op;
    std::vector<std::string> start_notes;  // asked for only; an older daemon sends none
};

// The daemon's in-memory seeds: never written to disk, no bound, no expiry; a
// seed leaves only when it is taken (at most once) or the daemon ends.
struct SeedMap {
    std::mutex mu;
    std::unordered_map<std::uint32_t, Seed> seeds;
};

std::shared_ptr<SeedMap> seed_map_new();
// A put for a key already present replaces the old seed.
void seed_map_put(SeedMap& map, Seed seed);
std::optional<Seed> seed_map_take(SeedMap& map, std::uint32_t parent_pid);

// ---- The daemon's side ----

// The serve host's entry: a "serve_request" payload in, the "serve_result"
// payload out (a refusal when the request fails; every request gets a reply).
using ServeRequestEntry = std::function<Json(const Json& request)>;

// The reply to a serve request while this daemon has no serve host.
Json serve_result_refused(std::string_view error);

struct SeedServeOptions {
    ServeRequestEntry serve;  // empty: every serve request is refused
    // Runs once a stop request has ended the accept loop, while the seed socket
    // still stands: a stop client waits until the seed socket stops answering,
    // so whatever this closes is closed by the time the client returns.
    std::function<void()> before_close;
    // Runs when a stop request arrives, before it is answered: what it leaves
    // behind is there for whoever the answer reaches.
    std::function<void()> on_stop;
    // Runs once the socket listens, before the first accept.
    std::function<void()> on_listening;
    // Deals a number of the command line's op counter to a ping that asks for
    // one; empty, or none dealt: the pong carries no number.
    std::function<std::optional<std::uint64_t>()> cli_op;
    // The lines this daemon's start said for whoever started it, each also in
    // its log (at most `daemon_start_notes`), for a ping that asks for them.
    std::vector<std::string> start_notes;
};

// Listens on the name and serves each connection on a thread of its own until
// a "stop" request ends it (success), or until the listener fails (its error,
// also when the socket cannot be opened). Blocks the calling thread. A
// connection has `hello_wait()` to say hello; past `seed_connection_cap()`
// connections at once, a new one is closed unread.
std::expected<void, IoError> seed_serve(std::string_view name, std::shared_ptr<SeedMap> map,
                                        SeedServeOptions options = {});

// ---- The client's side: each call opens a fresh connection ----

// Connected, with the hello (role brain) already sent.
std::expected<Stream, IoError> seed_connect(std::string_view name);
// Success exactly when the daemon answers "pong"; another answer is the
// invalid-data error "expected pong". The optional deadline bounds the read.
std::expected<void, IoError> seed_ping(std::string_view name, std::optional<Deadline> deadline = {});
// A ping that asks for an op number: the pong's number, none when the daemon
// gave none (the caller then draws from the file).
std::expected<std::optional<std::uint64_t>, IoError> seed_ping_cli_op(std::string_view name,
                                                                      std::optional<Deadline> deadline = {});
std::expected<void, IoError> seed_put_call(std::string_view name, const Seed& seed);
std::expected<std::optional<Seed>, IoError> seed_take_call(std::string_view name, std::uint32_t parent_pid);

// The bounded forms run the call on a worker thread of their own and wait at
// most `bound`; past it they fail (timed out) with the stop path's texts, and
// the worker's late result is dropped.
std::expected<Stream, IoError> seed_connect_bounded(std::string_view name, std::chrono::milliseconds bound);
std::expected<void, IoError> seed_ping_bounded(std::string_view name, std::chrono::milliseconds bound);
// A number dealt after the bound is lost with the worker: a gap in the op ids.
std::expected<std::optional<std::uint64_t>, IoError> seed_ping_cli_op_bounded(std::string_view name,
                                                                              std::chrono::milliseconds bound);
// A put or take that outlives the bound fails "timed out"; a take's late seed
// is lost with the worker (the harness start-up then falls back on its own).
// A ping that asks for the daemon's start notes (at most
// `daemon_start_notes`, each at most `daemon_start_note_bytes`): none from an
// older daemon.
std::expected<std::vector<std::string>, IoError> seed_ping_start_notes_bounded(std::string_view name,
                                                                               std::chrono::milliseconds bound);
std::expected<void, IoError> seed_put_bounded(std::string_view name, const Seed& seed,
                                              std::chrono::milliseconds bound);
std::expected<std::optional<Seed>, IoError> seed_take_bounded(std::string_view name, std::uint32_t parent_pid,
                                                              std::chrono::milliseconds bound);
inline constexpr std::string_view seed_call_bound_message = "the daemon did not answer the seed call in time";

inline constexpr std::string_view seed_connect_bound_message =
    "seed stop-path connect exceeded the bound (busy-name teardown window)";
inline constexpr std::string_view seed_ping_bound_message =
    "seed ping exceeded the stop-barrier bound (busy-name teardown window)";
inline constexpr std::string_view stop_barrier_message =
    "daemon acked stopping but kept answering past the stop barrier";

struct SeedStopTiming {
    std::chrono::milliseconds connect_bound{2000};
    std::chrono::milliseconds ping_bound{2000};
    std::chrono::milliseconds barrier{5000};
    std::chrono::milliseconds pause{10};
};

// Sends "stop", requires "stopping", then passes the stop barrier: pings until
// one fails in any way other than a time-out (the daemon no longer answers:
// success) or until the barrier has run out after the ack (timed out,
// "daemon acked stopping but kept answering past the stop barrier"). A ping
// that is answered, or that times out on a name still busy, goes on.
std::expected<void, IoError> seed_stop(std::string_view name, const SeedStopTiming& timing = {});

}  // namespace vyn::daemon

template <>
struct vyn::proto::Codec<vyn::daemon::Seed> {
    using Seed = vyn::daemon::Seed;
    static constexpr auto fields = std::tuple{
        field("parent_pid", &Seed::parent_pid, always, required),
        field("session_id", &Seed::session_id, always, required),
        field("cwd", &Seed::cwd, omitted, default_none),
        field("created", &Seed::created, always, required),
    };
};

template <>
struct vyn::proto::Codec<vyn::daemon::TakeReq> {
    using TakeReq = vyn::daemon::TakeReq;
    static constexpr auto fields = std::tuple{
        field("parent_pid", &TakeReq::parent_pid, always, required),
    };
};

template <>
struct vyn::proto::Codec<vyn::daemon::PingReq> {
    using PingReq = vyn::daemon::PingReq;
    static constexpr auto fields = std::tuple{
        field("cli_op", &PingReq::cli_op, omitted, default_empty),
        field("start_notes", &PingReq::start_notes, omitted, default_empty),
    };
};

template <>
struct vyn::proto::Codec<vyn::daemon::Pong> {
    using Pong = vyn::daemon::Pong;
    static constexpr auto fields = std::tuple{
        field("cli_op", &Pong::cli_op, omitted, default_none),
        field("start_notes", &Pong::start_notes, omitted, default_empty),
    };
};

template <>
struct vyn::proto::Codec<vyn::daemon::SeedResult> {
    using SeedResult = vyn::daemon::SeedResult;
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field_as<vyn::daemon::SeedForm>("seed", &SeedResult::seed, omitted, default_none),
    };
};
