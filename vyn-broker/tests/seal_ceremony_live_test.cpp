// The seal ceremony on a live broker socket: a hosted `cat` session "e1" whose
// controller declared it hosts ceremonies, a requester asking for a seal, the
// gate judging codes at an injected clock, and the stores the mints write.
#include "vyn/broker/seal_ceremony_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "broker_fixture.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/policy/engineroom/gate_ledger.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/seal_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"

namespace vyn::broker::seal_live_test {
namespace {

namespace fs = std::filesystem;
using testing::next_of;
using testing::ScratchDir;
using testing::send;
using testing::TempRuntime;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000a7.sock";
constexpr std::uint64_t code_time = 1'700'000'000;  // the Unix second every code is judged at
// Sent with each enrollment and expected back unchanged in the brief, the stored record, the
// replies and the log lines.
constexpr std::string_view backend = "hello-kcm-rs256";

// Member order counts: the environment variable is set from the path of the scratch directory, so
// the directory must exist first. As the first base of Rig, all of this is in place before the
// broker is bound and is torn down only after the broker is gone.
struct PrivateHome {
    TempRuntime runtime;
    ScratchDir home;
    ScopedEnv vyn_home{"VYN_HOME", home.path().c_str()};
};

std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned, because a plain char may be signed and a byte above 127 would then give a
    // negative index into the digits. The byte 0xa7 becomes "a7": 10 from the upper four bits, 7
    // from the lower four.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// An authenticator's RSA key, as the platform authenticator of a Windows node would hold it.
struct RsaKey {
    // A new key for every object, freed through the deleter. The unique pointer also makes the
    // struct impossible to copy, so the key has one owner.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), &EVP_PKEY_free};
    std::string spki_hex() const {
        // Starting from a null pointer makes OpenSSL allocate the output buffer itself. The bytes
        // are therefore copied into a string first, and the buffer is then given back with
        // OPENSSL_free.
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(key.get(), &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return hex_of(bytes);
    }
    // Signs in two passes over the same context: the first call has no output buffer and only
    // reports how much room is needed, the second writes the signature. With a 2048-bit key that
    // is 256 bytes, or 512 hex digits.
    std::string sign_hex(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        std::size_t len = 0;
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        // The first pass gives an upper bound and the second sets the real length, so the string
        // is cut to what was written.
        sig.resize(len);
        return hex_of(sig);
    }
};

// A node in subnet "lab" hosting `cat` as "e1", controlled by a connection that
// declared it hosts seal ceremonies.
struct Rig : PrivateHome, testing::BoundBroker {
    // Milliseconds of a clock that moves only when a test adds to it, which puts lockouts and mint
    // times under exact control. It is atomic because the broker reads it through a hook while the
    // test thread changes it.
    std::atomic<std::uint64_t> wall{20'000'000};
    std::mutex posts_mu;
    std::vector<std::pair<std::string, std::string>> posts;
    // Copies of both seeds of the subnet, so that tests can compute codes for the member as well
    // as for the admin.
    store::SubnetSeed member{};
    store::SubnetSeed admin{};
    // Optional, because the streams can be opened only in the constructor body, once the hooks are
    // in place.
    std::optional<Stream> brain;
    std::optional<Stream> controller;
    std::uint64_t session = 0;

    // The order is needed. The subnet must exist before a ceremony can name it, the hooks must be
    // set before any client connects so that no request meets the real clock, and the session must
    // be running before the controller can subscribe to it.
    Rig() : BoundBroker(name) {
        (void)store::subnet_store_update([&](store::SubnetStore& s) {
            auto made = store::subnet_store_create(s, "lab", store::AccessMode::Open).value();
            member = store::subnet_record_seed(made).value();
            admin = store::subnet_record_admin_seed(made).value();
            return true;
        });
        SealCeremonyHooks hooks;
        hooks.wall_ms = [this] { return wall.load(); };
        // Separate from the wall clock above: tests can move that one by an hour to leave a
        // lockout, and a code computed earlier still matches.
        hooks.code_secs = [] { return code_time; };
        // Records the alert instead of delivering it. The lock is needed because the test thread
        // reads the list while the broker may be adding to it.
        hooks.notify = [this](std::string_view subnet, std::string_view body) -> std::expected<void, std::string> {
            std::lock_guard lock(posts_mu);
            posts.emplace_back(subnet, body);
            return {};
        };
        seal_ceremony_set_hooks(*state, std::move(hooks));
        brain.emplace(client());
        session = spawn(*brain, "e1");
        controller.emplace(client());
        // The last argument declares that this client can host the overlay. Without the controller
        // role the ceremonies below would be refused for want of a surface.
        EXPECT_EQ(subscribe(*controller, session, true)["role"], "controller");
    }

    // cat waits for input, so the session stays live until the test is over. The spawning stream
    // also holds the session at first, which one test has to undo by unsubscribing.
    std::uint64_t spawn(const Stream& s, std::string endpoint) {
        send(s, "spawn",
             Json{{"program", "/bin/cat"}, {"args", Json::array()}, {"rows", 24}, {"cols", 80},
                  {"endpoint", std::move(endpoint)}});
        return proto::decode_record<wire::Spawned>(next_of(s, "spawned").payload).value().session_id;
    }
    // Hands back the raw payload so that each caller can check which role it was given.
    Json subscribe(const Stream& s, std::uint64_t id, bool seal_ceremony) {
        send(s, "subscribe",
             Json{{"session_id", id}, {"from_seq", 0}, {"intent", "control"}, {"seal_ceremony", seal_ceremony}});
        return next_of(s, "subscribed").payload;
    }

    std::string code_of(const store::SubnetSeed& seed, std::uint64_t at = code_time) const {
        return net::totp_code_at(seed, at);
    }
    // The seeds are made anew for every rig, so no fixed string is sure to be wrong. This tries
    // 000000, 111111 and so on up to 999999 and returns the first that neither seed accepts at
    // code_time. If all ten matched, the letters of the fallback still could not equal a numeric
    // code.
    std::string wrong_code() const {
        for (int d = 0; d < 10; ++d) {
            std::string c(6, static_cast<char>('0' + d));
            if (!net::totp_matches(member, c, code_time) && !net::totp_matches(admin, c, code_time)) return c;
        }
        return "abcdef";
    }
    // The first eight hex digits, that is four bytes, of the node's public key. The key is created
    // if there is none yet, and it lives in the same private home the broker uses, so both sides
    // arrive at the same name.
    std::string node_short() const {
        auto key = store::node_key_load_or_create().value();
        return proto::public_key_hex(key.public_key()).substr(0, 8);
    }

    // Only sends. The opening then shows up on the controller and the final reply on the
    // requesting stream, so a test reads each from its own side. Base64 lets content that is not
    // valid text travel inside JSON.
    void ask(const Stream& s, std::string_view content, std::string endpoint = "e1", std::string subnet = "lab") {
        send(s, "seal-ceremony",
             Json{{"endpoint", std::move(endpoint)}, {"subnet", std::move(subnet)},
                  {"content_b64", proto::b64_encode(content)}});
    }
    wire::SealCeremonyOpenEvent next_open() {
        return proto::decode_record<wire::SealCeremonyOpenEvent>(next_of(*controller, "seal-ceremony-open").payload)
            .value();
    }
    wire::SealCeremonyResultEvent next_result() {
        return proto::decode_record<wire::SealCeremonyResultEvent>(
                   next_of(*controller, "seal-ceremony-result").payload)
            .value();
    }
    // Speaks for the overlay. A missing code or signature is left out of the payload rather than
    // sent as null, and leaving out both means that the operator pressed Esc. Pass a stream as the
    // last argument to answer from a connection other than the controller.
    void answer(std::uint64_t id, std::optional<std::string> code, std::optional<std::string> signature = {},
                const Stream* from = nullptr) {
        Json payload{{"ceremony_id", id}};
        if (code) payload["code"] = *code;
        if (signature) payload["signature_hex"] = *signature;
        send(from ? *from : *controller, "seal-ceremony-code", payload);
    }
    static wire::SealCeremonyReply reply_of(const Stream& s) {
        return proto::decode_record<wire::SealCeremonyReply>(next_of(s, "seal-ceremony-reply").payload).value();
    }
    // The next frame that is a reply or an error, skipping everything else.
    static Envelope reply_or_error(const Stream& s) {
        // Needed where a request may end in either kind: waiting for one of them alone would miss
        // the other.
        for (;;) {
            auto e = testing::next(s);
            if (e.kind == "seal-ceremony-reply" || e.kind == "error") return e;
        }
    }
    // Loaded anew on each call, like the ledger below, so a test compares what the broker has
    // written and not an earlier copy.
    store::SealStore seals() const { return store::seal_store_load(); }
    policy::engineroom::GateLedger ledger() const {
        return policy::engineroom::gate_ledger_load(store::seal_ceremony_gate_path().value());
    }
    // Polls every 20 ms against the real steady clock, not the rig's clock. The last check after
    // the loop counts a condition that came true during the final sleep.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    // Looks for each secret as a plain substring of every captured line. It can only judge lines
    // already written, so tests call it last.
    void expect_no_secret_in_lines(const std::vector<std::string>& secrets) {
        for (const auto& line : lines.matching(""))
            for (const auto& secret : secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
};

TEST(SealCeremonyLive, AWrongCodeIsCountedAndTheRightOneMintsATimeCodeSeal) {
    Rig rig;
    auto client = wire::broker_connect(name, rig.wall.load());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // The client call blocks until the ceremony is over, while this thread has to play the
    // controller, so it runs on a thread of its own. The future is declared after the client it
    // refers to; its destructor waits for the call, and so the client outlives it even when an
    // assertion leaves the test early.
    auto reply = std::async(std::launch::async, [&] {
        return wire::broker_seal_ceremony(*client, "e1", "lab", "ship it", std::string("bob"));
    });

    const auto open = rig.next_open();
    EXPECT_EQ(open.session_id, rig.session);
    EXPECT_EQ(proto::b64_decode(open.content_b64).value(), "ship it");
    EXPECT_EQ(open.subnet, "lab");
    EXPECT_EQ(open.destination, "bob");
    EXPECT_FALSE(open.fido2_node);  // no authenticator is enrolled here
    EXPECT_TRUE(open.offer_enroll);

    const std::string wrong = rig.wrong_code();
    rig.answer(open.ceremony_id, wrong);
    auto result = rig.next_result();
    EXPECT_EQ(result.outcome, "refused");
    EXPECT_EQ(result.detail, "wrong code (1 counted) \u2014 try again, or Esc to cancel.");
    // The count is in the ledger on disk by the time the controller has its result.
    EXPECT_EQ(rig.ledger().failures, 1u);
    // This waits in real time: a wrong code tells the controller at once but leaves the requester
    // waiting.
    EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);  // still pending: no reply yet

    // Enough to leave the lockout after one wrong code. The next test moves only 500 ms and is
    // throttled.
    rig.wall += 1000;
    const std::string right = rig.code_of(rig.member);
    rig.answer(open.ceremony_id, right);
    result = rig.next_result();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto got = reply.get();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->outcome, "admitted") << got->detail;
    ASSERT_TRUE(got->token);
    // A minter is written as subnet, endpoint and short node name, for example lab:e1@ followed by
    // eight hex digits.
    const std::string minter = "lab:e1@" + rig.node_short();
    EXPECT_EQ(got->detail, fmt::format("seal {} minted by {}.", *got->token, minter));
    EXPECT_EQ(result.outcome, "admitted");
    // Both ends of the ceremony are given the same words.
    EXPECT_EQ(result.detail, got->detail);

    const auto seals = rig.seals();
    ASSERT_EQ(seals.records.size(), 1u);
    EXPECT_EQ(seals.records[0].token, *got->token);
    EXPECT_EQ(seals.records[0].ceremony_kind, "totp");
    EXPECT_EQ(seals.records[0].minter, minter);
    // The clock began at 20'000'000 and moved once by 1000, so the stamp is 20'001'000 and not the
    // time of the opening.
    EXPECT_EQ(seals.records[0].minted_at, rig.wall.load());  // the code's arrival
    EXPECT_EQ(seals.records[0].content_hash, store::seal_content_hash("ship it"));
    EXPECT_EQ(rig.ledger(), (policy::engineroom::GateLedger{0, 0}));  // a right code clears the count
    EXPECT_EQ(seal_ceremonies_pending(*rig.state), 0u);
    rig.expect_no_secret_in_lines({wrong, right});
}

TEST(SealCeremonyLive, TheGateThrottlesAlertsAndRefusesWhenItCannotCount) {
    Rig rig;
    auto requester = rig.client();
    const std::string wrong = rig.wrong_code();

    // A right code inside the lockout is throttled, and nothing is minted or counted.
    rig.ask(requester, "one");
    auto open = rig.next_open();
    rig.answer(open.ceremony_id, wrong);
    rig.next_result();
    // Half a second into a lockout of no more than one second.
    rig.wall += 500;
    rig.answer(open.ceremony_id, rig.code_of(rig.member));
    auto reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "throttled");
    // At most 500 ms are left, and the text rounds that up to a whole second instead of showing
    // zero.
    EXPECT_EQ(reply.detail,
              "the seal gate is shut after repeated wrong codes \u2014 retry in 1s. Nothing was spent on this "
              "attempt.");
    EXPECT_FALSE(reply.token);
    // Throttling ends the ceremony, as the reply shows, whereas a wrong code leaves it open. That
    // is why the next part has to ask again.
    EXPECT_EQ(rig.ledger().failures, 1u);

    // Each wrong code after the last lockout counts; the fourth raises the alert, the others none.
    rig.ask(requester, "two");
    open = rig.next_open();
    // Starts at 2 because the count belongs to the node, not to a ceremony: the wrong code of the
    // first ceremony still stands. Each round moves the clock by the lockout that n - 1 failures
    // earn, so for n = 3 and n = 4 the code arrives exactly as the lockout ends and is judged
    // again.
    for (std::uint32_t n = 2; n <= 4; ++n) {
        rig.wall += policy::engineroom::gate_backoff_ms(n - 1);
        rig.answer(open.ceremony_id, wrong);
        EXPECT_EQ(rig.next_result().detail,
                  fmt::format("wrong code ({} counted) \u2014 try again, or Esc to cancel.", n));
        // Checked in every round, so an alert that came early, at 2 or 3, would be caught as well
        // as one that is missing at 4.
        EXPECT_EQ(rig.lines.matching("SEAL_CEREMONY_BRUTE_FORCE").size(), n < 4 ? 0u : 1u);
    }
    const std::string message =
        "4 wrong seal-ceremony codes have been presented at this node. If that was not you, an agent on this "
        "machine is trying to mint a wax seal in your name.";
    EXPECT_EQ(rig.lines.count("SEAL_CEREMONY_BRUTE_FORCE:lab: " + message), 1u);
    // The post may come later than the controller's result, so it is polled for. The lock is taken
    // inside the condition and released between tries, which lets the hook get in.
    EXPECT_TRUE(rig.wait_for([&] {
        std::lock_guard lock(rig.posts_mu);
        return rig.posts.size() == 1;
    }));
    {
        std::lock_guard lock(rig.posts_mu);
        EXPECT_EQ(rig.posts[0], (std::pair<std::string, std::string>{"lab", message}));
    }
    // Esc: no attempt counted, nothing minted.
    rig.answer(open.ceremony_id, std::nullopt);
    reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "cancelled");
    EXPECT_EQ(reply.detail,
              "the operator cancelled the seal ceremony at the overlay \u2014 nothing was minted, and no attempt was "
              "counted.");
    // Neither raised nor cleared: cancelling leaves the four failures where they were.
    EXPECT_EQ(rig.ledger().failures, 4u);

    // A damaged ledger cannot record the attempt: the right code is refused and the file kept.
    const fs::path gate = store::seal_ceremony_gate_path().value();
    // Text that does not parse as a ledger, in place of the one holding four failures.
    testing::write_text(gate, "{ not a ledger");
    // One hour on, so that the lockout from the earlier failures cannot be what stops the next
    // code.
    rig.wall += 3'600'000;
    rig.ask(requester, "three");
    open = rig.next_open();
    // A right code, this time the admin's. The refusal can therefore come only from the attempt
    // that could not be recorded.
    rig.answer(open.ceremony_id, rig.code_of(rig.admin));
    reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "refused");
    EXPECT_EQ(reply.detail,
              "the seal attempt ledger could not be written, and a limit that cannot be recorded is not a limit "
              "\u2014 nothing was minted.");
    EXPECT_EQ(rig.lines.matching("SEAL_CEREMONY_LEDGER_UNWRITABLE: ").size(), 1u);
    // The damaged content must survive byte for byte; starting over with an empty ledger would
    // wipe the count of wrong codes.
    EXPECT_EQ(testing::read_text(gate), "{ not a ledger");
    EXPECT_TRUE(rig.seals().records.empty());
    rig.expect_no_secret_in_lines({wrong, rig.code_of(rig.member), rig.code_of(rig.admin)});
}

TEST(SealCeremonyLive, AnEnrolledKeyIsOfferedAndItsSignatureMintsASignedSeal) {
    Rig rig;
    const RsaKey key;
    const std::string pubkey = key.spki_hex();
    const std::string node = rig.node_short();
    auto requester = rig.client();

    // An enrollment runs through the same overlay as a seal, with a brief composed by the broker
    // taking the place of the content.
    send(requester, "seal-enroll",
         Json{{"endpoint", "e1"}, {"subnet", "lab"}, {"pubkey_hex", pubkey}, {"backend_kind", std::string(backend)}});
    auto open = rig.next_open();
    const std::string brief = proto::b64_decode(open.content_b64).value();
    // The brief shows a hash in place of the long key. The hash is taken over the hex text of the
    // key, not over its decoded bytes.
    EXPECT_EQ(brief, fmt::format("ENROLL AUTHENTICATOR \u2014 not a seal: admitting this ceremony enrolls a "
                                 "platform-authenticator public key into subnet security material.\nnode: {}\n"
                                 "subnet: lab\nbackend: {}\npubkey-sha256: {}\nA member-or-admin code of 'lab' "
                                 "admits this enrollment; Esc cancels.",
                                 node, backend, store::seal_content_hash(pubkey)));
    // A code alone admits an enrollment, so there is nothing to sign and no further key is
    // offered.
    EXPECT_FALSE(open.payload_to_sign_b64);
    EXPECT_FALSE(open.offer_enroll);
    // No offer on an enrollment: a signature is refused and the ceremony stays.
    rig.answer(open.ceremony_id, std::nullopt, std::string("00ff"));
    // The refusal goes to the controller only. The next answer uses the same ceremony id and is
    // accepted, which shows that the ceremony was still open.
    EXPECT_EQ(rig.next_result().detail,
              "SEAL_FIDO2_PROOF_REFUSED: no FIDO2 offer was made on this ceremony \u2014 enter the TOTP code instead.");
    rig.answer(open.ceremony_id, rig.code_of(rig.member));
    auto reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "admitted");
    EXPECT_EQ(reply.detail, fmt::format("SEAL_ENROLLED\npubkey_hex: {}\nnode: {}\nsubnet: lab\nenrolled_at: {}\n"
                                        "backend_kind: {}",
                                        pubkey, node, rig.wall.load(), backend));
    // Admitted, yet without a token: enrolling a key mints no seal.
    EXPECT_FALSE(reply.token);
    auto enrollments = store::enroll_store_load();
    ASSERT_EQ(enrollments.records.size(), 1u);
    EXPECT_EQ(enrollments.records[0],
              (store::EnrollmentRecord{pubkey, node, "lab", rig.wall.load(), std::string(backend)}));
    EXPECT_EQ(rig.lines.count(fmt::format("SEAL_ENROLL_MINTED: ceremony={} node={} subnet=lab backend={}",
                                          open.ceremony_id, node, backend)),
              1u);

    // Enrolled once, for good: the next request is refused before any ceremony opens.
    send(requester, "seal-enroll",
         Json{{"endpoint", "e1"}, {"subnet", "lab"}, {"pubkey_hex", "abcd"}, {"backend_kind", std::string(backend)}});
    // The refusal names the key already stored, not the "abcd" just sent. Had a ceremony opened
    // all the same, the next opening read below would be that one, and its checks would fail.
    reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "refused");
    EXPECT_EQ(reply.detail,
              fmt::format("SEAL_ENROLL_ALREADY_ENROLLED: node {} x subnet 'lab' already holds pubkey {} ({}); "
                          "records are immutable in v1 \u2014 re-enrollment or revocation needs an operator ruling.",
                          node, pubkey, backend));

    // The next seal ceremony offers the key, over a payload pinned at the open.
    const std::uint64_t opened_at = rig.wall.load();
    rig.ask(requester, "ship it");
    open = rig.next_open();
    EXPECT_EQ(open.fido2_node, node);
    // With a key enrolled for this node and subnet, the offer to enroll one is gone.
    EXPECT_FALSE(open.offer_enroll);
    const std::string minter = "lab:e1@" + node;
    // Built here from the content hash, the minter and the opening time, and then compared with
    // the bytes sent to the controller. A change to any of the three would make signatures over
    // one fail against the other.
    const std::string payload = store::seal_signing_payload(store::seal_content_hash("ship it"), minter, opened_at);
    ASSERT_TRUE(open.payload_to_sign_b64);
    EXPECT_EQ(proto::b64_decode(*open.payload_to_sign_b64).value(), payload);

    // Sets the opening, at 20'000'000, apart from the signature, at 20'005'000, so the stamp
    // checked below can match only one of them.
    rig.wall += 5000;
    // A genuine signature by the enrolled key, but over one extra byte. It fails only if the
    // broker really verifies it against the pinned payload.
    const std::string tampered = key.sign_hex(payload + "x");
    rig.answer(open.ceremony_id, std::nullopt, tampered);
    EXPECT_EQ(rig.next_result().detail,
              "SEAL_FIDO2_PROOF_REFUSED: the signature does not verify \u2014 fall back to the TOTP code.");
    // A refused signature leaves the ceremony open, so the right one can follow under the same id.
    EXPECT_EQ(seal_ceremonies_pending(*rig.state), 1u);
    const std::string signature = key.sign_hex(payload);
    rig.answer(open.ceremony_id, std::nullopt, signature);
    reply = Rig::reply_of(requester);
    ASSERT_EQ(reply.outcome, "admitted") << reply.detail;
    ASSERT_TRUE(reply.token);
    EXPECT_EQ(reply.detail, fmt::format("seal {} minted by {} (fido2).", *reply.token, minter));
    const auto seals = rig.seals();
    ASSERT_EQ(seals.records.size(), 1u);
    EXPECT_EQ(seals.records[0].ceremony_kind, "fido2");
    EXPECT_EQ(seals.records[0].signature_hex, signature);
    // The signed payload contains this time, so a record with a later stamp would no longer agree
    // with its own signature.
    EXPECT_EQ(seals.records[0].minted_at, opened_at);  // the open's time, not the signature's
    // The signature path never touches the gate: the refused signature counted nothing.
    EXPECT_EQ(rig.ledger().failures, 0u);
    rig.expect_no_secret_in_lines({signature, tampered});
}

TEST(SealCeremonyLive, ACodeWithAnOfferedKeyMintsAndEnrollsTogether) {
    Rig rig;
    const RsaKey key;
    const std::string pubkey = key.spki_hex();
    const std::string node = rig.node_short();
    auto requester = rig.client();
    rig.ask(requester, "ship it");
    auto open = rig.next_open();
    ASSERT_TRUE(open.offer_enroll);
    // Written out by hand because the answer helper has no fields for a key to enroll.
    send(*rig.controller, "seal-ceremony-code",
         Json{{"ceremony_id", open.ceremony_id},
              {"code", rig.code_of(rig.member)},
              {"enroll_pubkey_hex", pubkey},
              {"enroll_backend_kind", std::string(backend)}});
    auto reply = Rig::reply_of(requester);
    ASSERT_EQ(reply.outcome, "admitted") << reply.detail;
    ASSERT_TRUE(reply.token);
    EXPECT_EQ(reply.detail,
              fmt::format("seal {} minted by lab:e1@{}; authenticator enrolled for node {} x subnet 'lab' ({}).",
                          *reply.token, node, node, backend));
    // One code leads to two records, a seal and an enrollment, in separate stores.
    EXPECT_EQ(rig.seals().records.size(), 1u);
    EXPECT_EQ(store::enroll_store_load().records.size(), 1u);
    EXPECT_EQ(rig.lines.count("kind=totp enrolled_e=1"), 1u);

    // An unwritable seal store takes the new enrollment back, and leaves its own file as it was.
    const fs::path seals_file = store::seals_path().value();
    testing::write_text(seals_file, "damaged");
    // Makes the node unenrolled again. Otherwise the first half's record would still be there, and
    // the empty store expected at the end would show nothing about taking an enrollment back.
    fs::remove(store::enrollments_path().value());
    rig.ask(requester, "again");
    open = rig.next_open();
    send(*rig.controller, "seal-ceremony-code",
         Json{{"ceremony_id", open.ceremony_id},
              {"code", rig.code_of(rig.member)},
              {"enroll_pubkey_hex", pubkey},
              {"enroll_backend_kind", std::string(backend)}});
    reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "refused");
    // Only the two ends are compared, because the reason given by the store stands between the
    // brackets.
    EXPECT_TRUE(reply.detail.starts_with("the seal store could not be written (")) << reply.detail;
    EXPECT_TRUE(reply.detail.ends_with("\u2014 nothing was enrolled and nothing was minted.")) << reply.detail;
    EXPECT_EQ(testing::read_text(seals_file), "damaged");
    // The seal and the enrollment succeed or fail together: with no seal written, the enrollment
    // must not remain either.
    EXPECT_TRUE(store::enroll_store_load().records.empty());
}

TEST(SealCeremonyLive, RefusalsAnswerTheRequesterOnceAndOpenNothing) {
    Rig rig;
    // A live session nobody controls, and one whose controller cannot host the overlay.
    const auto e2 = rig.spawn(*rig.brain, "e2");
    send(*rig.brain, "unsubscribe", Json{{"session_id", e2}});  // the spawner lets go of it
    send(*rig.brain, "sessions", Json::object());                // answered only after the unsubscribe
    // Once this reply is in, the unsubscribe has been handled and "e2" has no controller, so the
    // case below cannot run ahead of it.
    next_of(*rig.brain, "sessions-reply");
    const auto e3 = rig.spawn(*rig.brain, "e3");
    auto old_rc = rig.client();
    // Confirms that this client, which does not declare the capability, is the controller of "e3".
    // The refusal below would otherwise prove nothing about older clients.
    EXPECT_EQ(rig.subscribe(old_rc, e3, false)["role"], "controller");

    // One character more than the cap of 500.
    const std::string too_long(501, 'x');
    // Each case spoils one thing and keeps the rest valid, so its text points to a single check.
    // The byte 0xff in the second case cannot occur in valid UTF-8.
    struct Case {
        std::string endpoint, subnet, content, detail;
    } cases[] = {
        {"e1", "lab", "", "refusing to seal empty content \u2014 a seal over nothing proves nothing."},
        {"e1", "lab", "bad \xff",
         "SEAL_CEREMONY_CONTENT_NOT_UTF8: ceremony content must be valid UTF-8 \u2014 the overlay shows the human "
         "exactly what they seal, and bytes it cannot display verbatim are bytes nobody can consent to."},
        {"e1", "lab", too_long,
         "SEAL_CEREMONY_CONTENT_TOO_LONG: 501 characters exceed the ceremony's 500-character cap \u2014 seal a "
         "shorter statement (the content is refused whole, never truncated)."},
        {"e1", "nowhere", "x",
         "this node holds no key material for subnet 'nowhere' \u2014 the seal's binding subnet must be one this "
         "node is a member of."},
        {"ghost", "lab", "x",
         "SEAL_NO_CEREMONY_SURFACE: no live session hosts 'ghost' on this node, so there is no viewport to run the "
         "ceremony on. Have the operator attach (`vyn rc ghost`) and retry."},
        {"e2", "lab", "x",
         "SEAL_NO_CEREMONY_SURFACE: 'e2' is live but no controller is attached \u2014 nobody's terminal can host "
         "the ceremony overlay. Have the operator attach (`vyn rc e2`) and retry."},
        {"e3", "lab", "x",
         "SEAL_NO_CEREMONY_SURFACE: 'e3' has an attached controller, but its rc client predates the seal ceremony "
         "(it did not declare the capability) \u2014 pushing the overlay would hang the mint on records that "
         "client cannot decode. Update vyn there, re-attach, and retry."},
    };
    auto requester = rig.client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.subnet);
        rig.ask(requester, c.content, c.endpoint, c.subnet);
        // All cases share one stream, so a refusal that was sent twice, or followed by an error,
        // would be read as the answer to the next case and fail there.
        const auto e = Rig::reply_or_error(requester);
        ASSERT_EQ(e.kind, "seal-ceremony-reply");
        const auto reply = proto::decode_record<wire::SealCeremonyReply>(e.payload).value();
        EXPECT_EQ(reply.outcome, "refused");
        EXPECT_EQ(reply.detail, c.detail);
        // The details differ from case to case, so a count of one means that each refusal is
        // logged exactly once.
        EXPECT_EQ(rig.lines.count(fmt::format("SEAL_CEREMONY_REFUSED: endpoint={} outcome=refused \u2014 {}",
                                              c.endpoint, c.detail)),
                  1u);
    }
    // Requests that do not decode get the error alone.
    send(requester, "seal-ceremony", Json{{"endpoint", "e1"}});
    auto e = Rig::reply_or_error(requester);
    ASSERT_EQ(e.kind, "error");
    EXPECT_TRUE(proto::decode_record<wire::ErrorEvent>(e.payload).value().message.starts_with(
        "bad seal-ceremony payload: "));
    // This request decodes as a record; only its content is outside the base64 alphabet, which
    // gives a different error prefix.
    send(requester, "seal-ceremony", Json{{"endpoint", "e1"}, {"subnet", "lab"}, {"content_b64", "%%%"}});
    e = Rig::reply_or_error(requester);
    ASSERT_EQ(e.kind, "error");
    EXPECT_TRUE(proto::decode_record<wire::ErrorEvent>(e.payload).value().message.starts_with(
        "bad seal-ceremony content base64: "));
    // Sent by the requester, which may not answer ceremonies at all. The reply is about the
    // missing id, so decoding comes before the check of who is asking.
    send(requester, "seal-ceremony-code", Json{{"code", "123456"}});
    e = Rig::reply_or_error(requester);
    ASSERT_EQ(e.kind, "error");
    EXPECT_TRUE(proto::decode_record<wire::ErrorEvent>(e.payload).value().message.starts_with(
        "bad seal-ceremony-code payload: "));

    // A brief past the cap (an oversized backend kind) opens nothing.
    send(requester, "seal-enroll",
         Json{{"endpoint", "e1"}, {"subnet", "lab"}, {"pubkey_hex", "abcd"}, {"backend_kind", std::string(600, 'k')}});
    // 600 characters of backend kind alone take the brief over the 500-character cap, so the
    // refusal comes from its length.
    const auto reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "refused");
    EXPECT_TRUE(reply.detail.starts_with("SEAL_ENROLL_BRIEF_TOO_LONG: ")) << reply.detail;
    EXPECT_EQ(seal_ceremonies_pending(*rig.state), 0u);
}

TEST(SealCeremonyLive, OnlyTheHostingControllerAnswersAndALeavingParticipantCancels) {
    Rig rig;
    auto requester = rig.client();
    rig.ask(requester, "ship it");
    auto open = rig.next_open();

    // Another connection's code is refused and changes nothing; so is one for no ceremony.
    auto stranger = rig.client();
    // A wrong code on purpose: if the gate judged it, the attempt would be counted and would leave
    // a ledger behind.
    rig.answer(open.ceremony_id, rig.wrong_code(), std::nullopt, &stranger);
    auto e = Rig::reply_or_error(stranger);
    ASSERT_EQ(e.kind, "error");
    EXPECT_EQ(proto::decode_record<wire::ErrorEvent>(e.payload).value().message,
              fmt::format("seal-ceremony-code for ceremony {} is honored only from the controller conn that hosts "
                          "its overlay",
                          open.ceremony_id));
    rig.answer(open.ceremony_id + 100, rig.wrong_code());
    // A code for an id that no ceremony has is only logged and gets no frame back, so the log has
    // to be polled.
    EXPECT_TRUE(rig.wait_for([&] { return rig.lines.matching("SEAL_CEREMONY_CODE_LATE: ceremony=").size() == 1; }));
    // No ledger exists yet, so neither of the two wrong codes above was taken to the gate.
    EXPECT_FALSE(fs::exists(store::seal_ceremony_gate_path().value()));

    // The controller unsubscribes: the requester is told, once.
    send(*rig.controller, "unsubscribe", Json{{"session_id", rig.session}});
    // The cancellation reaches the requester although its own connection did nothing.
    auto reply = Rig::reply_of(requester);
    EXPECT_EQ(reply.outcome, "cancelled");
    EXPECT_EQ(reply.detail,
              "the controller detached mid-ceremony \u2014 nothing was minted, nothing was spent. Have the operator "
              "re-attach and retry.");

    // The requester leaves: the controller's overlay is told, and its late code only logged.
    EXPECT_EQ(rig.subscribe(*rig.controller, rig.session, true)["role"], "controller");
    {
        // Closing this stream at the end of the block is the disconnect under test. The opening is
        // read inside the block, so the ceremony surely exists before its requester goes.
        auto leaving = rig.client();
        rig.ask(leaving, "ship it");
        open = rig.next_open();
    }
    const auto result = rig.next_result();
    EXPECT_EQ(result.ceremony_id, open.ceremony_id);
    EXPECT_EQ(result.outcome, "cancelled");
    EXPECT_EQ(result.detail, "the seal ceremony was aborted \u2014 a participant disconnected.");
    // The right code, sent after the ceremony has ended: it must be logged as late and mint
    // nothing.
    rig.answer(open.ceremony_id, rig.code_of(rig.member));
    EXPECT_TRUE(rig.wait_for([&] {
        // The space after the id keeps a short id from matching a longer one, as 3 would match 30.
        return rig.lines.count(fmt::format("SEAL_CEREMONY_CODE_LATE: ceremony={} ", open.ceremony_id)) == 1;
    }));
    EXPECT_TRUE(rig.seals().records.empty());
}

TEST(SealCeremonyLive, ARequesterInsideAnotherEndpointsSessionIsRefused) {
    Rig rig;
    // This process stands for the program of a session hosting "e9".
    constexpr std::uint64_t fake_row = 1'000'000;
    {
        // The row is put in by hand, under the lock of the table because the broker is running.
        // Its pid is that of this test process, which also makes the request, so the requester
        // appears to live in the session of "e9".
        std::lock_guard table(rig.state->sessions.mu);
        SessionRow row;
        row.id = fake_row;
        row.endpoint = "e9";
        row.pid = static_cast<std::uint32_t>(::getpid());
        rig.state->sessions.rows.emplace(fake_row, std::move(row));
    }
    auto requester = rig.client();
    rig.ask(requester, "ship it");
    // Read before the row is erased; otherwise the broker might look for the requester's session
    // when the row is already gone.
    const auto reply = Rig::reply_of(requester);
    {
        std::lock_guard table(rig.state->sessions.mu);
        // With the row gone this process belongs to no hosted session, which sets up the second
        // request.
        rig.state->sessions.rows.erase(fake_row);
    }
    EXPECT_EQ(reply.outcome, "refused");
    EXPECT_EQ(reply.detail,
              "SEAL_CEREMONY_FOREIGN_REQUESTER: the requester runs in the session of 'e9', not 'e1' \u2014 nothing "
              "was opened.");
    EXPECT_EQ(seal_ceremonies_pending(*rig.state), 0u);

    // Outside every session (an operator's own shell) the request opens.
    rig.ask(requester, "ship it");
    // The same connection and the same request now open a ceremony, so it was the row alone that
    // caused the refusal.
    EXPECT_EQ(rig.next_open().subnet, "lab");
}

TEST(SealRequesterSession, TheNearestHostingAncestorNamesTheSession) {
    // 50 <- 40 <- 30 <- 20 <- 1: each pid's parent.
    auto parent_of = [](std::uint32_t pid) -> std::optional<std::uint32_t> {
        // Process 1 has no parent, which ends the walk.
        if (pid <= 1) return std::nullopt;
        // The special case joins 20 straight to 1; every other pid has its parent ten below, so 50
        // leads to 40 and 40 to 30.
        return pid == 20 ? 1 : pid - 10;
    };
    const std::vector<std::pair<std::uint32_t, std::string>> sessions{{20, "outer"}, {40, "inner"}};
    // 50 hosts nothing, its parent 40 does, and the search stops there without going on to "outer"
    // at 20.
    EXPECT_EQ(seal_requester_session(50, sessions, parent_of), "inner");
    // The walk begins with the pid itself, so a process that is the session's own program counts
    // as inside it.
    EXPECT_EQ(seal_requester_session(40, sessions, parent_of), "inner");
    // Starting above "inner", the walk goes from 30 to 20; sessions further down the tree are not
    // considered.
    EXPECT_EQ(seal_requester_session(30, sessions, parent_of), "outer");
    EXPECT_EQ(seal_requester_session(1, sessions, parent_of), std::nullopt);
    // With no sessions the walk passes 50, 40, 30, 20 and 1 and ends without a name, the case of
    // an operator's own shell.
    EXPECT_EQ(seal_requester_session(50, {}, parent_of), std::nullopt);
}

}  // namespace
}  // namespace vyn::broker::seal_live_test
