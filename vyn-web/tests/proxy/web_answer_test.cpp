// The answering side over a fixture home on DESKTOP-7 with the node's real
// services: a fetch routed through this node's own routes (a range of a
// served file, HEAD), the access rules, an entry's audience, who may read a
// message page from another node, a serve-for that the origin message ties
// to its path, and the one diagnostic line each stream leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/testing/web/route_home.hpp"
#include "vyn/web/proxy/web_answer.hpp"

namespace vyn::web::web_answer_test {
namespace {

namespace wm = net::webmsg;
using ::testing::HasSubstr;
using testing::web::RouteHome;

// Collects what the answering side writes, decoded back into records so that tests compare values
// and not JSON text.
struct Sink : wm::WebStreamSink {
    std::vector<wm::WebRecord> records;
    bool write(std::string_view line, bool) override {
        // Each line arrives with its line break, which is removed before decoding.
        auto record = net::wire::ndjson_decode_line<wm::WebRecord>(line.substr(0, line.size() - 1));
        EXPECT_TRUE(record) << line;
        if (record) records.push_back(*record);
        // A line that does not decode fails the test but is still accepted, so the answer runs to
        // its end and the other records can be checked.
        return true;
    }
    // Joins the decoded chunks in the order they were written. Error records are not chunks, so a
    // refused request has an empty body here.
    std::string body() const {
        std::string out;
        for (const auto& r : records)
            if (const auto* c = std::get_if<wm::WebChunk>(&r)) out += *proto::b64_decode(c->data_b64);
        return out;
    }
};

// What one stream leaves behind: the outcome returned, the records sent to the peer and the text
// written to stderr.
struct Answered {
    std::expected<wm::WebServeOutcome, std::string> outcome;
    Sink sink;
    std::string log;
};

struct AnswerHome : RouteHome {
    // The base class is built first, so home is ready when this member reads it.
    test_support::ScopedEnv vyn_home{"VYN_HOME", home.c_str()};
    // Requests that got as far as registration. Its size shows whether a refusal came before that
    // step.
    std::vector<wm::ServeFor> recorded;
    WebAnswerEnv env() {
        WebAnswerEnv e;
        e.home = home;
        e.host_name = [] { return std::optional<std::string>("DESKTOP-7"); };
        // The callback keeps a pointer to this fixture, so services built from it must not outlive
        // the fixture.
        e.record_scoped = [this](const wm::ServeFor& request, std::uint64_t) -> wm::RegistryAnswer {
            recorded.push_back(request);
            store::ServedEntry entry;
            // A fixed name that differs from the file asked for, report.pdf, so a reply carrying
            // r.pdf must have taken it from the registry's answer and not from the path.
            entry.served_name = "r.pdf";
            return wm::registry_answer::Recorded{entry};
        };
        e.docs_port = []() -> std::expected<std::uint16_t, std::string> { return 5474; };
        return e;
    }
    Answered answer(const std::string& first_line, const std::string& peer) {
        Answered a;
        // Services are built anew for each request, so a test may change the policy or the
        // registry between two calls.
        auto services = node_web_services(env());
        ::testing::internal::CaptureStderr();
        // The stream number 7 is the one seen in every expected log line. The time is fixed, so
        // results do not depend on the clock.
        a.outcome = answer_web_stream_on(a.sink, 7, peer, first_line, *services, 1'800'000'000'000);
        // GoogleTest allows one stderr capture at a time, so it is closed here before the next
        // answer opens its own.
        a.log = ::testing::internal::GetCapturedStderr();
        return a;
    }
    static std::string fetch_line(const std::string& path, bool head = false,
                                  std::optional<std::string> range = std::nullopt) {
        std::string line =
            net::wire::ndjson_encode_line(wm::WebRecord{wm::Web{path, std::nullopt, head, range}});
        // The encoder ends the line with a line break, but the answering side is given its first
        // line without one.
        line.pop_back();
        return line;
    }
    // The empty policy a first load would mint, so no test prints the mint's line.
    void keep_policy() {
        auto store = policy::access::access_store_default();
        store.version = 2;
        ASSERT_TRUE(policy::access::access_store_save_at(store, store::access_path_in(home)));
    }
    // Starts from the default store and saves over the file, so this rule replaces whatever
    // keep_policy() or an earlier call left there.
    void deny_web(const std::string& node) {
        auto store = policy::access::access_store_default();
        store.version = 2;
        policy::access::AccessRule deny;
        deny.subject = policy::access::Subject::node(node);
        deny.surfaces = {"WEB"};
        deny.decision = policy::access::RuleDecision::Deny;
        store.node.rules.push_back(deny);
        ASSERT_TRUE(policy::access::access_store_save_at(store, store::access_path_in(home)));
    }
};

TEST(WebAnswer, AFetchIsRoutedThroughThisNodesOwnRoutes) {
    AnswerHome h;
    h.keep_policy();
    // Both ends of a byte range are included, so 1-2 asks for two bytes of the four-byte file.
    auto a = h.answer(AnswerHome::fetch_line("/desk/f/report.pdf", false, "bytes=1-2"), h.laptop);
    ASSERT_TRUE(a.outcome) << a.outcome.error();
    // One reply with the status and headers, one chunk and the closing record.
    ASSERT_EQ(a.sink.records.size(), 3u);
    EXPECT_EQ(a.sink.records[0], wm::WebRecord(wm::WebReply{206,
                                                            {{"content-type", "application/octet-stream"},
                                                             {"content-length", "2"},
                                                             {"content-range", "bytes 1-2/4"}}}));
    EXPECT_EQ(a.sink.body(), "PD");
    EXPECT_EQ(a.sink.records[2], wm::WebRecord(wm::WebDone{}));
    // The request said /desk, while the log has the path under the node's own name, /desktop-7.
    EXPECT_EQ(a.log, "WEB_STREAM: stream=7 origin=" + h.laptop +
                         " outcome=sent status=206 bytes=2 path=/desktop-7/f/report.pdf\n");

    auto head = h.answer(AnswerHome::fetch_line("/desk/docs/", true), h.laptop);
    ASSERT_TRUE(head.outcome);
    EXPECT_EQ(wm::web_serve_outcome_text(*head.outcome), "Sent { status: 200, bytes: 0 }");
    // For HEAD the chunk is left out, and only the reply and the closing record remain.
    EXPECT_EQ(head.sink.records.size(), 2u);

    // A missing file names itself, never its directory.
    std::filesystem::remove(h.dir.path / "share" / "report.pdf");
    auto gone = h.answer(AnswerHome::fetch_line("/desk/f/report.pdf"), h.laptop);
    EXPECT_EQ(gone.sink.body(), "NOT_FOUND: served resource report.pdf\n");
}

TEST(WebAnswer, AccessAudienceAndMessagePagesDecideWhoIsAnswered) {
    AnswerHome h;
    h.keep_policy();
    // An entry served for planner, which the laptop hosts.
    ASSERT_TRUE(store::serving_registry_update(store::serving_registry_path_in(h.home), [&](auto& r) {
        // The update's callback reports whether the scope could be set, so an entry that does not
        // exist would fail the assertion around it.
        return store::set_entry_scope(r, "report.pdf", std::nullopt, std::string("planner"), std::nullopt)
            .has_value();
    }));
    // One message has planner as a party, and the laptop hosts planner; the other is between bob
    // and alice. The laptop may read only the first.
    const std::string theirs = h.message("planner", "bob", "for the planner");
    const std::string ours = h.message("bob", "alice", "private");
    struct Case {
        std::string path;
        std::string peer;
        bool admitted;
    };
    // Each limited page is asked for by a peer that may have it and one that may not. The id
    // ABCDEFGH, which this test did not create, is refused just like a private message, so the
    // answer does not tell whether a message exists. The docs page has no audience and is open to
    // the studio too.
    const Case cases[] = {
        {"/desk/f/report.pdf", h.laptop, true}, {"/desk/f/report.pdf", h.studio, false},
        {"/desk/m/" + theirs, h.laptop, true},  {"/desk/m/" + theirs, h.studio, false},
        {"/desk/m/" + ours, h.laptop, false},   {"/desk/m/ABCDEFGH", h.laptop, false},
        {"/desk/docs/", h.studio, true},
    };
    for (const auto& c : cases) {
        auto a = h.answer(AnswerHome::fetch_line(c.path), c.peer);
        // A refusal is an ordinary outcome and not an error, so this holds for the refused rows as
        // well.
        ASSERT_TRUE(a.outcome) << c.path;
        EXPECT_EQ(a.outcome->kind,
                  c.admitted ? wm::WebServeOutcome::Kind::Sent : wm::WebServeOutcome::Kind::Refused)
            << c.path << " for " << c.peer;
        if (!c.admitted) {
            // The error record is the whole answer: no reply with a status or headers goes before
            // it. Its flag is true here and false for a bad request.
            EXPECT_EQ(
                a.sink.records,
                (std::vector<wm::WebRecord>{wm::WebErr{std::string(wm::web_access_denied_text), true}}));
            // The reason without its line break; the record keeps it.
            EXPECT_EQ(a.log,
                      "WEB_STREAM: stream=7 origin=" + c.peer +
                          " outcome=refused reason=ACCESS_DENIED: WEB: the owning node's access rules refuse "
                          "this request\n");
        }
    }
    // The node's own rules refuse a node whatever it asks.
    h.deny_web(h.laptop);
    // The docs page has no audience to fail, so this refusal can come only from the node's rule.
    auto denied = h.answer(AnswerHome::fetch_line("/desk/docs/"), h.laptop);
    EXPECT_EQ(denied.outcome->kind, wm::WebServeOutcome::Kind::Refused);
}

TEST(WebAnswer, AServeForIsRegisteredOnlyForAPathItsOriginNamed) {
    AnswerHome h;
    h.keep_policy();
    const std::string path = (h.dir.path / "share" / "report.pdf").string();
    // bob sent planner (on the laptop) a message naming the path.
    auto dir = store::endpoint_dir_in(store::join_endpoint_root(h.home), "bob");
    ASSERT_TRUE(dir);
    store::IoLogRow row;
    // The row goes into the sender's own log. A serve-for is checked against three things in it:
    // the message id, the recipient and a text that names the path.
    row.kind = "MSG_OUT";
    row.peer = "planner";
    row.msg_id = "MSGIDAAAA";
    row.payload = proto::render_user_msg_event("bob", "see " + path + " please");
    ASSERT_TRUE(store::iolog_append(*dir, row));

    // Audience and lifetime stay the same in all calls, planner and 86,400,000 ms, which is 24
    // hours. Only the origin message, the path and the asking peer vary.
    auto serve_for = [&](std::optional<std::string> origin, std::string asked, std::string peer) {
        std::string line = net::wire::ndjson_encode_line(
            wm::WebRecord{wm::ServeFor{std::move(asked), "planner", 86'400'000, std::move(origin)}});
        line.pop_back();
        return h.answer(line, peer);
    };
    auto served = serve_for("MSGIDAAAA", path, h.laptop);
    ASSERT_TRUE(served.outcome);
    // The link joins the port from docs_port, this node's name and the name the registry gave
    // back.
    EXPECT_EQ(
        served.sink.records,
        (std::vector<wm::WebRecord>{wm::ServeForReply{"http://localhost:5474/desktop-7/f/r.pdf", "r.pdf"}}));
    EXPECT_EQ(served.log, "WEB_SERVE_FOR: stream=7 origin=" + h.laptop +
                              " outcome=registered name=r.pdf ttl_ms=86400000 audience=planner\n");
    ASSERT_EQ(h.recorded.size(), 1u);

    const std::string other = (h.dir.path / "note-source.txt").string();
    // Each row differs from the accepted request in one thing: no origin message, a path the
    // message does not name, a peer that does not host planner, or an unknown message id.
    for (auto [origin, asked, peer] :
         {std::tuple<std::optional<std::string>, std::string, std::string>{std::nullopt, path, h.laptop},
          {"MSGIDAAAA", other, h.laptop},
          {"MSGIDAAAA", path, h.studio},
          {"NOSUCHMSG", path, h.laptop}}) {
        auto refused = serve_for(origin, asked, peer);
        ASSERT_TRUE(refused.outcome);
        EXPECT_EQ(refused.outcome->kind, wm::WebServeOutcome::Kind::Refused) << asked << " " << peer;
        EXPECT_THAT(refused.log,
                    ::testing::StartsWith("WEB_SERVE_FOR: stream=7 origin=" + peer + " outcome=refused "));
    }
    // The count is still the one from the accepted request, so the four refusals were decided
    // before the registry was asked.
    EXPECT_EQ(h.recorded.size(), 1u) << "nothing else was registered";
}

TEST(WebAnswer, AFirstRecordThatIsNoRequestIsABadRequest) {
    AnswerHome h;
    // This is a valid record but one that ends an answer and cannot open a request, so decoding
    // alone is not enough to accept it.
    auto a = h.answer(R"({"kind":"web_done"})", h.laptop);
    ASSERT_TRUE(a.outcome);
    // Failed, not Refused: no access rule was involved, and the peer gets a different error text.
    EXPECT_EQ(a.outcome->kind, wm::WebServeOutcome::Kind::Failed);
    EXPECT_EQ(a.sink.records,
              (std::vector<wm::WebRecord>{wm::WebErr{std::string(wm::web_bad_request_text), false}}));
    EXPECT_EQ(a.log, "WEB_STREAM: stream=7 origin=" + h.laptop +
                         " outcome=failed reason=WEB_BAD_REQUEST: the first record is not a web request\n");
}

}  // namespace
}  // namespace vyn::web::web_answer_test
