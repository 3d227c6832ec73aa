// Both ceremony drivers over an in-memory stream pair: against each other,
// and against a hand-written peer that sends what a faulty or hostile node
// would. Then the pairing host between two network hosts in one process on
// loopback, each with a home of its own: a join with the member's code
// records the subnet and both rosters; a wrong code takes two connections and
// records nothing; a pairing connection that opens no stream holds nothing,
// and a second ceremony while one runs is turned away as busy; a code given
// before the step turned joins on the first ceremony; a code whose step turned
// before it was given joins on the retry, which goes back to the member the
// search found without searching again.
#include "vyn/net/pairing/ceremony.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "vyn/net/pairing/ceremony_spake.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/pairing/ceremony_support.hpp"
#include "vyn/net/pairing/meet_responder.hpp"
#include "vyn/net/pairing/pair_host.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/net/memory_stream.hpp"

namespace vyn::net {
namespace {

namespace t = vyn::testing::net;

constexpr std::uint64_t kNow = 1'700'000'000;  // ceremony clock seconds of both sides

class CeremonyRuntime {
  public:
    // Runs the coroutines on a thread of its own, so the test body can block on its end of a
    // stream while the driver goes on. The work guard keeps run() from returning before the first
    // coroutine arrives.
    CeremonyRuntime() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~CeremonyRuntime() {
        // Stopping abandons whatever still waits, so a ceremony that never ended cannot hang the
        // join; the join must come before the context is destroyed, because the thread runs inside
        // it.
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }
    // The future carries the result, or the exception if the body throws. What the body refers to
    // must live until the future is ready.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> body) {
        return asio::co_spawn(io_, std::move(body), asio::use_future);
    }

  private:
    // Declared before the guard and the thread, and so built first: the thread enters run() as
    // soon as it is made.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

template <class T>
T wait_for(std::future<T>& f) {
    // The limit turns a ceremony that waits forever for a frame into a failed test instead of a
    // hung one.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        throw std::runtime_error("the ceremony did not end");
    return f.get();
}

void send_frame(ProofStream& s, const PairingFrame& frame) {
    t::write_bytes(s, t::frame_of(pairing_frame_encode(frame)));
}

// A stream that ended and a body that does not decode both come back as nullopt, so callers assert
// on the result before they look inside.
std::optional<PairingFrame> next_frame(ProofStream& s) {
    auto body = t::read_frame(s);
    if (!body) return std::nullopt;
    auto frame = pairing_frame_decode(*body);
    if (!frame) return std::nullopt;
    return *frame;
}

// A member with a Closed subnet "lab", its own roster row and one tombstone, so that a Seed frame
// has something of each kind to hand over. The constructor throws on failure because assertions
// cannot be used there.
struct Member {
    proto::NodeSigningKey key = proto::signing_key_generate();
    store::SubnetStore subnets;
    store::RosterStore roster;
    PairingRateLimit limit;
    Member() {
        auto made = store::subnet_store_create(subnets, "lab", store::AccessMode::Closed);
        if (!made) throw std::runtime_error("subnet");
        store::roster_upsert(roster, "lab", proto::public_key_hex(key.public_key()), "member-box", "m-1",
                             std::nullopt, "1", 4);
        store::roster_add_tombstone(roster, "lab", std::string(64, 'a'), "7");
    }
    // Refers into the store, so a test that alters the record first gets codes and epochs from the
    // altered record.
    const store::SubnetRecord& lab() const { return *store::subnet_store_find(subnets, "lab"); }
    // Derived from the seed made for this member, so tests need no fixed code; the caller chooses
    // the step and can ask for an old or a future one.
    std::string code(std::uint64_t step) const {
        return std::string(ceremony_code_text(*store::subnet_record_seed(lab()), step).text());
    }
    std::string admin_code(std::uint64_t step) const {
        return std::string(ceremony_code_text(*store::subnet_record_admin_seed(lab()), step).text());
    }
};

// Starts with empty stores, so whatever they hold after a ceremony came from the member.
struct Joiner {
    proto::NodeSigningKey key = proto::signing_key_generate();
    store::SubnetStore subnets;
    store::RosterStore roster;
};

// The member's key is the one the joiner expects at the other end, and it goes into the handshake
// with its own. With steps_back at 1 the joiner speaks for the step before the one kNow falls in.
JoinerCeremonyArgs joiner_args(const Joiner& j, const proto::NodePublicKey& member, std::string code,
                               std::uint64_t steps_back = 0) {
    return JoinerCeremonyArgs{j.key.public_key(), member,     "lab", std::move(code), kNow, steps_back,
                              JoinerIntro{"joiner-box", "m-2"}, {}};
}

MemberCeremonyArgs member_args(const Member& m, const proto::NodePublicKey& joiner) {
    return MemberCeremonyArgs{m.key.public_key(), joiner, kNow, {}};
}

// 1,700,000,000 divided by 30 gives step 56,666,666, with 20 s of it gone.
const std::uint64_t kStep = totp_step(kNow).step;

// ---- the two drivers against each other ----

struct Both {
    std::expected<std::optional<store::AccessMode>, CeremonyError> joiner;
    std::expected<JoinedPeer, CeremonyError> member;
};

Both run_both(CeremonyRuntime& rt, Joiner& j, Member& m, std::string code, std::uint64_t steps_back = 0) {
    // Both ends live in this function, which returns only after both drivers have ended, so
    // neither is left with a destroyed stream.
    auto [a, b] = t::memory_stream_pair(rt.io());
    // Both drivers are started before either is waited for: each needs the other's frames, so
    // waiting for the first alone would never end. The stores are read by the tests after that,
    // when the runtime thread no longer writes to them.
    auto joined = rt.spawn(joiner_ceremony_on(*a, joiner_args(j, m.key.public_key(), code, steps_back), j.subnets,
                                              j.roster));
    auto served = rt.spawn(member_ceremony_on(*b, member_args(m, j.key.public_key()), m.subnets, m.roster, m.limit));
    Both out{wait_for(joined), wait_for(served)};
    return out;
}

TEST(PairingCeremony, MemberAndAdminCodesBothHandOverTheSameSubnetAndRoster) {
    // The joiner does not say which of the two codes it holds, so the same call must work with
    // either and give the same outcome.
    for (const bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "admin code" : "member code");
        CeremonyRuntime rt;
        Member m;
        Joiner j;
        const std::string code = admin ? m.admin_code(kStep) : m.code(kStep);
        auto r = run_both(rt, j, m, code);
        ASSERT_TRUE(r.joiner) << r.joiner.error().text();
        ASSERT_TRUE(r.member) << r.member.error().text();
        // The mode comes back to the joiner's caller as a declaration by the member; capturing it
        // is tested separately at the end of the file.
        EXPECT_EQ(*r.joiner, std::optional(store::AccessMode::Closed));
        EXPECT_EQ(r.member->joiner_hex, proto::public_key_hex(j.key.public_key()));
        EXPECT_EQ(r.member->subnet, "lab");
        EXPECT_EQ(r.member->intro, (JoinerIntro{"joiner-box", "m-2"}));

        const auto* got = store::subnet_store_find(j.subnets, "lab");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->seed_hex, m.lab().seed_hex);
        EXPECT_EQ(got->admin_seed_hex, m.lab().admin_seed_hex);
        EXPECT_EQ(got->epoch, m.lab().epoch);
        // The one row is the member's own. The driver hands over the roster as it stood and adds
        // no row for the joiner.
        ASSERT_EQ(j.roster.members.size(), 1u);
        EXPECT_EQ(j.roster.members[0].label, "member-box");
        EXPECT_EQ(j.roster.members[0].subnet, "lab");
        ASSERT_EQ(j.roster.tombstones.size(), 1u);
        // Success leaves the entry equal to a fresh one: no ceremony marked active and no failures
        // counted.
        EXPECT_EQ(m.limit.entries.at("lab"), RateLimitEntry{});
    }
}

TEST(PairingCeremony, WrongCodeFailsBothSidesAndLeavesTheJoinerStoresAlone) {
    CeremonyRuntime rt;
    Member m;
    Joiner j;
    std::string wrong = m.code(kStep);
    // Changes the first digit, 9 to 0 and any other to the next, so "081804" becomes "181804":
    // still six digits, and certainly a different code.
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    auto r = run_both(rt, j, m, wrong);
    ASSERT_FALSE(r.joiner);
    EXPECT_EQ(r.joiner.error().kind, CeremonyError::Kind::Handshake);
    EXPECT_EQ(r.joiner.error().text(), "key confirmation failed — pairing aborted");
    ASSERT_FALSE(r.member);
    EXPECT_EQ(r.member.error().text(), "key confirmation failed — pairing aborted");
    EXPECT_TRUE(j.subnets.subnets.empty());
    EXPECT_TRUE(j.roster.members.empty());
    // One wrong code counts once, although both sides report the failure.
    EXPECT_EQ(m.limit.entries.at("lab").failures, 1u);
}

TEST(PairingCeremony, ACodeOfAnEarlierStepIsToldApartFromAWrongOne) {
    // The step just before is the joiner's own retry to make; past the
    // member's memory an old code is only wrong.
    struct Case {
        std::uint64_t back;
        std::optional<CeremonyError::Kind> joiner;
    };
    // One step back is the joiner's own retry; beyond that the member recognises as many further
    // steps as the limit says. So the oldest code told apart as expired is the limit plus one
    // back, and the next older one is simply wrong.
    const std::uint64_t oldest = 1 + proto::limits::pairing_expired_answers;
    const std::vector<Case> cases = {{0, std::nullopt},
                                     {1, CeremonyError::Kind::Handshake},
                                     {2, CeremonyError::Kind::CodeExpired},
                                     {4, CeremonyError::Kind::CodeExpired},
                                     {oldest, CeremonyError::Kind::CodeExpired},
                                     {oldest + 1, CeremonyError::Kind::Handshake}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.back << " steps back");
        CeremonyRuntime rt;
        Member m;
        Joiner j;
        // The joiner still claims the current step, since steps_back stays 0; the claim passes the
        // window check and the mismatch can show only when the keys are confirmed.
        auto r = run_both(rt, j, m, m.code(kStep - c.back));
        if (!c.joiner) {
            ASSERT_TRUE(r.joiner) << r.joiner.error().text();
            continue;
        }
        ASSERT_FALSE(r.joiner);
        EXPECT_EQ(r.joiner.error().kind, *c.joiner);
        if (*c.joiner == CeremonyError::Kind::CodeExpired) {
            EXPECT_EQ(r.joiner.error().text(), "pairing rejected: the code has expired");
        }
        // Nothing is admitted, and the member counts a failure as for any wrong code.
        ASSERT_FALSE(r.member);
        EXPECT_EQ(r.member.error().text(), "key confirmation failed — pairing aborted");
        EXPECT_TRUE(j.subnets.subnets.empty());
        EXPECT_EQ(m.limit.entries.at("lab").failures, 1u);
    }
}

TEST(PairingCeremony, JoinerOneStepBehindIsAdmittedWithThePreviousCode) {
    CeremonyRuntime rt;
    Member m;
    Joiner j;
    // Here the claimed step and the code are both one back, so they agree, and the member accepts
    // the claim because it lies within one step of its own.
    auto r = run_both(rt, j, m, m.code(kStep - 1), 1);
    EXPECT_TRUE(r.joiner) << r.joiner.error().text();
    EXPECT_TRUE(r.member) << r.member.error().text();
}

// ---- the member against a scripted joiner ----

struct MemberRun {
    // Runs the member's driver on end b while the test plays the joiner on end a. The runtime
    // comes first because the streams are made on it, and it is destroyed after them.
    CeremonyRuntime rt;
    Member m;
    proto::NodeSigningKey joiner = proto::signing_key_generate();
    std::unique_ptr<t::MemoryProofStream> a, b;
    std::future<std::expected<JoinedPeer, CeremonyError>> served;

    explicit MemberRun(std::uint64_t now = kNow) {
        // The driver is spawned as soon as the run is built, so it is already waiting for a Hello
        // when the test sends its first frame.
        auto pair = t::memory_stream_pair(rt.io());
        a = std::move(pair.first);
        b = std::move(pair.second);
        MemberCeremonyArgs args = member_args(m, joiner.public_key());
        args.now = now;
        served = rt.spawn(member_ceremony_on(*b, args, m.subnets, m.roster, m.limit));
    }
    std::expected<JoinedPeer, CeremonyError> result() { return wait_for(served); }
};

TEST(PairingCeremony, MemberRefusalsSendTheirAbortAndEndWithTheirError) {
    // The subnet and step go into the Hello; reason and value are expected in the Abort, the text
    // in the member's own error, and the failures in its limit afterwards.
    struct Case {
        const char* name;
        std::string subnet;
        std::uint64_t step;
        std::function<void(Member&)> prepare;
        std::uint8_t reason;
        std::uint64_t value;
        std::string text;
        std::uint32_t failures;  // counted in the limit afterwards
    };
    // A step outside the window counts as a failure although no code was tried. With a malformed
    // seed the peer sees just reason 5, while the detail stays in the member's own error.
    const std::vector<Case> cases{
        {"unknown subnet", "lbb", kStep, {}, 4, 0, "pairing rejected: unknown subnet lbb", 0},
        {"two steps behind", "lab", kStep - 2, {}, 3, 0, "pairing rejected: TOTP step outside the ±1 window", 1},
        {"two steps ahead", "lab", kStep + 2, {}, 3, 0, "pairing rejected: TOTP step outside the ±1 window", 1},
        {"malformed seed", "lab", kStep,
         [](Member& m) { store::subnet_store_find(m.subnets, "lab")->seed_hex = "zz"; }, 5, 0,
         "pairing wire protocol error: stored seed is malformed", 1},
        {"busy", "lab", kStep,
         [](Member& m) { m.limit.entries["lab"].active_since = kNow - 10; }, 1, 0,
         "pairing refused: a pairing ceremony is already active for this subnet", 0},
        {"rate-limited", "lab", kStep,
         [](Member& m) {
             // The value sent is the wait that is left, kNow + 300 less kNow. The count stays at
             // 3: an attempt turned away by the limit is not counted as another failure.
             m.limit.entries["lab"].next_allowed = kNow + 300;
             m.limit.entries["lab"].failures = 3;
         },
         2, 300, "pairing refused: pairing rate-limited — retry in 300s", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CeremonyRuntime rt;
        Member m;
        // Must come before the driver is spawned, since that runs on another thread and would
        // otherwise read the stores while they change.
        if (c.prepare) c.prepare(m);
        const proto::NodeSigningKey joiner = proto::signing_key_generate();
        auto [a, b] = t::memory_stream_pair(rt.io());
        auto served = rt.spawn(member_ceremony_on(*b, member_args(m, joiner.public_key()), m.subnets, m.roster, m.limit));
        send_frame(*a, HelloFrame{c.subnet, c.step, std::nullopt});
        auto abort = next_frame(*a);
        ASSERT_TRUE(abort);
        EXPECT_EQ(std::get<AbortFrame>(*abort), (AbortFrame{c.reason, c.value}));
        // A read that yields nothing after the Abort shows that no further frame follows it.
        EXPECT_FALSE(t::read_bytes(*a, 1)) << "the member finishes after its Abort";
        auto result = wait_for(served);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        // The unknown-subnet case asks for another name and need not leave an entry for "lab", so
        // looking one up could throw.
        if (c.subnet == "lab") {
            EXPECT_EQ(m.limit.entries.at("lab").failures, c.failures);
        }
    }
}

TEST(PairingCeremony, MemberSendsDoneFalseAndNoSeedWhenTheJoinerTagIsWrong) {
    MemberRun run;
    send_frame(*run.a, HelloFrame{"lab", kStep, std::nullopt});
    auto announce = next_frame(*run.a);
    ASSERT_TRUE(announce);
    // Both sides must build the same context: subnet, announced epoch, step, the joiner's key and
    // then the member's. If one value differed or the keys were swapped, the tags would not match
    // even with the right code.
    const CeremonyContext ctx{"lab", std::get<AnnounceFrame>(*announce).epoch, kStep, run.joiner.public_key(),
                              run.m.key.public_key()};
    // One message serves for the member and the admin code alike, because the joiner does not know
    // which of them it was given.
    auto dual = spake2_dual_initiator(ctx, run.m.code(kStep));
    ASSERT_TRUE(dual);
    send_frame(*run.a, Spake1Frame{proto::Bytes(dual->msg_a.begin(), dual->msg_a.end())});
    auto spake2 = next_frame(*run.a);
    ASSERT_TRUE(spake2);
    ASSERT_TRUE(std::get<Spake2Frame>(*spake2).admin) << "the subnet has an admin seed";
    // The exchange so far used the right code, so this default tag is the one thing wrong, and
    // what follows tests the member's check of it alone.
    send_frame(*run.a, ConfirmFrame{ConfirmTag{}});
    auto done = next_frame(*run.a);
    ASSERT_TRUE(done);
    // Done false tells the joiner that confirmation failed; the stream must then end, because a
    // Seed would hand the subnet to a peer that did not prove the code.
    EXPECT_EQ(std::get<DoneFrame>(*done), DoneFrame{false});
    EXPECT_FALSE(t::read_bytes(*run.a, 1)) << "no Seed follows";
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "key confirmation failed — pairing aborted");
    EXPECT_EQ(run.m.limit.entries.at("lab").failures, 1u);
}

TEST(PairingCeremony, MemberReadingAbortOrAStrayFrameEnds) {
    {
        SCOPED_TRACE("Abort in place of Spake1");
        MemberRun run;
        send_frame(*run.a, HelloFrame{"lab", kStep, std::nullopt});
        // Takes the Announce off the stream, which shows that the member has got past the Hello
        // before it reads the Abort.
        ASSERT_TRUE(next_frame(*run.a));
        send_frame(*run.a, AbortFrame{6, 0});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "key confirmation failed — pairing aborted");
        // Giving up after the Hello costs a failure like a wrong code; otherwise a joiner could
        // break off each time without being limited.
        EXPECT_EQ(run.m.limit.entries.at("lab").failures, 1u);
    }
    {
        SCOPED_TRACE("Spake1 in place of Hello");
        MemberRun run;
        // The frame is well formed and only comes too early, so the error is about the order and
        // names both kinds.
        send_frame(*run.a, Spake1Frame{proto::Bytes(32, 1)});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "pairing wire protocol error: expected Hello, got Spake1");
        // A short limit is enough here, as the driver has already ended and anything it sent would
        // be waiting.
        EXPECT_FALSE(t::read_bytes(*run.a, 1, std::chrono::milliseconds(50))) << "nothing is sent";
    }
    {
        SCOPED_TRACE("Done in place of Confirm");
        MemberRun run;
        send_frame(*run.a, HelloFrame{"lab", kStep, std::nullopt});
        ASSERT_TRUE(next_frame(*run.a));
        const CeremonyContext ctx{"lab", run.m.lab().epoch, kStep, run.joiner.public_key(), run.m.key.public_key()};
        // Any six digits will do: the stray frame arrives before the member has a tag to check.
        auto dual = spake2_dual_initiator(ctx, "000000");
        ASSERT_TRUE(dual);
        send_frame(*run.a, Spake1Frame{proto::Bytes(dual->msg_a.begin(), dual->msg_a.end())});
        ASSERT_TRUE(next_frame(*run.a));
        // Sent even as a success, it must not pass for a Confirm, since the kind of frame is
        // checked and not its content.
        send_frame(*run.a, DoneFrame{true});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "pairing wire protocol error: expected Confirm, got Done");
    }
}

// ---- the joiner against a scripted member ----

struct JoinerRun {
    // The mirror image of the member's run: the joiner's driver is on end a and the test plays the
    // member on end b. The code is fixed at 123456, so a script that should succeed must answer
    // with the same one.
    CeremonyRuntime rt;
    Joiner j;
    proto::NodeSigningKey member = proto::signing_key_generate();
    std::unique_ptr<t::MemoryProofStream> a, b;
    std::future<std::expected<std::optional<store::AccessMode>, CeremonyError>> joined;

    explicit JoinerRun(std::uint64_t now = kNow, std::uint64_t steps_back = 0) {
        auto pair = t::memory_stream_pair(rt.io());
        a = std::move(pair.first);
        b = std::move(pair.second);
        JoinerCeremonyArgs args = joiner_args(j, member.public_key(), "123456", steps_back);
        args.now = now;
        joined = rt.spawn(joiner_ceremony_on(*a, args, j.subnets, j.roster));
    }
    std::expected<std::optional<store::AccessMode>, CeremonyError> result() { return wait_for(joined); }
    // Takes the Hello off the stream, so it is called once per run and before any other read from
    // b; a second call would take the next frame instead.
    HelloFrame hello() { return std::get<HelloFrame>(*next_frame(*b)); }
};

TEST(PairingCeremony, JoinerEndsWithTheErrorOfEachAbortReason) {
    // The value matters only for reason 2, where it is the wait in seconds. For reason 4 the
    // subnet in the text is the joiner's own, as the Abort carries no name. Reasons 5 and 6 read
    // alike to the joiner, and an unknown reason is a protocol error that keeps its number.
    const std::vector<std::tuple<std::uint8_t, std::uint64_t, std::string>> cases{
        {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
        {2, 300, "pairing refused: pairing rate-limited — retry in 300s"},
        {3, 0, "pairing rejected: TOTP step outside the ±1 window"},
        {4, 0, "pairing rejected: unknown subnet lab"},
        {5, 0, "key confirmation failed — pairing aborted"},
        {6, 0, "key confirmation failed — pairing aborted"},
        {9, 0, "pairing wire protocol error: unknown abort reason 9"},
    };
    for (const auto& [reason, value, text] : cases) {
        SCOPED_TRACE(static_cast<int>(reason));
        JoinerRun run;
        EXPECT_EQ(run.hello().subnet, "lab");
        send_frame(*run.b, AbortFrame{reason, value});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), text);
        EXPECT_TRUE(run.j.subnets.subnets.empty());
    }
}

TEST(PairingCeremony, JoinerHelloCarriesItsStepMinusStepsBackSaturating) {
    {
        JoinerRun run(kNow, 1);
        const HelloFrame hello = run.hello();
        EXPECT_EQ(hello.step, kStep - 1);
        EXPECT_EQ(hello.intro, (JoinerIntro{"joiner-box", "m-2"}));
        // Dropping the member's end makes the joiner's next read fail, so the ceremony ends and
        // its result can be waited for.
        run.b.reset();
        EXPECT_FALSE(run.result());
    }
    {
        // At 10 s the step is 0, and one step back must stay at 0: an unsigned subtraction would
        // wrap to the largest step there is.
        JoinerRun run(10, 1);
        EXPECT_EQ(run.hello().step, 0u);
        run.b.reset();
        EXPECT_FALSE(run.result());
    }
}

TEST(PairingCeremony, JoinerRefusesFramesOutOfOrderAndOutOfRangeLengths) {
    {
        SCOPED_TRACE("Done in place of Announce");
        JoinerRun run;
        run.hello();
        // Even a Done that reports success is refused before the keys are agreed, so a member
        // cannot skip the handshake.
        send_frame(*run.b, DoneFrame{true});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "pairing wire protocol error: expected Announce, got Done");
    }
    for (const std::uint32_t len : {0u, 65'537u}) {
        SCOPED_TRACE(len);
        JoinerRun again;
        again.hello();
        // The length goes high byte first: 65,537 is sent as 0, 1, 0, 1. No body follows, so the
        // joiner must refuse on the length alone and not wait for the bytes it promises.
        const quic::Bytes prefix{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                           static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        t::write_bytes(*again.b, prefix);
        auto refused = again.result();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), fmt::format("pairing wire protocol error: frame length {} out of range", len));
    }
    {
        SCOPED_TRACE("a stream that ends before the length");
        JoinerRun run;
        run.hello();
        // Ends the stream cleanly with nothing sent. That is reported as a transport error and not
        // as a protocol one, and its text says which read was cut short.
        t::finish(*run.b);
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, CeremonyError::Kind::Io);
        EXPECT_TRUE(result.error().detail.starts_with("read len: ")) << result.error().detail;
    }
}

// Plays the member up to a Confirm from the joiner; returns the joiner's context.
void script_member_to_confirm(JoinerRun& run, const std::string& code, std::uint64_t epoch) {
    // The step is taken from the Hello, so the script also fits a run that starts some steps back.
    const HelloFrame hello = run.hello();
    send_frame(*run.b, AnnounceFrame{epoch});
    auto spake1 = next_frame(*run.b);
    // A failed assertion leaves only this helper, and it needs a function that returns nothing;
    // the test that called it goes on.
    ASSERT_TRUE(spake1);
    const CeremonyContext ctx{"lab", epoch, hello.step, run.j.key.public_key(), run.member.public_key()};
    auto answer = spake2_responder(ctx, code, std::get<Spake1Frame>(*spake1).message);
    ASSERT_TRUE(answer);
    // The empty second field is the place of the admin answer, so this member acts as one whose
    // subnet has no admin seed.
    send_frame(*run.b, Spake2Frame{SpakeAnswerFields{proto::Bytes(answer->msg_b.begin(), answer->msg_b.end()),
                                                     answer->member_tag},
                                   std::nullopt});
    // A Confirm is sent only after the joiner has verified the member's tag, so its arrival proves
    // that both sides derived the same keys.
    auto confirm = next_frame(*run.b);
    ASSERT_TRUE(confirm);
    ASSERT_TRUE(std::holds_alternative<ConfirmFrame>(*confirm));
}

TEST(PairingCeremony, JoinerAfterConfirmNeedsDoneTrueThenSeed) {
    {
        SCOPED_TRACE("Done false");
        JoinerRun run;
        script_member_to_confirm(run, "123456", 2);
        // The joiner's own check has passed by now, but the member's verdict still decides, and
        // without it nothing may be stored.
        send_frame(*run.b, DoneFrame{false});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "key confirmation failed — pairing aborted");
        EXPECT_TRUE(run.j.subnets.subnets.empty());
    }
    {
        SCOPED_TRACE("Seed before Done");
        JoinerRun run;
        script_member_to_confirm(run, "123456", 2);
        // An empty Seed is enough, because it is refused for its place in the order before its
        // content is looked at.
        send_frame(*run.b, SeedFrame{});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "pairing wire protocol error: expected Done, got Seed");
    }
    {
        SCOPED_TRACE("Abort in place of Seed");
        JoinerRun run;
        script_member_to_confirm(run, "123456", 2);
        send_frame(*run.b, DoneFrame{true});
        // After Done the joiner waits for a Seed and nothing else, so an Abort is reported as a
        // stray frame here, whereas in answer to the Hello its reason is translated.
        send_frame(*run.b, AbortFrame{5, 0});
        auto result = run.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "pairing wire protocol error: expected Seed, got Abort");
        EXPECT_TRUE(run.j.subnets.subnets.empty());
    }
}

TEST(PairingCeremony, JoinerAbortsWithReasonSixWhenNoMemberTagVerifies) {
    JoinerRun run;
    run.hello();
    send_frame(*run.b, AnnounceFrame{1});
    // The joiner's real message is read and dropped; the answer below is made for a different one.
    ASSERT_TRUE(next_frame(*run.b));
    const CeremonyContext ctx{"lab", 1, kStep, run.j.key.public_key(), run.member.public_key()};
    // A well-formed answer, but to another joiner's message under another code.
    auto other = spake2_dual_initiator(ctx, "654321");
    ASSERT_TRUE(other);
    // The answer is correct within its own exchange, so it decodes and has a valid form. What must
    // fail is the check of the tag, not the parsing.
    auto fake = spake2_responder(ctx, "654321", other->msg_a);
    ASSERT_TRUE(fake);
    send_frame(*run.b, Spake2Frame{SpakeAnswerFields{proto::Bytes(fake->msg_b.begin(), fake->msg_b.end()),
                                                     fake->member_tag},
                                   std::nullopt});
    auto abort = next_frame(*run.b);
    ASSERT_TRUE(abort);
    // The joiner sends this in place of its Confirm, so the member learns of the failure without
    // receiving a tag from the joiner.
    EXPECT_EQ(std::get<AbortFrame>(*abort), (AbortFrame{6, 0}));
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CeremonyError::Kind::Handshake);
    EXPECT_TRUE(run.j.subnets.subnets.empty());
}

// ---- a Seed for a subnet already held ----

TEST(PairingCeremony, SeedForAHeldSubnetIsAdoptedOnlyWhenNewer) {
    store::SubnetStore base;
    ASSERT_TRUE(store::subnet_store_create(base, "lab", store::AccessMode::Open));
    // The rotation moves the epoch from 1 to 2, which leaves room below it for the older case.
    ASSERT_TRUE(store::subnet_store_rotate_seed(base, "lab", std::nullopt));  // epoch 2
    const store::SubnetRecord held = *store::subnet_store_find(base, "lab");
    const TotpSeed held_seed = *store::subnet_record_seed(held);
    const TotpSeed other_seed = store::new_subnet_seed();

    // The ok flag says whether the Seed is accepted at all, and moved whether it replaces the
    // record held. An older Seed is accepted yet changes nothing.
    struct Case {
        const char* name;
        TotpSeed seed;
        std::uint64_t epoch;
        bool ok;
        bool moved;
    };
    for (const Case& c : {Case{"newer epoch", other_seed, 3, true, true},
                          Case{"same seed and epoch", held_seed, 2, true, false},
                          Case{"older epoch", other_seed, 1, true, false},
                          Case{"same epoch, other seed", other_seed, 2, false, false}}) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so a record adopted in one does not become the starting point of
        // the next.
        store::SubnetStore subnets = base;
        SeedFrame seed;
        seed.seed = c.seed;
        seed.epoch = c.epoch;
        // Two different seeds under one epoch cannot be put in order, so that case is an error,
        // and the held seed must survive it.
        auto applied = apply_seed_subnet(subnets, "lab", seed);
        EXPECT_EQ(applied.has_value(), c.ok);
        const auto* now = store::subnet_store_find(subnets, "lab");
        EXPECT_EQ(now->epoch, c.moved ? c.epoch : held.epoch);
        EXPECT_EQ(*store::subnet_record_seed(*now), c.moved ? c.seed : held_seed);
    }
    store::SubnetStore empty;
    SeedFrame seed;
    // The store refuses this name, and its reason must come through with the prefix that says
    // which part failed.
    auto refused = apply_seed_subnet(empty, "a:b", seed);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().detail.starts_with("seed store: ")) << refused.error().detail;
}

}  // namespace
}  // namespace vyn::net

namespace vyn::net::pair_host_test {
namespace {

using namespace std::chrono_literals;

// Collects log lines that arrive from host threads, so each access takes the lock. The mutex also
// makes the type impossible to move, which keeps the pointer held by the sink valid.
struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        // Refers back to this object, so it must outlive whatever still calls the sink.
        return [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
    }
    // An empty prefix matches each line, so count("") gives the total; tests use that to show that
    // nothing else was logged.
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    std::string all() {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// The meet responder's lines, from the meet runtime's threads.
class MeetLines final : public proto::Sink {
  public:
    // Appends to one text rather than a list of lines, so a line delivered in several writes is
    // still found whole.
    proto::WriteResult write_all(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        text_ += bytes;
        return {};
    }
    std::size_t count(std::string_view what) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        // Goes on behind each match, so overlapping ones count once. The text sought must not be
        // empty, because the position would then never advance.
        for (auto at = text_.find(what); at != std::string::npos; at = text_.find(what, at + what.size())) ++n;
        return n;
    }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    // Mutable so that the const readers can take it as well.
    mutable std::mutex mu_;
    std::string text_;
};

// How a node finds the others and reads the ceremony clock. Without a records
// directory it is handed the member's address; with one, its endpoints publish
// and resolve there, and it answers the rendezvous of each subnet its home
// holds, as a daemon does: a joiner that answered for "lab" too would be
// found by its own search, as a member that holds no "lab".
struct NodeShape {
    std::optional<std::filesystem::path> records;
    std::function<std::uint64_t()> clock;  // empty: the ceremony clock
};

// One host with a home, logs and a key of its own. The host is declared after the directory, the
// logs and the gate, and so is destroyed before them: its threads may still write there while it
// shuts down.
struct Node {
    test_support::TempDir dir;
    Lines log;
    MeetLines meet_log;
    PairHostEnv env;
    // Set on a host thread and read by the test, hence the atomic. The hook shares ownership, so
    // it can store into it without referring to the node.
    std::shared_ptr<std::atomic<std::shared_ptr<host::PairingLimiter>>> seen_gate =
        std::make_shared<std::atomic<std::shared_ptr<host::PairingLimiter>>>();
    std::shared_ptr<host::NetHost> host;
    std::string hex;

    explicit Node(std::string label, NodeShape shape = {}) {
        // The environment is filled in completely before the two hooks are made from it further
        // down.
        env.home = dir.path;
        env.clock = shape.clock ? shape.clock : [] { return ceremony_clock_now(); };
        env.log = log.sink();
        env.label = [label] { return std::optional<std::string>(label); };
        env.machine_id = [label] { return std::optional<std::string>("machine-" + label); };
        // Loopback binding, no relay and no local discovery keep the nodes of a test from
        // reaching, or being found by, anything outside this machine.
        host::NetHostConfig config{.relay_choice = quic::RelayChoice::disabled(),
                                   .secret_key = proto::signing_key_generate(),
                                   .seed_proof = {},
                                   .bind_mode = quic::BindMode::loopback(),
                                   .no_local_discovery = true,
                                   .plugins = {}, .settings = {}};
        // Must be read here, since the configuration and the key in it are moved into the host
        // below.
        hex = proto::public_key_hex(config.secret_key.public_key());
        // The member side as the host runs it, with its gate in sight of the test.
        config.plugins.pair_member = [inner = pair_member_hook(env), seen = seen_gate](
                                         quic::Connection conn, const proto::NodePublicKey& own_key,
                                         std::shared_ptr<host::PairingLimiter> gate) {
            // Stored before the call, because the gate is moved into the inner hook and would be
            // empty afterwards.
            seen->store(gate);
            inner(std::move(conn), own_key, std::move(gate));
        };
        config.plugins.pair_join = pair_join_hook(env);
        if (shape.records) {
            quic::NetSettings settings;
            settings.discovery_dir = *shape.records;
            config.settings = settings;
            // Watched from the start, so that a subnet created after the
            // host is served within its step.
            if (!store::create_private_dirs(store::identity_dir_in(dir.path)))
                throw std::runtime_error("identity directory");
            config.plugins.meet_responder = [log = &meet_log, home = dir.path](const host::MeetResponderStart& start) {
                // Relay, binding and settings are taken from the host's own start values, so the
                // responder uses the same records directory as the host does.
                MeetResponderConfig meet;
                meet.relay = start.relay;
                meet.bind_mode = start.bind_mode;
                meet.no_local_discovery = true;
                meet.settings = start.settings;
                // Reads the home afresh at each call, so a subnet that was created after the host
                // started is served too.
                meet.subnets = [home] { return meet_served_subnets_in(home); };
                meet.watch_dir = store::identity_dir_in(home);
                meet.log = log;
                // Shared because the stop function is kept in a std::function, which needs
                // something it can copy.
                auto handle = std::make_shared<MeetResponderHandle>(
                    meet_responder_start(start.meet_runtime, start.endpoint, std::move(meet)));
                return std::function<void()>([handle] { meet_responder_stop(*handle); });
            };
        }
        auto started = host::net_host_start(std::move(config));
        if (!started) throw std::runtime_error(started.error());
        host = *started;
    }
    // Read from disk at each call, so tests see what the host has really written and not a state
    // held in memory.
    store::SubnetStore subnets() const { return store::subnet_store_read(store::subnet_path_in(dir.path)); }
    store::RosterStore roster() const { return store::roster_store_load_at(store::roster_path_in(dir.path)); }
    // A ceremony holds the member's pairing gate.
    bool gate_held() const {
        // No gate has been seen until a pairing connection arrives, and that counts as not held.
        // The pointer is loaded once, so both tests on the next line look at the same gate.
        auto gate = seen_gate->load();
        return gate && gate->gate.load();
    }
};

void create_lab(const Node& n) {
    // The assertion is why this returns nothing. It covers the creation as well as the write,
    // because the callback reports its failure through its own result.
    ASSERT_TRUE(store::subnet_store_update_at(store::subnet_path_in(n.dir.path), [](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Closed).has_value();
    }));
}

std::string code_of(const Node& member) {
    // The loop waits while 27 or more of the 30 seconds are gone. At 28 it sleeps into the next
    // step; at 20 it goes on at once with 10 s left. Without it the step could turn between here
    // and the ceremony and the test would fail by chance.
    const auto subnets = member.subnets();
    while (totp_step(ceremony_clock_now()).secs_into > 26) std::this_thread::sleep_for(500ms);
    return std::string(ceremony_code_text(*store::subnet_record_seed(*store::subnet_store_find(subnets, "lab")),
                                          totp_step(ceremony_clock_now()).step)
                           .text());
}

// A joiner that starts its ceremony and stops short: its stream is open and
// holds one byte of the first frame's length, so the member has taken its
// gate and waits for the rest. The stream is kept by the caller.
std::optional<quic::BiStream> stall_ceremony(const quic::Connection& conn) {
    // Shared with the callback, because this function may give up after 10 s and return while the
    // callback is still to come; a promise on the stack would then be gone.
    auto opened = std::make_shared<std::promise<std::expected<quic::BiStream, quic::StreamError>>>();
    auto got = opened->get_future();
    (void)conn.open_bi(
        [opened](std::expected<quic::BiStream, quic::StreamError> bi) { opened->set_value(std::move(bi)); });
    if (got.wait_for(10s) != std::future_status::ready) return std::nullopt;
    auto bi = got.get();
    if (!bi) return std::nullopt;
    // Static for the same reason: the write may still read the byte after a timeout has ended this
    // function.
    static constexpr std::array<std::uint8_t, 1> first_byte{0};
    auto wrote = std::make_shared<std::promise<bool>>();
    auto written = wrote->get_future();
    (void)bi->send.write_all(first_byte,
                             [wrote](std::expected<void, quic::StreamError> r) { wrote->set_value(r.has_value()); });
    // A write that is late and one that failed both give nullopt, which drops the stream.
    if (written.wait_for(10s) != std::future_status::ready || !written.get()) return std::nullopt;
    return std::move(*bi);
}

TEST(PairHost, TheMemberCodeJoinsAndBothSidesRecordEachOther) {
    Node member("box-a");
    Node joiner("box-b");
    create_lab(member);
    // The address is passed in, so no search is involved and the result depends on the ceremony
    // alone.
    auto joined = joiner.host->pair_join("lab", code_of(member), member.host->local_addr());
    ASSERT_TRUE(joined) << joined.error().text() << "\n" << member.log.all();
    EXPECT_EQ(*joined, "joined subnet 'lab'");
    // The joiner can return before the member has recorded it, so the line is waited for. The
    // stores of the member are read only after that.
    EXPECT_TRUE(test_support::eventually([&] { return member.log.count("PAIRED: ") == 1; }));
    EXPECT_EQ(member.log.all(), "PAIRED: joiner " + joiner.hex + " recorded in subnet 'lab'\n");

    // Kept in variables because the lookup returns a pointer into the store; one into a temporary
    // would dangle after its statement.
    const store::SubnetStore joined_subnets = joiner.subnets();
    const store::SubnetStore member_subnets = member.subnets();
    const auto* lab = store::subnet_store_find(joined_subnets, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->seed_hex, store::subnet_store_find(member_subnets, "lab")->seed_hex);
    EXPECT_EQ(lab->mode, std::optional(store::AccessMode::Closed));

    const auto member_roster = member.roster();
    const auto* recorded = store::roster_find(member_roster, "lab", joiner.hex);
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->label, "box-b");
    EXPECT_EQ(recorded->machine_id, "machine-box-b");
    EXPECT_TRUE(recorded->address);
    // The member has a row for itself too, although the subnet was created here without writing
    // any roster.
    EXPECT_TRUE(store::roster_find(member_roster, "lab", member.hex));

    const auto joiner_roster = joiner.roster();
    const auto* responder = store::roster_find(joiner_roster, "lab", member.hex);
    ASSERT_NE(responder, nullptr);
    EXPECT_EQ(responder->label, "box-a") << "the member's own row came with the Seed";
    EXPECT_TRUE(responder->address);
    const auto* self = store::roster_find(joiner_roster, "lab", joiner.hex);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->label, "box-b");

    // Each side also remembers the other's address apart from the roster.
    EXPECT_TRUE(store::peer_addrs_lookup(store::peer_addr_store_read(store::peer_addrs_path_in(joiner.dir.path)),
                                         member.hex));
    EXPECT_TRUE(store::peer_addrs_lookup(store::peer_addr_store_read(store::peer_addrs_path_in(member.dir.path)),
                                         joiner.hex));
}

TEST(PairHost, AWrongCodeTakesTwoConnectionsAndRecordsNothing) {
    Node member("box-a");
    Node joiner("box-b");
    create_lab(member);
    std::string wrong = code_of(member);
    // The last digit becomes 1 if it was 0 and otherwise 0, so it is sure to differ.
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    auto joined = joiner.host->pair_join("lab", wrong, member.host->local_addr());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ::vyn::wire::PairJoinError::Kind::WrongCode);
    // The joiner cannot tell a mistyped code from one that has just rotated, so it tries again for
    // the step before. That second connection fails as well, hence two lines at the member.
    EXPECT_TRUE(test_support::eventually(
        [&] { return member.log.count("PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted") == 2; }))
        << member.log.all();
    EXPECT_TRUE(joiner.subnets().subnets.empty());
    EXPECT_TRUE(joiner.roster().members.empty());
    EXPECT_FALSE(store::roster_find(member.roster(), "lab", joiner.hex));
}

TEST(PairHost, AnUnsafeSubnetNameIsRefusedBeforeAnyConnection) {
    Node joiner("box-b");
    // The joiner's own address fills the argument; the name is refused before it is used.
    auto joined = joiner.host->pair_join("../lab", "123456", joiner.host->local_addr());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ::vyn::wire::PairJoinError::Kind::Other);
    EXPECT_EQ(joined.error().text(), "'../lab' is not a single safe subnet name — nothing was done");
}

TEST(PairHost, ASecondPairingConnectionDuringACeremonyIsClosedAsBusy) {
    Node member("box-a");
    Node joiner("box-b");
    create_lab(member);
    // One address, so that each dial is one connection at the member.
    proto::EndpointAddr target = member.host->local_addr();
    ASSERT_FALSE(target.addrs.empty());
    target.addrs.resize(1);
    // A connection that opens no stream, as a dial that lost the race to
    // another of the member's addresses leaves: it holds nothing.
    auto idle = joiner.host->connect_raw(target, std::string(host::alpn_pair));
    ASSERT_TRUE(idle) << idle.error();
    // Holds the gate: its ceremony started, and never goes on.
    auto first = joiner.host->connect_raw(target, std::string(host::alpn_pair));
    ASSERT_TRUE(first) << first.error();
    // Two connections are open by now and the gate is still free: it is taken when a ceremony
    // starts on a stream, not on connecting.
    EXPECT_FALSE(member.gate_held());
    auto stalled = stall_ceremony(*first);
    ASSERT_TRUE(stalled);
    // The member notices the stream on its own thread, so this has to be waited for; going on too
    // early could let the second connection take the gate.
    ASSERT_TRUE(test_support::eventually([&] { return member.gate_held(); }, 10s));
    auto second = joiner.host->connect_raw(target, std::string(host::alpn_pair));
    std::optional<quic::BiStream> refused;
    // The stream is kept until the end of the test, so that the close observed below comes from
    // the member and not from this side.
    if (second) refused = stall_ceremony(*second);
    std::string cause;
    // The refusal can arrive during the dial or just after it. Both are right, so the reason is
    // taken from whichever place has it and checked once below.
    if (second) {
        auto closed = std::make_shared<std::promise<std::optional<quic::ConnectionError>>>();
        auto got = closed->get_future();
        // The callback owns the promise as well, so it may still fire after a failed assertion has
        // left this test.
        second->closed([closed](std::optional<quic::ConnectionError> e) { closed->set_value(e); });
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
        auto e = got.get();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, quic::ConnectionError::Kind::ClosedByPeer);
        EXPECT_EQ(e->code, 1u);
        cause = e->reason;
    } else {
        cause = second.error();
    }
    EXPECT_NE(cause.find("pairing busy"), std::string::npos) << cause;

    // The first joiner goes: its ceremony fails, and the gate is free again.
    stalled.reset();
    *first = quic::Connection();
    ASSERT_TRUE(test_support::eventually([&] { return member.log.count("PAIRING_ATTEMPT_FAIL: ") == 1; }, 15s))
        << member.log.all();
    // The ceremony's failure is the member's only line: a busy refusal logs nothing.
    EXPECT_EQ(member.log.count(""), 1u) << member.log.all();
    // A full join is the proof that the gate was released: had it stayed held, this attempt would
    // be turned away as busy too.
    auto joined = joiner.host->pair_join("lab", code_of(member), member.host->local_addr());
    EXPECT_TRUE(joined) << joined.error().text() << "\n" << member.log.all();
}

// The member's serving thread held the connection, the host's runtime and the
// owner's log sink past the host: a host that went during a ceremony left it
// to touch all three once freed. Here the ceremony is held on its thread (in
// the member's clock, off the runtime) while the host goes.
TEST(PairHost, AHostThatGoesDuringACeremonyEndsItsMemberSideFirst) {
    // These are shared with the clock function below, which is called from a ceremony thread of
    // the host.
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_once = std::make_shared<std::once_flag>();
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> let_go = go->get_future().share();
    Node member("box-a", {std::nullopt, [entered, entered_once, let_go] {
                              // The clock may be read more than once, and setting a promise twice
                              // throws, so only the first reading reports that the ceremony has
                              // arrived.
                              std::call_once(*entered_once, [&] { entered->set_value(); });
                              // Holds the ceremony inside its clock reading. A shared future can
                              // be waited on again and again, so later readings pass at once after
                              // the release.
                              let_go.wait();
                              return ceremony_clock_now();
                          }});
    // Whatever fails below, the ceremony is let go before the member's host is.
    struct LetGo {
        std::shared_ptr<std::promise<void>> go;
        void now() {
            // The exchange empties the pointer, so the destructor does nothing if the test has
            // already let go; setting the promise a second time would throw.
            if (go) std::exchange(go, nullptr)->set_value();
        }
        ~LetGo() { now(); }
    } release{go};
    Node joiner("box-b");
    create_lab(member);
    proto::EndpointAddr target = member.host->local_addr();
    ASSERT_FALSE(target.addrs.empty());
    target.addrs.resize(1);
    auto held = joiner.host->connect_raw(target, std::string(host::alpn_pair));
    ASSERT_TRUE(held) << held.error();
    auto stalled = stall_ceremony(*held);
    ASSERT_TRUE(stalled);
    ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
    // Takes the test's own reference out and keeps a weak one. From here the gate lives only as
    // long as something on the host's side holds it, so its expiry shows that the ceremony thread
    // is done.
    const std::weak_ptr<host::PairingLimiter> gate = member.seen_gate->exchange(nullptr);
    ASSERT_FALSE(gate.expired());

    auto told = std::make_shared<std::promise<void>>();
    auto told_at_joiner = told->get_future();
    held->closed([told](std::optional<quic::ConnectionError>) { told->set_value(); });
    std::promise<void> gone;
    auto gone_at_test = gone.get_future();
    // The reset is expected to block until the ceremony ends, so it runs on another thread; here
    // it would stop the test from ever letting go.
    std::thread going([&] {
        member.host.reset();
        gone.set_value();
    });
    // The host's endpoint closes first, which the joiner hears; then the host
    // waits for its ceremony however long it is held: a host that did not
    // is gone well within the while given here.
    const bool heard = told_at_joiner.wait_for(10s) == std::future_status::ready;
    // A timeout is the expected result, so a good run spends the whole 2 s here.
    const bool gone_while_held = gone_at_test.wait_for(2s) == std::future_status::ready;
    // Must come before the join, because the thread is waiting for the ceremony that this
    // releases.
    release.now();
    going.join();
    EXPECT_TRUE(heard) << "the joiner never heard the member's endpoint close";
    EXPECT_FALSE(gone_while_held) << "the host went while its ceremony still ran";
    EXPECT_TRUE(gate.expired()) << "a member thread outlived the host";
    // The dropped ceremony ended as any failed one, before the host was gone.
    EXPECT_EQ(member.log.count("PAIRING_ATTEMPT_FAIL: "), 1u) << member.log.all();
    EXPECT_EQ(member.log.count(""), 1u) << member.log.all();
}

// The step turns between the code's giving and the ceremony, as when a search
// or a connection across NATs takes its while: the ceremony still speaks for
// the step the code was given in, so the first one joins and nothing is
// retried.
TEST(PairHost, ACodeGivenBeforeTheStepTurnedJoinsOnTheFirstCeremony) {
    Node member("box-a");
    create_lab(member);
    const std::string code = code_of(member);
    const std::uint64_t given = ceremony_clock_now();
    // The first second of the following step: a code given at 1,700,000,000 belongs to step
    // 56,666,666, and the next begins at 1,700,000,010.
    const std::uint64_t next = (totp_step(given).step + 1) * 30;
    auto readings = std::make_shared<std::atomic<int>>(0);
    Node joiner("box-b",
                {std::nullopt, [readings, given, next] { return readings->fetch_add(1) == 0 ? given : next; }});
    auto joined = joiner.host->pair_join("lab", code, member.host->local_addr());
    ASSERT_TRUE(joined) << joined.error().text() << "\nmember:\n" << member.log.all() << "joiner:\n"
                        << joiner.log.all();
    EXPECT_EQ(joiner.log.count("(code had just rotated"), 0u) << joiner.log.all();
    EXPECT_TRUE(test_support::eventually([&] { return member.log.count("PAIRED: ") == 1; }));
    EXPECT_EQ(member.log.count("PAIRING_ATTEMPT_FAIL: "), 0u) << member.log.all();
}

TEST(PairHost, ACodeThatTurnedBeforeTheCeremonyIsRetriedWithTheMemberItFound) {
    test_support::TempDir records;
    // Both nodes use the same records directory, which is how the joiner finds the member without
    // being handed an address.
    Node member("box-a", {records.path, {}});
    create_lab(member);
    const std::string code = code_of(member);
    // The joiner's clock already reads the next step, as when the step turns
    // while it searches: its first ceremony fails, the retry against the step
    // before joins.
    const std::uint64_t next = (totp_step(ceremony_clock_now()).step + 1) * 30;
    // The joiner claims the next step with the current code. The member, one step behind, lets the
    // claim through its window, but the keys do not match; the retry claims one step less and
    // fits.
    Node joiner("box-b", {records.path, [next] { return next; }});
    auto joined = joiner.host->pair_join("lab", code, std::nullopt);
    ASSERT_TRUE(joined) << joined.error().text() << "\nmember:\n"
                        << member.log.all() << member.meet_log.text() << "joiner:\n"
                        << joiner.log.all() << joiner.meet_log.text();
    EXPECT_EQ(joiner.log.count("(code had just rotated — accepted against the previous step)"), 1u)
        << joiner.log.all();
    EXPECT_TRUE(test_support::eventually([&] { return member.log.count("PAIRED: ") == 1; }));
    // Exactly one failure shows that the first ceremony really ran and that the join came from the
    // retry.
    EXPECT_EQ(member.log.count("PAIRING_ATTEMPT_FAIL: key confirmation failed"), 1u) << member.log.all();
    // The line may arrive late, so one is waited for first; the count after it must then still be
    // one, as a second search would have been answered again.
    ASSERT_TRUE(test_support::eventually([&] { return member.meet_log.count("PAIR_MEET_ANSWERED:") >= 1; }));
    EXPECT_EQ(member.meet_log.count("PAIR_MEET_ANSWERED:"), 1u)
        << "the retry searched for the member again:\n" << member.meet_log.text();
}

}  // namespace
}  // namespace vyn::net::pair_host_test

namespace vyn::net::pair_host_test {
namespace {

// An access store that does not load and a subnet without a captured row both give nullopt, so the
// tests compare with a definite mode.
std::optional<store::AccessMode> captured_mode(const store::Path& home, std::string_view subnet) {
    auto loaded = policy::access::access_store_load_at(store::access_path_in(home));
    if (!loaded) return std::nullopt;
    for (const auto& row : loaded->captured_subnets)
        if (row.subnet == subnet) return row.modes.all;
    return std::nullopt;
}

TEST(PairHost, TheDeclaredModeIsCapturedOnceAndADifferentOneRaisesTheAdvisory) {
    test_support::TempDir home;
    Lines log;
    PairHostEnv env;
    env.home = home.path;
    env.log = log.sink();
    ASSERT_TRUE(store::subnet_store_update_at(store::subnet_path_in(home.path), [](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Closed).has_value();
    }));
    // Reads the file afresh and returns a copy, because the store it is found in is a temporary
    // that ends with the statement.
    const auto lab = [&] {
        return *store::subnet_store_find(store::subnet_store_read(store::subnet_path_in(home.path)), "lab");
    };

    capture_subnet_mode(env, "lab", std::nullopt, "self");
    EXPECT_FALSE(std::filesystem::exists(store::access_path_in(home.path))) << "no declaration touches nothing";
    EXPECT_EQ(log.all(), "");

    capture_subnet_mode(env, "lab", store::AccessMode::Closed, "self");
    EXPECT_EQ(captured_mode(home.path, "lab"), std::optional(store::AccessMode::Closed));
    // The declaration matches the mode of the record, so there is no difference to remember; the
    // mode is captured all the same.
    EXPECT_EQ(lab().declared_seen, std::nullopt) << "the record's own mode clears the declaration";
    EXPECT_EQ(log.all(), "");

    // A different declaration is never re-postured: it raises the advisory in
    // this home's notification store, under the own node's id.
    const std::string own(64, 'e');
    const std::string text = mode_advisory_text("lab", store::AccessMode::Closed, store::AccessMode::Open);
    EXPECT_TRUE(text.starts_with("subnet 'lab' now declares its control surfaces open — this node joined under "
                                 "closed and is UNCHANGED"));
    // A declaration that differs has three effects, checked below: the captured mode stays Closed,
    // the record remembers Open as seen, and an advisory is stored.
    capture_subnet_mode(env, "lab", store::AccessMode::Open, own);
    EXPECT_EQ(captured_mode(home.path, "lab"), std::optional(store::AccessMode::Closed)) << "never re-postured";
    ASSERT_TRUE(lab().declared_seen);
    EXPECT_EQ(lab().declared_seen->mode, store::AccessMode::Open);
    EXPECT_EQ(log.all(), "") << "a posted advisory writes no line";
    {
        // The inner block closes the database again before the rest of the test goes on.
        auto db = store::notifs_open(store::notifs_db_path_in(home.path));
        ASSERT_TRUE(db);
        auto rows = store::notifs_select_active(*db, "lab");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        const auto& row = rows->front();
        EXPECT_TRUE(row.notif_id.starts_with(own + ":")) << row.notif_id;
        EXPECT_EQ(row.kind, "agent");
        EXPECT_EQ(row.from_id, "vyn-subnet");
        EXPECT_EQ(row.body, text);
        EXPECT_EQ(row.scope, store::NotifScope::Subnet);
        EXPECT_EQ(row.to_id, std::nullopt);
    }

    // A store that cannot be opened leaves the advisory in the one line.
    test_support::TempDir broken;
    // Creates a directory at the very path of the database file, so opening it must fail whatever
    // rights the test runs with.
    std::filesystem::create_directories(store::notifs_db_path_in(broken.path) / "not-a-database");
    ASSERT_TRUE(store::subnet_store_update_at(store::subnet_path_in(broken.path), [](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Closed).has_value();
    }));
    // Shares the sink of the first home, whose log is still empty, so the whole text below comes
    // from this one.
    PairHostEnv broken_env = env;
    broken_env.home = broken.path;
    // The first call captures Closed without a word, so that the second, with Open, is a
    // difference to report.
    capture_subnet_mode(broken_env, "lab", store::AccessMode::Closed, own);
    capture_subnet_mode(broken_env, "lab", store::AccessMode::Open, own);
    const std::string unraised = log.all();
    // Only the start and the end are compared: the cause between them comes from the failed
    // opening and is not fixed here.
    EXPECT_TRUE(unraised.starts_with("SUBNET_MODE_ADVISORY_UNRAISED:lab: ")) << unraised;
    EXPECT_TRUE(unraised.ends_with(" — " + text + "\n")) << unraised;
    EXPECT_EQ(log.count("SUBNET_MODE_ADVISORY_UNRAISED:"), 1u);

    // An injected poster takes the place of the store.
    std::vector<std::string> posted;
    env.post_advisory = [&](std::string_view subnet, std::string_view by, std::string_view) {
        posted.push_back(std::string(subnet) + "/" + std::string(by));
        return std::expected<void, std::string>{};
    };
    // The first home has already seen Open, and the advisory is raised again all the same: a
    // repeated declaration is not held back. The poster succeeds, so no new line is written.
    capture_subnet_mode(env, "lab", store::AccessMode::Open, "self");
    EXPECT_EQ(posted, std::vector<std::string>{"lab/self"});
    EXPECT_EQ(log.count("SUBNET_MODE_ADVISORY_UNRAISED:"), 1u);
}

TEST(PairHost, ReservedLabelsWarnAndAnEarlierJoinerEntryIsKept) {
    Lines log;
    store::RosterStore roster;
    // The label that is warned about belongs to a row already in the roster, not to the responder
    // noted next: noting a responder also looks over what was learned of the subnet.
    store::roster_upsert(roster, "lab", std::string(64, 'b'), "BIN", "m", std::nullopt, "1", 3);
    const store::RosterAddress addr = nlohmann::ordered_json{{"id", std::string(64, 'c')}, {"addrs", nlohmann::ordered_json::array()}};
    roster_note_responder(roster, "lab", std::string(64, 'c'), addr, 50, log.sink());
    EXPECT_EQ(log.all(), "WEB_NODE_RESERVED: BIN (" + std::string(64, 'b') +
                             ") learned in lab; node-prefix URLs are unavailable until its OS hostname changes (join "
                             "accepted)\n");
    const auto* responder = store::roster_find(roster, "lab", std::string(64, 'c'));
    ASSERT_NE(responder, nullptr);
    // Epoch 0 is the lowest, so a row the member publishes with a higher one can replace this
    // placeholder in a later merge.
    EXPECT_EQ(responder->lease_epoch, 0u);
    EXPECT_EQ(responder->last_seen, "50");

    Lines member_log;
    const std::string joiner(64, 'd');
    EXPECT_EQ(roster_record_joiner(roster, "lab", joiner, JoinerIntro{"Docs", "m-9"}, std::nullopt, 60, member_log.sink()),
              store::RosterMergeOutcome::Added);
    // The second record brings no introduction. The entry must be kept as it is, or the label and
    // machine id learned the first time would be lost.
    EXPECT_EQ(roster_record_joiner(roster, "lab", joiner, std::nullopt, std::nullopt, 70, member_log.sink()),
              store::RosterMergeOutcome::Kept);
    EXPECT_EQ(store::roster_find(roster, "lab", joiner)->label, "Docs");
    // One warning for two calls: a kept entry adds nothing new and so does not warn again.
    EXPECT_EQ(member_log.count("WEB_NODE_RESERVED: Docs (" + joiner + ") joined lab;"), 1u);
}

}  // namespace
}  // namespace vyn::net::pair_host_test
