// The serve probe records: exact lines, `serving` from the subnet store and
// the detached set, and the asker's reading, false when the stream ends
// without a reply.
#include "vyn/net/serveprobe/serve_probe_record.hpp"

#include <gtest/gtest.h>

#include "vyn/store/attachment_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::net::serveprobe {
namespace {

using namespace std::chrono_literals;
// Waits are given the time as an argument, so the tests step it forward from this fixed point and
// never sleep.
const std::chrono::steady_clock::time_point t0{};

TEST(ServeProbeRecord, HasExactlyItsTwoLineForms) {
    EXPECT_EQ(wire::ndjson_encode_line(ServeProbeRecord(ServeProbeRequest{"lab"})),
              "{\"kind\":\"request\",\"serve_probe\":\"lab\"}\n");
    EXPECT_EQ(wire::ndjson_encode_line(ServeProbeRecord(ServeProbeReply{true})),
              "{\"kind\":\"reply\",\"serving\":true}\n");
    auto read = [](std::string_view line) { return wire::ndjson_decode_line<ServeProbeRecord>(line); };
    // Key order does not matter and an unknown key is ignored, so a record with added fields can
    // still be read.
    EXPECT_EQ(read(R"({"serve_probe":"lab","x":1,"kind":"request"})"),
              ServeProbeRecord(ServeProbeRequest{"lab"}));
    // In order: a number for the name, a repeated key, a reply without `serving`, text where a
    // boolean belongs, and an unknown kind.
    for (const char* line :
         {R"({"kind":"request","serve_probe":7})",
          R"({"kind":"request","serve_probe":"a","serve_probe":"b"})", R"({"kind":"reply"})",
          R"({"kind":"reply","serving":"true"})", R"({"kind":"probe","serve_probe":"a"})"})
        EXPECT_FALSE(read(line).has_value()) << line;
}

TEST(ServeProbeServing, IsHeldAndNotDetached) {
    store::SubnetStore subnets;
    for (const char* name : {"lab", "home"}) {
        store::SubnetRecord record;
        record.name = name;
        subnets.subnets.push_back(record);
    }
    // "elsewhere" is detached but not held, which shows that the detached set can only take a
    // subnet away, never add one.
    const auto detached = store::attachment_store_from_list({"home", "elsewhere"});
    // Names are compared exactly, so "Lab" is not "lab".
    const std::pair<const char*, bool> cases[] = {
        {"lab", true}, {"home", false}, {"elsewhere", false}, {"missing", false}, {"Lab", false}, {"", false},
    };
    for (const auto& [name, serving] : cases) {
        EXPECT_EQ(serve_probe_serving(subnets, detached, name), serving) << name;
        EXPECT_EQ(serve_probe_reply(subnets, detached, ServeProbeRequest{name}), ServeProbeReply{serving});
    }
}

TEST(ServeProbeReading, TakesTheFirstReplyAndReadsAnEndWithoutOneAsFalse) {
    // The second stream has a false reply before a true one, so the first must win; the third
    // opens with a request, which is passed over.
    const std::pair<const char*, bool> cases[] = {
        {"{\"kind\":\"reply\",\"serving\":true}\n", true},
        {"{\"kind\":\"reply\",\"serving\":false}\n{\"kind\":\"reply\",\"serving\":true}\n", false},
        {"{\"kind\":\"request\",\"serve_probe\":\"lab\"}\n{\"kind\":\"reply\",\"serving\":true}\n", true},
    };
    for (const auto& [stream, serving] : cases) {
        wire::ReplyWait<ServeProbeReplyLine> wait(t0, 10s);
        // Asserted, because the next line reads the result without checking that there is one.
        ASSERT_TRUE(wait.on_data(stream, t0 + 1s).has_value()) << stream;
        EXPECT_EQ(serve_probe_reading(*wait.result()), serving) << stream;
    }
    // A reply without `serving` is not one: the stream then ends unanswered.
    wire::ReplyWait<ServeProbeReplyLine> ended(t0, 10s);
    EXPECT_FALSE(ended.on_data("{\"kind\":\"reply\"}\n", t0 + 1s).has_value());
    // An end without a reply is an answer, false, not an error.
    EXPECT_EQ(serve_probe_reading(*ended.on_end(t0 + 2s)), false);

    wire::ReplyWait<ServeProbeReplyLine> failed(t0, 10s);
    // A stream error keeps its text and stays apart from false: the asker learns that nothing was
    // established.
    EXPECT_EQ(serve_probe_reading(*failed.on_error("reset", t0 + 1s)), std::unexpected(std::string("reset")));
    wire::ReplyWait<ServeProbeReplyLine> silent(t0, 10s);
    // Time reaches exactly t0 + 10s, so the limit itself already counts as timed out.
    EXPECT_FALSE(serve_probe_reading(*silent.on_clock(t0 + 10s)).has_value());
}

}  // namespace
}  // namespace vyn::net::serveprobe
