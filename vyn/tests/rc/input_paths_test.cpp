// Input-path ownership: who may answer, the immediate declines, the worker's
// registrations against a scripted serve host, and the check that a path was
// sent by this client before it is served.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "vyn/cli/rc/input_paths.hpp"

namespace vyn::cli::rc {
namespace {

using namespace std::chrono_literals;
namespace ip = wire::input_path;
using daemon::ServeResult;

// Follows an input-path request through its stages. input_path_authority decides from control,
// origin and controller name who may answer; on_input_paths either returns a decline at once or
// queues a job and returns nothing; register_input_paths, called directly or by the worker's
// thread, asks the serve host path by path and turns each answer into an outcome. ScriptedServe
// plays that host from a table and logs what it was asked and with what time limit. SentInputLog
// tells which paths this client typed, and those flags travel inside the job, one for each path.
wire::InputPathRequest request_of(std::vector<std::string> paths) {
    return wire::InputPathRequest{"r-1", "s", std::move(paths), 1000};
}

// Only the registration time varies. It decides the expiry in the outcome, and the value 7 makes
// the scripted entry_url fail.
store::ServedEntry entry_at(std::uint64_t registered_at_ms) {
    store::ServedEntry entry;
    entry.id = "e";
    entry.kind = store::ServedKind::File;
    entry.path = "/tmp/a";
    entry.served_name = "a";
    entry.registered_at_ms = registered_at_ms;
    return entry;
}

// A serve host that answers from a script, path by path, on a clock that each call moves.
struct ScriptedServe {
    // Looked up with at(), so a request for a path that was not scripted throws instead of passing
    // unnoticed.
    std::map<std::string, std::expected<ServeResult, wire::IoError>> answers;
    std::vector<std::string> asked;
    std::vector<std::chrono::milliseconds> limits;
    // Deadlines are set from this same value, so as long as a test leaves it alone the time left
    // to a job is exactly its budget.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

    // The returned functions capture this, so the ScriptedServe has to outlive the services and
    // any worker that was started with them.
    InputPathServices services() {
        InputPathServices s;
        s.now = [this] { return clock; };
        s.serve = [this](const daemon::ServeRequest& request,
                         std::chrono::milliseconds limit) -> std::expected<ServeResult, wire::IoError> {
            // std::get throws for any other kind of request, so this also checks that registering
            // paths asks the host for nothing else.
            const auto& add = std::get<daemon::serve_op::AddInputReference>(request);
            EXPECT_EQ(add.audience, "alice");
            EXPECT_EQ(add.receipt_id, "r-1");
            EXPECT_EQ(add.received_at_ms, 1000u);
            asked.push_back(add.path);
            limits.push_back(limit);
            return answers.at(add.path);
        };
        s.entry_url = [](const store::ServedEntry& entry) -> std::expected<std::string, std::string> {
            if (entry.registered_at_ms == 7) return std::unexpected(std::string("DOCS_PORT_DISCOVERY_FAILED: none"));
            return "http://localhost:5474/node/f/" + entry.served_name;
        };
        return s;
    }
    InputPathJob job(std::vector<std::string> paths, std::chrono::milliseconds budget = 5000ms) {
        // The receiving end is dropped on return. Tests that use this job read the reply from what
        // register_input_paths returns, not from the channel.
        auto [tx, rx] = make_bounded_channel<wire::InputPathReply>(8);
        // Every path counts as typed here, so the ownership check lets them all through; a test of
        // that check overwrites the flags.
        InputPathJob j{request_of(paths), "alice", tx, clock + budget, std::vector<bool>(paths.size(), true)};
        return j;
    }
};

TEST(RcInputPaths, AuthorityAndTheImmediateDeclines) {
    // The first argument is whether this client controls the session, the second whether it does
    // so from another node. Lacking control is reported first, and a local controller is declined
    // too.
    EXPECT_EQ(input_path_authority(false, true, "alice@b").reason, "INPUT_PATH_VIEWER");
    EXPECT_EQ(input_path_authority(true, false, "alice").reason, "INPUT_PATH_LOCAL_CONTROLLER");
    // The audience is the bare name: both the "lab:" before it and the "@b" after it are cut off.
    EXPECT_EQ(input_path_authority(true, true, "lab:alice@b").audience, "alice");

    auto [replies, kept] = make_bounded_channel<wire::InputPathReply>(8);
    // Room for one job and nobody reading: the first accepted request fills the queue, so the next
    // one finds it full.
    auto [worker, jobs] = make_bounded_channel<InputPathJob>(1);
    SentInputLog sent;
    const auto now = std::chrono::steady_clock::now();
    // An ASSERT in a lambda leaves only the lambda, so a failed check here does not stop the calls
    // that follow it.
    const auto declined_all = [](const std::optional<wire::InputPathReply>& reply, std::string_view reason,
                                 std::size_t n) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->receipt_id, "r-1");
        ASSERT_EQ(reply->results.size(), n);
        for (const auto& result : reply->results)
            EXPECT_EQ(result.outcome, wire::InputPathOutcome(ip::Declined{std::string(reason)}));
    };
    const std::vector<std::string> six{"/1", "/2", "/3", "/4", "/5", "/6"};
    const auto viewer = input_path_authority(false, true, "alice@b");
    const auto owner = input_path_authority(true, true, "alice@b");
    // The count is checked first, for a viewer too.
    declined_all(on_input_paths(request_of(six), owner, sent, replies, worker, now), "INPUT_PATH_LIMIT", 6);
    declined_all(on_input_paths(request_of(six), viewer, sent, replies, worker, now), "INPUT_PATH_LIMIT", 6);
    declined_all(on_input_paths(request_of({"/1"}), viewer, sent, replies, worker, now), "INPUT_PATH_VIEWER", 1);
    // Five are queued; with the queue full the next is busy; with the worker gone, unanswered.
    EXPECT_FALSE(on_input_paths(request_of({"/1", "/2", "/3", "/4", "/5"}), owner, sent, replies, worker, now));
    declined_all(on_input_paths(request_of({"/1"}), owner, sent, replies, worker, now), "INPUT_PATH_OWNER_BUSY", 1);
    { auto gone = std::move(jobs); }
    declined_all(on_input_paths(request_of({"/1"}), owner, sent, replies, worker, now), "INPUT_PATH_OWNER_UNANSWERED",
                 1);
}

TEST(RcInputPaths, EachServeAnswerBecomesItsOutcome) {
    ScriptedServe serve;
    serve.answers.emplace("/reg", ServeResult{daemon::serve_outcome::Entry{entry_at(5)}});
    // Adding a day to this time would overflow 64 bits, so the expiry is expected to stop at the
    // largest value instead of wrapping round to a small one.
    serve.answers.emplace("/late", ServeResult{daemon::serve_outcome::Entry{
                                       entry_at(std::numeric_limits<std::uint64_t>::max() - 1000)}});
    // The host does register this path, but without a URL there is nothing to hand back, so the
    // outcome is Unanswered with the discovery error as its text.
    serve.answers.emplace("/nourl", ServeResult{daemon::serve_outcome::Entry{entry_at(7)}});
    serve.answers.emplace("/gone", ServeResult{daemon::serve_outcome::Missing{}});
    serve.answers.emplace("/no", ServeResult{daemon::serve_outcome::Refused{"outside the home"}});
    serve.answers.emplace("/odd", ServeResult{daemon::serve_outcome::Listed{}});
    serve.answers.emplace("/err", std::unexpected(wire::IoError{wire::IoError::Kind::Other, "refused conn", {}}));
    const auto services = serve.services();
    auto [reply, stop] =
        register_input_paths(serve.job({"/reg", "/late", "/nourl", "/gone", "/no", "/odd", "/err"}), services);
    // An I/O error of another kind than a time-out fails its own path only and does not ask the
    // worker to stop.
    EXPECT_FALSE(stop);
    EXPECT_EQ(reply.receipt_id, "r-1");
    // Outcomes stand in the order of the requested paths. The first expiry is the registration
    // time 5 plus 86,400,000 ms, one day.
    const std::vector<wire::InputPathOutcome> want{
        ip::Registered{"http://localhost:5474/node/f/a", 5 + 86'400'000},
        ip::Registered{"http://localhost:5474/node/f/a", std::numeric_limits<std::uint64_t>::max()},
        ip::Unanswered{"DOCS_PORT_DISCOVERY_FAILED: none"},
        ip::Missing{},
        ip::Declined{"outside the home"},
        ip::Declined{"INPUT_PATH_UNEXPECTED_REPLY"},
        ip::Unanswered{"INPUT_PATH_OWNER_UNANSWERED: refused conn"},
    };
    ASSERT_EQ(reply.results.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(reply.results[i].outcome, want[i]) << reply.results[i].path;
    // Each call gets at most a second.
    for (auto limit : serve.limits)
        EXPECT_EQ(limit, 1000ms);

    // No paths: a reply with no results.
    EXPECT_TRUE(register_input_paths(serve.job({}), services).first.results.empty());
}

TEST(RcInputPaths, ATimeOutStopsTheJobAndPastDeadlinesAskNothing) {
    ScriptedServe serve;
    serve.answers.emplace("/slow", std::unexpected(wire::IoError::timed_out("serve timed out")));
    serve.answers.emplace("/ok", ServeResult{daemon::serve_outcome::Missing{}});
    const auto services = serve.services();
    auto [reply, stop] = register_input_paths(serve.job({"/slow", "/ok"}), services);
    EXPECT_TRUE(stop);
    EXPECT_EQ(reply.results[0].outcome,
              wire::InputPathOutcome(ip::Unanswered{"INPUT_PATH_OWNER_UNANSWERED: serve timed out"}));
    // The path that timed out is Unanswered and carries the error text; the one after it was never
    // asked, so it is Declined with the bare reason.
    EXPECT_EQ(reply.results[1].outcome, wire::InputPathOutcome(ip::Declined{"INPUT_PATH_OWNER_UNANSWERED"}));
    EXPECT_EQ(serve.asked, std::vector<std::string>{"/slow"});

    // A job whose budget ran out while it waited asks nothing; one with little left gets only that.
    auto expired = register_input_paths(serve.job({"/ok"}, 0ms), services).first;
    EXPECT_EQ(expired.results[0].outcome, wire::InputPathOutcome(ip::Declined{"INPUT_PATH_OWNER_UNANSWERED"}));
    EXPECT_EQ(serve.asked.size(), 1u);
    (void)register_input_paths(serve.job({"/ok"}, 300ms), services);
    // The limit for a call is the smaller of one second and what is left of the job: 300 ms here.
    EXPECT_EQ(serve.limits.back(), 300ms);
}

TEST(RcInputPaths, AfterATimeOutTheWorkerDeclinesEveryLaterJob) {
    ScriptedServe serve;
    serve.answers.emplace("/slow", std::unexpected(wire::IoError::timed_out("serve timed out")));
    serve.answers.emplace("/ok", ServeResult{daemon::serve_outcome::Missing{}});
    auto worker = input_path_worker_start(serve.services());
    auto [replies, received] = make_bounded_channel<wire::InputPathReply>(8);
    // Far enough ahead on the scripted clock that the second job's decline can come only from the
    // earlier time-out, not from its own deadline.
    const auto deadline = serve.clock + 5s;
    ASSERT_EQ(worker.try_send(InputPathJob{request_of({"/slow"}), "alice", replies, deadline, {true}}),
              OfferResult::Accepted);
    ASSERT_EQ(worker.try_send(InputPathJob{request_of({"/ok"}), "alice", replies, deadline, {true}}),
              OfferResult::Accepted);
    auto first = received.recv();
    auto second = received.recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->results[0].outcome, wire::InputPathOutcome(ip::Declined{"INPUT_PATH_OWNER_UNANSWERED"}));
    // Read only after both replies are in, when the worker has no job left that could add to the
    // list.
    EXPECT_EQ(serve.asked, std::vector<std::string>{"/slow"});
}

TEST(RcInputPaths, OnlyPathsThisClientSentAreServed) {
    SentInputLog sent;
    // The two DEL bytes that follow erase the last two characters, leaving "notes.t", and "xt"
    // completes it to "notes.txt". The log therefore has to apply edits across separate records.
    sent.record("cat /home/u/notes.tzt");
    sent.record("\x7f\x7fxt\r");  // corrected before Enter
    // The bracketed-paste markers are not part of the text, and the blank inside the path is kept.
    sent.record("\x1b[200~/srv/share/a b.md\x1b[201~");
    EXPECT_TRUE(sent.holds("/home/u/notes.txt"));
    EXPECT_FALSE(sent.holds("/home/u/notes.tzt"));
    EXPECT_TRUE(sent.holds("/srv/share/a b.md"));
    EXPECT_FALSE(sent.holds("/home/u/.ssh/id_ed25519"));
    // An empty text is contained in any other, so it has to be turned down explicitly.
    EXPECT_FALSE(sent.holds(""));
    // A break between two keystrokes is no part of a path.
    sent.record("/etc\r/passwd");
    EXPECT_FALSE(sent.holds("/etc/passwd"));

    ScriptedServe serve;
    serve.answers.emplace("/home/u/notes.txt", ServeResult{daemon::serve_outcome::Missing{}});
    const auto services = serve.services();
    auto job = serve.job({"/home/u/.ssh/id_ed25519", "/home/u/notes.txt"});
    // One flag for each path, in the order of request.paths; register_input_paths reads them by
    // position.
    job.sent = {sent.holds(job.request.paths[0]), sent.holds(job.request.paths[1])};
    auto [reply, stop] = register_input_paths(job, services);
    EXPECT_EQ(reply.results[0].outcome, wire::InputPathOutcome(ip::Declined{"INPUT_PATH_NOT_TYPED"}));
    EXPECT_EQ(reply.results[1].outcome, wire::InputPathOutcome(ip::Missing{}));
    // The path that was not typed is declined before the host hears of it. It has no scripted
    // answer either, so asking for it would throw.
    EXPECT_EQ(serve.asked, std::vector<std::string>{"/home/u/notes.txt"});
}

}  // namespace
}  // namespace vyn::cli::rc
