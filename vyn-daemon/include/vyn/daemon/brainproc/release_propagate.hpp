#pragma once
// Passing a staged release from node to node over one peer stream of the main
// protocol, as update records. The asker (the pump's update step) sends a
// query; the server offers what its release cache holds; the asker verifies
// the offer against its own trusted keys before it fetches anything, takes the
// chunks into a scratch file of its own and checks the bytes against the
// verified metadata before it stages them. Nothing received is ever run here.
// Both sides run in the brain: the server on a dispatch worker, the asker on
// the pump thread.
//
//     auto pulled = propagate_pull_once(client, conn_id, op_id, update::compat_stamps_current(),
//                                       query, cache, scratch);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/roster/roster_store.hpp"
#include "vyn/update/compat/update_compat.hpp"
#include "vyn/update/relcache/relcache.hpp"
#include "vyn/update/release/release_verify.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::wire {
class BrokerClient;
}

namespace vyn::daemon {

// "upd-7" for pump operation 7; the artifact comes in as "pull-7.artifact".
std::string upd_id_for_op(std::uint64_t op_id);

// The offer rule: the staged wrapper, unchanged, when its metadata reads (as
// an update set for a staged set, else as a release), its version is above
// `current_version` and its channel equals `channel` byte for byte.
struct ReleaseOffer {
    std::string metadata_json;
    std::string signature_hex;
    bool operator==(const ReleaseOffer&) const = default;
};
std::optional<ReleaseOffer> release_offer_for(const update::StagedRelease& staged, std::uint64_t current_version,
                                              std::string_view channel);

struct PropagateServeOutcome {
    enum class Kind { Served, UpToDate, Refused, Failed, Detached, StatusServed } kind = Kind::Detached;
    std::uint64_t bytes = 0;  // Served: the artifact's size
    std::string error;        // Failed
    bool operator==(const PropagateServeOutcome&) const = default;
};
// `Served { bytes: 9 }`, `UpToDate`, `Refused`, `Failed("...")`, `Detached`, `StatusServed`.
std::string propagate_serve_outcome_debug(const PropagateServeOutcome& outcome);

// Serves one inbound Update stream for `origin`, the node the connection
// proved. Only a live roster member of some subnet hears an offer or a full
// status; anyone else gets the answer of a node with nothing to give.
// `channel` is this node's (its trusted keys file's).
std::expected<PropagateServeOutcome, wire::IoError> propagate_serve(wire::BrokerClient& client,
                                                                    std::uint64_t stream_id, std::string_view origin,
                                                                    const update::CachePath& cache,
                                                                    const store::RosterStore& roster,
                                                                    std::string_view channel);

// What the update step asks for: its channel, the keys it verifies with, and
// the version it already holds (0 for none).
struct UpdateQuery {
    std::string channel;
    update::ReleaseTrust trust;
    std::uint64_t have = 0;
};

struct PropagatePullOutcome {
    enum class Kind { Staged, UpToDate, Rejected } kind = Kind::UpToDate;
    update::CompatClass compat_class = update::CompatClass::BrainOnly;  // Staged
    update::ReleaseVerifyError reason;                                  // Rejected
};

// The pull's two errors of its own.
wire::IoError done_before_offer_error();                     // Other: "peer sent Done before any Offer"
wire::IoError chunk_decode_error(std::string decoder_text);  // InvalidData: the decoder's text

// The receiving file of one pull: created 0600 at the first piece, removed
// however the pull ends. A piece is taken only when it starts within the
// bytes already there and ends within `cap`, with checked arithmetic, and
// while the bytes written, repeats included, stay within
// limits::release_pull_rewrite_factor times `cap`; a finish with another
// total, or one past `cap`, reads nothing back.
class ArtifactIntake {
  public:
    ArtifactIntake(std::filesystem::path path, std::uint64_t cap);
    ArtifactIntake(const ArtifactIntake&) = delete;
    ArtifactIntake& operator=(const ArtifactIntake&) = delete;
    ~ArtifactIntake();

    std::expected<void, wire::IoError> take(std::uint64_t offset, std::string_view data_b64);
    // The bytes, once `total` is what came in; the file is gone afterwards.
    std::expected<std::string, wire::IoError> finish(std::uint64_t total);
    std::uint64_t received() const { return received_; }

  private:
    struct File;
    std::filesystem::path path_;
    std::uint64_t cap_;
    std::uint64_t received_ = 0;
    std::uint64_t written_ = 0;
    std::unique_ptr<File> file_;
};

// Pulls over an open stream. A chunk is taken only after a verified offer,
// only at an offset no past the bytes already received and only within
// limits::release_asset_bytes; a done whose total is past that limit or is
// not what was received fails the pull. The scratch file is removed however
// the pull ends.
std::expected<PropagatePullOutcome, wire::IoError> propagate_pull(wire::BrokerClient& client,
                                                                  std::uint64_t stream_id, std::uint64_t op_id,
                                                                  update::CompatStamps stamps,
                                                                  const UpdateQuery& query,
                                                                  const update::CachePath& cache,
                                                                  const std::filesystem::path& scratch_dir);
// Opens the stream (stamped with the operation), pulls, then unsubscribes and
// retires it, except after a time-out: the broker no longer answers then.
std::expected<PropagatePullOutcome, wire::IoError> propagate_pull_once(wire::BrokerClient& client,
                                                                       std::uint64_t conn_id, std::uint64_t op_id,
                                                                       update::CompatStamps stamps,
                                                                       const UpdateQuery& query,
                                                                       const update::CachePath& cache,
                                                                       const std::filesystem::path& scratch_dir);

}  // namespace vyn::daemon
