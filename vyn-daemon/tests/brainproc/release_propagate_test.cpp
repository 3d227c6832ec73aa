// Release propagation against a scripted broker, with release caches in
// directories of the test playing the two nodes and a signing key the test
// makes: what the server answers (offer, pieces, done; up_to_date for
// strangers and for what the asker has; status; err), and what the puller
// makes of a peer's records (pieces repeated and out of order, a total that
// differs, a done before any offer, pieces past what came in, offers that do
// not verify), and when the stream is let go.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>

#include "vyn/daemon/brainproc/release_propagate.hpp"
#include "vyn/net/update/upd_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::daemon::release_propagate_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
namespace nu = net::update;
namespace fs = std::filesystem;

// Two well-formed 64-character keys; roster_with_member lists the first and not the second, which
// is the whole difference between a member and a stranger here.
const std::string member(64, 'c');
const std::string stranger(64, 'd');
// The fake broker's script and the calls that serve or pull must name the same stream, or the
// scripted records would be passed over as another stream's.
constexpr std::uint64_t stream = 5;
// Taken from the protocol limit, so the sizes built from it keep testing the piece boundaries if
// the limit changes.
constexpr std::size_t piece = proto::limits::transfer_piece_bytes;

// Plays the release publisher: it signs metadata and gives the trust that accepts it. Two Signers
// share the id "test-key" but hold different keys, so an offer signed by the wrong one fails on
// its signature and not on an unknown id.
struct Signer {
    std::string id = "test-key";
    proto::NodeSigningKey key = proto::signing_key_generate();
    std::string sign(std::string_view text) const {
        return proto::hex_encode(key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    update::ReleaseTrust trust(std::uint64_t current = 0) const {
        update::ReleaseKeysFile file;
        file.keys[id] = proto::public_key_hex(key.public_key());
        proto::StringSink quiet;
        return update::release_trust_build({}, file, current, 0, quiet);
    }
};

// The signature covers this exact text, so it has to be stored and sent byte for byte. The
// artifact is tied in through its SHA-256, which lets a test change the bytes and keep a valid
// signature.
std::string release_metadata(const Signer& signer, std::uint64_t version, std::string_view artifact,
                             std::string_view channel = "stable") {
    return fmt::format(R"({{"version": {}, "channel": "{}", "expires_at_ms": 4000000000000, "key_id": "{}", )"
                       R"("artifact_sha256": "{}", "brain_ipc_version": 1, "broker_resource_abi": 1, )"
                       R"("product_version": "0.71.0"}})",
                       version, channel, signer.id, proto::sha256_hex(artifact));
}

// Unlike a single release, a set has its hash and version stamps under a platform triple, so it
// can verify and still have nothing for this platform.
std::string set_metadata(const Signer& signer, std::uint64_t version, std::string_view triple,
                         std::string_view artifact) {
    return fmt::format(
        R"({{"version": {}, "channel": "stable", "expires_at_ms": 4000000000000, "key_id": "{}", )"
        R"("artifacts": {{"{}": {{"artifact_sha256": "{}", "brain_ipc_version": 1, "broker_resource_abi": 1}}}}}})",
        version, signer.id, triple, proto::sha256_hex(artifact));
}

// Distinct bytes in every piece, so a piece put in the wrong place shows.
std::string artifact_of(std::size_t size) {
    std::string bytes(size, '\0');
    // The 7 makes neighbouring bytes differ, and i / piece shifts the pattern by one for each
    // further piece. Without that shift, pieces would be identical if the piece size were a
    // multiple of 251. Byte 40 of the first piece, for example, is 280 % 251 = 29.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / piece) % 251);
    return bytes;
}

std::string line(const nu::UpdRecord& record) {
    return net::wire::ndjson_encode_line(record);
}

// Every send as its line, "<eos>" for an end without bytes; "+" marks the end of the stream.
std::vector<std::string> sent_of(const std::vector<FakeBroker::StreamSend>& sends) {
    std::vector<std::string> out;
    for (const auto& send : sends) out.push_back((send.bytes.empty() ? "<eos>" : send.bytes) + (send.finish ? "+" : ""));
    return out;
}

std::vector<nu::UpdRecord> records_of(const std::vector<FakeBroker::StreamSend>& sends) {
    std::vector<nu::UpdRecord> out;
    for (const auto& send : sends) {
        // An empty send is a bare end of the stream and carries no record.
        if (send.bytes.empty()) continue;
        // The decoder is given the line without its last character, the newline the encoder ends
        // it with.
        auto record = net::wire::ndjson_decode_line<nu::UpdRecord>(
            std::string_view(send.bytes).substr(0, send.bytes.size() - 1));
        EXPECT_TRUE(record) << send.bytes;
        if (record) out.push_back(*record);
    }
    return out;
}

// One machine's release cache and scratch directory. dir must stay the first member, because the
// two paths are initialized from it.
struct Node {
    test_support::TempDir dir;
    fs::path cache = dir.path / "releases";
    fs::path scratch = dir.path / "scratch" / "pump";
    // The ASSERT returns from this helper and does not stop the calling test, which then goes on
    // with nothing staged and fails at its own checks.
    void stage(const Signer& signer, std::uint64_t version, const std::string& artifact) {
        const std::string metadata = release_metadata(signer, version, artifact);
        ASSERT_TRUE(update::relcache_store_single(cache, {metadata, signer.sign(metadata)}, artifact));
    }
    std::vector<std::string> scratch_left() const {
        std::vector<std::string> out;
        // A scratch directory that was never made sets ec and yields an empty list, so a pull that
        // ended before its first piece counts as leaving nothing behind.
        std::error_code ec;
        for (auto it = fs::directory_iterator(scratch, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }
};

store::RosterStore roster_with_member() {
    store::RosterStore roster;
    store::RosterEntry entry;
    entry.subnet = "lab";
    entry.pubkey_hex = member;
    roster.members = {entry};
    return roster;
}

// Each serve or pull runs against a fresh fake broker that plays a scripted peer. The calls leave
// what was sent in sends, and the tests compare that as well as the returned outcome.
class Propagate : public ::testing::Test {
  protected:
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    template <class Fn>
    auto with_client(std::vector<Step> script, Fn&& fn, std::size_t sends_wanted) {
        // emplace destroys the previous broker before making the next on the same socket path, so
        // a test can loop over cases without one case's sends showing up in another.
        broker_.emplace(socket(), std::vector<wire::SessionInfo>{});
        // Set before the client connects, so the steps are ready when the stream is first read.
        broker_->script_stream(stream, std::move(script));
        auto client = wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
        EXPECT_TRUE(client);
        // The broker may note the last send a little after fn has returned, so the sends are
        // polled before they are copied. Running out of time is no failure here; the caller's
        // comparison of sends shows what is missing.
        auto result = fn(*client);
        // A server is read up to the send that ends its half (sends_wanted 0),
        // a puller up to the sends it makes.
        test_support::eventually(
            [&] {
                const auto got = broker_->stream_sends();
                if (sends_wanted == 0) return std::ranges::any_of(got, [](const auto& send) { return send.finish; });
                return got.size() >= sends_wanted;
            },
            2s);
        sends = broker_->stream_sends();
        return result;
    }

    std::expected<PropagateServeOutcome, wire::IoError> serve(Node& node, std::vector<Step> script,
                                                             const std::string& origin = member) {
        return with_client(std::move(script),
                           [&](wire::BrokerClient& client) {
                               // The roster is built anew for each call and holds the member
                               // alone, so origin decides whether the asker is known.
                               return propagate_serve(client, stream, origin, node.cache, roster_with_member(),
                                                      "stable");
                           },
                           0);
    }

    // Two sends is the usual count: the query, then either the fetch or an end without bytes.
    // Cases that stop after the query pass 1, or the poll would run its full time.
    std::expected<PropagatePullOutcome, wire::IoError> pull(Node& node, const update::ReleaseTrust& trust,
                                                           std::vector<Step> script, std::uint64_t have = 0,
                                                           std::size_t sends_wanted = 2) {
        return with_client(std::move(script),
                           [&](wire::BrokerClient& client) {
                               // The 7 becomes the exchange id "upd-7", which the scripted answers
                               // must carry to be taken as belonging to this pull.
                               return propagate_pull(client, stream, 7, update::compat_stamps_current(),
                                                     UpdateQuery{"stable", trust, have}, node.cache, node.scratch);
                           },
                           sends_wanted);
    }

    // The server's whole answer to a query and a fetch of pull 7.
    std::vector<nu::UpdRecord> answer_of(Node& server) {
        // A have of 0 is below the versions these tests stage, so an offer is made. The fetch can
        // follow in the same data because the server works through the records in order.
        auto served = serve(server, {Step::data(line(nu::Query{"upd-7", 0, "stable"}) + line(nu::Fetch{"upd-7"}))});
        EXPECT_TRUE(served) << served.error().text();
        // This reads the sends of the serve just made; a later serve or pull overwrites them, so
        // callers keep the returned copy.
        return records_of(sends);
    }

    test_support::TempDir runtime_;
    std::optional<FakeBroker> broker_;
    std::vector<FakeBroker::StreamSend> sends;
};

TEST(ReleaseOffer, OnlyANewerReleaseOnTheSameChannel) {
    Signer signer;
    const std::string artifact = "program";
    const std::string metadata = release_metadata(signer, 5, artifact);
    const update::StagedRelease staged{update::StagedRelease::Kind::Single, metadata, signer.sign(metadata), {}};
    const ReleaseOffer offer{metadata, staged.signature_hex};
    struct Case {
        std::uint64_t current;
        std::string channel;
        bool offered;
    };
    // Version 5 is staged: an asker at 4 gets the offer, one at 5 or 9 does not. The channel must
    // match to the letter, so a capital, a trailing space or an empty name gets nothing.
    const Case cases[] = {{0, "stable", true}, {4, "stable", true}, {5, "stable", false}, {9, "stable", false},
                          {0, "Stable", false}, {0, "stable ", false}, {0, "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(release_offer_for(staged, c.current, c.channel),
                  c.offered ? std::optional(offer) : std::nullopt)
            << c.current << " " << c.channel;
    // Metadata that does not read as its kind gives no offer.
    const update::StagedRelease as_set{update::StagedRelease::Kind::Set, metadata, staged.signature_hex, {}};
    // The same valid text called a set has no artifacts table, so it must not be offered on the
    // strength of its version alone.
    EXPECT_EQ(release_offer_for(as_set, 0, "stable"), std::nullopt);
    EXPECT_EQ(release_offer_for({update::StagedRelease::Kind::Single, "{", "", {}}, 0, "stable"), std::nullopt);
}

// Pieces at any offset and of any length a peer may write, against a model of
// the file: one is taken exactly when it starts within what is there and ends
// within the cap (overflow included) while the bytes written, repeats
// included, stay within their budget; the file is then the model, and a
// finish reads back only a total equal to what came in.
TEST(ArtifactIntakeBounds, APieceIsTakenOnlyWithoutAGapAndWithinTheCap) {
    // Small enough that pieces of up to 699 bytes reach the cap within one round of 24.
    constexpr std::uint64_t cap = 3000;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // A fixed seed gives the same sequence on each run, so the round and step printed by a failure
    // can be reproduced.
    std::mt19937_64 rng(20261219);
    // Returns 0 for n = 0, which avoids a modulo by zero when the range is empty.
    auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    for (int round = 0; round < 200; ++round) {
        test_support::TempDir dir;
        const fs::path path = dir.path / "pull-1.artifact";
        std::string model;
        std::uint64_t written = 0;
        {
            // The enclosing block ends the intake's life before the last exists check, so that
            // check also covers the clean-up after a refused finish.
            ArtifactIntake intake(path, cap);
            for (int k = 0; k < 24; ++k) {
                std::uint64_t offset = 0;
                // In turn: inside or right at the end of what is there, exactly at the end,
                // anywhere up to twice the cap (often leaving a gap), and within 300 of the
                // largest 64-bit value, where offset plus length can wrap.
                switch (below(4)) {
                    case 0: offset = below(model.size() + 1); break;
                    case 1: offset = model.size(); break;
                    case 2: offset = below(2 * cap); break;
                    default: offset = most - below(300); break;
                }
                // The last of the 24 pieces has no bytes, so the zero-length case is met in each
                // round.
                std::string bytes(below(k == 23 ? 0 : 700), '\0');
                for (char& c : bytes) c = static_cast<char>(rng());
                const bool garbled = below(10) == 0;
                std::string text = proto::b64_encode(bytes);
                // An asterisk is not in the base64 alphabet, so a garbled piece must be refused
                // even where its offset would fit.
                if (garbled) text += "*";
                // Written as a subtraction behind the offset check, because offset + size could
                // wrap and look small. At offset 2900 there is room for 100 bytes, so a piece of
                // 200 does not fit.
                const bool fits = offset <= cap && bytes.size() <= cap - offset;
                // Counts bytes taken and not the file's length, so repeats use up the budget. With
                // a cap of 3000 and a factor of 2 that is 6000 bytes.
                const bool within_budget =
                    written + bytes.size() <= cap * proto::limits::release_pull_rewrite_factor;
                const bool taken_by_model = !garbled && offset <= model.size() && fits && within_budget;
                auto taken = intake.take(offset, text);
                ASSERT_EQ(taken.has_value(), taken_by_model) << round << "/" << k << " at " << offset << " +" << bytes.size();
                if (taken_by_model) {
                    written += bytes.size();
                    // A piece may overlap what is there and run past it. With 500 bytes held, 400
                    // bytes at offset 300 grow the model to 700 and overwrite 300 to 699.
                    if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size());
                    model.replace(offset, bytes.size(), bytes);
                }
                // Checked after refused pieces too: a refusal must leave the received length as it
                // was.
                ASSERT_EQ(intake.received(), model.size());
                ASSERT_LE(model.size(), cap);
            }
            // The totals are one too many, past the cap, the largest value, a random one and the
            // right one. The random one can hit the true length by chance, so the check compares
            // values and not which entry was picked.
            const std::uint64_t totals[] = {model.size() + 1, cap + 1, most, below(cap), model.size()};
            const std::uint64_t total = totals[below(5)];
            auto finished = intake.finish(total);
            ASSERT_EQ(finished.has_value(), total == model.size()) << round;
            if (finished) {
                EXPECT_EQ(*finished, model) << round;
                // A successful finish hands over the bytes and removes the file at once, before
                // the intake itself goes away.
                EXPECT_FALSE(fs::exists(path)) << round;
            }
        }
        EXPECT_FALSE(fs::exists(path)) << round;
    }
    // A peer that only repeats one piece runs out of its budget.
    test_support::TempDir dir;
    ArtifactIntake intake(dir.path / "pull-2.artifact", cap);
    const std::string repeated = proto::b64_encode(std::string(1000, 'r'));
    // 3000 * 2 / 1000 gives six takes, which use up exactly 6000 bytes; the seventh is refused.
    // The file stays at 1000 bytes throughout, so the cap alone would never have stopped this
    // peer.
    for (std::uint64_t i = 0; i < cap * proto::limits::release_pull_rewrite_factor / 1000; ++i)
        ASSERT_TRUE(intake.take(0, repeated)) << i;
    auto refused = intake.take(0, repeated);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "update chunks rewrote more than 2 times the artifact limit");
    EXPECT_EQ(intake.received(), 1000u);
}

TEST_F(Propagate, ServerOffersToAMemberThenSendsTheArtifactInPieces) {
    Signer signer;
    // One size fills a piece exactly, where an off-by-one would add an empty piece; the other
    // leaves a short last piece of 5 bytes.
    for (const std::size_t size : {piece, 2 * piece + 5}) {
        Node server;
        const std::string artifact = artifact_of(size);
        server.stage(signer, 5, artifact);
        // A fetch of another exchange is passed over; the offered one is served.
        auto served = serve(server,
                            {Step::data(line(nu::Query{"upd-7", 4, "stable"})),
                             Step::data(line(nu::Fetch{"upd-9"}) + line(nu::Fetch{"upd-7"}))});
        ASSERT_TRUE(served) << served.error().text();
        EXPECT_EQ(propagate_serve_outcome_debug(*served), fmt::format("Served {{ bytes: {} }}", size));
        const auto records = records_of(sends);
        // An offer, the pieces rounded up, and a done: 1 + 1 + 1 for the first size and 1 + 3 + 1
        // for the second.
        ASSERT_EQ(records.size(), 1 + (size + piece - 1) / piece + 1) << size;
        const auto& offer = std::get<nu::Offer>(records.front());
        EXPECT_EQ(offer.upd_id, "upd-7");
        EXPECT_EQ(offer.metadata_json, release_metadata(signer, 5, artifact));
        std::string joined;
        for (std::size_t i = 1; i + 1 < records.size(); ++i) {
            const auto& chunk = std::get<nu::Chunk>(records[i]);
            // Each offset must equal the bytes already sent, which is what lets a puller that
            // refuses gaps take the pieces in order.
            EXPECT_EQ(chunk.offset, joined.size());
            joined += *proto::b64_decode(chunk.data_b64);
        }
        EXPECT_EQ(joined, artifact);
        EXPECT_EQ(std::get<nu::Done>(records.back()), (nu::Done{"upd-7", size}));
        // Only the done ends the server's half.
        for (std::size_t i = 0; i + 1 < sends.size(); ++i) EXPECT_FALSE(sends[i].finish) << i;
        // The done and the end of the stream travel in one send, so the peer does not need to wait
        // for a separate end.
        EXPECT_TRUE(sends.back().finish);
    }
}

TEST_F(Propagate, ServerAnswersWithoutAnArtifact) {
    Signer signer;
    Node server;
    server.stage(signer, 5, "program");
    // The recorded outcome comes back as the last field of the member's status answer below.
    ASSERT_TRUE(update::relcache_record_outcome(server.cache, "staged"));
    struct Case {
        std::string name;
        std::string origin;
        std::vector<Step> script;
        std::string outcome;
        std::vector<std::string> sent;
    };
    // A stranger's query gets the same up_to_date as a member who has the release, and its status
    // answer has every field after the id empty, so neither shows what is staged. In the last case
    // the fetch and the done have no offer behind them and are passed over; once the peer ends,
    // the server ends its own half without bytes.
    const Case cases[] = {
        {"a stranger, whatever is staged", stranger, {Step::data(line(nu::Query{"q", 0, "stable"}))}, "Refused",
         {line(nu::UpToDate{"q"}) + "+"}},
        {"the version the asker has", member, {Step::data(line(nu::Query{"q", 5, "stable"}))}, "UpToDate",
         {line(nu::UpToDate{"q"}) + "+"}},
        {"another channel", member, {Step::data(line(nu::Query{"q", 0, "beta"}))}, "UpToDate",
         {line(nu::UpToDate{"q"}) + "+"}},
        {"a member's status", member, {Step::data(line(nu::StatusQuery{"s"}))}, "StatusServed",
         {line(nu::Status{"s", "stable", 5, std::nullopt, "staged"}) + "+"}},
        {"a stranger's status", stranger, {Step::data(line(nu::StatusQuery{"s"}))}, "Refused",
         {line(nu::Status{"s", {}, {}, {}, {}}) + "+"}},
        {"a fetch before any offer, then the end", member,
         {Step::data(line(nu::Fetch{"q"}) + line(nu::Done{"q", 3})), Step::end()}, "Detached", {"<eos>+"}},
    };
    for (const Case& c : cases) {
        auto served = serve(server, c.script, c.origin);
        ASSERT_TRUE(served) << c.name << ": " << served.error().text();
        EXPECT_EQ(propagate_serve_outcome_debug(*served), c.outcome) << c.name;
        EXPECT_EQ(sent_of(sends), c.sent) << c.name;
    }

    // An artifact that no longer reads after the offer: one err, ending the stream.
    fs::remove(server.cache / "artifact.bin");
    // A directory in the artifact's place makes the read fail while the metadata stays intact, so
    // the offer still goes out and the failure comes only at the fetch.
    fs::create_directory(server.cache / "artifact.bin");
    auto failed = serve(server, {Step::data(line(nu::Query{"q", 0, "stable"}) + line(nu::Fetch{"q"}))});
    ASSERT_TRUE(failed) << failed.error().text();
    // Failed is an outcome and not an error of the call: the server could still tell the peer what
    // went wrong.
    EXPECT_EQ(failed->kind, PropagateServeOutcome::Kind::Failed);
    const auto records = records_of(sends);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::get<nu::Err>(records[1]).message.starts_with("artifact unreadable: ")) << sent_of(sends)[1];
    EXPECT_TRUE(sends.back().finish);
}

TEST_F(Propagate, PullerStagesAVerifiedReleaseFromPiecesRepeatedAndOutOfOrder) {
    Signer signer;
    Node server, puller;
    // Two full pieces and 100 bytes more give three pieces, enough to repeat and reorder.
    const std::string artifact = artifact_of(2 * piece + 100);
    server.stage(signer, 6, artifact);
    // The script is cut from what the real server sends, so the puller is tested against its own
    // peer's records.
    const auto answer = answer_of(server);
    ASSERT_EQ(answer.size(), 5u);  // offer, three pieces, done
    std::vector<Step> script{Step::data(line(answer[0]))};
    // Each piece repeated, the second before the first once more, and records
    // of another exchange and another stream in between.
    for (std::size_t i : {1, 2, 1, 3, 2, 3})
        script.push_back(Step::data(line(answer[i]) + line(nu::Chunk{"upd-8", 0, proto::b64_encode("junk")})));
    // This has the right exchange id but arrives on another stream, so the stream has to be
    // checked as well as the id.
    script.push_back(Step::other_stream_data(line(nu::Chunk{"upd-7", 0, proto::b64_encode("junk")})));
    script.push_back(Step::data(line(answer[4])));
    // The puller has version 3 and its trust is built at 3, so release 6 counts as newer on both
    // sides.
    auto pulled = pull(puller, signer.trust(3), script, 3);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(pulled->kind, PropagatePullOutcome::Kind::Staged);
    EXPECT_EQ(pulled->compat_class, update::CompatClass::BrainOnly);
    EXPECT_EQ(update::relcache_single_artifact(puller.cache).value_or(""), artifact);
    EXPECT_EQ(update::relcache_staged_version(puller.cache), 6u);
    EXPECT_EQ(puller.scratch_left(), std::vector<std::string>{});
    // The fetch carries the end of the puller's half: after it the puller only reads.
    EXPECT_EQ(sent_of(sends), (std::vector<std::string>{line(nu::Query{"upd-7", 3, "stable"}), line(nu::Fetch{"upd-7"}) + "+"}));
}

TEST_F(Propagate, PullerEndsOnWhatItCannotTake) {
    Signer signer, other;
    Node server;
    const std::string artifact = artifact_of(piece + 10);
    server.stage(signer, 6, artifact);
    const auto answer = answer_of(server);
    // A piece and 10 bytes make an offer, two pieces and a done.
    ASSERT_EQ(answer.size(), 4u);
    const auto& offer = std::get<nu::Offer>(answer[0]);
    const std::string offer_line = line(answer[0]);
    const std::string first = line(answer[1]), second = line(answer[2]);
    const std::string query = line(nu::Query{"upd-7", 0, "stable"});
    // Signed over other bytes than it carries: the signature fails.
    std::string forged = offer.metadata_json;
    // Replaces the 12 characters of the version field with an equally long one, so the text still
    // parses and claims 9 while the signature belongs to 6.
    forged.replace(forged.find("\"version\": 6"), 12, "\"version\": 9");
    const std::string triple(proto::platform_triple());
    // Properly signed, so the missing platform is the one reason left for turning it down.
    const std::string foreign = set_metadata(signer, 6, "x86_64-pc-windows-msvc", artifact);
    // One row is a scripted peer and what must come of it. An empty error means the pull returns
    // an outcome; "*" means only the error's kind is checked, not its text. The length of sent
    // also tells pull how many sends to wait for.
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::string error;                  // empty: an outcome
        PropagatePullOutcome::Kind kind{};  // when no error
        update::ReleaseVerifyError::Kind reason{};
        std::vector<std::string> sent;
    };
    const std::string fetched = line(nu::Fetch{"upd-7"}) + "+";
    // The sends show how far a pull came. An error before the fetch leaves the query alone; an
    // outcome without a fetch ends the half with "<eos>+"; once an offer verifies, the fetch has
    // already ended it. In the row with other bytes, "another program" is 15 long and the done
    // says 15, so the total agrees and only the hash can fail.
    const Case cases[] = {
        {"a forged offer", {Step::data(line(nu::Offer{"upd-7", forged, offer.signature_hex}) + first)}, "",
         PropagatePullOutcome::Kind::Rejected, update::ReleaseVerifyError::Kind::BadSignature, {query, "<eos>+"}},
        {"an offer by an unknown key", {Step::data(line(nu::Offer{"upd-7", offer.metadata_json, other.sign(offer.metadata_json)}))}, "",
         PropagatePullOutcome::Kind::Rejected, update::ReleaseVerifyError::Kind::BadSignature, {query, "<eos>+"}},
        {"a set without this platform", {Step::data(line(nu::Offer{"upd-7", foreign, signer.sign(foreign)}))}, "",
         PropagatePullOutcome::Kind::Rejected, update::ReleaseVerifyError::Kind::NoArtifactForPlatform, {query, "<eos>+"}},
        {"bytes that are not the signed ones",
         {Step::data(offer_line + line(nu::Chunk{"upd-7", 0, proto::b64_encode("another program")}) +
                     line(nu::Done{"upd-7", 15}))}, "",
         PropagatePullOutcome::Kind::Rejected, update::ReleaseVerifyError::Kind::ArtifactMismatch, {query, fetched}},
        {"up to date", {Step::data(line(nu::UpToDate{"upd-7"}))}, "", PropagatePullOutcome::Kind::UpToDate, {},
         {query, "<eos>+"}},
        {"a done whose total differs", {Step::data(offer_line + first + line(nu::Done{"upd-7", piece + 10}))},
         fmt::format("bundle incomplete: {} of {} bytes", piece, piece + 10), {}, {}, {query, fetched}},
        {"a done before any offer", {Step::data(first + line(nu::Done{"upd-7", 0}))},
         "peer sent Done before any Offer", {}, {}, {query}},
        {"a piece past what came in", {Step::data(offer_line + second)},
         fmt::format("update chunk at offset {} past the 0 bytes received", piece), {}, {}, {query, fetched}},
        {"a piece that is no base64", {Step::data(offer_line + line(nu::Chunk{"upd-7", 0, "a*=="}))}, "*", {}, {},
         {query, fetched}},
        {"a piece longer than a piece", {Step::data(offer_line + line(nu::Chunk{"upd-7", 0, proto::b64_encode(std::string(piece + 1, 'x'))}))},
         fmt::format("piece longer than {} bytes", piece), {}, {}, {query, fetched}},
        {"a total past the limit",
         {Step::data(offer_line + first + line(nu::Done{"upd-7", proto::limits::release_asset_bytes + 1}))},
         fmt::format("artifact of {} bytes is past the {}-byte limit", proto::limits::release_asset_bytes + 1,
                     proto::limits::release_asset_bytes),
         {}, {}, {query, fetched}},
        {"the peer's err", {Step::data(line(nu::Err{"upd-7", "disk on fire"}))}, "peer failed: disk on fire", {}, {},
         {query}},
        {"the end of the stream", {Step::data(offer_line + first), Step::end()},
         "peer closed mid-pull (re-query to recover)", {}, {}, {query, fetched}},
    };
    for (const Case& c : cases) {
        Node puller;
        // Each case has its own puller and a trust built at version 0, so one case's cache cannot
        // affect the next.
        auto pulled = pull(puller, signer.trust(), c.script, 0, c.sent.size());
        if (c.error.empty()) {
            ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().text();
            EXPECT_EQ(pulled->kind, c.kind) << c.name;
            // A reason is meaningful for Rejected alone; the other outcome rows leave it at its
            // default.
            if (c.kind == PropagatePullOutcome::Kind::Rejected) {
                EXPECT_EQ(pulled->reason.kind, c.reason) << c.name;
            }
        } else {
            ASSERT_FALSE(pulled) << c.name;
            if (c.error != "*") {
                EXPECT_EQ(pulled.error().text(), c.error) << c.name;
            } else {
                EXPECT_EQ(pulled.error().kind, wire::IoError::Kind::InvalidData) << c.name;
            }
        }
        EXPECT_EQ(sent_of(sends), c.sent) << c.name;
        // Nothing was staged and no artifact file stays behind.
        EXPECT_EQ(update::relcache_load_staged(puller.cache), std::nullopt) << c.name;
        EXPECT_EQ(puller.scratch_left(), std::vector<std::string>{}) << c.name;
    }
    // The two error makers are also checked directly, since the table compares texts and, but for
    // the "*" row, not kinds.
    EXPECT_EQ(done_before_offer_error().kind, wire::IoError::Kind::Other);
    EXPECT_EQ(chunk_decode_error("bad").kind, wire::IoError::Kind::InvalidData);
}

// An answered pull must unsubscribe from its stream and retire it as terminal. A pull that timed
// out must do neither, and both halves of the rule are checked against what the broker saw.
TEST_F(Propagate, PullOnceLetsTheStreamGoUnlessItTimedOut) {
    Signer signer;
    for (const bool quiet : {false, true}) {
        Node puller;
        std::vector<Step> script;
        // In the quiet round the script stays empty, so the pull waits for an answer that does not
        // come and ends by timing out.
        if (!quiet) script.push_back(Step::data(line(nu::UpToDate{"upd-7"})));
        auto pulled = with_client(
            script,
            [&](wire::BrokerClient& client) {
                // Unlike the direct calls above, this one opens the stream itself; the broker must
                // have seen that open under op 7.
                return propagate_pull_once(client, 3, 7, update::compat_stamps_current(),
                                           UpdateQuery{"stable", signer.trust(), 0}, puller.cache, puller.scratch);
            },
            1);
        EXPECT_EQ(broker_->stream_open_ops(), std::vector<std::uint64_t>{7});
        // Bound to the connection, so that a pull cut short ends with it and
        // holds no stream open at the peer.
        EXPECT_EQ(broker_->opens_bound(), std::vector<bool>{true});
        if (quiet) {
            ASSERT_FALSE(pulled);
            EXPECT_EQ(pulled.error().kind, wire::IoError::Kind::TimedOut);
            EXPECT_EQ(broker_->streams_unsubscribed(), std::vector<std::uint64_t>{});
            EXPECT_EQ(broker_->streams_retired(), std::vector<std::uint64_t>{});
        } else {
            ASSERT_TRUE(pulled) << pulled.error().text();
            EXPECT_EQ(broker_->streams_unsubscribed(), std::vector<std::uint64_t>{stream});
            EXPECT_EQ(broker_->streams_retired(), std::vector<std::uint64_t>{stream});
            EXPECT_EQ(broker_->retires_terminal(), std::vector<bool>{true});
        }
    }
}

}  // namespace
}  // namespace vyn::daemon::release_propagate_test
