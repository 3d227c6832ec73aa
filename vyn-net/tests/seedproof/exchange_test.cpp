// The seed-proof exchange between two parties over an in-memory stream pair
// and over two QUIC endpoints on 127.0.0.1, with stand-in hooks that record
// what reaches them: who proves what under which policy, the frames each side
// sends, the roster and seed steps, and peers that send what they should not
// or stop sending. The same exchange against real homes is in the daemon's
// tests.
#include "vyn/net/seedproof/seed_proof.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "quic/quic_harness.hpp"
#include "vyn/net/seedproof/seed_share.hpp"
#include "vyn/testing/net/memory_stream.hpp"

namespace vyn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using testing::net::frame_of;
using testing::net::memory_stream_pair;
using testing::net::MemoryProofStream;
using testing::net::read_frame;
using testing::net::ResultSlot;
using testing::net::write_bytes;

// The same fill gives the same key on every run, so a test can name a party by a number. Parties
// in a pair use fills 1 and 2.
proto::NodeSigningKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return proto::signing_key_from_bytes(seed);
}

// Every byte of the seed equals the fill, so two seeds match exactly when their fills do, and the
// first byte is enough to recognise one in the log of applied seeds.
SeedSecret seed_of(std::uint8_t fill) {
    std::array<std::uint8_t, 20> s{};
    s.fill(fill);
    return SeedSecret(s);
}

// Builds what one side holds for a subnet. The previous seed is placed one epoch back, so
// subnet("lab", 0x55, 5, 0x44) holds 0x55 for epoch 5 and 0x44 for epoch 4. Passing a previous
// seed needs an epoch of at least 1.
SubnetSeed subnet(std::string name, std::uint8_t fill, std::uint64_t epoch,
                  std::optional<std::uint8_t> previous = {}, std::optional<std::uint8_t> admin = {}) {
    SubnetSeed s{std::move(name), seed_of(fill), epoch, std::nullopt, std::nullopt};
    if (previous) s.previous = PreviousSeed{seed_of(*previous), epoch - 1};
    if (admin) s.admin_seed = seed_of(*admin);
    return s;
}

// Stand-in stores: a policy per (subnet, peer), fixed rows to send, and a log
// of what the exchange handed over.
struct FakeNode {
    // The hooks run on another thread than the test body, so each of them takes this lock before
    // touching the fields below.
    std::mutex mutex;
    std::map<std::string, SeedPolicy> policy;  // by subnet; CurrentOnly when absent
    RosterRows rows_to_send;
    std::vector<std::set<std::string>> collected_for;
    std::vector<std::pair<RosterRows, std::set<std::string>>> merged;
    std::vector<std::string> applied;  // "member lab 5 <first byte>"

    // The hooks capture this, so the node must outlive every exchange they are given to. Each call
    // makes a fresh set over the same shared log.
    SeedProofHooks hooks() {
        SeedProofHooks h;
        // The answer depends on the subnet alone; the peer's key is ignored, which is enough with
        // one peer per node.
        h.classify_peer = [this](std::string_view s, std::string_view) {
            std::lock_guard lock(mutex);
            auto it = policy.find(std::string(s));
            return it == policy.end() ? SeedPolicy::CurrentOnly : it->second;
        };
        // Returns the same rows whatever was verified and logs the set it was asked for. The tests
        // can then check separately what the exchange asked and what it sent.
        h.collect_roster = [this](const std::set<std::string>& verified, const store::RosterAddress&) {
            std::lock_guard lock(mutex);
            collected_for.push_back(verified);
            return rows_to_send;
        };
        h.merge_roster = [this](const RosterRows& rows, const std::set<std::string>& verified) {
            std::lock_guard lock(mutex);
            merged.emplace_back(rows, verified);
        };
        // Makes one logging hook per kind of seed. The kind is captured as a pointer, which holds
        // because the callers pass string literals.
        auto apply = [this](const char* kind) {
            return [this, kind](std::string_view s, std::span<const std::uint8_t> seed, std::uint64_t e) {
                std::lock_guard lock(mutex);
                // The first byte is widened to int so that it prints as a number: a seed filled
                // with 0x55 logs as 85. An empty seed logs as -1, which no byte can equal.
                applied.push_back(fmt::format("{} {} {} {}", kind, s, e, seed.empty() ? -1 : int{seed[0]}));
                return true;
            };
        };
        h.apply_member_seed = apply("member");
        h.apply_admin_seed = apply("admin");
        return h;
    }
};

// What one side brings to an exchange. Without hooks the exchange ends after the proofs, and no
// roster or seeds are sent.
struct Party {
    proto::NodeSigningKey key;
    std::vector<SubnetSeed> seeds;
    std::optional<SeedProofHooks> hooks;
};

// Both verdicts, with the raw bytes each side wrote, length prefixes included, and the last phase
// the dialer recorded.
struct PairResult {
    ProofResult dialer, acceptor;
    proto::Bytes dialer_wrote, acceptor_wrote;
    std::string dialer_phase;
};

// Runs both sides over an in-memory pair; with `greeting`, as after the
// acceptor's greeting carried that nonce.
PairResult run_pair(Runtime& rt, const Party& dialer, const Party& acceptor,
                    std::optional<ProofNonce> greeting = std::nullopt) {
    // The pair stays owned by this function while the exchanges get wrappers around the raw
    // pointers. That is why both results must be in before it returns.
    auto [d, a] = memory_stream_pair(rt.io);
    MemoryProofStream* d_raw = d.get();
    MemoryProofStream* a_raw = a.get();
    // Keep both ends alive past the exchanges, to read what they wrote.
    ResultSlot<ProofResult> rd, ra;
    ProofPhase phase;
    // An exchange that drops its stream ends it for the other side, as the
    // host's close of a connection would (an acceptor that refuses ends so).
    struct Keep : ProofStream {
        MemoryProofStream* s;
        explicit Keep(MemoryProofStream* s) : s(s) {}
        // The finish handler is empty and captures nothing, so it may run after this wrapper is
        // gone. Without the finish, the other side would go on waiting for a frame until its time
        // bound.
        ~Keep() override {
            s->finish([](std::expected<void, quic::StreamError>) {});
        }
        void read_exact(std::size_t n,
                        quic::Handler<std::expected<quic::Bytes, quic::StreamError>> h) override {
            s->read_exact(n, std::move(h));
        }
        void write_all(std::span<const std::uint8_t> b,
                       quic::Handler<std::expected<void, quic::StreamError>> h) override {
            s->write_all(b, std::move(h));
        }
        void finish(quic::Handler<std::expected<void, quic::StreamError>> h) override {
            s->finish(std::move(h));
        }
        void cancel() override { s->cancel(); }
        asio::io_context& context() const override { return s->context(); }
    };
    // Each side passes its own public key first and the peer's second, so the two calls mirror
    // each other. Both get the same greeting nonce, as if the acceptor had sent it and the dialer
    // had received it.
    seed_proof_exchange_on(std::make_unique<Keep>(d_raw), dialer.key.public_key(), acceptor.key.public_key(),
                           ProofRole::Dialer, dialer.seeds, dialer.hooks, nullptr, phase, rd.handler(),
                           proto::limits::seed_proof_time, greeting);
    seed_proof_exchange_on(std::make_unique<Keep>(a_raw), acceptor.key.public_key(), dialer.key.public_key(),
                           ProofRole::Acceptor, acceptor.seeds, acceptor.hooks, nullptr, ProofPhase(),
                           ra.handler(), proto::limits::seed_proof_time, greeting);
    PairResult out;
    // The exchanges run side by side, so the order of the two waits does not matter, but both come
    // before the written bytes are read.
    out.dialer = rd.wait();
    out.acceptor = ra.wait();
    out.dialer_wrote = d_raw->written();
    out.acceptor_wrote = a_raw->written();
    out.dialer_phase = phase.get();
    return out;
}

// The frames in what one side wrote.
std::vector<proto::Bytes> frames_in(const proto::Bytes& wire) {
    std::vector<proto::Bytes> out;
    std::size_t at = 0;
    while (at + 4 <= wire.size()) {
        const std::size_t len = (std::size_t{wire[at]} << 24) | (std::size_t{wire[at + 1]} << 16) |
                                (std::size_t{wire[at + 2]} << 8) | wire[at + 3];
        out.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         wire.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + len;
    }
    return out;
}

using Names = std::set<std::string>;

// Throws instead of using a fatal assertion, since those cannot be used in a function that returns
// a value. GoogleTest reports the exception as a failure of the running test.
Offer offer_of(const std::optional<proto::Bytes>& body) {
    if (!body) throw std::runtime_error("no frame");
    auto m = proof_message_decode(*body);
    if (!m || !std::holds_alternative<Offer>(*m)) throw std::runtime_error("not an offer");
    return std::get<Offer>(*m);
}

// A recognisable nonce in place of a random one, so that a test can compute the expected proofs
// and compare them byte for byte.
ProofNonce fill_nonce(std::uint8_t fill) {
    ProofNonce n;
    n.fill(fill);
    return n;
}

// Every verdict holds in both orders: the plain one, and the one after a
// greeting, where the dialer proves before the acceptor answers its offer.
const std::vector<std::pair<const char*, std::optional<ProofNonce>>> orders = {{"plain", std::nullopt},
                                                                               {"greeted", fill_nonce(0x77)}};

// Three verdicts are told apart. No value means the peer was not admitted, an empty set means it
// was admitted on a stale proof alone, and a named subnet was verified. The two sides judge
// independently, so one may admit while the other refuses.
TEST(SeedProofExchange, VerdictsByPolicyAndSeeds) {
    // A rotated to epoch 5 (its epoch-4 seed is 0x44); B holds 0x44 as current.
    struct Case {
        const char* what;
        std::vector<SubnetSeed> a_seeds, b_seeds;
        std::map<std::string, SeedPolicy> a_policy, b_policy;
        ProofResult a_result, b_result;  // A dials
    };
    // In the second case A holds 0x55 for epoch 5 and B 0x44 for epoch 4, which A still has as its
    // previous seed. Under AnySeed, A admits B with an empty set, while B verifies lab. In the
    // third case the default CurrentOnly makes A refuse the same proof.
    const std::vector<Case> cases = {
        {"a shared subnet",
         {subnet("lab", 0x44, 4)},
         {subnet("lab", 0x44, 4)},
         {},
         {},
         Names{"lab"},
         Names{"lab"}},
        {"A rotated and B is a member of A's roster",
         {subnet("lab", 0x55, 5, 0x44)},
         {subnet("lab", 0x44, 4, 0x33)},
         {{"lab", SeedPolicy::AnySeed}},
         {{"lab", SeedPolicy::AnySeed}},
         Names{},
         Names{"lab"}},
        {"A rotated and B is not in A's roster",
         {subnet("lab", 0x55, 5, 0x44)},
         {subnet("lab", 0x44, 4)},
         {},
         {{"lab", SeedPolicy::AnySeed}},
         std::nullopt,
         Names{"lab"}},
        {"B tombstoned in A's roster despite the current seed",
         {subnet("lab", 0x44, 4)},
         {subnet("lab", 0x44, 4)},
         {{"lab", SeedPolicy::Refuse}},
         {},
         std::nullopt,
         Names{"lab"}},
        {"one subnet of two with the wrong seed",
         {subnet("lab", 0x44, 4), subnet("ops", 0x01, 1)},
         {subnet("ops", 0x02, 1), subnet("lab", 0x44, 4)},
         {},
         {},
         Names{"lab"},
         Names{"lab"}},
        {"no common subnet",
         {subnet("lab", 0x44, 4)},
         {subnet("ops", 0x44, 4)},
         {},
         {},
         std::nullopt,
         std::nullopt},
        {"the dialer holds no subnet", {}, {subnet("lab", 0x44, 4)}, {}, {}, std::nullopt, std::nullopt},
        {"same seed, other epoch",
         {subnet("lab", 0x44, 4)},
         {subnet("lab", 0x44, 5)},
         {},
         {},
         std::nullopt,
         std::nullopt},
    };
    Runtime rt;
    for (const auto& [order, greeting] : orders)
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", order, c.what));
            // Fresh nodes for each case, so no policy or log carries over from the one before. A
            // always dials here.
            FakeNode a, b;
            a.policy = c.a_policy;
            b.policy = c.b_policy;
            auto r = run_pair(rt, Party{key_of(1), c.a_seeds, a.hooks()},
                              Party{key_of(2), c.b_seeds, b.hooks()}, greeting);
            EXPECT_EQ(r.dialer, c.a_result);
            EXPECT_EQ(r.acceptor, c.b_result);
        }
}

TEST(SeedProofExchange, ALaggingMemberIsHandedTheCurrentSeeds) {
    Runtime rt;
    FakeNode a, b;
    a.policy = {{"lab", SeedPolicy::AnySeed}};
    b.policy = {{"lab", SeedPolicy::AnySeed}};
    // Either side may be the one that dials.
    for (const auto& [order, greeting] : orders)
        for (bool lagging_dials : {false, true}) {
            SCOPED_TRACE(fmt::format(
                "{}, {}", order, lagging_dials ? "the lagging member dials" : "the rotated member dials"));
            // The same two nodes serve all four runs, so the logs are emptied first. Otherwise the
            // exact comparison of applied seeds would see the earlier runs too.
            a.applied.clear();
            b.applied.clear();
            // The rotated side holds 0x55 for epoch 5, 0x44 as the previous seed and 0x66 as the
            // admin seed. The lagging side still has 0x44 as its current one.
            Party rotated{key_of(1), {subnet("lab", 0x55, 5, 0x44, 0x66)}, a.hooks()};
            Party lagging{key_of(2), {subnet("lab", 0x44, 4, 0x33)}, b.hooks()};
            auto r = lagging_dials ? run_pair(rt, lagging, rotated, greeting)
                                   : run_pair(rt, rotated, lagging, greeting);
            EXPECT_EQ(lagging_dials ? r.acceptor : r.dialer, Names{})
                << "the rotated member saw a stale proof";
            EXPECT_EQ(lagging_dials ? r.dialer : r.acceptor, Names{"lab"});
            // 85 is 0x55 and 102 is 0x66, both handed over at epoch 5, with the member seed before
            // the admin seed.
            EXPECT_EQ(b.applied, (std::vector<std::string>{"member lab 5 85", "admin lab 5 102"}));
            EXPECT_TRUE(a.applied.empty()) << "nothing goes to a side that found the subnet stale";
        }
}

TEST(SeedProofExchange, RosterRowsGoOnlyWithVerifiedSubnets) {
    Runtime rt;
    FakeNode a, b;
    // One side sends a member and the other a tombstone, so rows that came back to their own
    // sender would not pass for the peer's.
    a.rows_to_send.members = {store::RosterEntry{"aa", "lab", "", "", std::nullopt, "1", 3}};
    b.rows_to_send.tombstones = {store::Tombstone{"cc", "lab", "9"}};
    // Both hold ops at the same epoch but with seeds 0x01 and 0x02. It is therefore offered,
    // answered and tried, and then fails verification, while lab succeeds.
    auto r = run_pair(rt, Party{key_of(1), {subnet("lab", 0x44, 4), subnet("ops", 0x01, 1)}, a.hooks()},
                      Party{key_of(2), {subnet("lab", 0x44, 4), subnet("ops", 0x02, 1)}, b.hooks()});
    ASSERT_EQ(r.dialer, Names{"lab"});
    // The roster is asked for once, after the proofs, and with the verified set alone: ops is
    // missing although both sides hold it.
    EXPECT_EQ(a.collected_for, (std::vector<Names>{{"lab"}}));
    EXPECT_EQ(b.collected_for, (std::vector<Names>{{"lab"}}));
    ASSERT_EQ(b.merged.size(), 1u);
    EXPECT_EQ(b.merged[0].first, a.rows_to_send);
    EXPECT_EQ(b.merged[0].second, Names{"lab"});
    ASSERT_EQ(a.merged.size(), 1u);
    EXPECT_EQ(a.merged[0].first, b.rows_to_send);
    EXPECT_EQ(r.dialer_phase, "roster-exchange");

    // Each side: its offer, a proofs message per common subnet (both held,
    // one proven), its roster, its seeds.
    const auto d = frames_in(r.dialer_wrote), ac = frames_in(r.acceptor_wrote);
    // One offer, two proofs messages for lab and ops, one roster and one seed list make 5 frames.
    // The failed proof for ops does not shorten the sequence.
    ASSERT_EQ(d.size(), 5u);
    ASSERT_EQ(ac.size(), 5u);
    EXPECT_EQ(d[4], (proto::Bytes{0, 0, 0, 0})) << "an empty seed list still goes";
    EXPECT_EQ(ac[4], (proto::Bytes{0, 0, 0, 0}));

    // After a greeting the same frames go, the dialer's proofs for every
    // subnet it offered, and the acceptor's answer under the greeting's nonce.
    FakeNode c, e;
    auto g = run_pair(
        rt,
        Party{key_of(1), {subnet("ops", 0x01, 1), subnet("lab", 0x44, 4), subnet("dev", 3, 1)}, c.hooks()},
        Party{key_of(2), {subnet("lab", 0x44, 4), subnet("ops", 0x02, 1)}, e.hooks()}, fill_nonce(9));
    EXPECT_EQ(g.dialer, Names{"lab"});
    EXPECT_EQ(g.acceptor, Names{"lab"});
    const auto gd = frames_in(g.dialer_wrote), ga = frames_in(g.acceptor_wrote);
    // The dialer offers three subnets and proves them all before it knows which are shared: 1 + 3
    // + 1 + 1 = 6 frames. The acceptor proves just the two in common, which leaves it at 5.
    EXPECT_EQ(gd.size(), 6u);
    ASSERT_EQ(ga.size(), 5u);
    EXPECT_EQ(offer_of(ga[0]).nonce, fill_nonce(9));
}

TEST(SeedProofExchange, WithoutHooksOnlyOffersAndProofsGo) {
    Runtime rt;
    auto r = run_pair(rt, Party{key_of(1), {subnet("lab", 0x44, 4)}, std::nullopt},
                      Party{key_of(2), {subnet("lab", 0x44, 4), subnet("ops", 0x01, 1, 0x00)}, std::nullopt});
    EXPECT_EQ(r.dialer, Names{"lab"});
    EXPECT_EQ(r.acceptor, Names{"lab"});
    // One offer and one proofs message for lab. The acceptor's ops is not shared, so no proof is
    // made for it on either side.
    EXPECT_EQ(frames_in(r.dialer_wrote).size(), 2u);
    EXPECT_EQ(frames_in(r.acceptor_wrote).size(), 2u);
}

TEST(SeedProofExchange, ARosterTooLargeForAFrameGoesEmptyAndTheSeedsStillFollow) {
    Runtime rt;
    FakeNode a, b;
    a.policy = {{"lab", SeedPolicy::AnySeed}};
    b.policy = {{"lab", SeedPolicy::AnySeed}};
    // Each row carries 64 + 100 characters, so 400 rows come to 65,600 characters of text alone. A
    // frame length of 65,537 is already refused.
    for (int i = 0; i < 400; ++i)
        b.rows_to_send.members.push_back(
            store::RosterEntry{std::string(64, 'b'), "lab", std::string(100, 'x'), "", std::nullopt, "1", 1});
    // B lags and dials; A rotated and gets B's oversized roster.
    auto r = run_pair(rt, Party{key_of(2), {subnet("lab", 0x44, 4)}, b.hooks()},
                      Party{key_of(1), {subnet("lab", 0x55, 5, 0x44)}, a.hooks()});
    EXPECT_EQ(r.dialer, Names{"lab"});
    EXPECT_EQ(r.acceptor, Names{});
    ASSERT_EQ(a.merged.size(), 1u);
    // The merge hook is still called, with empty rows, so the oversized roster costs the rows and
    // not the step. The seed hand-over behind it goes on as usual.
    EXPECT_EQ(a.merged[0].first, RosterRows{});
    EXPECT_EQ(b.applied, (std::vector<std::string>{"member lab 5 85"}));
}

// ---- a hand-written peer on the other end ----

struct Scripted {
    std::unique_ptr<MemoryProofStream> peer;
    ResultSlot<ProofResult> result;
    ProofPhase phase;
};

// The exchange under test is key_of(1), its scripted peer key_of(2).
Scripted start_against_script(Runtime& rt, ProofRole role, std::vector<SubnetSeed> seeds,
                              std::chrono::milliseconds bound = 10s,
                              std::optional<ProofNonce> greeting = std::nullopt,
                              std::optional<SeedProofHooks> hooks = std::nullopt) {
    // The near end moves into the exchange, which owns it from then on. The far end stays with the
    // test, which must finish it or write to it to move the exchange along.
    auto [ours, theirs] = memory_stream_pair(rt.io);
    Scripted s{std::move(theirs), {}, ProofPhase()};
    seed_proof_exchange_on(std::move(ours), key_of(1).public_key(), key_of(2).public_key(), role,
                           std::move(seeds), std::move(hooks), nullptr, s.phase, s.result.handler(), bound,
                           greeting);
    return s;
}

TEST(SeedProofExchange, TheAcceptorAnswersWithItsSubnetsSortedOnce) {
    Runtime rt;
    // Held in the order zeta, alpha, mid. The offer repeats zeta and alpha and adds an unknown
    // name, and mid is never offered, so the answer is the sorted common part with each name once.
    auto s = start_against_script(rt, ProofRole::Acceptor,
                                  {subnet("zeta", 1, 1), subnet("alpha", 2, 1), subnet("mid", 3, 1)});
    write_bytes(*s.peer,
                frame_of(proof_message_encode(Offer{{}, {"zeta", "nope", "alpha", "zeta", "alpha"}})));
    const Offer answer = offer_of(read_frame(*s.peer));
    EXPECT_EQ(answer.subnets, (std::vector<std::string>{"alpha", "zeta"}));
    // No proof was sent yet. Ending the stream settles the exchange at once instead of letting it
    // run into its 10 s bound.
    testing::net::finish(*s.peer);
    EXPECT_EQ(s.result.wait(), std::nullopt) << "the peer ended before its proofs";
}

TEST(SeedProofExchange, TheDialerLeavesWhenTheAnswerNamesASubnetItDoesNotHold) {
    Runtime rt;
    auto s = start_against_script(rt, ProofRole::Dialer, {subnet("lab", 1, 1)});
    const Offer offered = offer_of(read_frame(*s.peer));
    EXPECT_EQ(offered.subnets, (std::vector<std::string>{"lab"}));
    // The answer contains lab, which was offered, and other, which was not. The one foreign name
    // is enough to end the exchange without a proof.
    write_bytes(*s.peer, frame_of(proof_message_encode(Offer{{}, {"lab", "other"}})));
    EXPECT_EQ(s.result.wait(), std::nullopt);
    // The read gives no value both at the end of the stream and at its own 10 s timeout. The
    // elapsed time tells the two apart: under 5 s, it was the end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::net::read_bytes(*s.peer, 1, 10s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "its sending half was finished, not left open";
}

TEST(SeedProofExchange, BrokenFramesDuringTheProofsEndIt) {
    // A body put together by hand, padded with 120 zero bytes, so that the frame around it is
    // sound and the fault lies in the number of proofs.
    auto proofs3 = proto::Bytes{3, 0, 0, 0, 3};
    proofs3.insert(proofs3.end(), 120, 0);
    const std::vector<std::pair<const char*, proto::Bytes>> cases = {
        {"a length of 0", {0, 0, 0, 0}},
        {"a length of 65,537", {0, 1, 0, 1}},
        {"three proofs", frame_of(proofs3)},
        {"a message of another kind", frame_of(proof_message_encode(ProofValue0{}))},
        {"an offer where proofs belong", frame_of(proof_message_encode(Offer{}))},
        {"an undecodable body", frame_of({9, 9, 9})},
    };
    Runtime rt;
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        auto s = start_against_script(rt, ProofRole::Acceptor, {subnet("lab", 1, 1)});
        // A proper offer comes first and the answer is read, so each broken frame arrives at the
        // step where proofs are expected and not in place of the offer.
        write_bytes(*s.peer, frame_of(proof_message_encode(Offer{{}, {"lab"}})));
        (void)read_frame(*s.peer);
        write_bytes(*s.peer, bytes);
        EXPECT_EQ(s.result.wait(), std::nullopt);
    }
}

TEST(SeedProofExchange, APeerThatStopsIsGivenUpOnAtTheBound) {
    Runtime rt;
    // The dialer sends its offer and hears nothing back.
    auto s = start_against_script(rt, ProofRole::Dialer, {subnet("lab", 1, 1)}, 300ms);
    (void)read_frame(*s.peer);
    // The bound under test is 300 ms. The 5 s limit is loose enough for a slow machine and still
    // catches an exchange that ignores the bound it was given.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.result.wait(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(s.phase.get(), "seed-proof-recv") << "the phase names the step the dial stopped in";

    // An acceptor whose peer never says anything.
    auto silent = start_against_script(rt, ProofRole::Acceptor, {subnet("lab", 1, 1)}, 300ms);
    // The bound also covers the wait for the very first frame. The phase still has the value it
    // started with.
    EXPECT_EQ(silent.result.wait(), std::nullopt);
    EXPECT_EQ(silent.phase.get(), "quic-connect") << "the accepting side never writes the phase";
}

// ---- after a greeting, against a scripted peer ----

// The proofs messages for `names` made by the side in `role`, when the
// exchange under test (key_of(1)) is in `ours` and the script is the other.
std::vector<proto::Bytes> proofs_frames(const std::vector<std::string>& names,
                                        const std::vector<SubnetSeed>& seeds, ProofRole ours, ProofRole role,
                                        const ProofNonce& dialer_nonce, const ProofNonce& acceptor_nonce) {
    // The keys and nonces go in as dialer first and acceptor second, whichever side is being
    // tested. Only then do both ends compute over the same input. The role decides whose proof is
    // taken from each entry.
    const auto map = seed_map_of(seeds);
    const auto us = key_of(1).public_key(), them = key_of(2).public_key();
    const bool we_dial = ours == ProofRole::Dialer;
    auto entries = proof_entries_build(names, map, we_dial ? us : them, we_dial ? them : us, dialer_nonce,
                                       acceptor_nonce);
    // A name missing from the seeds is a mistake in the test itself, so it is thrown and not
    // turned into a shorter list of frames.
    if (!entries) throw std::runtime_error("no seed for a name");
    std::vector<proto::Bytes> out;
    for (const auto& e : *entries)
        out.push_back(frame_of(proof_message_encode(proofs_make(e, role))));
    return out;
}

// A greeted dialer sends its proofs right behind its offer, unasked, for
// every subnet it offered in sorted order and under the greeting's nonce;
// it takes the acceptor's answer only under that same nonce.
TEST(SeedProofExchange, AGreetedDialerProvesEverySubnetOfferedBeforeTheAnswer) {
    // The names are listed out of order, which shows two different rules: the offer keeps the
    // order held, zeta then alpha, while the proofs go out sorted, alpha then zeta.
    const std::vector<SubnetSeed> seeds = {subnet("zeta", 1, 1), subnet("alpha", 2, 3, 1)};
    for (bool renonced : {false, true}) {
        SCOPED_TRACE(renonced ? "answered under another nonce" : "answered under the greeting's nonce");
        Runtime rt;
        const ProofNonce greeting = fill_nonce(0x5a);
        auto s = start_against_script(rt, ProofRole::Dialer, seeds, 10s, greeting);
        const Offer offered = offer_of(read_frame(*s.peer));
        EXPECT_EQ(offered.subnets, (std::vector<std::string>{"zeta", "alpha"}));
        for (const auto& expected : proofs_frames({"alpha", "zeta"}, seeds, ProofRole::Dialer,
                                                  ProofRole::Dialer, offered.nonce, greeting)) {
            // The script has not answered yet. A dialer that waited for the answer before proving
            // would leave this read without a frame.
            auto got = read_frame(*s.peer, 5s);
            ASSERT_TRUE(got) << "a proof did not come before the answer";
            EXPECT_EQ(frame_of(*got), expected);
        }
        // Under the other nonce the answer is well formed and names a subnet that was offered, so
        // the nonce is the one thing wrong with it.
        const ProofNonce answer_nonce = renonced ? fill_nonce(0x11) : greeting;
        write_bytes(*s.peer, frame_of(proof_message_encode(Offer{answer_nonce, {"zeta"}})));
        // (a dialer that leaves at the answer takes nothing more)
        if (!renonced)
            for (const auto& f : proofs_frames({"zeta"}, seeds, ProofRole::Dialer, ProofRole::Acceptor,
                                               offered.nonce, answer_nonce))
                write_bytes(*s.peer, f);
        // Both subnets were offered and proven, but the answer names zeta alone, so the verdict
        // covers zeta alone. Under another nonce there is no verdict.
        EXPECT_EQ(s.result.wait(), renonced ? ProofResult{} : ProofResult{Names{"zeta"}});
    }
}

// A greeted acceptor judges the proofs that came behind the offer, made
// under its greeting's nonce, before it shows any of its own; proofs made
// for another connection, a wrong seed, a revoked dialer or too few proofs
// get nothing past its answer.
TEST(SeedProofExchange, AGreetedAcceptorAdmitsOnlyProofsMadeUnderItsGreeting) {
    const std::vector<SubnetSeed> held = {subnet("zeta", 1, 1), subnet("alpha", 2, 1), subnet("mid", 3, 1)};
    const std::vector<std::string> offered = {"zeta", "nope", "alpha", "zeta"};
    // A greeted dialer proves before it learns what is shared, so nope is proven although the
    // acceptor does not hold it. The acceptor has to step over that proof without refusing the
    // others.
    const std::vector<std::string> proved = {"alpha", "nope", "zeta"};  // sorted, each once
    std::vector<SubnetSeed> dialer_seeds = {subnet("zeta", 1, 1), subnet("alpha", 2, 1),
                                            subnet("nope", 9, 1)};
    // Only the seeds of the two shared subnets are wrong. That of nope is unchanged, which must
    // not help, since the acceptor has nothing to check it against.
    std::vector<SubnetSeed> wrong_seeds = {subnet("zeta", 7, 1), subnet("alpha", 7, 1), subnet("nope", 9, 1)};
    const ProofNonce greeting = fill_nonce(0x5a), dialer_nonce = fill_nonce(0x21);
    struct Case {
        const char* what;
        std::vector<std::string> names;  // proved, in order
        // Points at one of the two seed lists above, which therefore have to outlive the cases.
        const std::vector<SubnetSeed>* seeds;
        ProofNonce acceptor_nonce;
        bool revoked;
        ProofResult result;
    };
    // The first case is the one that is admitted, and each of the others changes one thing in it:
    // the nonce, the seeds, the policy or the number of proofs.
    const std::vector<Case> cases = {
        {"proofs under the greeting", proved, &dialer_seeds, greeting, false, Names{"alpha", "zeta"}},
        {"proofs made for another connection", proved, &dialer_seeds, fill_nonce(0x33), false, std::nullopt},
        {"proofs with the wrong seeds", proved, &wrong_seeds, greeting, false, std::nullopt},
        {"a revoked dialer", proved, &dialer_seeds, greeting, true, std::nullopt},
        {"proofs for the common subnets only",
         {"alpha", "zeta"},
         &dialer_seeds,
         greeting,
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        FakeNode node;
        // Both shared subnets are refused. Refusing one would still let the other admit the
        // dialer.
        if (c.revoked) node.policy = {{"alpha", SeedPolicy::Refuse}, {"zeta", SeedPolicy::Refuse}};
        auto s = start_against_script(rt, ProofRole::Acceptor, held, 10s, greeting, node.hooks());
        // The dialer's flight: its offer and its proofs, before any answer.
        write_bytes(*s.peer, frame_of(proof_message_encode(Offer{dialer_nonce, offered})));
        for (const auto& f : proofs_frames(c.names, *c.seeds, ProofRole::Acceptor, ProofRole::Dialer,
                                           dialer_nonce, c.acceptor_nonce))
            write_bytes(*s.peer, f);
        // The answer is sent in every case, also to a dialer about to be refused. It shows which
        // subnets are shared but no proof for them.
        const Offer answer = offer_of(read_frame(*s.peer));
        EXPECT_EQ(answer.nonce, greeting) << "the answer goes under the greeting's nonce";
        EXPECT_EQ(answer.subnets, (std::vector<std::string>{"alpha", "zeta"}));
        if (!c.result) {
            // Too few proofs leave the acceptor waiting for the rest: the dialer's end settles it.
            if (c.names.size() < proved.size()) testing::net::finish(*s.peer);
            EXPECT_EQ(s.result.wait(), std::nullopt);
            EXPECT_EQ(read_frame(*s.peer, 2s), std::nullopt) << "a refused dialer was shown proofs";
            continue;
        }
        // The acceptor's own proofs cover the shared subnets alone, so nope is absent here
        // although the dialer proved it.
        for (const auto& expected : proofs_frames({"alpha", "zeta"}, held, ProofRole::Acceptor,
                                                  ProofRole::Acceptor, dialer_nonce, greeting)) {
            auto got = read_frame(*s.peer);
            ASSERT_TRUE(got);
            EXPECT_EQ(frame_of(*got), expected);
        }
        // The script never sends a roster or seeds. Its end at that step does not take back the
        // verdict the proofs have already earned.
        testing::net::finish(*s.peer);
        EXPECT_EQ(s.result.wait(), c.result);
    }
}

// ---- over QUIC ----

// An endpoint as the network host binds it: it greets a client of the main
// protocol with a nonce, unless it speaks as a build from before greetings.
quic::EndpointConfig greeting_config(const proto::NodeSigningKey& key, bool greets) {
    // The callback makes a new nonce on each call, so no two connections share one and proofs made
    // for one do not fit another. With greets false the transport does not use greetings, although
    // the callback is still set.
    auto c = quic::testing::config_for(key);
    c.transport.greetings = greets;
    c.greeting = [](std::string_view) -> std::optional<quic::Bytes> {
        return proof_greeting_encode(proof_nonce_new());
    };
    return c;
}

// Two bound endpoints with the keys of fills 1 and 2. Members are destroyed in reverse order, so
// the endpoints and the closer go before the runtime they were made on.
struct QuicPair {
    Runtime rt;
    quic::testing::Closer closer;
    proto::NodeSigningKey a = key_of(1), b = key_of(2);
    quic::Endpoint ea, eb;
    explicit QuicPair(bool a_greets = true, bool b_greets = true) {
        ea = quic::testing::bind_endpoint(rt.io, greeting_config(a, a_greets));
        eb = quic::testing::bind_endpoint(rt.io, greeting_config(b, b_greets));
        closer.endpoints = {ea, eb};
    }
    std::pair<quic::Connection, quic::Connection> connect() {
        // The endpoints are passed as parameters and not captured. A coroutine copies its
        // parameters into its own frame, while captures would live in the lambda object, which may
        // be gone when it resumes.
        return rt.run(
            [](quic::Endpoint from,
               quic::Endpoint to) -> asio::awaitable<std::pair<quic::Connection, quic::Connection>> {
                auto dialed = co_await quic::endpoint_connect(from, quic::testing::addr_of(to),
                                                              quic::testing::net_alpn, asio::use_awaitable);
                if (!dialed) throw std::runtime_error(dialed.error().text());
                auto accepted = co_await quic::async_accept(to, asio::use_awaitable);
                if (!accepted) throw std::runtime_error("no accept");
                co_return std::pair{*dialed, *accepted};
            }(ea, eb));
    }
};

TEST(SeedProofExchangeQuic, TwoEndpointsProveEachOtherAndTradeRosters) {
    QuicPair q;
    auto [dialed, accepted] = q.connect();
    FakeNode a, b;
    a.rows_to_send.members = {store::RosterEntry{"aa", "lab", "", "", std::nullopt, "1", 3}};
    ResultSlot<ProofResult> rd, ra;
    ProofPhase phase;
    // Over a connection the exchange sets up its own stream, and the caller passes its own key but
    // not the peer's. No greeting nonce is passed either.
    seed_proof_exchange(dialed, q.a.public_key(), ProofRole::Dialer, {subnet("lab", 0x44, 4)}, a.hooks(),
                        nullptr, phase, rd.handler());
    seed_proof_exchange(accepted, q.b.public_key(), ProofRole::Acceptor, {subnet("lab", 0x44, 4)}, b.hooks(),
                        nullptr, ProofPhase(), ra.handler());
    EXPECT_EQ(rd.wait(), Names{"lab"});
    EXPECT_EQ(ra.wait(), Names{"lab"});
    EXPECT_EQ(phase.get(), "roster-exchange");
    // The rows of a reached the other node through real frames and compare equal field by field,
    // and they were merged once.
    ASSERT_EQ(b.merged.size(), 1u);
    EXPECT_EQ(b.merged[0].first, a.rows_to_send);
}

// Each side is told the peer is admitted while the rows it got are still being
// merged (held here until the end), so its host can take the connection a
// step early; a dialer whose acceptor refuses it is never told, though its
// own check passed.
TEST(SeedProofExchangeQuic, AdmissionIsToldBeforeTheRowsAreMergedAndNeverToARefusedDialer) {
    // Names the side whose merge is blocked. None goes with the refused case, where no merge is
    // expected and nothing has to be held.
    enum class Held { Dialer, Acceptor, None };
    struct Case {
        const char* what;
        Held held;
        bool refused;
    };
    for (const Case c : {Case{"the dialer's merge held", Held::Dialer, false},
                         Case{"the acceptor's merge held", Held::Acceptor, false},
                         Case{"the acceptor refuses", Held::None, true}}) {
        SCOPED_TRACE(c.what);
        QuicPair q;
        auto [dialed, accepted] = q.connect();
        FakeNode a, b;
        if (c.refused) b.policy = {{"lab", SeedPolicy::Refuse}};
        // One promise releases whichever merge is held. The shared future is copied into the
        // hooks, so either side can wait on it.
        auto held = std::make_shared<std::promise<void>>();
        std::shared_future<void> release = held->get_future().share();
        // Wraps the merge hook so that it waits for the release before it runs the original. Until
        // then the node's merged list stays empty, which is what the checks below look at. The
        // side that is not held gets its hooks back unchanged.
        auto holding = [release](SeedProofHooks h, bool hold) {
            if (!hold) return h;
            auto merge = std::move(h.merge_roster);
            h.merge_roster = [release, merge](const RosterRows& rows, const std::set<std::string>& verified) {
                release.wait();
                merge(rows, verified);
            };
            return h;
        };
        ResultSlot<ProofResult> admitted_d, admitted_a, rd, ra;
        seed_proof_exchange_admitting(dialed, q.a.public_key(), ProofRole::Dialer, {subnet("lab", 0x44, 4)},
                                      holding(a.hooks(), c.held == Held::Dialer), nullptr, ProofPhase(),
                                      admitted_d.handler(), rd.handler());
        seed_proof_exchange_admitting(accepted, q.b.public_key(), ProofRole::Acceptor, {subnet("lab", 0x44, 4)},
                                      holding(b.hooks(), c.held == Held::Acceptor), nullptr, ProofPhase(),
                                      admitted_a.handler(), ra.handler());
        if (c.held == Held::Dialer) {
            // This wait would not return if admission were told only after the merge, because the
            // merge is still blocked and is released further down.
            EXPECT_EQ(admitted_d.wait(), Names{"lab"});
            std::lock_guard lock(a.mutex);
            EXPECT_TRUE(a.merged.empty()) << "the dialer was told only after its merge";
        }
        if (c.held == Held::Acceptor) {
            EXPECT_EQ(admitted_a.wait(), Names{"lab"});
            std::lock_guard lock(b.mutex);
            EXPECT_TRUE(b.merged.empty()) << "the acceptor was told only after its merge";
        }
        // Has to come before the waits for the final results: a held merge keeps its own exchange
        // from finishing.
        held->set_value();
        EXPECT_EQ(ra.wait(), c.refused ? ProofResult{} : ProofResult{Names{"lab"}});
        // A refusing host closes the connection, as the acceptor's does.
        if (c.refused) accepted.close(0, "refused");
        // Waited for before the admission slots are looked at, so that a late admission of the
        // refused dialer would have had its chance to appear.
        const auto dialer_result = rd.wait();
        if (c.refused) {
            // A timeout with a wait of zero means that no value has been set. Both exchanges are
            // over by now, so this is not merely a matter of being early.
            EXPECT_EQ(admitted_d.future.wait_for(0ms), std::future_status::timeout);
            EXPECT_EQ(admitted_a.future.wait_for(0ms), std::future_status::timeout);
            continue;
        }
        EXPECT_EQ(dialer_result, Names{"lab"});
        // (a slot already waited for holds nothing more)
        if (admitted_d.future.valid()) {
            EXPECT_EQ(admitted_d.wait(), Names{"lab"});
        }
        if (admitted_a.future.valid()) {
            EXPECT_EQ(admitted_a.wait(), Names{"lab"});
        }
        // Holding a merge delays it but neither loses nor repeats it, and the side that was not
        // held merges once as well.
        EXPECT_EQ(a.merged.size(), 1u);
        EXPECT_EQ(b.merged.size(), 1u);
    }
}

// Ends that greet admit each other in the greeted order, and an end that
// speaks as the builds before greetings admits and is admitted by one that
// greets, whichever of the two dials.
TEST(SeedProofExchangeQuic, EndsOfEitherOrderAdmitEachOtherWhicheverDials) {
    // The four combinations of greeting and plain ends. The verdict must be the same in all of
    // them; what differs is whether a greeting was sent.
    struct Case {
        const char* what;
        bool dialer_greets, acceptor_greets;
    };
    for (const Case c :
         {Case{"both greet", true, true}, Case{"the acceptor speaks the old order", true, false},
          Case{"the dialer speaks the old order", false, true}, Case{"neither greets", false, false}}) {
        SCOPED_TRACE(c.what);
        QuicPair q(c.dialer_greets, c.acceptor_greets);
        auto [dialed, accepted] = q.connect();
        const auto& sent = accepted.greeting_sent();
        // A greeting goes out when both ends take part. One end without it is enough for the pair
        // to fall back to the plain order.
        EXPECT_EQ(sent.has_value(), c.dialer_greets && c.acceptor_greets);
        if (sent) {
            EXPECT_TRUE(proof_greeting_decode(*sent).has_value());
        }
        FakeNode a, b;
        ResultSlot<ProofResult> rd, ra;
        // The dialer holds ops as well, which the acceptor does not. In the greeted order it is
        // proven unasked and in the plain one it drops out at the answer, and the verdict is lab
        // both times.
        seed_proof_exchange(dialed, q.a.public_key(), ProofRole::Dialer,
                            {subnet("lab", 0x44, 4), subnet("ops", 1, 1)}, a.hooks(), nullptr, ProofPhase(),
                            rd.handler());
        seed_proof_exchange(accepted, q.b.public_key(), ProofRole::Acceptor, {subnet("lab", 0x44, 4)},
                            b.hooks(), nullptr, ProofPhase(), ra.handler());
        EXPECT_EQ(rd.wait(), Names{"lab"});
        EXPECT_EQ(ra.wait(), Names{"lab"});
        EXPECT_EQ(b.merged.size(), 1u);
    }
}

TEST(SeedProofExchangeQuic, AnAcceptorWhosePeerOpensNoStreamIsBounded) {
    QuicPair q;
    auto [dialed, accepted] = q.connect();
    ResultSlot<ProofResult> ra;
    // The dialing side stays connected but starts no exchange, so there is never a stream to read
    // from. The 300 ms bound must therefore cover the wait for the stream itself, not just the
    // frames on it.
    seed_proof_exchange(accepted, q.b.public_key(), ProofRole::Acceptor, {subnet("lab", 0x44, 4)},
                        std::nullopt, nullptr, ProofPhase(), ra.handler(), 300ms);
    EXPECT_EQ(ra.wait(), std::nullopt);
}

}  // namespace
}  // namespace vyn::net
