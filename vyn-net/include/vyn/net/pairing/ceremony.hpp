#pragma once
// The two halves of the pairing ceremony over one stream of a connection on
// "vyn-core/pair/0", and the frame transport both use: a 4-byte big-endian
// length of 1 to 65,536, then the body (pairing_frame.hpp).
//
//   joiner  Hello            Spake1            Confirm | Abort 6
//   member        Announce | Abort    Spake2 | Abort 5         Done  Seed (after Done ok)
//
// The joiner changes its stores only once the whole exchange has succeeded,
// in steps that do not suspend; a run that fails or is dropped earlier leaves
// them as they were. The member never writes to its stores. Neither driver
// has a time limit of its own: the pairing host bounds each run by cancelling
// its stream.
//
// The code is a password: it goes into SPAKE2 and nowhere else (no error or
// text carries it). This header includes Asio: include it only from .cpp files.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/pairing/ceremony_error.hpp"
#include "vyn/net/pairing/pairing_frame.hpp"
#include "vyn/net/pairing/rate_limit.hpp"
#include "vyn/net/pairing/spake2.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/seedproof/proof_stream.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::net {

// One frame: Io "read len: …" / "read body: …", Protocol "frame length {L} out
// of range", or the codec's Protocol error.
asio::awaitable<std::expected<PairingFrame, CeremonyError>> pairing_read_frame(ProofStream& stream);
// One frame of `body`: Io "write len: …" / "write body: …". The length is not
// checked here; the peer's reader refuses an oversized frame.
asio::awaitable<std::expected<void, CeremonyError>> pairing_write_frame(ProofStream& stream, proto::Bytes body);
// An Abort, then the end of the sending half; the write's result.
asio::awaitable<std::expected<void, CeremonyError>> pairing_send_abort(ProofStream& stream, AbortReason reason,
                                                                      std::uint64_t value);

// Lets the host's time limit end a run on a connection: once expired, what is
// pending (the stream's opening or acceptance, or a frame) completes as
// cancelled, and so does everything after. Any thread.
class CeremonyBound {
  public:
    void expire();
    bool expired() const;
    // The opening or acceptance now pending.
    void hold(quic::CancelOp op);
    // The stream the run now works on.
    void attach(std::shared_ptr<ProofStream> stream);

  private:
    mutable std::mutex mutex_;
    bool expired_ = false;
    std::optional<quic::CancelOp> pending_;
    std::shared_ptr<ProofStream> stream_;
};

struct JoinerCeremonyArgs {
    proto::NodePublicKey own_key;     // the joiner's endpoint key
    proto::NodePublicKey member_key;  // the key the connection proved for the member
    std::string subnet;
    std::string code;  // as typed, unchanged
    std::uint64_t now = 0;  // ceremony clock seconds, read when the attempt starts
    std::uint64_t steps_back = 0;
    std::optional<JoinerIntro> intro;
    RandomFill seed_source;  // empty: the system source
};

// The joiner's half on its stream. On success the subnet and the roster the
// member handed over are in the stores and the Seed frame's mode is returned.
asio::awaitable<std::expected<std::optional<store::AccessMode>, CeremonyError>> joiner_ceremony_on(
    ProofStream& stream, JoinerCeremonyArgs args, store::SubnetStore& subnets, store::RosterStore& roster);

// Opens the stream on `conn` (Io "open_bi: …") and runs the joiner's half;
// the member key is the connection's proven remote id.
asio::awaitable<std::expected<std::optional<store::AccessMode>, CeremonyError>> run_joiner_ceremony(
    quic::Connection conn, JoinerCeremonyArgs args, store::SubnetStore& subnets, store::RosterStore& roster,
    std::shared_ptr<CeremonyBound> bound);

struct MemberCeremonyArgs {
    proto::NodePublicKey own_key;     // the member's endpoint key
    proto::NodePublicKey joiner_key;  // the key the connection proved for the joiner
    std::uint64_t now = 0;            // ceremony clock seconds, taken once before the run
    RandomFill random;                // empty: the system source
};

// What the member learned of a joiner that confirmed.
struct JoinedPeer {
    std::string joiner_hex;  // 64 lower-case hex of the proven key
    std::string subnet;
    std::optional<JoinerIntro> intro;
    bool operator==(const JoinedPeer&) const = default;
};

// The member's half on the stream the joiner opened, against its stores as
// loaded at admission and the node's rate limit.
asio::awaitable<std::expected<JoinedPeer, CeremonyError>> member_ceremony_on(ProofStream& stream,
                                                                             MemberCeremonyArgs args,
                                                                             const store::SubnetStore& subnets,
                                                                             const store::RosterStore& roster,
                                                                             PairingRateLimit& limit);

// Accepts the joiner's stream on `conn` (Io "accept_bi: …") and runs the
// member's half; the joiner key is the connection's proven remote id.
asio::awaitable<std::expected<JoinedPeer, CeremonyError>> run_member_ceremony(
    quic::Connection conn, MemberCeremonyArgs args, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairingRateLimit& limit, std::shared_ptr<CeremonyBound> bound);

// Records the subnet a Seed hands over. A subnet not held is added; one held
// at an older epoch moves to the received seed; one held at the same epoch
// with the same seed, or at a newer epoch, is kept. A subnet held at the same
// epoch under another seed is refused (the node could never prove it to the
// member), as is a name the store refuses: Protocol "seed store: …".
std::expected<void, CeremonyError> apply_seed_subnet(store::SubnetStore& subnets, std::string_view subnet,
                                                     const SeedFrame& seed);

}  // namespace vyn::net
