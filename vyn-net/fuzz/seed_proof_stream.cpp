// The whole seed-proof exchange, in either role, against a peer whose every
// byte comes from the input: frame lengths at and past the bound, messages of
// the wrong kind, proofs that do not check out, rosters and seed lists after
// them. The exchange must end (the stream ends where the input does) with a
// result that only a proof could have earned: this side's nonce is fresh, so
// no input can prove a subnet, and the result is always none.
#include <asio/io_context.hpp>

#include <mutex>

#include "harness.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"

namespace {

using namespace vyn::net;

quic::StreamError end_of_input() {
    quic::StreamError e;
    e.kind = quic::StreamError::Kind::UnexpectedEnd;
    return e;
}

// Reads come from the input, writes go nowhere; the input's end is the peer's.
class InputStream final : public ProofStream {
  public:
    InputStream(asio::io_context& io, std::string_view input) : io_(io), input_(input) {}
    void read_exact(std::size_t n,
                    quic::Handler<std::expected<quic::Bytes, quic::StreamError>> done) override {
        if (cancelled_ || input_.size() < n) return done(std::unexpected(end_of_input()));
        quic::Bytes out(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
        input_.remove_prefix(n);
        done(std::move(out));
    }
    void write_all(std::span<const std::uint8_t>,
                   quic::Handler<std::expected<void, quic::StreamError>> done) override {
        done({});
    }
    void finish(quic::Handler<std::expected<void, quic::StreamError>> done) override { done({}); }
    void cancel() override { cancelled_ = true; }
    asio::io_context& context() const override { return io_; }

  private:
    asio::io_context& io_;
    std::string_view input_;
    bool cancelled_ = false;
};

vyn::proto::NodeSigningKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return vyn::proto::signing_key_from_bytes(seed);
}

std::vector<SubnetSeed> seeds() {
    std::array<std::uint8_t, 20> a{}, b{};
    a.fill(0x44);
    b.fill(0x33);
    std::vector<SubnetSeed> out;
    out.push_back({"lab", SeedSecret(a), 4, PreviousSeed{SeedSecret(b), 3}, SeedSecret(b)});
    out.push_back({"ops", SeedSecret(b), 1, std::nullopt, std::nullopt});
    return out;
}

// Hooks that keep nothing: the roster and seed steps run, their readers see the input.
SeedProofHooks inert_hooks() {
    SeedProofHooks h;
    h.classify_peer = [](std::string_view, std::string_view) { return SeedPolicy::AnySeed; };
    h.collect_roster = [](const std::set<std::string>&, const vyn::store::RosterAddress&) {
        return RosterRows{};
    };
    h.merge_roster = [](const RosterRows&, const std::set<std::string>&) {};
    h.apply_member_seed = [](std::string_view, std::span<const std::uint8_t>, std::uint64_t) {
        return false;
    };
    h.apply_admin_seed = h.apply_member_seed;
    return h;
}

}  // namespace

VYN_FUZZ_TARGET(seed_proof_stream) {
    if (size == 0) return 0;
    // The first byte picks the role, whether hooks are there, and whether the
    // exchange runs in the order after a greeting (a fixed acceptor nonce).
    const std::uint8_t mode = data[0];
    std::optional<ProofNonce> greeting;
    if (mode & 4) greeting.emplace().fill(0x5a);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    asio::io_context io;
    std::optional<ProofResult> result;
    seed_proof_exchange_on(
        std::make_unique<InputStream>(io, input), key_of(1).public_key(), key_of(2).public_key(),
        (mode & 1) ? ProofRole::Dialer : ProofRole::Acceptor, seeds(),
        (mode & 2) ? std::optional<SeedProofHooks>(inert_hooks()) : std::nullopt, nullptr, ProofPhase(),
        [&](ProofResult r) { result = std::move(r); }, vyn::proto::limits::seed_proof_time, greeting);
    io.run();
    // The hook pool lets go of its copies of this context's executor a hair
    // after the answer it handed back ended the run.
    seed_proof_pool_calls_wait(io);
    VYN_FUZZ_CHECK(result.has_value(), "the exchange ends with the input");
    // (A greeted acceptor's nonce is the fixed one here, so only the dialer's own is fresh.)
    if ((mode & 1) || !greeting)
        VYN_FUZZ_CHECK(!result->has_value(), "no input proves a subnet against a fresh nonce");
    return 0;
}
