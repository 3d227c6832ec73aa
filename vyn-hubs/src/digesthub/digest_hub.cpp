#include "vyn/hubs/digesthub/digest_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs::digesthub {

namespace {

using Json = proto::Json;
using wire::IoError;

// ---- Record codecs ------------------------------------------------------------------

template <class T>
std::expected<T, std::string> hub_field(const Json& value, std::string_view name) {
    auto read = proto::decode_value<T>(value);
    if (!read) return std::unexpected(fmt::format("field `{}`: {}", name, read.error().text()));
    return std::move(*read);
}

Json hub_req_json(const DigestReq& req) {
    Json out = Json::object();
    out["id"] = req.id;
    out["from_version"] = req.from_version;
    out["over"] = live::digest::digest_override_json(req.over);
    return out;
}

std::expected<DigestReq, std::string> hub_req_from_json(const Json& in) {
    DigestReq req;
    const Json* id = nullptr;
    const Json* from = nullptr;
    const Json* over = nullptr;
    if (in.is_array()) {
        if (in.empty() || in.size() > 3) return std::unexpected(std::string("struct DigestReq with 3 elements"));
        id = &in[0];
        if (in.size() > 1) from = &in[1];
        if (in.size() > 2) over = &in[2];
    } else if (in.is_object()) {
        auto it = in.find("id");
        if (it == in.end()) return std::unexpected(std::string("missing field `id`"));
        id = &*it;
        if (auto f = in.find("from_version"); f != in.end()) from = &*f;
        if (auto o = in.find("over"); o != in.end()) over = &*o;
    } else {
        return std::unexpected(std::string("expected struct DigestReq"));
    }
    auto id_text = hub_field<std::string>(*id, "id");
    if (!id_text) return std::unexpected(id_text.error());
    req.id = std::move(*id_text);
    if (from && !from->is_null()) {
        auto v = hub_field<std::uint64_t>(*from, "from_version");
        if (!v) return std::unexpected(v.error());
        req.from_version = *v;
    }
    if (over && !over->is_null()) {
        auto v = live::digest::digest_override_from_json(*over);
        if (!v) return std::unexpected(fmt::format("field `over`: {}", v.error()));
        req.over = *v;
    }
    return req;
}

Json hub_result_json(const DigestResult& result) {
    Json out = Json::object();
    if (result.digest) out["digest"] = proto::encode_record(*result.digest);
    out["version"] = result.version;
    return out;
}

std::expected<DigestResult, std::string> hub_result_from_json(const Json& in) {
    DigestResult result;
    const Json* digest = nullptr;
    const Json* version = nullptr;
    if (in.is_array()) {
        if (in.size() > 2) return std::unexpected(std::string("struct DigestResult with 2 elements"));
        if (in.size() > 0) digest = &in[0];
        if (in.size() > 1) version = &in[1];
    } else if (in.is_object()) {
        if (auto d = in.find("digest"); d != in.end()) digest = &*d;
        if (auto v = in.find("version"); v != in.end()) version = &*v;
    } else {
        return std::unexpected(std::string("expected struct DigestResult"));
    }
    if (digest && !digest->is_null()) {
        auto d = hub_field<term::Digest>(*digest, "digest");
        if (!d) return std::unexpected(d.error());
        result.digest = std::move(*d);
    }
    if (version && !version->is_null()) {
        auto v = hub_field<std::uint64_t>(*version, "version");
        if (!v) return std::unexpected(v.error());
        result.version = *v;
    }
    return result;
}

Json hub_update_json(const DigestUpdate& update) {
    Json out = Json::object();
    out["version"] = update.version;
    out["from"] = update.from;
    out["turns"] = proto::encode_value(update.turns);
    return out;
}

std::expected<DigestUpdate, std::string> hub_update_from_json(const Json& in) {
    const Json* parts[3] = {nullptr, nullptr, nullptr};
    static constexpr std::string_view names[3] = {"version", "from", "turns"};
    if (in.is_array()) {
        if (in.size() != 3) return std::unexpected(std::string("struct DigestUpdate with 3 elements"));
        for (std::size_t i = 0; i < 3; ++i) parts[i] = &in[i];
    } else if (in.is_object()) {
        for (std::size_t i = 0; i < 3; ++i) {
            auto it = in.find(std::string(names[i]));
            if (it == in.end()) return std::unexpected(fmt::format("missing field `{}`", names[i]));
            parts[i] = &*it;
        }
    } else {
        return std::unexpected(std::string("expected struct DigestUpdate"));
    }
    DigestUpdate update;
    auto version = hub_field<std::uint64_t>(*parts[0], names[0]);
    if (!version) return std::unexpected(version.error());
    auto from = hub_field<std::uint64_t>(*parts[1], names[1]);
    if (!from) return std::unexpected(from.error());
    auto turns = hub_field<std::vector<term::Turn>>(*parts[2], names[2]);
    if (!turns) return std::unexpected(turns.error());
    update.version = *version;
    update.from = *from;
    update.turns = std::move(*turns);
    return update;
}

template <class R>
std::expected<R, std::string> hub_parse(std::string_view text,
                                        std::expected<R, std::string> (*from_json)(const Json&)) {
    auto doc = proto::json_read<Json>(text, {.duplicates = proto::DuplicateKeys::RefusedAtTop});
    if (!doc) return std::unexpected(doc.error().text_without_input());
    return from_json(*doc);
}

IoError hub_invalid(std::string text) {
    return IoError{IoError::Kind::InvalidData, std::move(text), {}};
}

// ---- Serving ---------------------------------------------------------------------

// Counts one connection for as long as it is served.
class HubConnectionSlot {
  public:
    explicit HubConnectionSlot(const std::shared_ptr<DigestHub>& hub) : hub_(hub) {
        std::lock_guard held(hub_->connections_lock);
        if (hub_->connections >= proto::limits::digest_hub_connections) return;
        ++hub_->connections;
        taken_ = true;
    }
    ~HubConnectionSlot() {
        if (!taken_) return;
        std::lock_guard held(hub_->connections_lock);
        --hub_->connections;
    }
    HubConnectionSlot(const HubConnectionSlot&) = delete;
    HubConnectionSlot& operator=(const HubConnectionSlot&) = delete;
    bool taken() const { return taken_; }

  private:
    std::shared_ptr<DigestHub> hub_;
    bool taken_ = false;
};

bool hub_write(const wire::Stream& conn, std::string kind, Json payload) {
    return wire::write_frame(conn, wire::envelope_new(std::move(kind), std::move(payload))).has_value();
}

void hub_follow(const wire::Stream& conn, DigestHub& hub, const DigestReq& req) {
    auto subscription = digest_hub_subscribe(hub, req.id);
    if (!subscription) return;
    auto queue = subscription->queue;
    struct Closer {
        std::shared_ptr<DigestQueue> queue;
        ~Closer() { queue->close(); }
    } closer{queue};
    if (subscription->version >= req.from_version) {
        DigestUpdate first{subscription->version, 0, std::move(subscription->digest.turns)};
        if (!hub_write(conn, "digest_delta", hub_update_json(first))) return;
    }
    while (auto update = queue->next()) {
        if (update->version <= req.from_version) continue;
        if (!hub_write(conn, "digest_delta", hub_update_json(*update))) return;
    }
}

}  // namespace

std::string digest_req_text(const DigestReq& req) {
    return hub_req_json(req).dump();
}
std::expected<DigestReq, std::string> digest_req_parse(std::string_view json_text) {
    return hub_parse<DigestReq>(json_text, &hub_req_from_json);
}
std::string digest_result_text(const DigestResult& result) {
    return hub_result_json(result).dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::expected<DigestResult, std::string> digest_result_parse(std::string_view json_text) {
    return hub_parse<DigestResult>(json_text, &hub_result_from_json);
}
std::string digest_update_text(const DigestUpdate& update) {
    return hub_update_json(update).dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::expected<DigestUpdate, std::string> digest_update_parse(std::string_view json_text) {
    return hub_parse<DigestUpdate>(json_text, &hub_update_from_json);
}

// ---- Queue -----------------------------------------------------------------------

bool DigestQueue::offer(const DigestUpdate& update) {
    {
        std::lock_guard held(lock_);
        if (closed_ || overflowed_) return false;
        if (updates_.size() >= proto::limits::digest_subscriber_queue) {
            overflowed_ = true;
            updates_.clear();
        } else {
            updates_.push_back(update);
        }
    }
    ready_.notify_all();
    return !overflowed_;
}

std::optional<DigestUpdate> DigestQueue::next() {
    std::unique_lock held(lock_);
    ready_.wait(held, [&] { return closed_ || overflowed_ || !updates_.empty(); });
    if (closed_ || overflowed_) return std::nullopt;
    auto update = std::move(updates_.front());
    updates_.pop_front();
    return update;
}

void DigestQueue::close() {
    {
        std::lock_guard held(lock_);
        closed_ = true;
        updates_.clear();
    }
    ready_.notify_all();
}

bool DigestQueue::gone() const {
    std::lock_guard held(lock_);
    return closed_ || overflowed_;
}

// ---- Hub ---------------------------------------------------------------------------

std::shared_ptr<DigestHub> digest_hub_new(DigestBuild build) {
    auto hub = std::make_shared<DigestHub>();
    hub->build = std::move(build);
    return hub;
}

std::size_t digest_common_prefix(const std::vector<term::Turn>& a, const std::vector<term::Turn>& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

DigestPublished digest_hub_publish(DigestHub& hub, std::string_view id, term::Digest digest) {
    std::lock_guard held(hub.lock);
    auto it = hub.entries.find(id);
    if (it == hub.entries.end()) it = hub.entries.emplace(std::string(id), DigestHubEntry{}).first;
    auto& entry = it->second;
    if (entry.digest == digest) return {entry.digest, entry.version};
    const auto from = digest_common_prefix(entry.digest.turns, digest.turns);
    ++entry.version;
    DigestUpdate update{entry.version, from,
                        std::vector<term::Turn>(digest.turns.begin() + static_cast<std::ptrdiff_t>(from),
                                                digest.turns.end())};
    entry.digest = std::move(digest);
    std::erase_if(entry.subscribers, [&](const std::shared_ptr<DigestQueue>& queue) { return !queue->offer(update); });
    return {entry.digest, entry.version};
}

std::optional<DigestSubscription> digest_hub_subscribe(DigestHub& hub, std::string_view id) {
    std::lock_guard held(hub.lock);
    auto it = hub.entries.find(id);
    if (it == hub.entries.end()) it = hub.entries.emplace(std::string(id), DigestHubEntry{}).first;
    auto& entry = it->second;
    std::erase_if(entry.subscribers, [](const std::shared_ptr<DigestQueue>& queue) { return queue->gone(); });
    if (entry.subscribers.size() >= proto::limits::digest_subscribers) return std::nullopt;
    auto queue = std::make_shared<DigestQueue>();
    entry.subscribers.push_back(queue);
    return DigestSubscription{entry.digest, entry.version, std::move(queue)};
}

void digest_conn_serve(wire::Stream connection, const std::shared_ptr<DigestHub>& hub) {
    struct Shut {
        const wire::Stream& conn;
        ~Shut() { conn.shutdown(); }
    } shut{connection};
    if (!wire::recv_hello(connection, wire::Role::Brain, std::chrono::steady_clock::now() + proto::limits::hello_wait))
        return;
    for (;;) {
        auto frame = wire::read_frame(connection);
        if (!frame) return;
        const auto& kind = frame->kind;
        if (kind != "digest_snapshot" && kind != "digest_reproject" && kind != "digest_subscribe") continue;
        auto req = hub_req_from_json(frame->payload);
        if (!req) return;
        auto built = hub->build ? hub->build(req->id, req->over) : term::Digest{};
        auto published = digest_hub_publish(*hub, req->id, std::move(built));
        if (kind == "digest_snapshot") {
            DigestResult result;
            if (published.version != 0 || !published.digest.turns.empty()) result.digest = std::move(published.digest);
            result.version = published.version;
            if (!hub_write(connection, "digest_result", hub_result_json(result))) return;
        } else if (kind == "digest_subscribe") {
            hub_follow(connection, *hub, *req);
            return;
        }
    }
}

std::expected<void, IoError> digest_hub_serve_on(wire::Listener& listener, const std::shared_ptr<DigestHub>& hub) {
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted) return std::unexpected(accepted.error());
        auto slot = std::make_shared<HubConnectionSlot>(hub);
        if (!slot->taken()) {
            accepted->shutdown();
            continue;
        }
        try {
            std::thread([conn = std::move(*accepted), hub, slot]() mutable {
                sys::set_thread_name("digest-conn");
                digest_conn_serve(std::move(conn), hub);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: this connection is closed, and the hub keeps
            // serving once threads can be made again.
            std::this_thread::sleep_for(sys::accept_pause);
        }
    }
}

std::expected<void, IoError> digest_hub_serve(std::string_view socket_name, const std::shared_ptr<DigestHub>& hub) {
    auto listener = wire::transport_listen(socket_name);
    if (!listener) return std::unexpected(listener.error());
    return digest_hub_serve_on(*listener, hub);
}

// ---- Clients -------------------------------------------------------------------------

std::expected<wire::Stream, IoError> digest_connect(std::string_view socket_name) {
    auto stream = wire::transport_connect(socket_name);
    if (!stream) return std::unexpected(stream.error());
    if (auto hello = wire::send_hello(*stream, wire::Role::Brain); !hello) return std::unexpected(hello.error());
    return std::move(*stream);
}

std::expected<std::optional<DigestSnapshot>, IoError> digest_snapshot(std::string_view socket_name,
                                                                      std::string_view id,
                                                                      const live::digest::DigestOverride& over) {
    auto conn = digest_connect(socket_name);
    if (!conn) return std::unexpected(conn.error());
    DigestReq req{std::string(id), 0, over};
    if (auto sent = wire::write_frame(*conn, wire::envelope_new("digest_snapshot", hub_req_json(req))); !sent)
        return std::unexpected(sent.error());
    auto reply = wire::read_frame(*conn);
    conn->shutdown();
    if (!reply) return std::unexpected(reply.error());
    auto result = hub_result_from_json(reply->payload);
    if (!result) return std::unexpected(hub_invalid(result.error()));
    if (!result->digest) return std::optional<DigestSnapshot>{};
    return std::optional<DigestSnapshot>(DigestSnapshot{std::move(*result->digest), result->version});
}

std::expected<void, IoError> digest_reproject(std::string_view socket_name, std::string_view id) {
    auto conn = digest_connect(socket_name);
    if (!conn) return std::unexpected(conn.error());
    DigestReq req{std::string(id), 0, {}};
    auto sent = wire::write_frame(*conn, wire::envelope_new("digest_reproject", hub_req_json(req)));
    conn->shutdown();
    if (!sent) return std::unexpected(sent.error());
    return {};
}

std::expected<void, IoError> digest_subscribe(std::string_view socket_name, std::string_view id,
                                              std::uint64_t from_version,
                                              const std::function<bool(const DigestUpdate&)>& callback) {
    auto conn = digest_connect(socket_name);
    if (!conn) return std::unexpected(conn.error());
    DigestReq req{std::string(id), from_version, {}};
    if (auto sent = wire::write_frame(*conn, wire::envelope_new("digest_subscribe", hub_req_json(req))); !sent)
        return std::unexpected(sent.error());
    for (;;) {
        auto frame = wire::read_frame(*conn);
        if (!frame) return {};
        if (frame->kind != "digest_delta") continue;
        auto update = hub_update_from_json(frame->payload);
        if (!update) return std::unexpected(hub_invalid(update.error()));
        if (!callback(*update)) {
            conn->shutdown();
            return {};
        }
    }
}

}  // namespace vyn::hubs::digesthub
