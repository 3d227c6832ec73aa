#include "vyn/daemon/brainproc/release_propagate.hpp"

#include <fmt/format.h>

#include <variant>

#include "vyn/net/sync/pieces.hpp"
#include "vyn/net/update/upd_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::daemon {

namespace {

namespace nu = net::update;
namespace nw = net::wire;
namespace vw = vyn::wire;
namespace fs = std::filesystem;

// No metadata names an artifact's size: a received artifact is held to what
// the release cache would read back of one.
constexpr std::uint64_t artifact_cap = proto::limits::release_asset_bytes;

vw::IoError other_error(std::string text) {
    return vw::IoError{vw::IoError::Kind::Other, std::move(text), {}};
}

std::expected<void, vw::IoError> upd_send(vw::BrokerClient& client, std::uint64_t stream_id,
                                          const nu::UpdRecord& record, bool finish) {
    auto sent = vw::broker_net_stream_send(client, stream_id, nw::ndjson_encode_line(record), std::nullopt, finish);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

std::expected<void, vw::IoError> upd_finish_empty(vw::BrokerClient& client, std::uint64_t stream_id) {
    auto sent = vw::broker_net_stream_send(client, stream_id, {}, std::nullopt, true);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

const std::string& upd_id_of(const nu::UpdRecord& record) {
    return std::visit([](const auto& r) -> const std::string& { return r.upd_id; }, record);
}

// ---- Serving ----

struct ServeState {
    vw::BrokerClient& client;
    std::uint64_t stream_id;
    bool member;
    const update::CachePath& cache;
    std::string_view channel;
    std::optional<std::string> offered;  // the upd_id of the offer made
};

using ServeStep = std::optional<std::expected<PropagateServeOutcome, vw::IoError>>;

PropagateServeOutcome serve_outcome(PropagateServeOutcome::Kind kind) {
    PropagateServeOutcome outcome;
    outcome.kind = kind;
    return outcome;
}

ServeStep serve_artifact(ServeState& s, const std::string& upd_id,
                         const std::expected<std::string, store::IoError>& artifact, std::string_view what) {
    if (!artifact) {
        const std::string error = artifact.error().text();
        if (auto sent = upd_send(s.client, s.stream_id, nu::Err{upd_id, fmt::format("{} unreadable: {}", what, error)},
                                 true);
            !sent)
            return std::unexpected(sent.error());
        PropagateServeOutcome failed = serve_outcome(PropagateServeOutcome::Kind::Failed);
        failed.error = error;
        return failed;
    }
    auto cutter = net::sync::PieceCutter::over_bytes(*artifact);
    for (;;) {
        auto piece = cutter.next();
        if (!piece) return std::unexpected(vw::IoError::from_os(piece.error()));
        if (!*piece) break;
        if (auto sent = upd_send(s.client, s.stream_id,
                                 nu::Chunk{upd_id, (*piece)->offset, proto::b64_encode((*piece)->bytes)}, false);
            !sent)
            return std::unexpected(sent.error());
    }
    if (auto sent = upd_send(s.client, s.stream_id, nu::Done{upd_id, artifact->size()}, true); !sent)
        return std::unexpected(sent.error());
    PropagateServeOutcome served = serve_outcome(PropagateServeOutcome::Kind::Served);
    served.bytes = artifact->size();
    return served;
}

ServeStep serve_record(ServeState& s, const nu::UpdRecord& record) {
    if (const auto* query = std::get_if<nu::Query>(&record)) {
        std::optional<ReleaseOffer> offer;
        if (s.member)
            if (auto staged = update::relcache_load_staged(s.cache))
                offer = release_offer_for(*staged, query->current_version, query->channel);
        if (offer) {
            if (auto sent = upd_send(s.client, s.stream_id,
                                     nu::Offer{query->upd_id, offer->metadata_json, offer->signature_hex}, false);
                !sent)
                return std::unexpected(sent.error());
            s.offered = query->upd_id;
            return std::nullopt;
        }
        if (auto sent = upd_send(s.client, s.stream_id, nu::UpToDate{query->upd_id}, true); !sent)
            return std::unexpected(sent.error());
        return serve_outcome(s.member ? PropagateServeOutcome::Kind::UpToDate : PropagateServeOutcome::Kind::Refused);
    }
    if (const auto* fetch = std::get_if<nu::Fetch>(&record)) {
        if (!s.offered || fetch->upd_id != *s.offered) return std::nullopt;
        return serve_artifact(s, fetch->upd_id, update::relcache_single_artifact(s.cache), "artifact");
    }
    if (const auto* fetch = std::get_if<nu::FetchArtifact>(&record)) {
        if (!s.offered || fetch->upd_id != *s.offered) return std::nullopt;
        return serve_artifact(s, fetch->upd_id, update::relcache_artifact_for_platform(s.cache, fetch->platform),
                              fmt::format("artifact for platform {}", fetch->platform));
    }
    if (const auto* status_query = std::get_if<nu::StatusQuery>(&record)) {
        nu::Status status{status_query->upd_id, {}, {}, {}, {}};
        if (s.member) {
            status.channel = std::string(s.channel);
            status.staged_version = update::relcache_staged_version(s.cache);
            status.applied_version = update::relcache_applied_version(s.cache);
            status.last_outcome = update::relcache_last_outcome(s.cache);
        }
        if (auto sent = upd_send(s.client, s.stream_id, status, true); !sent) return std::unexpected(sent.error());
        return serve_outcome(s.member ? PropagateServeOutcome::Kind::StatusServed
                                      : PropagateServeOutcome::Kind::Refused);
    }
    return std::nullopt;  // the asker's records only
}

// ---- Pulling ----

struct PendingOffer {
    enum class Kind { Set, Single } kind = Kind::Single;
    update::SignedUpdateSet set;
    update::SignedRelease release;
};

struct PullState {
    vw::BrokerClient& client;
    std::uint64_t stream_id;
    update::CompatStamps stamps;
    const UpdateQuery& query;
    const update::CachePath& cache;
    std::string upd_id;
    ArtifactIntake& file;
    std::optional<PendingOffer> pending;
};

using PullStep = std::optional<std::expected<PropagatePullOutcome, vw::IoError>>;

PropagatePullOutcome rejected(update::ReleaseVerifyError reason) {
    PropagatePullOutcome outcome;
    outcome.kind = PropagatePullOutcome::Kind::Rejected;
    outcome.reason = std::move(reason);
    return outcome;
}

PropagatePullOutcome staged(update::CompatClass compat_class) {
    PropagatePullOutcome outcome;
    outcome.kind = PropagatePullOutcome::Kind::Staged;
    outcome.compat_class = compat_class;
    return outcome;
}

PullStep pull_offer(PullState& s, const nu::Offer& offer) {
    // One offer per exchange: a second one changes nothing already fetched.
    if (s.pending) return std::nullopt;
    const update::SignedUpdateSet set{offer.metadata_json, offer.signature_hex};
    auto as_set = update::release_verify_update_set(set, s.query.trust);
    if (as_set) {
        if (auto found = update::release_artifact_for_platform(*as_set, proto::platform_triple()); !found) {
            if (auto sent = upd_finish_empty(s.client, s.stream_id); !sent) return std::unexpected(sent.error());
            return rejected(found.error());
        }
        s.pending = PendingOffer{PendingOffer::Kind::Set, set, {}};
        if (auto sent = upd_send(s.client, s.stream_id, nu::FetchArtifact{s.upd_id, std::string(proto::platform_triple())},
                                 true);
            !sent)
            return std::unexpected(sent.error());
        return std::nullopt;
    }
    const update::SignedRelease release{offer.metadata_json, offer.signature_hex};
    auto as_release = update::release_verify_signed(release, s.query.trust);
    if (as_release) {
        s.pending = PendingOffer{PendingOffer::Kind::Single, {}, release};
        if (auto sent = upd_send(s.client, s.stream_id, nu::Fetch{s.upd_id}, true); !sent)
            return std::unexpected(sent.error());
        return std::nullopt;
    }
    if (auto sent = upd_finish_empty(s.client, s.stream_id); !sent) return std::unexpected(sent.error());
    // A set that failed says why; metadata that is no set is a release's failure.
    if (as_set.error().kind != update::ReleaseVerifyError::Kind::Malformed) return rejected(as_set.error());
    return rejected(as_release.error());
}

PullStep pull_chunk(PullState& s, const nu::Chunk& chunk) {
    // Nothing is taken before a verified offer says what is coming.
    if (!s.pending) return std::nullopt;
    if (auto taken = s.file.take(chunk.offset, chunk.data_b64); !taken) return std::unexpected(taken.error());
    return std::nullopt;
}

PullStep pull_done(PullState& s, const nu::Done& done) {
    if (!s.pending) return std::unexpected(done_before_offer_error());
    auto bytes = s.file.finish(done.total);
    if (!bytes) return std::unexpected(bytes.error());
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (s.pending->kind == PendingOffer::Kind::Set) {
        const std::string_view triple = proto::platform_triple();
        auto checked = update::update_check_staged(s.stamps, s.pending->set, triple, view, s.query.trust);
        if (!checked) return rejected(checked.error());
        if (auto stored = update::relcache_store_staged(s.cache, s.pending->set, {{std::string(triple), *bytes}});
            !stored)
            return std::unexpected(other_error(stored.error().text()));
        return staged(checked->compat_class);
    }
    auto checked = update::release_check_staged(s.stamps, s.pending->release, view, s.query.trust);
    if (!checked) return rejected(checked.error());
    if (auto stored = update::relcache_store_single(s.cache, s.pending->release, *bytes); !stored)
        return std::unexpected(other_error(stored.error().text()));
    return staged(checked->compat_class);
}

PullStep pull_record(PullState& s, const nu::UpdRecord& record) {
    if (upd_id_of(record) != s.upd_id) return std::nullopt;
    if (const auto* offer = std::get_if<nu::Offer>(&record)) return pull_offer(s, *offer);
    if (std::holds_alternative<nu::UpToDate>(record)) {
        if (auto sent = upd_finish_empty(s.client, s.stream_id); !sent) return std::unexpected(sent.error());
        return PropagatePullOutcome{};
    }
    if (const auto* chunk = std::get_if<nu::Chunk>(&record)) return pull_chunk(s, *chunk);
    if (const auto* done = std::get_if<nu::Done>(&record)) return pull_done(s, *done);
    if (const auto* err = std::get_if<nu::Err>(&record)) return std::unexpected(other_error("peer failed: " + err->message));
    return std::nullopt;
}

}  // namespace

std::string upd_id_for_op(std::uint64_t op_id) {
    return fmt::format("upd-{}", op_id);
}

std::optional<ReleaseOffer> release_offer_for(const update::StagedRelease& staged, std::uint64_t current_version,
                                              std::string_view channel) {
    std::uint64_t version = 0;
    std::string offered_channel;
    if (staged.kind == update::StagedRelease::Kind::Set) {
        auto metadata = update::update_set_metadata_read(staged.metadata_json);
        if (!metadata) return std::nullopt;
        version = metadata->version;
        offered_channel = metadata->channel;
    } else {
        auto metadata = update::release_metadata_read(staged.metadata_json);
        if (!metadata) return std::nullopt;
        version = metadata->version;
        offered_channel = metadata->channel;
    }
    if (current_version >= version || offered_channel != channel) return std::nullopt;
    return ReleaseOffer{staged.metadata_json, staged.signature_hex};
}

std::string propagate_serve_outcome_debug(const PropagateServeOutcome& outcome) {
    using K = PropagateServeOutcome::Kind;
    switch (outcome.kind) {
        case K::Served: return fmt::format("Served {{ bytes: {} }}", outcome.bytes);
        case K::UpToDate: return "UpToDate";
        case K::Refused: return "Refused";
        case K::Failed: return fmt::format("Failed({})", update::debug_quoted(outcome.error));
        case K::StatusServed: return "StatusServed";
        case K::Detached: break;
    }
    return "Detached";
}

std::expected<PropagateServeOutcome, wire::IoError> propagate_serve(wire::BrokerClient& client,
                                                                    std::uint64_t stream_id, std::string_view origin,
                                                                    const update::CachePath& cache,
                                                                    const store::RosterStore& roster,
                                                                    std::string_view channel) {
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    // Fixed once: the whole exchange, fetch included, within one read time-out.
    const auto deadline = vw::broker_deadline_instant(client);
    ServeState state{client, stream_id, store::roster_knows_live(roster, origin), cache, channel, std::nullopt};
    nw::NdjsonDecoder<nu::UpdRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) return std::unexpected(other_error(error->message));
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            if (auto sent = upd_finish_empty(client, stream_id); !sent) return std::unexpected(sent.error());
            return serve_outcome(PropagateServeOutcome::Kind::Detached);
        }
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        for (const auto& record : nw::ndjson_decode_batch(decoder, data->bytes))
            if (auto ended = serve_record(state, record)) return std::move(*ended);
    }
}

struct ArtifactIntake::File {
    net::sync::PieceAssembler assembler;
};

ArtifactIntake::ArtifactIntake(std::filesystem::path path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {}

ArtifactIntake::~ArtifactIntake() {
    const bool created = file_ != nullptr;
    file_.reset();
    if (created) (void)sys::remove_file(path_);
}

std::expected<void, wire::IoError> ArtifactIntake::take(std::uint64_t offset, std::string_view data_b64) {
    auto bytes = net::sync::piece_from_b64(data_b64);
    if (!bytes) return std::unexpected(chunk_decode_error(bytes.error()));
    // No hole is ever left in the file: a piece starts within what is there.
    if (offset > received_)
        return std::unexpected(vw::IoError::invalid_data(
            fmt::format("update chunk at offset {} past the {} bytes received", offset, received_)));
    // cap_ × factor cannot overflow for any cap a caller gives: the release
    // limit, or a test's small one; the sum is checked all the same.
    std::uint64_t written = 0;
    if (__builtin_add_overflow(written_, static_cast<std::uint64_t>(bytes->size()), &written) ||
        written > cap_ * proto::limits::release_pull_rewrite_factor)
        return std::unexpected(vw::IoError::invalid_data(
            fmt::format("update chunks rewrote more than {} times the artifact limit",
                        proto::limits::release_pull_rewrite_factor)));
    if (!file_) {
        auto created = net::sync::PieceAssembler::create(path_, cap_);
        if (!created) return std::unexpected(vw::IoError::from_os(created.error()));
        file_ = std::make_unique<File>(File{std::move(*created)});
    }
    if (auto placed = file_->assembler.place(offset, *bytes); !placed)
        return std::unexpected(vw::IoError::invalid_data("update chunk: " + placed.error().text()));
    received_ = file_->assembler.end();
    written_ = written;
    return {};
}

std::expected<std::string, wire::IoError> ArtifactIntake::finish(std::uint64_t total) {
    if (total > cap_)
        return std::unexpected(
            vw::IoError::invalid_data(fmt::format("artifact of {} bytes is past the {}-byte limit", total, cap_)));
    if (received_ != total)
        return std::unexpected(vw::IoError{vw::IoError::Kind::UnexpectedEof,
                                           fmt::format("bundle incomplete: {} of {} bytes", received_, total), {}});
    if (!file_) return std::string();
    file_.reset();
    // A file that does not read back counts as empty: the digest check refuses it.
    std::string bytes = sys::read_file_bounded(path_, cap_).value_or(std::string());
    (void)sys::remove_file(path_);
    return bytes;
}

wire::IoError done_before_offer_error() {
    return other_error("peer sent Done before any Offer");
}

wire::IoError chunk_decode_error(std::string decoder_text) {
    return vw::IoError::invalid_data(std::move(decoder_text));
}

std::expected<PropagatePullOutcome, wire::IoError> propagate_pull(wire::BrokerClient& client,
                                                                  std::uint64_t stream_id, std::uint64_t op_id,
                                                                  update::CompatStamps stamps,
                                                                  const UpdateQuery& query,
                                                                  const update::CachePath& cache,
                                                                  const std::filesystem::path& scratch_dir) {
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    const std::string upd_id = upd_id_for_op(op_id);
    if (auto sent = upd_send(client, stream_id, nu::Query{upd_id, query.have, query.channel}, false); !sent)
        return std::unexpected(sent.error());
    if (auto made = sys::create_dirs(scratch_dir, 0700); !made)
        return std::unexpected(vw::IoError::from_os(made.error()));
    ArtifactIntake file(scratch_dir / fmt::format("pull-{}.artifact", op_id), artifact_cap);
    PullState state{client, stream_id, stamps, query, cache, upd_id, file, std::nullopt};
    nw::NdjsonDecoder<nu::UpdRecord> decoder;
    auto deadline = vw::broker_deadline_instant(client);
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) return std::unexpected(other_error(error->message));
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id)
            return std::unexpected(other_error("peer closed mid-pull (re-query to recover)"));
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        // Only this stream's data shows the server is still at it.
        deadline = vw::broker_deadline_instant(client);
        for (const auto& record : nw::ndjson_decode_batch(decoder, data->bytes))
            if (auto ended = pull_record(state, record)) return std::move(*ended);
    }
}

std::expected<PropagatePullOutcome, wire::IoError> propagate_pull_once(wire::BrokerClient& client,
                                                                       std::uint64_t conn_id, std::uint64_t op_id,
                                                                       update::CompatStamps stamps,
                                                                       const UpdateQuery& query,
                                                                       const update::CachePath& cache,
                                                                       const std::filesystem::path& scratch_dir) {
    // Bound to this connection: a pull cut short by a timeout leaves its
    // connection to be dropped, and the stream then ends with it rather than
    // holding one of the peer's few open-stream places for good.
    auto opened = vw::broker_net_stream_open_with_lifetime(client, conn_id, vw::OpStamp{op_id, vw::Minter::Pump},
                                                           vw::StreamLifetime::ConnectionBound);
    if (!opened) return std::unexpected(opened.error());
    auto pulled = propagate_pull(client, opened->stream_id, op_id, stamps, query, cache, scratch_dir);
    if (!pulled && pulled.error().kind == vw::IoError::Kind::TimedOut) return pulled;
    (void)vw::broker_net_stream_unsubscribe(client, opened->stream_id);
    (void)vw::broker_net_stream_retire(client, opened->stream_id);
    return pulled;
}

}  // namespace vyn::daemon
