// The context sync exchange against a scripted broker, between real context
// stores in directories of the test that play the two nodes: what the server
// sends for a request (deny, chunks, done; err; the end of a stream without
// one), and what the puller makes of a server's records (pieces at their
// offsets, other exchanges ignored, the merges of what it asked for only).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "vyn/brain/contextsync/sync_exchange.hpp"
#include "vyn/brain/pumpsteps/sync_step.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::brain::contextsync {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
namespace ns = net::sync;
namespace fs = std::filesystem;

// The requesting node's key. lab_view puts this same value in the roster, and that match is what
// lets a server treat the stream's origin as a member of lab.
const std::string origin(64, 'c');
// with_client scripts the broker for this id and serve and pull pass the same one; the scripted
// steps reach the code under test only while they agree.
constexpr std::uint64_t stream = 11;

// A context entry as stored: rendered provenance, a newline, the body. The vector decides merges:
// "A:3" replaces "A:2", while "B:2" and "C:1" are concurrent and conflict. The routing time is
// fixed, so equal arguments give equal text and a test can compare a whole file with a fresh call.
std::string entry(std::string_view vector, std::string_view body) {
    store::EntryProvenance p;
    p.source = store::ProvenanceSource::Direct;
    p.routed_at_ms = 5;
    p.vector = store::vector_parse(vector);
    return store::provenance_render(p) + "\n" + std::string(body);
}

// One node's home with its tracked context store.
struct Node {
    test_support::TempDir dir;
    // Opened under dir.path, so dir has to stay declared before it: members are initialised in the
    // order of their declaration.
    store::ContextStore store = *store::context_store_open(dir.path / "tracked");

    // Writes the agent's live context and commits it to its branch, a-<id>. A second call with the
    // same id replaces the text and commits again, which is how the tests make later edits. The
    // ASSERT macros need a void function, and a failure leaves only this helper, not the calling
    // test.
    void agent(const std::string& id, const std::string& text) {
        auto path = store::context_live_context_path(store, id);
        ASSERT_TRUE(path) << path.error().text();
        // The unnamed stream closes at the end of the statement, so the bytes are on file before
        // the commit below reads them.
        std::ofstream(*path, std::ios::binary) << text;
        auto committed = store::context_commit_agent(store, id, "edit " + id);
        ASSERT_TRUE(committed) << committed.error().text();
    }
    // The same for a project's context: id is the agent whose notes these are, but the branch
    // belongs to the project, so project "proj" written by "bob" is asked for as p-proj.
    void project(const std::string& project, const std::string& id, const std::string& text) {
        auto path = store::context_project_context_path(store, project, id);
        ASSERT_TRUE(path) << path.error().text();
        std::ofstream(*path, std::ios::binary) << text;
        ASSERT_TRUE(store::context_commit_project(store, project, "edit " + project));
    }
    // The branch's commit id. A missing branch and a failed lookup both come back as nullopt, so a
    // comparison with nullopt does not tell them apart.
    std::optional<std::string> tip(const std::string& key) const {
        return store::branch_store_branch_tip(store.branches, key).value_or(std::nullopt);
    }
    // Reads the working file and not the branch, so it shows that a merge also reached the text an
    // agent sees.
    std::string live_context(const std::string& id) const {
        return test_support::read_file(store::live_context_file(store.root, id));
    }
    std::size_t invalidations() const {
        std::size_t n = 0;
        std::error_code ec;
        // A directory that does not exist sets ec and yields the end iterator, so a node without
        // invalidations counts as 0 instead of throwing.
        for (auto it = fs::directory_iterator(store::invalidations_dir_under(dir.path), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
};

// The smallest view in which origin may ask for something: origin is a member of lab, and bob
// alone syncs into it. So a-bob is served and a-amy denied until a test adds amy to sync_subnets.
dispatch::SyncView lab_view() {
    dispatch::SyncView view;
    store::SubnetRecord lab;
    lab.name = "lab";
    view.subnets = {lab};
    store::RosterEntry member;
    member.subnet = "lab";
    member.pubkey_hex = origin;
    view.roster.members = {member};
    view.visibility.sync_subnets["bob"] = {"lab"};
    return view;
}

// One record with its closing newline. Results can be joined with + to put several records into a
// single delivery.
std::string line(const ns::SyncRecord& record) {
    return net::wire::ndjson_encode_line(record);
}

// The records of what a side sent, each with whether it ended the stream.
std::vector<std::pair<ns::SyncRecord, bool>> records_of(const std::vector<FakeBroker::StreamSend>& sends) {
    std::vector<std::pair<ns::SyncRecord, bool>> out;
    for (const auto& send : sends) {
        // A send without bytes only marks the end of the stream and holds no record. Its finish
        // flag is dropped here, so a test that cares about it reads sends directly.
        if (send.bytes.empty()) continue;
        // Cuts the newline, which the empty check above makes possible, and takes the rest as
        // exactly one record.
        auto record = net::wire::ndjson_decode_line<ns::SyncRecord>(std::string_view(send.bytes).substr(0, send.bytes.size() - 1));
        EXPECT_TRUE(record) << send.bytes;
        if (record) out.emplace_back(*record, send.finish);
    }
    return out;
}

class SyncExchange : public ::testing::Test {
  protected:
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    // Runs `fn` against the scripted stream; `sends` then holds what it sent,
    // once the broker has read up to the send that ends the stream (a server)
    // or the first one (a puller, which never ends its half).
    template <class Fn>
    auto with_client(std::vector<Step> script, Fn&& fn, bool server_side = true) {
        // Each call has a broker of its own, so its list of sends starts empty and one test can
        // serve and pull many times. The script is set before the client connects, so no step can
        // be missed.
        FakeBroker broker(socket(), {});
        broker.script_stream(stream, std::move(script));
        auto client = wire::broker_connect_with_reader(socket(), 0, 2s, /*quiet=*/true);
        EXPECT_TRUE(client);
        auto result = fn(*client);
        // fn may return before the broker has read its last bytes; without this wait the copy
        // below could lack the final record.
        test_support::eventually(
            [&] {
                const auto got = broker.stream_sends();
                if (!server_side) return !got.empty();
                return std::ranges::any_of(got, [](const auto& send) { return send.finish; });
            },
            2s);
        // Replaces what an earlier call left, so a test has to take what it needs from sends
        // before it serves or pulls again.
        sends = broker.stream_sends();
        return result;
    }

    // The lambda captures everything by reference, which holds because with_client runs it before
    // returning; that also keeps the default view, a temporary, alive long enough.
    std::expected<SyncServeOutcome, wire::IoError> serve(Node& node, std::vector<Step> script,
                                                        const dispatch::SyncView& view = lab_view()) {
        return with_client(std::move(script), [&](wire::BrokerClient& client) {
            return sync_serve(client, stream, origin, node.store, view, node.dir.path / "scratch/net");
        });
    }
    // The operation number is fixed at 7, so the exchange is "pull-7" and the receiving file
    // recv-pull-7.bundle. Scripted records have to carry that id to count. server_side is false
    // because a puller's request never finishes the stream.
    std::expected<SyncPullResult, wire::IoError> pull(Node& node, std::vector<std::string> keys,
                                                      std::vector<Step> script) {
        return with_client(
            std::move(script),
            [&](wire::BrokerClient& client) {
                return sync_pull(client, stream, keys, 7, node.store, node.dir.path / "scratch/pump");
            },
            /*server_side=*/false);
    }

    // The server's whole answer to `keys`, as the records it sent; every agent of the test may cross.
    std::vector<ns::SyncRecord> answer_of(Node& server, std::vector<std::string> keys,
                                          std::map<std::string, std::string> tips = {}) {
        // Opens amy and eve as well as bob, so the answer to these keys starts with no deny and
        // consists of chunks followed by the done record.
        dispatch::SyncView open = lab_view();
        for (const char* id : {"amy", "eve"}) open.visibility.sync_subnets[id] = {"lab"};
        // The request uses the id that pull derives from operation 7, so the records can be
        // replayed to a puller unchanged.
        auto served = serve(server, {Step::data(line(ns::Request{"pull-7", std::move(keys), std::move(tips)}))}, open);
        EXPECT_TRUE(served) << served.error().text();
        std::vector<ns::SyncRecord> out;
        for (auto& [record, finish] : records_of(sends)) out.push_back(record);
        return out;
    }

    // Holds the broker's socket only; the nodes have directories of their own, so their file
    // checks do not see it.
    test_support::TempDir runtime_;
    std::vector<FakeBroker::StreamSend> sends;
};

TEST(SyncNames, IdsTokensAndConflictPairs) {
    EXPECT_EQ(sync_id_for_op(7), "pull-7");
    // Letters, digits, '-' and '_' stay, and other bytes each become '_': "../x" gives "___x", and
    // "é", two bytes in UTF-8, gives "__". The token goes into a file name, so a separator in an
    // id must not survive.
    const std::pair<std::string_view, std::string_view> tokens[] = {
        {"pull-7", "pull-7"}, {"a/b c", "a_b_c"}, {"../x_y", "___x_y"}, {"é", "__"}, {"", ""}};
    for (const auto& [id, token] : tokens) EXPECT_EQ(sync_file_token(id), token) << id;

    SyncPullResult result;
    // The lists after the key are files taken, kept and in conflict. a-bob has two conflicts and
    // p-x one taken file, so p-x adds no pair below.
    result.merged.push_back(store::MergeOutcome{"a-bob", {}, {}, {"live-context.md", "notes.md"}});
    result.merged.push_back(store::MergeOutcome{"p-x", {"f"}});
    result.merged.push_back(store::MergeOutcome{"p-y", {}, {}, {"g"}});
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(sync_conflicts(result), (std::vector<P>{{"a-bob", "live-context.md"}, {"a-bob", "notes.md"}, {"p-y", "g"}}));
    std::vector<std::string> lines;
    // The observer says one line for the whole pull first, then one line per conflict in the order
    // of the merged keys.
    pumpsteps::sync_conflict_observer([&](std::string_view l) { lines.emplace_back(l); })("peer1", result);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "SYNC_PULL:peer1:a-bob took=0 kept=0 conflicts=2, p-x took=1 kept=0 conflicts=0, p-y "
                         "took=0 kept=0 conflicts=1",
                         "SYNC_CONFLICT:peer1:a-bob:live-context.md", "SYNC_CONFLICT:peer1:a-bob:notes.md",
                         "SYNC_CONFLICT:peer1:p-y:g"}));
}

// A pull says what it merged or was refused; one that found everything up to
// date, as most periodic pulls do, says nothing.
TEST(SyncNames, APullLineForWhatMovedOrWasRefusedOnly) {
    store::MergeOutcome created{"a-bob", {"live-context.md"}};
    created.created = true;
    // Not created and with three empty lists: this is what counts as nothing to report.
    const store::MergeOutcome up_to_date{"a-amy"};
    struct Case {
        SyncPullResult result;
        std::optional<std::string> line;
    };
    // An up-to-date key is left out even beside one that moved. With only refusals to tell, the
    // line reads "nothing merged" followed by the denied keys, although an up-to-date outcome is
    // in the result.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{up_to_date}, {}}, std::nullopt},
        {{{created, up_to_date}, {}}, "SYNC_PULL:peer1:a-bob created took=1 kept=0 conflicts=0"},
        {{{store::MergeOutcome{"p-x", {}, {"f"}}}, {}}, "SYNC_PULL:peer1:p-x took=0 kept=1 conflicts=0"},
        {{{up_to_date}, {"a-zed", "p-q"}}, "SYNC_PULL:peer1:nothing merged; denied a-zed p-q"},
    };
    for (const Case& c : cases) EXPECT_EQ(pumpsteps::sync_pull_line("peer1", c.result), c.line);
}

TEST(SyncNames, ServePlanSplitsKeysAndDropsTipsThatAreNotObjectIds) {
    // The two accepted lengths of an object id, 40 and 64 lowercase hex digits. "--all" and forty
    // capital A's are not ids.
    const std::string sha1(40, 'a'), sha256(64, 'b');
    ns::Request request{"pull-1",
                        {"a-bob", "a-amy", "p-x", "p-y", "p-z"},
                        {{"a-bob", sha1}, {"p-x", sha256}, {"p-y", "--all"}, {"p-z", std::string(40, 'A')}}};
    // The predicate alone decides between denied and allowed. A malformed tip does not cost a key
    // its place: p-y and p-z stay allowed, in request order, just without a peer tip.
    const auto plan = sync_serve_plan(request, [](std::string_view key) { return key != "a-amy"; });
    EXPECT_EQ(plan.denied, std::vector<std::string>{"a-amy"});
    // Has to stop the test on a mismatch, since the loop below indexes four entries.
    ASSERT_EQ(plan.allowed.size(), 4u);
    const std::pair<std::string, std::optional<std::string>> want[] = {
        {"a-bob", sha1}, {"p-x", sha256}, {"p-y", std::nullopt}, {"p-z", std::nullopt}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plan.allowed[i].name, want[i].first);
        EXPECT_EQ(plan.allowed[i].peer_tip, want[i].second) << want[i].first;
    }
}

TEST_F(SyncExchange, ServerDeniesWhatTheOriginMayNotSeeAndBundlesTheRest) {
    Node server;
    server.agent("bob", entry("A:1", "bob's context"));
    server.agent("amy", entry("A:1", "amy's context"));  // syncs into no subnet
    server.project("proj", "bob", entry("A:1", "project notes"));
    // An unreadable line comes before the request in the same delivery; the server has to skip it
    // and still answer. "a-../x" is refused along with a-amy.
    auto served = serve(server, {Step::data("not a record\n" +
                                            line(ns::Request{"pull-7", {"a-bob", "a-amy", "p-proj", "a-../x"}, {}}))});
    ASSERT_TRUE(served) << served.error().text();
    const auto records = records_of(sends);
    // The least a served bundle takes: a deny, one chunk and a done.
    ASSERT_GE(records.size(), 3u);
    const auto* deny = std::get_if<ns::Deny>(&records.front().first);
    ASSERT_TRUE(deny);
    EXPECT_EQ(*deny, (ns::Deny{"pull-7", {"a-amy", "a-../x"}, std::string(sync_deny_message)}));
    EXPECT_FALSE(records.front().second);
    const auto* done = std::get_if<ns::Done>(&records.back().first);
    ASSERT_TRUE(done);
    // done names the branches in the bundle, so the refused keys are absent from it.
    EXPECT_EQ(done->refs, (std::vector<std::string>{"a-bob", "p-proj"}));
    EXPECT_TRUE(records.back().second);  // the server ends the stream after done
    EXPECT_EQ(sync_serve_outcome_debug(*served),
              fmt::format("Sent {{ bytes: {}, refs: [\"a-bob\", \"p-proj\"], denied: [\"a-amy\", \"a-../x\"] }}",
                          done->total));
    // The chunks, in order and each at its offset, are the bundle; it is gone from the scratch directory.
    std::string bundle;
    // Leaves out the first record, the deny, and the last, the done. Anything but a chunk in
    // between makes std::get throw and fails the test.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) {
        const auto& chunk = std::get<ns::Chunk>(records[i].first);
        EXPECT_EQ(chunk.sync_id, "pull-7");
        // Compared before the piece is appended, so the offset must equal the decoded bytes so
        // far: 0 for the first chunk, the first chunk's size for the second.
        EXPECT_EQ(chunk.offset, bundle.size());
        EXPECT_FALSE(records[i].second);
        bundle += *proto::b64_decode(chunk.data_b64);
    }
    EXPECT_EQ(bundle.size(), done->total);
    for (const auto& left : fs::directory_iterator(server.dir.path / "scratch/net"))
        ADD_FAILURE() << "left in the scratch directory: " << left.path();

    // What a request names as already there is left out.
    auto again = serve(server, {Step::data(line(ns::Request{"pull-7", {"a-bob", "a-amy"}, {{"a-bob", *server.tip("a-bob")}}}))});
    ASSERT_TRUE(again);
    EXPECT_EQ(sync_serve_outcome_debug(*again), "UpToDate { denied: [\"a-amy\"] }");
    const auto up_to_date = records_of(sends);
    ASSERT_EQ(up_to_date.size(), 2u);
    EXPECT_EQ(std::get<ns::Deny>(up_to_date[0].first).refs, std::vector<std::string>{"a-amy"});
    EXPECT_EQ(std::get<ns::Done>(up_to_date[1].first), (ns::Done{"pull-7", 0, {}}));
}

TEST_F(SyncExchange, ServerOutcomesWithoutABundle) {
    Node server;
    server.agent("bob", entry("A:1", "bob"));
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::string outcome;
        std::vector<std::string> sent;  // each line sent, "<eos>" for an end without bytes
    };
    const std::string refused = line(ns::Deny{"s/1", {"a-amy"}, std::string(sync_deny_message)});
    // A refused key and a key the server lacks differ: a-amy gets a deny, while p-none is
    // permitted and is silently left out. In the second case a done record is no request, so the
    // server passes over it, meets the end and closes its own half without bytes.
    const Case cases[] = {
        {"every key refused", {Step::data(line(ns::Request{"s/1", {"a-amy"}, {}}))},
         "UpToDate { denied: [\"a-amy\"] }", {refused, line(ns::Done{"s/1", 0, {}})}},
        {"a stream that ends before any request", {Step::data(line(ns::Done{"s/1", 0, {}})), Step::end()},
         "Detached", {"<eos>"}},
        {"nothing this node has", {Step::data(line(ns::Request{"s/1", {"p-none"}, {}}))},
         "UpToDate { denied: [] }", {line(ns::Done{"s/1", 0, {}})}},
    };
    for (const Case& c : cases) {
        auto served = serve(server, c.script);
        ASSERT_TRUE(served) << c.name << ": " << served.error().text();
        EXPECT_EQ(sync_serve_outcome_debug(*served), c.outcome) << c.name;
        std::vector<std::string> got;
        for (const auto& send : sends) got.push_back(send.bytes.empty() ? "<eos>" : send.bytes);
        EXPECT_EQ(got, c.sent) << c.name;
        ASSERT_FALSE(sends.empty());
        // Whatever the outcome, the last thing sent finishes the stream; with_client waits for
        // exactly that.
        EXPECT_TRUE(sends.back().finish) << c.name;
    }

    // A bundle that cannot be made is one err record, ending the stream.
    std::ofstream(server.dir.path / "blocked") << "a file where the scratch directory goes";
    // Calls sync_serve directly because serve fixes the scratch path. "blocked" is a regular file,
    // so the directory blocked/net cannot be made.
    auto failed = with_client({Step::data(line(ns::Request{"s/1", {"a-bob"}, {}}))}, [&](wire::BrokerClient& client) {
        return sync_serve(client, stream, origin, server.store, lab_view(), server.dir.path / "blocked/net");
    });
    // A failed bundle is an outcome and not an error of the call, as the peer could still be told
    // about it.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, SyncServeOutcome::Kind::Failed);
    const auto records = records_of(sends);
    ASSERT_EQ(records.size(), 1u);
    const auto& err = std::get<ns::Err>(records[0].first);
    EXPECT_TRUE(err.message.starts_with("bundle failed: ")) << err.message;
    EXPECT_TRUE(records[0].second);
}

TEST_F(SyncExchange, PullerPlacesPiecesMergesWhatItAskedForAndListsConflicts) {
    Node server, puller;
    server.agent("bob", entry("A:2", "bob from the server"));
    server.agent("eve", entry("A:1", "eve, never asked for"));
    server.project("proj", "bob", entry("A:1", "project notes"));
    puller.agent("amy", entry("B:1", "amy here"));
    // a-eve is asked for here but not by the puller below, so the bundle and the done record carry
    // a branch the puller must leave alone.
    const auto answer = answer_of(server, {"a-bob", "a-eve", "p-proj"});
    const auto& done = std::get<ns::Done>(answer.back());

    // Chunks out of order and one twice, a record of another exchange and a
    // request in between, a deny; the done record names a key never asked for.
    std::vector<Step> script;
    script.push_back(Step::data(line(ns::Deny{"pull-7", {"a-amy"}, "refused"})));
    // The index drops before the body runs: with three chunks and a done, size 4, it visits 2, 1,
    // 0. The done record is skipped and the chunks go last to first.
    for (std::size_t i = answer.size() - 1; i-- > 0;) script.push_back(Step::data(line(answer[i])));
    // The junk for pull-8 sits at offset 0, so it would overwrite the start of the bundle if the
    // exchange id were not checked.
    script.push_back(Step::data(line(answer[0]) + line(ns::Chunk{"pull-8", 0, proto::b64_encode("junk")}) +
                                line(ns::Request{"pull-7", {}, {}})));
    // This junk has the right exchange id and offset but arrives on another stream, so only the
    // stream id tells it apart.
    script.push_back(Step::other_stream_data(line(ns::Chunk{"pull-7", 0, proto::b64_encode("junk")})));
    // Has to come last: on done the puller checks the size and merges what it has received.
    script.push_back(Step::data(line(done)));
    const std::size_t before = puller.invalidations();
    auto pulled = pull(puller, {"a-bob", "p-proj", "a-amy"}, script);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(pulled->denied, std::vector<std::string>{"a-amy"});
    ASSERT_EQ(pulled->merged.size(), 2u);
    EXPECT_EQ(pulled->merged[0].key, "a-bob");
    EXPECT_TRUE(pulled->merged[0].created);
    EXPECT_EQ(pulled->merged[1].key, "p-proj");
    // The puller had no a-bob, so it takes the server's commit as it is; a merge commit would give
    // a different tip.
    EXPECT_EQ(puller.tip("a-bob"), server.tip("a-bob"));
    EXPECT_EQ(puller.live_context("bob"), entry("A:2", "bob from the server"));
    EXPECT_EQ(puller.tip("a-eve"), std::nullopt);
    // Neither a branch nor a temporary ref may remain for eve. value_or(true) turns a failed
    // lookup into a test failure instead of a pass.
    EXPECT_FALSE(store::branch_store_has_branch(puller.store.branches, "refs/vyn-sync/a-eve").value_or(true));
    // A merged project key tells the project index once.
    EXPECT_EQ(puller.invalidations(), before + 1);
    EXPECT_FALSE(fs::exists(puller.dir.path / "scratch/pump/recv-pull-7.bundle"));
    // The request carried the tips the puller had, and did not end the stream.
    const auto sent = records_of(sends);
    ASSERT_EQ(sent.size(), 1u);
    // Only amy existed on the puller, so tips has one entry and the other two keys go without. Her
    // pull was denied, so her tip is still the one sent.
    EXPECT_EQ(std::get<ns::Request>(sent[0].first),
              (ns::Request{"pull-7", {"a-bob", "p-proj", "a-amy"}, {{"a-amy", *puller.tip("a-amy")}}}));
    EXPECT_FALSE(sent[0].second);

    // Edits on both sides since: newer, older and concurrent entries.
    server.agent("bob", entry("A:3", "bob, newer on the server"));
    puller.agent("amy", entry("B:2", "amy, edited here"));
    Node other;  // a third node's store stands for the server's amy, edited there too
    // C:1 and the puller's B:2 do not include each other, so neither side is newer.
    other.agent("amy", entry("C:1", "amy, edited there"));
    struct Case {
        std::string key;
        Node* from;
        std::string id;
        std::string want_text;
        std::vector<std::string> want_conflicts;
    };
    // A newer entry replaces the puller's text. For concurrent ones the puller's own text stays
    // live and the file is listed as a conflict.
    const Case cases[] = {
        {"a-bob", &server, "bob", entry("A:3", "bob, newer on the server"), {}},
        {"a-amy", &other, "amy", entry("B:2", "amy, edited here"), {"live-context.md"}},
    };
    for (const Case& c : cases) {
        // Sends the puller's current tip, as a real request would. Amy's tip is a commit the other
        // node does not have, and the answer must still be usable.
        const auto records = answer_of(*c.from, {c.key}, {{c.key, *puller.tip(c.key)}});
        std::vector<Step> steps;
        for (const auto& r : records) steps.push_back(Step::data(line(r)));
        auto merged = pull(puller, {c.key}, steps);
        ASSERT_TRUE(merged) << c.key << ": " << merged.error().text();
        ASSERT_EQ(merged->merged.size(), 1u) << c.key;
        EXPECT_EQ(merged->merged[0].conflicts, c.want_conflicts) << c.key;
        EXPECT_EQ(puller.live_context(c.id), c.want_text) << c.key;
    }
    EXPECT_EQ(store::context_list_conflicts(store::context_agent_worktree(puller.store.root, "amy")).size(), 1u);
}

TEST_F(SyncExchange, PullerFailures) {
    Node server, puller;
    server.agent("bob", entry("A:1", "bob"));
    const auto answer = answer_of(server, {"a-bob"});
    ns::Done done = std::get<ns::Done>(answer.back());
    ns::Done short_done = done;
    // Claims five bytes more than the chunks bring: for a bundle of 400 bytes the error reads "400
    // of 405".
    short_done.total += 5;
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::string error;
    };
    std::vector<Step> chunks;
    // Stops before the last record, so each case can choose its own ending in place of done.
    for (std::size_t i = 0; i + 1 < answer.size(); ++i) chunks.push_back(Step::data(line(answer[i])));
    // Copies the chunks on each call, so one case's tail does not reach the next.
    auto with = [&](std::vector<Step> tail) {
        std::vector<Step> all = chunks;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // "AAAA" decodes to three bytes, so the piece at 2^62 is refused for where it ends and not for
    // its size. For bad base64 only the prefix is fixed, since the rest is the decoder's wording.
    const Case cases[] = {
        {"a done whose total the file does not have", with({Step::data(line(short_done))}),
         fmt::format("bundle incomplete: {} of {} bytes", done.total, short_done.total)},
        {"the server's err", {Step::data(line(ns::Err{"pull-7", "bundle failed: disk full"}))},
         "sync refused: bundle failed: disk full"},
        {"an end before done", with({Step::end()}), "stream ended before Done"},
        {"a broker error", {Step::broker_error("no such stream")}, "no such stream"},
        {"a piece far past the bound", {Step::data(line(ns::Chunk{"pull-7", std::uint64_t{1} << 62, "AAAA"}))},
         "sync chunk: piece ends past the allowed size"},
        {"a piece that is not base64", {Step::data(line(ns::Chunk{"pull-7", 0, "%%%"}))}, "sync chunk: "},
    };
    // One puller goes through all the cases, which works because each failure must leave it as it
    // was: no receiving file and no a-bob branch.
    for (const Case& c : cases) {
        auto pulled = pull(puller, {"a-bob"}, c.script);
        ASSERT_FALSE(pulled) << c.name;
        EXPECT_TRUE(pulled.error().text().starts_with(c.error)) << c.name << ": " << pulled.error().text();
        EXPECT_FALSE(fs::exists(puller.dir.path / "scratch/pump/recv-pull-7.bundle")) << c.name;
        EXPECT_EQ(puller.tip("a-bob"), std::nullopt) << c.name;
    }

    // Every key refused: the result holds only the denial.
    auto denied = pull(puller, {"a-bob"}, {Step::data(line(ns::Deny{"pull-7", {"a-bob"}, "refused"}) +
                                                      line(ns::Done{"pull-7", 0, {}}))});
    ASSERT_TRUE(denied) << denied.error().text();
    EXPECT_EQ(denied->denied, std::vector<std::string>{"a-bob"});
    EXPECT_TRUE(denied->merged.empty());
}

TEST(SyncStepKeys, VisibleBranchesThenTheRegistrysAgentsOnce) {
    dispatch::SyncView view = lab_view();
    view.visibility.sync_subnets["zed"] = {"lab"};
    struct Case {
        std::vector<std::string> visible;
        std::vector<std::string> registry;
        std::vector<std::string> want;
    };
    // Registry ids become a-<id> and follow the visible keys. In the second case amy is dropped
    // because she syncs into no subnet, and the repeated bob is added once. A key already visible
    // is not added again, and "../x" gives no key.
    const Case cases[] = {
        // A subnet without a registry on this node: the visible branches alone.
        {{"a-bob", "p-proj"}, {}, {"a-bob", "p-proj"}},
        {{"p-proj"}, {"bob", "amy", "zed", "bob"}, {"p-proj", "a-bob", "a-zed"}},
        {{"a-bob"}, {"bob"}, {"a-bob"}},
        {{}, {"amy", "../x"}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pumpsteps::sync_step_keys(c.visible, c.registry, view, origin), c.want);
    // This origin is not in the roster, so even bob, who syncs into lab, yields nothing.
    EXPECT_TRUE(pumpsteps::sync_step_keys({}, {"bob"}, view, std::string(64, 'd')).empty());
}

TEST(SyncStepKeys, TheTriggerIsConsumedOncePerCreation) {
    test_support::TempDir dir;
    const auto paths = net::pump::pump_paths_in(dir.path);
    EXPECT_EQ(paths.context, dir.path / "tracked");
    // The step is never run here; the test uses only its name, period and trigger, so the null and
    // empty arguments do not matter.
    auto step = pumpsteps::sync_pump_step(paths, net::pump::PumpPeriods{}, nullptr, {});
    EXPECT_EQ(step.name, "sync");
    EXPECT_EQ(step.period(), 60'000ms);
    // The stream that creates the trigger file does not make directories, so the parent must exist
    // first.
    fs::create_directories(paths.sync_pull_now.parent_path());
    EXPECT_FALSE(step.trigger_pending());
    std::ofstream(paths.sync_pull_now) << "";
    // Asking also consumes: the call removes the file, so a second call says false until the file
    // is made again. The file's presence is the signal; it is empty.
    EXPECT_TRUE(step.trigger_pending());
    EXPECT_FALSE(fs::exists(paths.sync_pull_now));
    EXPECT_FALSE(step.trigger_pending());
}

}  // namespace
}  // namespace vyn::brain::contextsync
