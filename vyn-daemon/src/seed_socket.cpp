#include "vyn/daemon/seed_socket.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <thread>
#include <utility>

#include "vyn/proto/limits.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/wire/conn_bounds.hpp"

namespace vyn::daemon {

namespace {

// The result of a bounded call, handed from its worker thread to the waiter.
template <class T>
struct OneShot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<T, IoError>> result;
};

template <class T, class Op>
std::expected<T, IoError> run_bounded(Op op, std::chrono::milliseconds bound,
                                      std::string_view timeout_message) {
    auto shot = std::make_shared<OneShot<T>>();
    // The caller only waits from here on: the call first runs on its
    // processor, which falls idle, instead of waking another. A call that
    // outlives its bound is left to end by itself.
    auto started = sys::start_thread_here("seed-call", 0, [shot, op = std::move(op)]() mutable {
        auto result = op();
        std::lock_guard lock(shot->mu);
        shot->result.emplace(std::move(result));
        shot->cv.notify_all();
    });
    if (!started) return std::unexpected(IoError::from_os(started.error()));
    std::unique_lock lock(shot->mu);
    if (!shot->cv.wait_for(lock, bound, [&] { return shot->result.has_value(); }))
        return std::unexpected(IoError::timed_out(std::string(timeout_message)));
    return std::move(*shot->result);
}

void handle_connection(Stream stream, std::shared_ptr<SeedMap> map, std::shared_ptr<std::atomic<bool>> stop,
                       std::string name, const SeedServeOptions& options) {
    if (!recv_hello(stream, Role::Brain, std::chrono::steady_clock::now() + hello_wait())) return;
    for (;;) {
        // Each exchange takes milliseconds: a connection silent longer only
        // holds one of the socket's few slots.
        auto envelope = read_frame(stream, std::chrono::steady_clock::now() + request_wait());
        if (!envelope) return;
        const std::string& kind = envelope->kind;
        if (kind == "seed_put") {
            auto seed = SeedForm::read(envelope->payload);
            if (!seed) return;
            Seed copy = *seed;
            seed_map_put(*map, std::move(*seed));
            if (!write_frame(stream, envelope_new("seed_result", encode_record(SeedResult{std::move(copy)}))))
                return;
        } else if (kind == "seed_take") {
            auto req = decode_record<TakeReq>(envelope->payload);
            if (!req) return;
            auto taken = seed_map_take(*map, req->parent_pid);
            if (!write_frame(stream,
                             envelope_new("seed_result", encode_record(SeedResult{std::move(taken)}))))
                return;
        } else if (kind == "serve_request") {
            Json reply = options.serve ? options.serve(envelope->payload)
                                       : serve_result_refused("this daemon has no serve host");
            if (!write_frame(stream, envelope_new("serve_result", std::move(reply)))) return;
        } else if (kind == "stop") {
            if (options.on_stop) options.on_stop();
            if (!write_frame(stream, envelope_new("stopping"))) return;
            stop->store(true, std::memory_order_seq_cst);
            stream.shutdown();
            // Wakes the accept loop, which finds the flag and returns.
            (void)transport_connect(name);
            return;
        } else if (kind == "ping") {
            // A plain ping (the liveness probe) is answered as it always was.
            const auto req = envelope->payload.is_object() ? decode_record<PingReq>(envelope->payload)
                                                           : std::expected<PingReq, RecordError>(PingReq{});
            Pong pong;
            if (req && req->cli_op && options.cli_op) pong.cli_op = options.cli_op();
            if (req && req->start_notes) pong.start_notes = options.start_notes;
            const bool plain = !pong.cli_op && pong.start_notes.empty();
            if (!write_frame(stream, plain ? envelope_new("pong") : envelope_new("pong", encode_record(pong))))
                return;
        }
        // Any other kind is ignored; the connection stays open.
    }
}

}  // namespace

void SeedForm::write(Json& out, const Seed& seed) {
    out = encode_record(seed);
}

std::expected<Seed, RecordError> SeedForm::read(const Json& in) {
    static const auto names = store::record_field_names<Seed>();
    auto object = store::array_as_record(in, names, names.size());
    if (!object)
        return std::unexpected(RecordError::invalid("a seed given as an array has exactly its four values"));
    return decode_record<Seed>(*object);
}

std::shared_ptr<SeedMap> seed_map_new() {
    return std::make_shared<SeedMap>();
}

void seed_map_put(SeedMap& map, Seed seed) {
    std::lock_guard lock(map.mu);
    const auto key = seed.parent_pid;
    map.seeds.insert_or_assign(key, std::move(seed));
}

std::optional<Seed> seed_map_take(SeedMap& map, std::uint32_t parent_pid) {
    std::lock_guard lock(map.mu);
    auto it = map.seeds.find(parent_pid);
    if (it == map.seeds.end()) return std::nullopt;
    Seed seed = std::move(it->second);
    map.seeds.erase(it);
    return seed;
}

Json serve_result_refused(std::string_view error) {
    return Json{{"outcome", "refused"}, {"error", std::string(error)}};
}

std::expected<void, IoError> seed_serve(std::string_view name, std::shared_ptr<SeedMap> map,
                                        SeedServeOptions options) {
    auto listener = transport_listen(name);
    if (!listener) return std::unexpected(listener.error());
    if (options.on_listening) options.on_listening();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared_options = std::make_shared<const SeedServeOptions>(std::move(options));
    // Connections being served; each thread gives its place back as it ends.
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        auto stream = listener->accept();
        // A failed accept ends nothing: the daemon and its sessions outlive
        // it, and the loop waits a while before the next (no spin).
        if (!stream && !stop->load(std::memory_order_seq_cst)) {
            std::this_thread::sleep_for(sys::accept_pause);
            continue;
        }
        if (stop->load(std::memory_order_seq_cst)) {
            if (shared_options->before_close) shared_options->before_close();
            return {};  // the stream and the listener close here
        }
        // Past the bound the connection is closed unread, at once.
        if (live->load() >= seed_connection_cap()) continue;
        live->fetch_add(1);
        // On this thread's processor, which falls idle as the loop goes back
        // to its accept; the handle is dropped, which leaves the thread to end
        // by itself.
        auto held = std::make_shared<Stream>(std::move(*stream));
        auto thread = sys::start_thread_here("seed-conn", 0, [held, map, stop, name = std::string(name),
                                                                shared_options, live] {
            handle_connection(std::move(*held), map, stop, name, *shared_options);
            live->fetch_sub(1);
        });
        // No thread to serve it: this connection is closed, the socket keeps serving.
        if (!thread) live->fetch_sub(1);
    }
}

std::expected<Stream, IoError> seed_connect(std::string_view name) {
    auto stream = transport_connect(name);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = send_hello(*stream, Role::Brain); !sent) return std::unexpected(sent.error());
    return std::move(*stream);
}

std::expected<void, IoError> seed_ping(std::string_view name, std::optional<Deadline> deadline) {
    auto stream = seed_connect(name);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = write_frame(*stream, envelope_new("ping")); !sent) return std::unexpected(sent.error());
    auto reply = read_frame(*stream, deadline);
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != "pong") return std::unexpected(IoError::invalid_data("expected pong"));
    return {};
}

std::expected<std::optional<std::uint64_t>, IoError> seed_ping_cli_op(std::string_view name,
                                                                      std::optional<Deadline> deadline) {
    auto stream = seed_connect(name);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = write_frame(*stream, envelope_new("ping", encode_record(PingReq{true}))); !sent)
        return std::unexpected(sent.error());
    auto reply = read_frame(*stream, deadline);
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != "pong") return std::unexpected(IoError::invalid_data("expected pong"));
    // An older daemon's pong has no payload: alive, and no number.
    if (!reply->payload.is_object()) return std::nullopt;
    auto pong = decode_record<Pong>(reply->payload);
    if (!pong) return std::nullopt;
    return pong->cli_op;
}

std::expected<void, IoError> seed_put_call(std::string_view name, const Seed& seed) {
    auto stream = seed_connect(name);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = write_frame(*stream, envelope_new("seed_put", encode_record(seed))); !sent)
        return std::unexpected(sent.error());
    auto reply = read_frame(*stream);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

std::expected<std::optional<Seed>, IoError> seed_take_call(std::string_view name, std::uint32_t parent_pid) {
    auto stream = seed_connect(name);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = write_frame(*stream, envelope_new("seed_take", encode_record(TakeReq{parent_pid})));
        !sent)
        return std::unexpected(sent.error());
    auto reply = read_frame(*stream);
    if (!reply) return std::unexpected(reply.error());
    auto result = decode_record<SeedResult>(reply->payload);
    if (!result) return std::unexpected(IoError::invalid_data(result.error().text()));
    return std::move(result->seed);
}

std::expected<Stream, IoError> seed_connect_bounded(std::string_view name, std::chrono::milliseconds bound) {
    return run_bounded<Stream>([name = std::string(name)] { return seed_connect(name); }, bound,
                               seed_connect_bound_message);
}

std::expected<void, IoError> seed_ping_bounded(std::string_view name, std::chrono::milliseconds bound) {
    // The worker's read has a deadline of its own, a little past the bound,
    // so that a worker facing a silent daemon ends by itself after its result
    // was dropped; the bound itself is the waiter's.
    const auto deadline = std::chrono::steady_clock::now() + bound + std::chrono::seconds(1);
    return run_bounded<void>([name = std::string(name), deadline] { return seed_ping(name, deadline); },
                             bound, seed_ping_bound_message);
}

std::expected<std::optional<std::uint64_t>, IoError> seed_ping_cli_op_bounded(std::string_view name,
                                                                              std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound + std::chrono::seconds(1);
    return run_bounded<std::optional<std::uint64_t>>(
        [name = std::string(name), deadline] { return seed_ping_cli_op(name, deadline); }, bound,
        seed_ping_bound_message);
}

std::expected<std::vector<std::string>, IoError> seed_ping_start_notes_bounded(std::string_view name,
                                                                               std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound + std::chrono::seconds(1);
    auto ask = [name = std::string(name), deadline]() -> std::expected<std::vector<std::string>, IoError> {
        auto stream = seed_connect(name);
        if (!stream) return std::unexpected(stream.error());
        PingReq req;
        req.start_notes = true;
        if (auto sent = write_frame(*stream, envelope_new("ping", encode_record(req))); !sent)
            return std::unexpected(sent.error());
        auto reply = read_frame(*stream, deadline);
        if (!reply) return std::unexpected(reply.error());
        if (reply->kind != "pong") return std::unexpected(IoError::invalid_data("expected pong"));
        if (!reply->payload.is_object()) return std::vector<std::string>{};
        auto pong = decode_record<Pong>(reply->payload);
        if (!pong) return std::vector<std::string>{};
        auto notes = std::move(pong->start_notes);
        if (notes.size() > proto::limits::daemon_start_notes) notes.resize(proto::limits::daemon_start_notes);
        for (auto& note : notes)
            if (note.size() > proto::limits::daemon_start_note_bytes)
                note.resize(proto::limits::daemon_start_note_bytes);
        return notes;
    };
    return run_bounded<std::vector<std::string>>(std::move(ask), bound, seed_ping_bound_message);
}

std::expected<void, IoError> seed_put_bounded(std::string_view name, const Seed& seed,
                                              std::chrono::milliseconds bound) {
    return run_bounded<void>([name = std::string(name), seed] { return seed_put_call(name, seed); }, bound,
                             seed_call_bound_message);
}

std::expected<std::optional<Seed>, IoError> seed_take_bounded(std::string_view name, std::uint32_t parent_pid,
                                                              std::chrono::milliseconds bound) {
    return run_bounded<std::optional<Seed>>(
        [name = std::string(name), parent_pid] { return seed_take_call(name, parent_pid); }, bound,
        seed_call_bound_message);
}

std::expected<void, IoError> seed_stop(std::string_view name, const SeedStopTiming& timing) {
    auto stream = seed_connect_bounded(name, timing.connect_bound);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent = write_frame(*stream, envelope_new("stop")); !sent) return std::unexpected(sent.error());
    auto ack = read_frame(*stream);
    if (!ack) return std::unexpected(ack.error());
    if (ack->kind != "stopping") return std::unexpected(IoError::invalid_data("expected stopping ack"));
    stream->shutdown();
    const auto deadline = std::chrono::steady_clock::now() + timing.barrier;
    for (;;) {
        auto ping = seed_ping_bounded(name, timing.ping_bound);
        // A name that is gone, a refused or broken connection, or an answer
        // other than pong: the daemon no longer answers.
        if (!ping && ping.error().kind != IoError::Kind::TimedOut) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(IoError::timed_out(std::string(stop_barrier_message)));
        std::this_thread::sleep_for(timing.pause);
    }
}

}  // namespace vyn::daemon
