/*
 * Brings one side's context branches to another over a broker stream, as newline-delimited records
 * that carry a bundle in base64 pieces. The pulling side sends a request with its keys and the
 * tips it already holds; the serving side splits the keys by visibility, names the denied ones,
 * then sends chunks and a closing Done with the byte total and the refs. The puller writes the
 * chunks to a scratch file and merges only once Done arrives and the file size agrees with its
 * total. Both sides subscribe before anything else, and each bundle file lives no longer than its
 * exchange.
 */
#include "vyn/brain/contextsync/sync_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <variant>

#include "vyn/net/sync/pieces.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::brain::contextsync {

namespace {

namespace ns = net::sync;
namespace nw = net::wire;
namespace vw = vyn::wire;
namespace fs = std::filesystem;

// Puts a plain text into the broker error type, so that store, decode and peer failures leave this
// code in the same form as transport ones.
vw::IoError sync_other_error(std::string text) {
    return vw::IoError{vw::IoError::Kind::Other, std::move(text), {}};
}

vw::IoError sync_store_error(const store::IoError& e) {
    return sync_other_error(e.text());
}

// Encodes one record as one line and sends it. With finish set, the record is the last this side
// writes on the stream, which is why Deny and Chunk pass false while Err and Done pass true.
std::expected<void, vw::IoError> sync_send(vw::BrokerClient& client, std::uint64_t stream_id, const ns::SyncRecord& record,
                                           bool finish) {
    auto sent = vw::broker_net_stream_send(client, stream_id, nw::ndjson_encode_line(record), std::nullopt, finish);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

// Accepts exactly 40 or 64 lowercase hex digits, that is 20 or 32 bytes written in hex. Uppercase
// digits, shortened ids and the empty text are turned down.
bool sync_is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sync_list_debug(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += proto::string_debug_form(items[i]);
    }
    return out + "]";
}

// The file an exchange writes its bundle to, removed whichever way the exchange ends.
class SyncBundleFile {
  public:
    // Takes over the path only; the file itself is made later by whoever writes the bundle.
    explicit SyncBundleFile(fs::path path) : path_(std::move(path)) {}
    // Two owners of one path would each remove it, the first while the second may still be using
    // the file. With copying deleted and no move declared, the object stays where it was built.
    SyncBundleFile(const SyncBundleFile&) = delete;
    SyncBundleFile& operator=(const SyncBundleFile&) = delete;
    // The result is dropped on purpose: an exchange can end before its file was ever written, and
    // a destructor has no caller to report to.
    ~SyncBundleFile() { (void)sys::remove_file(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Every kind of record must have a sync_id member, or the visit does not compile. The pointer
// leads into the record itself, so it is good only as long as the record is.
const std::string* sync_id_of(const ns::SyncRecord& record) {
    return std::visit([](const auto& r) { return &r.sync_id; }, record);
}

// ---- Serving ----

std::expected<SyncServeOutcome, vw::IoError> sync_serve_request(vw::BrokerClient& client, std::uint64_t stream_id,
                                                                std::string_view origin,
                                                                const store::ContextStore& store,
                                                                const dispatch::SyncView& view,
                                                                const fs::path& scratch_dir,
                                                                const ns::Request& request) {
    // Visibility is decided here for the origin of the stream, before any bundle is made, so that
    // denied keys do not get into plan.allowed and from there into the file.
    const SyncServePlan plan = sync_serve_plan(
        request, [&](std::string_view key) { return dispatch::sync_entry_visible(view, key, origin); });
    // Denied keys do not end the exchange: the stream stays open, because the allowed keys are
    // still to be answered with chunks and a Done.
    if (!plan.denied.empty()) {
        if (auto sent = sync_send(client, stream_id, ns::Deny{request.sync_id, plan.denied, std::string(sync_deny_message)},
                                  false);
            !sent)
            return std::unexpected(sent.error());
    }
    // Tells the peer and closes the stream with the same record. Once the peer has been told, the
    // failure is a normal return value of kind Failed; an unexpected result means that even the
    // Err record could not be sent. The error is moved into the outcome last, after the message
    // was built from it.
    auto failed = [&](std::string error) -> std::expected<SyncServeOutcome, vw::IoError> {
        if (auto sent = sync_send(client, stream_id, ns::Err{request.sync_id, "bundle failed: " + error}, true); !sent)
            return std::unexpected(sent.error());
        SyncServeOutcome outcome;
        outcome.kind = SyncServeOutcome::Kind::Failed;
        outcome.error = std::move(error);
        return outcome;
    };
    if (auto made = sys::create_dirs(scratch_dir, 0700); !made) return failed(made.error().message());
    // The sync id is the asking peer's choice: two peers may pick the same one
    // at once, so the serving number keeps their files apart.
    static std::atomic<std::uint64_t> serving{0};
    // The token turns slashes and dots of the peer's id into underscores, so the name stays a
    // single path component inside scratch_dir. The first serving of the process for the id
    // "pull-7" writes serve-0-pull-7.bundle.
    SyncBundleFile bundle(scratch_dir / fmt::format("serve-{}-{}.bundle", serving.fetch_add(1),
                                                    sync_file_token(request.sync_id)));
    // Returns the keys the bundle really holds, which may be fewer than plan.allowed; the Done
    // record names these and not the requested ones.
    auto included = store::branch_store_create_bundle(store.branches, bundle.path(), plan.allowed);
    if (!included) return failed(included.error().text());

    SyncServeOutcome outcome;
    outcome.denied = plan.denied;
    // Nothing to send is a success with a total of 0. The puller takes that total as its sign to
    // skip the file and the import.
    if (included->empty()) {
        if (auto sent = sync_send(client, stream_id, ns::Done{request.sync_id, 0, {}}, true); !sent)
            return std::unexpected(sent.error());
        outcome.kind = SyncServeOutcome::Kind::UpToDate;
        return outcome;
    }
    auto fd = sys::open_read(bundle.path());
    if (!fd) return std::unexpected(vw::IoError::from_os(fd.error()));
    // The total is the end of the last piece, not a running sum: a piece of 4 bytes at offset 0
    // and one of 3 bytes at offset 4 leave it at 7. The puller compares this number with the size
    // of its own file.
    std::uint64_t total = 0;
    auto cutter = ns::PieceCutter::over_file(*fd);
    for (;;) {
        auto piece = cutter.next();
        if (!piece) return std::unexpected(vw::IoError::from_os(piece.error()));
        if (!*piece) break;
        total = (*piece)->offset + (*piece)->bytes.size();
        if (auto sent = sync_send(client, stream_id,
                                  ns::Chunk{request.sync_id, (*piece)->offset, proto::b64_encode((*piece)->bytes)},
                                  false);
            !sent)
            return std::unexpected(sent.error());
    }
    fd->reset();
    // Done copies the refs, so they can still be moved into the outcome afterwards; moving them
    // first would send an empty list.
    if (auto sent = sync_send(client, stream_id, ns::Done{request.sync_id, total, *included}, true); !sent)
        return std::unexpected(sent.error());
    outcome.kind = SyncServeOutcome::Kind::Sent;
    outcome.bytes = total;
    outcome.refs = std::move(*included);
    return outcome;
}

// ---- Pulling ----

struct SyncPullState {
    // The keys and the store belong to the caller, and assembler and bundle point at locals of
    // sync_pull, so the state must not outlive that call.
    const std::vector<std::string>& keys;
    const store::ContextStore& store;
    std::string sync_id;
    net::sync::PieceAssembler* assembler = nullptr;
    const SyncBundleFile* bundle = nullptr;
    // Fills up as records arrive: denied keys with each Deny, merges at Done. It is moved out at
    // the end, so the state is spent once sync_pull_finish has succeeded.
    SyncPullResult result;
};

// The merges of a complete bundle.
std::expected<SyncPullResult, vw::IoError> sync_pull_finish(SyncPullState& s, const ns::Done& done) {
    // A total of 0 means there is nothing to import. The result still goes back, as it may carry
    // keys denied earlier in the exchange.
    if (done.total == 0) return std::move(s.result);
    auto size = sys::file_byte_size(s.bundle->path());
    if (!size) return std::unexpected(vw::IoError::from_os(size.error()));
    // Checked before the import so that a cut-off file does not reach the store. If Done says 7
    // bytes and only a first piece of 4 was placed, the pull ends with "bundle incomplete: 4 of 7
    // bytes".
    if (*size != done.total)
        return std::unexpected(vw::IoError{vw::IoError::Kind::UnexpectedEof,
                                           fmt::format("bundle incomplete: {} of {} bytes", *size, done.total), {}});
    // Only what was asked for is taken in: a peer may name more in its done record.
    std::set<std::string> wanted;
    for (const std::string& key : done.refs)
        if (std::ranges::find(s.keys, key) != s.keys.end()) wanted.insert(key);
    auto imported = store::branch_store_import_bundle(s.store.branches, s.bundle->path(), wanted);
    if (!imported) return std::unexpected(sync_store_error(imported.error()));
    bool project = false;
    for (const std::string& key : done.refs) {
        if (!wanted.contains(key)) continue;
        auto tip = imported->find(key);
        // The import may give no tip for a key that was wanted; such a key is passed over and does
        // not show up in the merged list.
        if (tip == imported->end()) continue;
        auto merged = store::sync_merge_incoming(s.store, key, tip->second);
        if (!merged) return std::unexpected(sync_store_error(merged.error()));
        s.result.merged.push_back(std::move(*merged));
        // Stays true once one merged key starts with "p-", so the change is announced a single
        // time after the loop, however many such keys were merged.
        project = project || key.starts_with("p-");
    }
    if (project) store::context_store_changed(s.store, store::InvalScope::global());
    return std::move(s.result);
}

// What one record of the exchange does: none to read on, or the end.
std::optional<std::expected<SyncPullResult, vw::IoError>> sync_pull_record(SyncPullState& s,
                                                                           const ns::SyncRecord& record) {
    // A record with another sync id is skipped, not treated as an error, so it can neither add to
    // this bundle nor end this pull.
    if (*sync_id_of(record) != s.sync_id) return std::nullopt;
    if (const auto* chunk = std::get_if<ns::Chunk>(&record)) {
        auto bytes = ns::piece_from_b64(chunk->data_b64);
        if (!bytes) return std::unexpected(sync_other_error("sync chunk: " + bytes.error()));
        // The assembler puts the bytes at the offset the peer names and can refuse them; a refusal
        // ends the whole pull, since the bundle could no longer be completed.
        if (auto placed = s.assembler->place(chunk->offset, *bytes); !placed)
            return std::unexpected(sync_other_error("sync chunk: " + placed.error().text()));
        return std::nullopt;
    }
    if (const auto* deny = std::get_if<ns::Deny>(&record)) {
        // Appended rather than assigned, so several Deny records add up.
        s.result.denied.insert(s.result.denied.end(), deny->refs.begin(), deny->refs.end());
        return std::nullopt;
    }
    if (const auto* err = std::get_if<ns::Err>(&record))
        return std::unexpected(sync_other_error("sync refused: " + err->message));
    if (const auto* done = std::get_if<ns::Done>(&record)) return sync_pull_finish(s, *done);
    return std::nullopt;  // a request: not the server's to send
}

}  // namespace

// The operation number is what tells one pull from another: operation 7 always gives "pull-7",
// which contains only characters that sync_file_token leaves alone.
std::string sync_id_for_op(std::uint64_t op_id) {
    return fmt::format("pull-{}", op_id);
}

// Keeps ASCII letters, digits, hyphen and underscore and turns each other byte into an underscore,
// so "a/b.c" becomes "a_b_c". Length is kept but uniqueness is not: "a/b" and "a_b" give the same
// token, so a caller that needs distinct files must add something of its own.
std::string sync_file_token(std::string_view sync_id) {
    std::string token(sync_id);
    for (char& c : token) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    return token;
}

std::string sync_serve_outcome_debug(const SyncServeOutcome& outcome) {
    using K = SyncServeOutcome::Kind;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a newly added kind. Detached leaves the switch for the return below.
    switch (outcome.kind) {
        case K::Sent:
            return fmt::format("Sent {{ bytes: {}, refs: {}, denied: {} }}", outcome.bytes,
                               sync_list_debug(outcome.refs), sync_list_debug(outcome.denied));
        case K::UpToDate:
            return fmt::format("UpToDate {{ denied: {} }}", sync_list_debug(outcome.denied));
        case K::Failed:
            return fmt::format("Failed({})", proto::string_debug_form(outcome.error));
        case K::Detached:
            break;
    }
    return "Detached";
}

// Sorts the requested keys into denied and allowed without touching store or stream, keeping the
// order of the request in both lists.
SyncServePlan sync_serve_plan(const net::sync::Request& request,
                              const std::function<bool(std::string_view key)>& visible) {
    SyncServePlan plan;
    for (const std::string& key : request.refs) {
        if (!visible(key)) {
            plan.denied.push_back(key);
            continue;
        }
        store::BundleBranch branch{key};
        // The tip is text from the peer and is used only if it has the form of an object id.
        // Otherwise the key is still allowed, just as if the peer had sent no tip for it.
        if (auto tip = request.have_tips.find(key); tip != request.have_tips.end() && sync_is_object_id(tip->second))
            branch.peer_tip = tip->second;
        plan.allowed.push_back(std::move(branch));
    }
    return plan;
}

std::expected<SyncServeOutcome, wire::IoError> sync_serve(wire::BrokerClient& client, std::uint64_t stream_id,
                                                          std::string_view origin, const store::ContextStore& store,
                                                          const dispatch::SyncView& view,
                                                          const std::filesystem::path& scratch_dir) {
    // Subscribing from offset 0 also brings in what the peer wrote before this call, so an early
    // request is not missed.
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    // Fixed once: the request must come within one read time-out of the start.
    const auto deadline = vw::broker_deadline_instant(client);
    // Lives outside the loop because a delivery need not end at a line break; the decoder carries
    // what is left over into the next one.
    nw::NdjsonDecoder<ns::SyncRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) return std::unexpected(sync_other_error(error->message));
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            // The peer closed before a request was found. This side closes its half with an empty
            // final send and returns an outcome left at its defaults.
            if (auto sent = vw::broker_net_stream_send(client, stream_id, {}, std::nullopt, true); !sent)
                return std::unexpected(sent.error());
            return SyncServeOutcome{};
        }
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        // The client delivers events of other streams too, and those must not be read as part of
        // this exchange.
        if (!data || data->stream_id != stream_id) continue;
        auto records = nw::ndjson_decode_batch(decoder, data->bytes);
        if (records.empty()) continue;
        if (const auto* request = std::get_if<ns::Request>(&records.front()))
            return sync_serve_request(client, stream_id, origin, store, view, scratch_dir, *request);
    }
}

std::expected<SyncPullResult, wire::IoError> sync_pull(wire::BrokerClient& client, std::uint64_t stream_id,
                                                       const std::vector<std::string>& keys, std::uint64_t op_id,
                                                       const store::ContextStore& store,
                                                       const std::filesystem::path& scratch_dir) {
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    ns::Request request;
    request.sync_id = sync_id_for_op(op_id);
    request.refs = keys;
    for (const std::string& key : keys) {
        auto tip = store::branch_store_branch_tip(store.branches, key);
        if (!tip) return std::unexpected(sync_store_error(tip.error()));
        // A key without a local branch gets no entry, which tells the server that this side has
        // nothing to build on for it.
        if (*tip) request.have_tips.emplace(key, **tip);
    }
    if (auto sent = sync_send(client, stream_id, request, false); !sent) return std::unexpected(sent.error());

    if (auto made = sys::create_dirs(scratch_dir, 0700); !made) return std::unexpected(vw::IoError::from_os(made.error()));
    // Declared before the assembler, so it is destroyed after it: the assembler is gone by the
    // time the file is removed.
    const SyncBundleFile bundle(scratch_dir / fmt::format("recv-{}.bundle", sync_file_token(request.sync_id)));
    auto assembler = ns::PieceAssembler::create(bundle.path(), proto::limits::sync_bundle_bytes);
    if (!assembler) return std::unexpected(vw::IoError::from_os(assembler.error()));

    SyncPullState state{keys, store, request.sync_id, &*assembler, &bundle, {}};
    nw::NdjsonDecoder<ns::SyncRecord> decoder;
    auto deadline = vw::broker_deadline_instant(client);
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) return std::unexpected(sync_other_error(error->message));
        // Done returns from this loop, so an end of stream seen here means the exchange broke off,
        // even if all chunks had arrived.
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id)
            return std::unexpected(vw::IoError{vw::IoError::Kind::UnexpectedEof, "stream ended before Done", {}});
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        // Only this stream's data shows the server is still at it.
        deadline = vw::broker_deadline_instant(client);
        // The first record that ends the exchange decides the result, and later records of the
        // same batch are not looked at.
        for (const auto& record : nw::ndjson_decode_batch(decoder, data->bytes))
            if (auto ended = sync_pull_record(state, record)) return std::move(*ended);
    }
}

std::expected<SyncPullResult, wire::IoError> sync_pull_once(wire::BrokerClient& client, std::uint64_t conn_id,
                                                            const std::vector<std::string>& keys,
                                                            std::uint64_t op_id, const store::ContextStore& store,
                                                            const std::filesystem::path& scratch_dir) {
    // Bound to this connection: a pull cut short by a timeout leaves its
    // connection to be dropped, and the stream then ends with it rather than
    // holding one of the peer's few open-stream places for good.
    auto opened = vw::broker_net_stream_open_with_lifetime(client, conn_id, vw::OpStamp{op_id, vw::Minter::Pump},
                                                           vw::StreamLifetime::ConnectionBound);
    if (!opened) return std::unexpected(opened.error());
    auto pulled = sync_pull(client, opened->stream_id, keys, op_id, store, scratch_dir);
    // After a time-out the stream is neither unsubscribed nor retired, but left to end with its
    // connection. After success or another failure both are done here with their results ignored,
    // so the caller sees the outcome of the pull itself.
    if (!pulled && pulled.error().kind == vw::IoError::Kind::TimedOut) return pulled;
    (void)vw::broker_net_stream_unsubscribe(client, opened->stream_id);
    (void)vw::broker_net_stream_retire(client, opened->stream_id);
    return pulled;
}

std::expected<std::vector<std::string>, std::string> sync_visible_keys(const dispatch::SyncView& view,
                                                                       const store::ContextStore& store,
                                                                       std::string_view peer) {
    auto tips = store::branch_store_branch_tips(store.branches);
    if (!tips) return std::unexpected(tips.error().text());
    std::vector<std::string> keys;
    // The same visibility test as in serving, so with an equal view a key listed for a peer is
    // also one that sync_serve would allow it.
    for (auto& [name, tip] : *tips)
        if (dispatch::sync_entry_visible(view, name, peer)) keys.push_back(std::move(name));
    return keys;
}

// Gives one pair per conflict: a key with two conflicts appears twice, and a key merged without
// any does not appear.
std::vector<std::pair<std::string, std::string>> sync_conflicts(const SyncPullResult& result) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& merged : result.merged)
        for (const auto& conflict : merged.conflicts) out.emplace_back(merged.key, conflict);
    return out;
}

}  // namespace vyn::brain::contextsync
