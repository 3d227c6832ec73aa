// The owning node's answers: the fetch's head, pieces and closing record
// (from memory and from a file), its refusals, the serve-for checks in their
// order, and the first line that is no request.
#include "vyn/net/webmsg/web_owner.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vyn/proto/base64.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::net::webmsg::owner_test {
namespace {

// Sets the one field the tests read back. The name given here comes out again as served_name and
// as the last part of the URL in a ServeForReply.
store::ServedEntry served_entry_named(std::string name) {
    store::ServedEntry entry;
    entry.served_name = std::move(name);
    return entry;
}

// The defaults let each check pass, so a test changes just the field whose effect it wants to see.
// Most questions are logged in calls and web_route logs in routed; web_answer and docs_port leave
// no trace, so an expected call list never shows them.
struct FakeNode : WebOwnerServices {
    // The capital is deliberate input for the label rule: expected paths and URLs say "/box/...",
    // which holds only if the code under test lower-cases the name.
    std::optional<std::string> host = "Box";
    bool admits = true;
    bool hosted = true;
    bool ties = true;
    bool found = true;
    std::optional<std::string> route_endpoint;
    WebAnswer answer;
    RegistryAnswer registry = registry_answer::Recorded{served_entry_named("r.pdf")};
    std::expected<std::uint16_t, std::string> port = 8080;

    std::vector<std::string> calls;
    std::vector<std::string> routed;
    // Set only when the registry's answer is Recorded. A refusing or failing registry leaves it
    // false even though "record" is in calls.
    bool recorded = false;

    std::optional<std::string> host_name() override {
        calls.push_back("host");
        return host;
    }
    bool web_access_admits(std::string_view asker, std::optional<std::string_view> endpoint) override {
        // A missing endpoint is logged as "-", so "access nodea -" means the policy was asked
        // about the node as a whole.
        calls.push_back("access " + std::string(asker) + " " + std::string(endpoint.value_or("-")));
        return admits;
    }
    bool endpoint_hosted_by(std::string_view endpoint, std::string_view node) override {
        calls.push_back("hosted " + std::string(endpoint) + " " + std::string(node));
        return hosted;
    }
    WebRouteTarget web_route(std::string_view path) override {
        routed.emplace_back(path);
        // A default target names no endpoint and sets no hosting condition. With route_endpoint
        // set, the same name is both the endpoint the policy weighs and the single entry whose
        // hosting is looked up.
        if (!route_endpoint) return {};
        return {route_endpoint, std::vector<std::string>{*route_endpoint}};
    }
    WebAnswer web_answer(const Web&) override { return answer; }
    bool origin_ties(std::string_view, std::string_view, std::string_view) override {
        calls.push_back("origin");
        return ties;
    }
    bool path_found(std::string_view) override {
        calls.push_back("found");
        return found;
    }
    RegistryAnswer record_served_entry(const ServeFor&, std::uint64_t) override {
        calls.push_back("record");
        recorded = std::holds_alternative<registry_answer::Recorded>(registry);
        return registry;
    }
    std::expected<std::uint16_t, std::string> docs_port() override { return port; }
};

struct Written {
    std::vector<WebRecord> records;
    std::vector<bool> finished;
    WebServeOutcome outcome;
};

// Decodes each line as it arrives, so tests compare records instead of JSON text. A failed write
// leaves nothing in out.
struct FakeStream : WebStreamSink {
    Written out;
    std::size_t fail_at = SIZE_MAX;  // the write that fails, counted from 0
    std::size_t tries = 0;
    bool write(std::string_view line, bool finish) override {
        // The count goes up on the failing try too, so exactly one write fails: with fail_at 2,
        // writes 0 and 1 pass and the third is turned down. A sender that kept going would have
        // its later lines recorded, which is how a test notices that it did not stop.
        if (tries++ == fail_at) return false;
        EXPECT_TRUE(line.ends_with('\n'));
        // The decoder takes the line without its newline, which the check above has just required.
        auto record = wire::ndjson_decode_line<WebRecord>(line.substr(0, line.size() - 1));
        EXPECT_TRUE(record.has_value()) << line;
        if (record) out.records.push_back(*record);
        out.finished.push_back(finish);
        return true;
    }
};

// Each chunk is decoded by itself and the bytes are joined afterwards. Joining the base64 text
// first would break on padding in the middle.
std::string body_of(const Written& out) {
    std::string body;
    for (const auto& r : out.records)
        if (auto* chunk = std::get_if<WebChunk>(&r)) body += *proto::b64_decode(chunk->data_b64);
    return body;
}

// Sizes are those of the decoded bytes: a chunk "AAE=" counts as 2, not 4.
std::vector<std::size_t> chunk_sizes(const Written& out) {
    std::vector<std::size_t> sizes;
    for (const auto& r : out.records)
        if (auto* chunk = std::get_if<WebChunk>(&r))
            sizes.push_back(proto::b64_decode(chunk->data_b64)->size());
    return sizes;
}

// Each byte depends on its index alone, so a shorter pattern is a prefix of a longer one. The i /
// 251 term keeps the bytes from repeating every 256: byte 0 is 0, byte 256 is 1, and byte 65,536
// is 5 (65,536 / 251 = 261, low byte 5). A piece sent twice or read from the wrong offset
// therefore changes the body.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// Runs one fetch for the asker "nodea" and returns what reached the stream. When fail_at is given,
// no recorded line may carry finish, so it must point at a write the fetch really makes; past the
// end, the closing record would finish the stream and fail the check.
Written fetch(FakeNode& node, const Web& request, std::size_t fail_at = SIZE_MAX) {
    FakeStream stream;
    stream.fail_at = fail_at;
    stream.out.outcome = web_fetch_answer(request, "nodea", node, stream);
    // Only the last record finishes the stream.
    for (std::size_t i = 0; i < stream.out.finished.size(); ++i)
        EXPECT_EQ(stream.out.finished[i], i + 1 == stream.out.finished.size() && fail_at == SIZE_MAX);
    return stream.out;
}

TEST(WebOwnerFetch, CutsTheBodyIntoPiecesFromMemoryAndFromAFile) {
    vyn::testing::ScratchDir dir;
    // Longer than one 65,536-byte piece, so a range that starts inside the file can still need
    // two.
    const std::string file_bytes = pattern(70'000);
    vyn::testing::write_text(dir / "f.bin", file_bytes);
    const std::string path = (dir / "f.bin").string();
    struct Case {
        const char* name;
        std::variant<std::string, WebFileBody> body;
        bool head;
        std::vector<std::size_t> pieces;
        std::string expected;
    };
    // The sizes sit on both sides of the piece limit: 65,536 bytes give one piece with no empty
    // one after it, 65,537 give a second piece of 1. The file range asks for 65,540 bytes from
    // offset 10 and splits into 65,536 and 4. From offset 69,990 the file has 10 bytes left of the
    // 100 asked for, and the answer ends there normally without padding. A head request gets no
    // pieces, whatever the body.
    const Case cases[] = {
        {"empty", std::string(), false, {}, ""},
        {"one whole piece", pattern(65'536), false, {65'536}, pattern(65'536)},
        {"one byte over", pattern(65'537), false, {65'536, 1}, pattern(65'537)},
        {"head of a body", pattern(65'537), true, {}, ""},
        {"file range", WebFileBody{path, 10, 65'540}, false, {65'536, 4}, file_bytes.substr(10, 65'540)},
        {"file ends early", WebFileBody{path, 69'990, 100}, false, {10}, file_bytes.substr(69'990)},
        {"file head", WebFileBody{path, 0, 70'000}, true, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node;
        // Status 206 must pass through unchanged, while the header name must come out in lower
        // case.
        node.answer = WebAnswer{206, {{"Content-Type", "application/octet-stream"}}, c.body};
        const Written out = fetch(node, Web{"/nodeb/f/x", std::nullopt, c.head, std::nullopt});
        // Has to stop the test here, since front() and back() below are undefined on an empty
        // vector.
        ASSERT_GE(out.records.size(), 2u);
        EXPECT_EQ(out.records.front(),
                  WebRecord(WebReply{206, {{"content-type", "application/octet-stream"}}}));
        EXPECT_EQ(out.records.back(), WebRecord(WebDone{}));
        // The two extra records are the head and the closing one: "one byte over" gives 4 in all.
        EXPECT_EQ(out.records.size(), c.pieces.size() + 2);
        EXPECT_EQ(chunk_sizes(out), c.pieces);
        EXPECT_EQ(body_of(out), c.expected);
        // The outcome counts body bytes before base64, and those really sent: 10 for the file that
        // ends early, 0 for a head request.
        EXPECT_EQ(web_serve_outcome_text(out.outcome),
                  "Sent { status: 206, bytes: " + std::to_string(c.expected.size()) + " }");
        // The outcome carries the rewritten path, not the "/nodeb/f/x" that was asked for.
        EXPECT_EQ(out.outcome.path, "/box/f/x");
    }
}

TEST(WebOwnerFetch, FiltersHeaderValuesAndLowerCasesNamesInOrder) {
    // A tab and an empty value are acceptable; CR, LF, NUL, DEL and bytes above 0x7F are not. The
    // NUL value needs its explicit length 3, because a plain literal would end at the NUL and turn
    // into the acceptable "a".
    const std::vector<WebHeader> given = {
        {"X-One", "a\tb c"},
        {"X-Split", "a\r\nset-cookie: x"},
        {"X-Nul", std::string("a\0b", 3)},
        {"X-Utf8", "caf\xC3\xA9"},
        {"X-Del", "a\x7F"},
        {"ETag", "\"v1\""},
        {"X-Empty", ""},
    };
    // An unacceptable value removes its whole header rather than being cut or cleaned. A CR LF let
    // through could start a header line of its own in an HTTP reply.
    const std::vector<WebHeader> kept = {{"x-one", "a\tb c"}, {"etag", "\"v1\""}, {"x-empty", ""}};
    EXPECT_EQ(web_reply_headers(given), kept);
}

TEST(WebOwnerFetch, RewritesTheFirstSegmentToTheNodesOwnLabel) {
    // The label "My Box" becomes "my%20box". Leading slashes collapse into one, so in "//x" the
    // first segment is x and it is replaced, while a path with no segment at all ("", "/", "///")
    // stays as it is. A trailing slash survives, and a missing leading one is added.
    const std::pair<const char*, const char*> cases[] = {
        {"/nodeb/f/a.txt", "/my%20box/f/a.txt"},
        {"/nodeb", "/my%20box"},
        {"/nodeb/", "/my%20box/"},
        {"/", "/"},
        {"///", "///"},
        {"//x", "/my%20box"},
        {"//nodeb/x", "/my%20box/x"},
        {"", ""},
        {"nodeb/x", "/my%20box/x"},
    };
    for (const auto& [path, rewritten] : cases)
        EXPECT_EQ(web_path_for_node(path, "My Box"), rewritten) << path;

    FakeNode node;
    node.answer = WebAnswer{200, {}, std::string("hi")};
    fetch(node, Web{"/NodeB/p/index.html", std::nullopt, false, std::nullopt});
    // Routing sees the path after the rewrite, so web_route never has to know the name the asker
    // used. The rest of the path is untouched.
    EXPECT_EQ(node.routed, std::vector<std::string>{"/box/p/index.html"});
}

TEST(WebOwnerFetch, RefusesWithOneFinishingWebErr) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        bool admits, hosted;
        std::optional<std::string> endpoint;
        WebErr expected;
    };
    // The policy and the hosting check give the same text, so the asker cannot tell which of them
    // said no.
    const WebErr denied{std::string(web_access_denied_text), true};
    // An empty host name counts as none at all. Both are failures with refused false, unlike the
    // two denials.
    const Case cases[] = {
        {"no host name", std::nullopt, true, true, std::nullopt, {std::string(web_node_unknown_text), false}},
        {"empty host name", "", true, true, std::nullopt, {std::string(web_node_unknown_text), false}},
        {"policy refuses", "box", false, true, std::nullopt, denied},
        {"endpoint on another node", "box", true, false, "planner", denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node;
        node.host = c.host;
        node.admits = c.admits;
        node.hosted = c.hosted;
        node.route_endpoint = c.endpoint;
        // A body is ready in each case. If a check let the request through, a head and a chunk
        // would appear and the comparison with a single WebErr would fail.
        node.answer = WebAnswer{200, {}, std::string("secret")};
        const Written out = fetch(node, Web{"/nodeb/e/planner", std::nullopt, false, std::nullopt});
        EXPECT_EQ(out.records, std::vector<WebRecord>{c.expected});
        EXPECT_EQ(out.outcome.kind, c.expected.refused ? WebServeOutcome::Kind::Refused : WebServeOutcome::Kind::Failed);
        EXPECT_EQ(out.outcome.message, c.expected.message);
    }
    // The endpoint a route serves is what the policy weighs; a route without
    // one asks for the node as a whole, with no registry lookup.
    FakeNode node;
    node.route_endpoint = "planner";
    node.answer = WebAnswer{200, {}, std::string()};
    fetch(node, Web{"/nodeb/e/planner", std::nullopt, false, std::nullopt});
    // The host name comes first because the path handed to routing is built from it. The policy is
    // asked before the hosting lookup.
    EXPECT_EQ(node.calls, (std::vector<std::string>{"host", "access nodea planner", "hosted planner nodea"}));
}

TEST(WebOwnerFetch, AFileItCannotOpenBecomesAPlainTextAnswer) {
    vyn::testing::ScratchDir dir;
    FakeNode node;
    const std::string missing = (dir / "gone.txt").string();
    // Status 200 and the PDF type must not reach the stream. That works only if the file is opened
    // before the head is written, since a head already sent cannot be taken back.
    node.answer = WebAnswer{200, {{"content-type", "application/pdf"}}, WebFileBody{missing, 0, 10}};
    const Written out = fetch(node, Web{"/nodeb/f/gone.txt", std::nullopt, false, std::nullopt});
    ASSERT_EQ(out.records.size(), 3u);
    // The name alone: the owner's directories are its own business.
    EXPECT_EQ(out.records[0], WebRecord(WebReply{404, {{"content-type", "text/plain; charset=utf-8"},
                                                       {"content-length", "36"}}}));
    EXPECT_EQ(body_of(out), "NOT_FOUND: served resource gone.txt\n");

    // Errors other than a missing file give 500 with the system's own text. Handing over the error
    // code directly avoids relying on file permissions, which do not hold back a root user.
    const WebAnswer other = web_unreadable_file_answer(WebFileBody{missing, 0, 1},
                                                       std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(other.status, 500);
    EXPECT_EQ(std::get<std::string>(other.body),
              "READ_FAIL: " + std::make_error_code(std::errc::permission_denied).message() + "\n");
}

TEST(WebOwnerFetch, StopsAtOnceWhenAWriteOrAReadFails) {
    FakeNode node;
    // 200,000 bytes make four pieces (three of 65,536 and one of 3,392). Write 0 is the head and
    // write 2 the second piece, so two more pieces and the closing record are still to come when
    // the failure happens.
    node.answer = WebAnswer{200, {}, pattern(200'000)};
    // The second piece's write fails: nothing after it, no closing record.
    Written out = fetch(node, Web{"/nodeb/x", std::nullopt, false, std::nullopt}, 2);
    EXPECT_EQ(out.records.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<WebChunk>(out.records.back()));
    EXPECT_EQ(out.outcome.kind, WebServeOutcome::Kind::Broken);

}

// What stands at a served file's name and is no regular file is refused
// before the head, at once (a FIFO would otherwise hold the owner's stream for
// as long as nobody writes to it): the answer is the read failure's.
TEST(WebOwnerFetch, ADirectoryOrAFifoAtAServedFileIsAReadFailureAnswer) {
    FakeNode node;
    vyn::testing::ScratchDir dir;
    const auto fifo = dir.path() / "fifo";
    // Without the FIFO the second case would test a missing file, which is answered with 404
    // instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [path, said] : {std::pair{dir.path(), std::string("Is a directory")},
                                     std::pair{fifo, std::string("not a regular file (a FIFO)")}}) {
        node.answer = WebAnswer{200, {}, WebFileBody{path.string(), 0, 10}};
        Written out = fetch(node, Web{"/nodeb/x", std::nullopt, false, std::nullopt});
        ASSERT_FALSE(out.records.empty()) << path;
        const auto* reply = std::get_if<WebReply>(&out.records[0]);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 500) << path;
        EXPECT_EQ(out.outcome.status, 500) << path;
        // The kind tells whether the answer got through, the status what it said: an error page
        // delivered whole is still Sent.
        EXPECT_EQ(out.outcome.kind, WebServeOutcome::Kind::Sent) << path;
        std::string body;
        for (const auto& record : out.records)
            if (const auto* chunk = std::get_if<WebChunk>(&record)) body += *proto::b64_decode(chunk->data_b64);
        EXPECT_NE(body.find(said), std::string::npos) << path << ": " << body;
    }
}

TEST(WebOwnerFetch, AskerMustHostOneOfTheTargetsEndpoints) {
    // A message page: its owner or its sender must be the asker's.
    struct Case {
        std::vector<std::string> hosts;
        std::vector<std::string> hosted_by_asker;
        bool admitted;
    };
    // One match between the two lists is enough. An empty target list refuses everybody, unlike
    // the default target FakeNode returns for a plain path, which sets no hosting condition.
    const Case cases[] = {
        {{"owner", "sender"}, {"sender"}, true},
        {{"owner", "sender"}, {"owner"}, true},
        {{"owner", "sender"}, {}, false},
        {{}, {"owner"}, false},
    };
    for (const auto& c : cases) {
        // Returns several targets and no single endpoint, a mix that FakeNode's route_endpoint
        // cannot express. The policy keeps its default and admits, so the hosting check alone
        // decides each case.
        struct Node : FakeNode {
            std::vector<std::string> targets, asker_hosts;
            WebRouteTarget web_route(std::string_view) override { return {std::nullopt, targets}; }
            bool endpoint_hosted_by(std::string_view endpoint, std::string_view) override {
                return std::ranges::find(asker_hosts, endpoint) != asker_hosts.end();
            }
        } node;
        node.targets = c.hosts;
        node.asker_hosts = c.hosted_by_asker;
        node.answer = WebAnswer{200, {}, std::string("body")};
        const Written out = fetch(node, Web{"/nodeb/m/ABCDEFGH", std::nullopt, false, std::nullopt});
        EXPECT_EQ(out.outcome.kind, c.admitted ? WebServeOutcome::Kind::Sent : WebServeOutcome::Kind::Refused);
    }
}

TEST(WebOwnerServeFor, AnswersTheFirstCheckThatFailsInOrder) {
    const WebErr denied{std::string(web_access_denied_text), true};
    // The lifetime is 86,400,000 ms, one day.
    const ServeFor good{"/home/u/r.pdf", "planner", 86'400'000, "m-1"};
    struct Case {
        const char* name;
        ServeFor request;
        void (*set)(FakeNode&);
        std::variant<ServeForReply, WebErr> expected;
        // True for the last two cases although they end in an error: the host name and the docs
        // port are needed only for the URL, after the entry has been recorded.
        bool recorded;
    };
    // Each case breaks one step and expects that step's answer. A request without an origin is
    // denied, and a Windows path counts as not absolute. The registry's refusal is passed on word
    // for word, whereas its failure gets the SERVE_FOR_FAILED prefix.
    const Case cases[] = {
        {"served", good, [](FakeNode&) {}, ServeForReply{"http://localhost:8080/box/f/r.pdf", "r.pdf"}, true},
        {"policy refuses", good,
         [](FakeNode& n) {
             n.admits = false;
             // A second fault, to pin the order: the answer must be the denial and not
             // SERVE_FOR_MISSING, so a refused asker does not learn whether the file exists.
             n.found = false;
         },
         denied, false},
        {"audience elsewhere", good, [](FakeNode& n) { n.hosted = false; }, denied, false},
        {"no origin", ServeFor{good.path, good.audience, good.ttl_ms, std::nullopt}, [](FakeNode&) {}, denied,
         false},
        {"origin not tied", good, [](FakeNode& n) { n.ties = false; }, denied, false},
        {"relative path", ServeFor{"r.pdf", "planner", 1, "m-1"}, [](FakeNode&) {},
         WebErr{std::string(serve_for_path_text), false}, false},
        {"windows path", ServeFor{"C:\\Users\\u\\r.pdf", "planner", 1, "m-1"}, [](FakeNode&) {},
         WebErr{std::string(serve_for_path_text), false}, false},
        {"nothing there", good, [](FakeNode& n) { n.found = false; },
         WebErr{"SERVE_FOR_MISSING: /home/u/r.pdf", false}, false},
        {"registry fails", good, [](FakeNode& n) { n.registry = registry_answer::Failed{"disk full"}; },
         WebErr{"SERVE_FOR_FAILED: disk full", false}, false},
        {"registry refuses", good,
         [](FakeNode& n) { n.registry = registry_answer::Refused{"SERVE_REFUSED: not a file"}; },
         WebErr{"SERVE_REFUSED: not a file", false}, false},
        {"registry says else", good, [](FakeNode& n) { n.registry = registry_answer::Other{}; },
         WebErr{std::string(serve_for_unexpected_text), false}, false},
        {"no host name", good, [](FakeNode& n) { n.host.reset(); },
         WebErr{std::string(web_node_unknown_text), false}, true},
        {"no docs port", good, [](FakeNode& n) { n.port = std::unexpected("no daemon.json"); },
         WebErr{"DOCS_PORT_DISCOVERY_FAILED: no daemon.json", false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node;
        c.set(node);
        EXPECT_EQ(serve_for_answer(c.request, "nodea", node, 1000), c.expected);
        EXPECT_EQ(node.recorded, c.recorded);
    }
    FakeNode node;
    serve_for_answer(good, "nodea", node, 1000);
    // The access checks all come before the disk is looked at, and the entry is recorded last but
    // for the URL. The host name is asked for at the end here, while a fetch needs it first.
    EXPECT_EQ(node.calls, (std::vector<std::string>{"access nodea -", "hosted planner nodea", "origin",
                                                    "found", "record", "host"}));
}

TEST(WebOwnerStream, AnswersTheFirstLineWithOneFinishingRecord) {
    const WebErr bad{std::string(web_bad_request_text), false};
    // A record of a valid kind that is no request, such as web_reply, gets the same answer as
    // broken JSON. A serve_for without an origin does parse, so it reaches the checks and is
    // denied there. In the last case the served name is the registry's "r.pdf", not taken from
    // "/p".
    const std::pair<const char*, WebRecord> cases[] = {
        {R"({"kind":"serve_for","path":"/p","audience":"planner","ttl_ms":-1,"origin":"m"})", bad},
        {R"({"kind":"serve_for","path":"/p","ttl_ms":1,"origin":"m"})", bad},
        {R"({"kind":"web_reply","status":200,"headers":[]})", bad},
        {R"({"kind":"web"})", bad},
        {"not json", bad},
        {"", bad},
        {R"({"kind":"serve_for","path":"/p","audience":"planner","ttl_ms":1})",
         WebErr{std::string(web_access_denied_text), true}},
        {R"({"kind":"serve_for","path":"/p","audience":"planner","ttl_ms":1,"origin":"m"})",
         ServeForReply{"http://localhost:8080/box/f/r.pdf", "r.pdf"}},
    };
    for (const auto& [line, expected] : cases) {
        FakeNode node;
        FakeStream stream;
        web_serve_stream(line, "nodea", node, stream, 1000);
        EXPECT_EQ(stream.out.records, std::vector<WebRecord>{expected}) << line;
        EXPECT_EQ(stream.out.finished, std::vector<bool>{true}) << line;
    }
    FakeNode node;
    node.answer = WebAnswer{200, {}, std::string("page")};
    FakeStream stream;
    const auto outcome =
        web_serve_stream(R"({"kind":"web","path":"/nodeb/","head":true})", "nodea", node, stream, 1000);
    // The head flag drops the body "page", and an empty header list stays empty: no content-length
    // is added.
    EXPECT_EQ(stream.out.records, (std::vector<WebRecord>{WebReply{200, {}}, WebDone{}}));
    EXPECT_EQ(web_serve_outcome_text(outcome), "Sent { status: 200, bytes: 0 }");
    // Quotes, backslashes and newlines in the message are escaped, so the outcome text stays on
    // one line.
    EXPECT_EQ(web_serve_outcome_text(WebServeOutcome{WebServeOutcome::Kind::Failed, 0, 0, "a \"b\"\\\n", false, {}, {}}),
              "Failed(\"a \\\"b\\\"\\\\\\n\")");
}

}  // namespace
}  // namespace vyn::net::webmsg::owner_test
