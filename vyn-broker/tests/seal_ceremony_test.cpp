/*
 * Drives SealCeremonyBook through its public calls and checks what it sends, logs and mints.
 * Scripted fakes stand in for the verifier and the minter, and the links read the fixture's own
 * fields, so a test can change who controls the session between two calls. A ceremony runs from
 * open, which sends an event to the controller, through answer, which consults the verifier and
 * then the minter, to one ending: result to the controller, removal from the book, reply to the
 * requester. Aborts come from either side, even from inside a check or a mint, and the last test
 * races them against answers on two threads.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vyn/broker/seal_ceremony.hpp"

namespace vyn::broker {
namespace {

// The three connection ids differ so that a message or an answer on the wrong connection shows up
// as a mismatch. The session id is a separate number that appears in the controller's payloads but
// not in the requester's replies.
constexpr ConnId requester = 10;
constexpr ConnId controller = 20;
constexpr ConnId viewer = 30;
constexpr std::uint64_t session = 7;

// The detail a requester gets when the controller's connection goes away. When the requester
// leaves instead, the controller gets a different, shorter text.
constexpr std::string_view aborted_reply =
    "the controller detached mid-ceremony — nothing was minted, nothing was spent. Have the operator "
    "re-attach and "
    "retry.";

// One outgoing message, flattened to strings so that tests can compare whole payloads, including
// which optional keys are left out.
struct Sent {
    ConnId to;
    std::string kind;
    std::string payload;
    std::size_t pending_then;  // how many ceremonies the book held when it was sent
};

// Hands out verdicts in the order a test queued them. Each check_code call takes one from the
// front, so a test must queue at least as many as the codes it expects to be checked; front() on
// an empty deque is undefined behaviour.
class ScriptedVerifier : public CeremonyVerifier {
  public:
    std::deque<CodeVerdict> verdicts;
    std::optional<std::string> signature_error;
    // Runs inside check_code before the verdict is taken, which lets a test call back into the
    // book while an attempt is under way.
    std::function<void()> during_check;

    CodeVerdict check_code(const PendingCeremony&, std::string_view, std::uint64_t) override {
        if (during_check) during_check();
        CodeVerdict v = verdicts.front();
        verdicts.pop_front();
        return v;
    }
    std::expected<void, std::string> verify_signature(const PendingCeremony&, std::string_view) override {
        if (signature_error) return std::unexpected(*signature_error);
        return {};
    }
};

// Records each mint as one string holding its arguments, so a single comparison of calls checks
// the order, the ceremony and the key. A "-" in a totp entry means that no key was to be enrolled
// along with the seal.
class RecordingMinter : public CeremonyMinter {
  public:
    std::vector<std::string> calls;
    // Runs at the start of mint_totp, before the call is recorded or an outcome exists. The other
    // two mint methods do not run it.
    std::function<void()> during_mint;

    MintOutcome mint_totp(const PendingCeremony& c, std::uint64_t now_ms,
                          const std::optional<EnrollmentRequest>& also_enroll) override {
        if (during_mint) during_mint();
        calls.push_back(
            fmt::format("totp {} {} {}", c.ceremony_id, now_ms, also_enroll ? also_enroll->pubkey_hex : "-"));
        return {"admitted", "seal tok123 minted by s:e@node.", "tok123"};
    }
    MintOutcome mint_fido2(const PendingCeremony& c, std::string_view signature_hex) override {
        calls.push_back(fmt::format("fido2 {} {}", c.ceremony_id, signature_hex));
        return {"admitted", "seal tok456 minted by s:e@node (fido2).", "tok456"};
    }
    // Reads the opening's enrollment without a check, so it may be called only for a ceremony
    // opened with one. The outcome has no token, and the requester's reply then has no token key.
    MintOutcome mint_enrollment(const PendingCeremony& c, std::uint64_t) override {
        calls.push_back(fmt::format("enroll {}", c.opening.enrollment->pubkey_hex));
        return {"admitted", "SEAL_ENROLLED", std::nullopt};
    }
};

// GoogleTest builds a fresh fixture for each test, so the ids start again at 1 and the expected
// payloads can name them literally.
class SealCeremonyTest : public ::testing::Test {
  protected:
    // What open sees when it looks up an endpoint. It is kept apart from current_controller, which
    // is what the book gets when it asks who holds the session now, so the two can disagree in a
    // test.
    CeremonySurface surface{session, controller, true};
    std::optional<ConnId> current_controller = controller;
    std::vector<Sent> sent;
    std::vector<std::string> lines;
    ScriptedVerifier verifier;
    RecordingMinter minter;
    // Declared last because its links capture this and it is given verifier and minter: it is
    // built after them and destroyed before them. The send link calls pending_count on the book
    // itself, so the book must not hold a non-recursive lock while it sends. With to_controller
    // left empty, messages to the controller also arrive through send.
    SealCeremonyBook book{CeremonyLinks{
                              .surface = [this](std::string_view) { return surface; },
                              .controller_of = [this](std::uint64_t) { return current_controller; },
                              .send =
                                  [this](ConnId to, Envelope e) {
                                      sent.push_back({to, e.kind, e.payload.dump(), book.pending_count()});
                                  },
                              .to_controller = {},
                              .log = [this](std::string_view line) { lines.emplace_back(line); },
                          },
                          verifier, minter};

    static CeremonyOpening opening_of(std::string content) {
        CeremonyOpening opening;
        opening.endpoint = "e";
        opening.subnet = "s";
        opening.content = std::move(content);
        return opening;
    }

    // A request with neither code nor signature is how the operator's cancel is expressed.
    static SealCeremonyCodeReq code_req(std::uint64_t id, std::optional<std::string> code,
                                        std::optional<std::string> signature = {}) {
        SealCeremonyCodeReq req;
        req.ceremony_id = id;
        req.code = std::move(code);
        req.signature_hex = std::move(signature);
        return req;
    }

    // Opens a ceremony and then drops the open event and its log line, so that a test sees only
    // what happens afterwards. If open fails, the expectation is recorded and the id falls back to
    // 0 instead of throwing.
    std::uint64_t open_seal(std::optional<Fido2Offer> fido2 = {}) {
        CeremonyOpening opening = opening_of("I agree");
        opening.fido2 = std::move(fido2);
        auto id = book.open(requester, std::move(opening));
        EXPECT_TRUE(id.has_value());
        sent.clear();
        lines.clear();
        return id.value_or(0);
    }

    // Answers as the controller unless told otherwise, at the fixed time 1000, which is why a
    // recorded mint reads "totp 1 1000 -". The returned string is an error for the answering
    // connection; nullopt means the answer was taken, even if the code was wrong.
    std::optional<std::string> answer(std::uint64_t id, std::optional<std::string> code,
                                      std::optional<std::string> signature = {}, ConnId from = controller) {
        return book.answer(from, code_req(id, std::move(code), std::move(signature)), 1000);
    }

    // Keeps the order of sending within one connection. To compare the order across connections,
    // tests index sent directly.
    std::vector<std::string> sent_to(ConnId to) const {
        std::vector<std::string> out;
        for (const auto& s : sent)
            if (s.to == to) out.push_back(s.kind + " " + s.payload);
        return out;
    }
};

TEST_F(SealCeremonyTest, OpenSendsTheOpenEventToTheControllerOnly) {
    CeremonyOpening opening = opening_of("hi");
    opening.destination = "bob";
    // Only the last two fields of the offer show up in the event, as payload_to_sign_b64 and
    // fido2_node. The first two stay out of what the controller is sent.
    opening.fido2 = Fido2Offer{"s:e@0123abcd", 5, "cA==", "0123abcd"};
    EXPECT_EQ(book.open(requester, opening), 1u);
    // The same opening is used again without the offer, which shows that absent options are left
    // out of the JSON altogether instead of being sent as null or false.
    opening.fido2.reset();
    opening.offer_enroll = true;
    EXPECT_EQ(book.open(requester, opening), 2u);
    EXPECT_TRUE(sent_to(requester).empty());
    EXPECT_EQ(sent_to(controller),
              (std::vector<std::string>{
                  R"(seal-ceremony-open {"session_id":7,"ceremony_id":1,"content_b64":"aGk=","subnet":"s",)"
                  R"("destination":"bob","payload_to_sign_b64":"cA==","fido2_node":"0123abcd"})",
                  R"(seal-ceremony-open {"session_id":7,"ceremony_id":2,"content_b64":"aGk=","subnet":"s",)"
                  R"("destination":"bob","offer_enroll":true})",
              }));
    EXPECT_EQ(
        lines[0],
        "SEAL_CEREMONY_OPEN: ceremony=1 session=7 endpoint=e subnet=s requester_conn=10 controller_conn=20");
    EXPECT_EQ(book.pending_count(), 2u);
}

TEST_F(SealCeremonyTest, NoSurfaceRefusesWithoutOpening) {
    // The three stages at which the lookup can fall short: no session, a session without a
    // controller, and a controller whose client lacks ceremony support. Each has its own wording
    // after the shared code.
    struct Case {
        CeremonySurface surface;
        std::string_view begins;
    } cases[] = {
        {{std::nullopt, std::nullopt, false},
         "SEAL_NO_CEREMONY_SURFACE: no live session hosts 'e' on this node"},
        {{session, std::nullopt, false},
         "SEAL_NO_CEREMONY_SURFACE: 'e' is live but no controller is attached"},
        {{session, controller, false},
         "SEAL_NO_CEREMONY_SURFACE: 'e' has an attached controller, but its rc client "
         "predates the seal ceremony"},
    };
    for (const auto& c : cases) {
        surface = c.surface;
        auto opened = book.open(requester, opening_of("x"));
        ASSERT_FALSE(opened);
        // Only the beginning of the message is pinned, so the advice that follows it can be
        // reworded without touching this test.
        EXPECT_TRUE(opened.error().starts_with(c.begins)) << opened.error();
    }
    EXPECT_EQ(book.pending_count(), 0u);
    EXPECT_TRUE(sent.empty());

    // refuse needs no ceremony: nothing is pending here, yet the requester still gets a reply in
    // the usual form and the refusal is logged.
    book.refuse(requester, "e", "refusing to seal empty content — a seal over nothing proves nothing.");
    EXPECT_EQ(sent_to(requester),
              (std::vector<std::string>{
                  R"(seal-ceremony-reply {"outcome":"refused","detail":"refusing to seal empty )"
                  R"(content — a seal over nothing proves nothing."})"}));
    EXPECT_EQ(
        lines.back(),
        "SEAL_CEREMONY_REFUSED: endpoint=e outcome=refused — refusing to seal empty content — a seal over "
        "nothing proves nothing.");
}

TEST_F(SealCeremonyTest, EndingSendsResultThenRemovesThenRepliesOnceWithTheToken) {
    auto id = open_seal();
    // One wrong code and then a good one. The first answer must leave the ceremony open, or the
    // second would count as late and never reach the minter.
    verifier.verdicts = {CodeVerdict::wrong(1), CodeVerdict::accepted()};
    EXPECT_EQ(answer(id, "000000"), std::nullopt);
    EXPECT_EQ(book.pending_count(), 1u);
    EXPECT_EQ(answer(id, "123456"), std::nullopt);

    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].to, controller);
    EXPECT_EQ(
        sent[0].payload,
        R"({"session_id":7,"ceremony_id":1,"outcome":"refused","detail":"wrong code (1 counted) — try again, )"
        R"(or Esc to cancel."})");
    EXPECT_EQ(sent[1].to, controller);
    EXPECT_EQ(sent[1].kind, "seal-ceremony-result");
    // The controller's result has no token key. The token field goes to the requester alone, in
    // the reply checked below.
    EXPECT_EQ(
        sent[1].payload,
        R"({"session_id":7,"ceremony_id":1,"outcome":"admitted","detail":"seal tok123 minted by s:e@node."})");
    EXPECT_EQ(sent[1].pending_then, 1u);  // result before removal
    EXPECT_EQ(sent[2].to, requester);
    EXPECT_EQ(sent[2].kind, "seal-ceremony-reply");
    EXPECT_EQ(sent[2].payload,
              R"({"outcome":"admitted","detail":"seal tok123 minted by s:e@node.","token":"tok123"})");
    EXPECT_EQ(sent[2].pending_then, 0u);  // reply after removal
    // The wrong code never reached the minter: there were two answers but one mint.
    EXPECT_EQ(minter.calls, (std::vector<std::string>{"totp 1 1000 -"}));
    // A counted wrong code writes no log line of its own, so the ending is the only entry since
    // open_seal cleared the list.
    EXPECT_EQ(lines, (std::vector<std::string>{"SEAL_CEREMONY_END: ceremony=1 session=7 outcome=admitted"}));

    // The ceremony is gone: a later answer is late and only logged.
    EXPECT_EQ(answer(id, "123456"), std::nullopt);
    EXPECT_EQ(lines.back(), "SEAL_CEREMONY_CODE_LATE: ceremony=1 conn=20 — no pending ceremony");
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(SealCeremonyTest, OnlyTheControllerConnectionMayAnswer) {
    auto id = open_seal();
    EXPECT_EQ(
        answer(id, "123456", {}, viewer),
        "seal-ceremony-code for ceremony 1 is honored only from the controller conn that hosts its overlay");
    // The requester may not answer its own ceremony, not even to cancel it. The refusal goes back
    // as the return value, sends nothing and leaves the ceremony pending.
    EXPECT_EQ(
        answer(id, std::nullopt, {}, requester),
        "seal-ceremony-code for ceremony 1 is honored only from the controller conn that hosts its overlay");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(book.pending_count(), 1u);
    // The id is looked up before the connection is judged: for an unknown id even the viewer gets
    // the late log line and no error.
    EXPECT_EQ(answer(99, "123456", {}, viewer), std::nullopt);
    EXPECT_EQ(lines.back(), "SEAL_CEREMONY_CODE_LATE: ceremony=99 conn=30 — no pending ceremony");
}

TEST_F(SealCeremonyTest, AttemptOutcomes) {
    // Each row is one answer and what the controller hears about it. A row without a verdict is
    // the cancel, which must not consult the verifier; for the other rows stays_open tells a
    // retryable refusal from an ending. The throttled row gives 1001 and expects "2s", so the wait
    // is rounded up: a truncated 1s would send the operator back too early.
    struct Case {
        std::optional<std::string> code;
        std::optional<CodeVerdict> verdict;
        std::string_view outcome;
        std::string_view detail;
        bool stays_open;
    } cases[] = {
        {std::nullopt, std::nullopt, "cancelled",
         "the operator cancelled the seal ceremony at the overlay — nothing was minted, and no attempt was "
         "counted.",
         false},
        {"1", CodeVerdict::wrong(4), "refused", "wrong code (4 counted) — try again, or Esc to cancel.",
         true},
        {"1", CodeVerdict::throttled(1001), "throttled",
         "the seal gate is shut after repeated wrong codes — retry in 2s. Nothing was spent on this attempt.",
         false},
        {"1", CodeVerdict::ledger_unwritable("disk full"), "refused",
         "the seal attempt ledger could not be written, and a limit that cannot be recorded is not a limit — "
         "nothing was minted.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.detail));
        // The ids climb from row to row because the book lives through the whole loop, so the
        // expected payload is formatted with the current id.
        auto id = open_seal();
        if (c.verdict) verifier.verdicts = {*c.verdict};
        answer(id, c.code);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].payload,
                  fmt::format(R"({{"session_id":7,"ceremony_id":{},"outcome":"{}","detail":"{}"}})", id,
                              c.outcome, c.detail));
        EXPECT_EQ(book.pending(id).has_value(), c.stays_open);
        // A wrong code tells the requester nothing, since the ceremony goes on. It is then aborted
        // by hand so that it does not stay in the book during the next row.
        if (c.stays_open) {
            EXPECT_TRUE(sent_to(requester).empty());
            book.abort_for_conn(controller);
        } else {
            // An ending gives both sides the same outcome and detail; only the session and
            // ceremony ids are missing from the requester's copy.
            EXPECT_EQ(sent_to(requester),
                      (std::vector<std::string>{fmt::format(
                          R"(seal-ceremony-reply {{"outcome":"{}","detail":"{}"}})", c.outcome, c.detail)}));
        }
    }
    EXPECT_TRUE(minter.calls.empty());
}

TEST_F(SealCeremonyTest, SignaturePath) {
    auto id = open_seal();  // no offer
    // signature_error is unset, so the fake verifier would have accepted this signature. The
    // refusal therefore comes from the book, which saw that no offer was made.
    answer(id, std::nullopt, "00ff");
    EXPECT_EQ(
        sent_to(controller),
        (std::vector<std::string>{
            R"(seal-ceremony-result {"session_id":7,"ceremony_id":1,"outcome":"refused","detail":)"
            R"("SEAL_FIDO2_PROOF_REFUSED: no FIDO2 offer was made on this ceremony — enter the TOTP code instead."})"}));
    EXPECT_EQ(lines.back(),
              "SEAL_FIDO2_PROOF_REFUSED: ceremony=1 — no FIDO2 offer was made on this ceremony — enter the "
              "TOTP code "
              "instead.");
    book.abort_for_conn(requester);

    id = open_seal(Fido2Offer{"s:e@0123abcd", 5, "cA==", "0123abcd"});
    verifier.signature_error = "signature does not verify — fall back to the TOTP code.";
    // No verdict is queued in this test, so the code must not be checked at all. The failed
    // signature is reported and the ceremony stays open for another try.
    answer(id, "123456", "00ff");  // a signature wins over a code
    EXPECT_TRUE(book.pending(id));
    verifier.signature_error.reset();
    answer(id, std::nullopt, "00ff");
    EXPECT_FALSE(book.pending(id));
    // Exactly one mint, for ceremony 2, although signatures were sent three times: one had no
    // offer and one did not verify.
    EXPECT_EQ(minter.calls, (std::vector<std::string>{"fido2 2 00ff"}));
    EXPECT_EQ(
        sent.back().payload,
        R"({"outcome":"admitted","detail":"seal tok456 minted by s:e@node (fido2).","token":"tok456"})");
}

TEST_F(SealCeremonyTest, AcceptedCodeEnrollsOrMintsWithAnOfferedKey) {
    CeremonyOpening enrollment = opening_of("ENROLL AUTHENTICATOR — not a seal");
    // An opening that carries an enrollment turns the accepted code into mint_enrollment instead
    // of mint_totp.
    enrollment.enrollment = EnrollmentRequest{"abcd", "hello-kcm-rs256"};
    auto id = book.open(requester, enrollment);
    ASSERT_TRUE(id);
    verifier.verdicts = {CodeVerdict::accepted(), CodeVerdict::accepted()};
    answer(*id, "123456");
    EXPECT_EQ(sent.back().payload, R"({"outcome":"admitted","detail":"SEAL_ENROLLED"})");

    auto seal = open_seal();
    auto req = code_req(seal, "123456");
    // Here the ceremony is an ordinary seal and the key comes with the answer. It still mints a
    // seal, and the key is passed along as also_enroll, hence "beef" in the totp entry, whereas
    // "abcd" came from the opening.
    req.enroll_pubkey_hex = "beef";
    req.enroll_backend_kind = "k";
    book.answer(controller, req, 2000);
    EXPECT_EQ(minter.calls, (std::vector<std::string>{"enroll abcd", "totp 2 2000 beef"}));
}

TEST_F(SealCeremonyTest, RequesterDisconnectCancelsForTheControllerAndRepliesToNobody) {
    auto id = open_seal();
    // The requester is gone, so no reply is attempted, but the controller must still hear of the
    // end because its overlay is open.
    book.abort_for_conn(requester);
    EXPECT_EQ(sent_to(controller),
              (std::vector<std::string>{
                  R"(seal-ceremony-result {"session_id":7,"ceremony_id":1,"outcome":"cancelled",)"
                  R"("detail":"the seal ceremony was aborted — a participant disconnected."})"}));
    EXPECT_TRUE(sent_to(requester).empty());
    EXPECT_FALSE(book.pending(id));
    // An abort logs its own line with the connection that left, and no SEAL_CEREMONY_END line
    // beside it.
    EXPECT_EQ(lines, (std::vector<std::string>{"SEAL_CEREMONY_ABORTED: ceremony=1 session=7 conn=10"}));
}

TEST_F(SealCeremonyTest, ControllerDisconnectTellsTheRequester) {
    // Two ceremonies on one controller: a single disconnect has to end both, with one reply for
    // each.
    open_seal();
    open_seal();
    // With no current controller there is nobody to send results to, so the requester's replies
    // are the only messages.
    current_controller.reset();  // the broker has already detached it
    book.abort_for_conn(controller);
    EXPECT_TRUE(sent_to(controller).empty());
    auto expected =
        fmt::format(R"(seal-ceremony-reply {{"outcome":"cancelled","detail":"{}"}})", aborted_reply);
    EXPECT_EQ(sent_to(requester), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(book.pending_count(), 0u);
    book.abort_for_conn(controller);  // nothing left to abort
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(SealCeremonyTest, ResultsGoOnlyToTheControllerThatStillHoldsTheSession) {
    auto id = open_seal();
    // The old controller no longer holds the session, and the new one was never sent the open
    // event. The result is therefore sent to neither, while the requester's reply does not depend
    // on who is in control.
    current_controller = viewer;  // another party took control
    book.finish(id, "cancelled", "gone");
    EXPECT_TRUE(sent_to(controller).empty());
    EXPECT_TRUE(sent_to(viewer).empty());
    EXPECT_EQ(sent_to(requester),
              (std::vector<std::string>{R"(seal-ceremony-reply {"outcome":"cancelled","detail":"gone"})"}));
    book.finish(id, "cancelled", "again");  // not pending: nothing happens
    EXPECT_EQ(sent.size(), 1u);
}

// A participant that leaves while an admitted code is being minted must not be
// told "nothing was minted": the attempt under way ends the ceremony with what
// it actually did.
TEST_F(SealCeremonyTest, DisconnectDuringAMintLetsTheMintSpeak) {
    auto id = open_seal();
    verifier.verdicts = {CodeVerdict::accepted()};
    // The hook calls abort_for_conn from within answer, on the same thread. The abort must return
    // without waiting for the attempt, or this would deadlock, and must leave the ending to the
    // mint.
    minter.during_mint = [&] {
        current_controller.reset();
        book.abort_for_conn(controller);
    };
    answer(id, "123456");
    EXPECT_EQ(
        sent_to(requester),
        (std::vector<std::string>{
            R"(seal-ceremony-reply {"outcome":"admitted","detail":"seal tok123 minted by s:e@node.","token":"tok123"})"}));
    EXPECT_EQ(book.pending_count(), 0u);

    // current_controller is still empty from the hook above. Opening works all the same because
    // open goes by surface, and the controller is put back before the answer.
    id = open_seal();
    current_controller = controller;
    verifier.verdicts = {CodeVerdict::accepted()};
    // Replaces the first hook. This time the requester leaves, so the seal is still minted and the
    // ceremony ends, but the admission has no one to go to.
    minter.during_mint = [&] { book.abort_for_conn(requester); };
    answer(id, "123456");
    EXPECT_TRUE(sent_to(requester).empty());  // it left: no reply is attempted
    EXPECT_EQ(book.pending_count(), 0u);
}

TEST_F(SealCeremonyTest, DisconnectDuringAWrongCodeAbortsAfterTheRefusal) {
    auto id = open_seal();
    verifier.verdicts = {CodeVerdict::wrong(2)};
    // Unlike a mint, a wrong code does not end the ceremony, so the abort noted during the check
    // has to be carried out once the refusal is sent. Otherwise the ceremony would stay pending
    // for a requester that has left.
    verifier.during_check = [&] { book.abort_for_conn(requester); };
    answer(id, "000000");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].payload.find(R"("outcome":"refused")"), std::string::npos);
    EXPECT_NE(sent[1].payload.find(R"("outcome":"cancelled")"), std::string::npos);
    EXPECT_EQ(sent[1].to, controller);
    EXPECT_FALSE(book.pending(id));
    EXPECT_EQ(lines.back(), "SEAL_CEREMONY_ABORTED: ceremony=1 session=7 conn=10");
}

TEST(SealContent, OneToFiveHundredCharactersOfUtf8) {
    EXPECT_EQ(seal_content_refusal(""),
              "refusing to seal empty content — a seal over nothing proves nothing.");
    // The byte 0xff cannot occur in valid UTF-8, so this content is refused for its encoding and
    // not its length.
    auto bad = seal_content_refusal("ok \xff");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("SEAL_CEREMONY_CONTENT_NOT_UTF8: ")) << *bad;
    EXPECT_EQ(seal_content_refusal("x"), std::nullopt);
    // Shows that the cap counts characters, not bytes: 500 two-byte characters pass at 1000 bytes,
    // and one more "x" makes 501 characters and is refused.
    std::string wide;
    for (int i = 0; i < 500; ++i)
        wide += "\xc3\xa9";  // é: 1000 bytes, 500 characters
    EXPECT_EQ(seal_content_refusal(wide), std::nullopt);
    EXPECT_EQ(
        seal_content_refusal(wide + "x"),
        "SEAL_CEREMONY_CONTENT_TOO_LONG: 501 characters exceed the ceremony's 500-character cap — seal a "
        "shorter statement (the content is refused whole, never truncated).");
}

}  // namespace
}  // namespace vyn::broker

namespace vyn::broker {
namespace {

// Answers and disconnects racing on many ceremonies: each ceremony ends once,
// with one ending result for the controller and at most one reply; a requester
// that stayed gets exactly one, and one that left after its ceremony ended got
// the admission it was sent before leaving.
TEST(SealCeremonyRace, EveryCeremonyEndsExactlyOnce) {
    constexpr int count = 200;
    std::mutex mutex;
    std::map<ConnId, std::vector<std::string>> replies;
    std::map<std::string, int> endings;  // ceremony id → ending results seen
    ScriptedVerifier verifier;
    RecordingMinter minter;
    // One verdict for each possible answer. A ceremony aborted before its answer uses none, so
    // some may be left over at the end.
    for (int i = 0; i < count; ++i)
        verifier.verdicts.push_back(CodeVerdict::accepted());
    SealCeremonyBook book{
        CeremonyLinks{
            .surface =
                [](std::string_view) {
                    return CeremonySurface{session, controller, true};
                },
            .controller_of = [](std::uint64_t) { return std::optional<ConnId>(controller); },
            .send =
                [&](ConnId to, Envelope e) {
                    // Both threads can end ceremonies and so call send at the same time; the lock
                    // guards the two maps.
                    std::lock_guard lock(mutex);
                    if (e.kind == "seal-ceremony-reply") replies[to].push_back(e.payload.dump());
                    if (e.kind == "seal-ceremony-result") ++endings[e.payload["ceremony_id"].dump()];
                },
            .to_controller = {},
            .log = [](std::string_view) {},
        },
        verifier, minter};
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < count; ++i) {
        CeremonyOpening opening;
        opening.endpoint = "e";
        opening.subnet = "s";
        opening.content = "x";
        // Each ceremony gets its own requester, 100 to 299, so that a disconnect touches exactly
        // one of them.
        ids.push_back(book.open(100 + i, opening).value());
    }
    // All answers come from this one thread because the scripted verifier and the recording minter
    // have no lock of their own.
    std::jthread answering([&] {
        for (auto id : ids) {
            SealCeremonyCodeReq req;
            req.ceremony_id = id;
            req.code = "123456";
            book.answer(controller, req, 1);
        }
    });
    // Only the odd requesters leave. The even ones stay and serve as the control group that must
    // get a reply.
    std::jthread leaving([&] {
        for (int i = 1; i < count; i += 2)
            book.abort_for_conn(100 + i);
    });
    // Both threads must be finished before the maps are read below, since those reads take no
    // lock.
    answering.join();
    leaving.join();

    EXPECT_EQ(book.pending_count(), 0u);
    EXPECT_EQ(endings.size(), static_cast<std::size_t>(count));
    for (const auto& [id, n] : endings)
        EXPECT_EQ(n, 1) << "ceremony " << id;
    for (int i = 0; i < count; ++i) {
        auto it = replies.find(100 + i);
        if (i % 2 == 1) {
            // No reply means that the requester left before its ceremony could end with one. If a
            // reply is there, it must be the admission, as an abort never replies to the side that
            // left.
            if (it == replies.end()) continue;
            ASSERT_EQ(it->second.size(), 1u) << "requester " << i;
            EXPECT_NE(it->second[0].find(R"("outcome":"admitted")"), std::string::npos) << it->second[0];
        } else {
            ASSERT_TRUE(it != replies.end()) << "requester " << i;
            EXPECT_EQ(it->second.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace vyn::broker
