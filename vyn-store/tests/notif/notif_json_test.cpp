// The JSON form of a notification row, as notification streams carry it.
#include <gtest/gtest.h>

#include <string>

#include "vyn/store/notif/notif_json.hpp"

namespace vyn::store {
namespace {

// Leaves to_id, scope, coalesce_key and expires_ms at their defaults, so tests can see both that
// the writer omits them and what the reader fills in.
NotifRow sample() {
    NotifRow r;
    r.notif_id = "node1:4";
    r.subnet = "team";
    r.kind = "note";
    r.from_id = "alice";
    r.body = "hi \"there\"";
    r.created_ms = 10;
    r.seen = {"a", "b"};
    r.last_surfaced_ms = 12;
    return r;
}

// Stops after from_id because to_id, when set, is written between it and body.
const std::string head = R"("notif_id":"node1:4","subnet":"team","kind":"note","from_id":"alice",)";

TEST(NotifRowJson, TheWrittenForm) {
    NotifRow r = sample();
    // Fields at their defaults are left out: neither a null to_id nor "scope":"subnet" appears.
    EXPECT_EQ(notif_row_text(r),
              "{" + head +
                  R"("body":"hi \"there\"","created_ms":10,"dismissed":false,"seen":["a","b"],)"
                  R"("last_surfaced_ms":12})");
    r.to_id = "bob";
    r.dismissed = true;
    r.scope = NotifScope::Node;
    r.coalesce_key = "o:k";
    r.expires_ms = 99;
    EXPECT_EQ(notif_row_text(r),
              "{" + head +
                  R"("to_id":"bob","body":"hi \"there\"","created_ms":10,"dismissed":true,)"
                  R"("seen":["a","b"],"last_surfaced_ms":12,"scope":"node","coalesce_key":"o:k",)"
                  R"("expires_ms":99})");
    EXPECT_EQ(read_notif_row(notif_row_text(r)), r);
}

TEST(NotifRowJson, TheReadingRules) {
    // Has no closing brace, so that a case can append further keys before ending the object.
    const std::string tail = R"("body":"hi \"there\"","created_ms":10,"dismissed":false,"seen":["a","b"],)"
                             R"("last_surfaced_ms":12)";
    NotifRow plain = sample();
    // Equal to the sample on purpose: "seen" given as b, a, b must come back as a, b, sorted and
    // without the repeat.
    NotifRow sorted = plain;
    NotifRow addressed = plain;
    addressed.to_id = "bob";
    // The array form goes by position: ten values end at last_surfaced_ms, thirteen add scope,
    // coalesce_key and expires_ms, while nine and fourteen are refused. Null stands for an absent
    // to_id, coalesce_key or expires_ms but is refused for scope and body. Keys match by exact
    // case, so "Scope":"node" counts as unknown and the row stays in subnet scope.
    const struct {
        const char* what;
        std::string text;
        std::optional<NotifRow> want;  // none: refused
    } cases[] = {
        {"the written form", "{" + head + tail + "}", plain},
        {"scope subnet written out", "{" + head + tail + R"(,"scope":"subnet"})", plain},
        {"nulls where none is allowed",
         "{" + head + tail + R"(,"to_id":null,"coalesce_key":null,"expires_ms":null})", plain},
        {"an unknown key", "{" + head + tail + R"(,"colour":{"deep":[1]}})", plain},
        {"seen repeated and unsorted",
         "{" + head +
             R"("body":"hi \"there\"","created_ms":10,"dismissed":false,"seen":["b","a","b"],)"
             R"("last_surfaced_ms":12})",
         sorted},
        {"ten values", R"(["node1:4","team","note","alice",null,"hi \"there\"",10,false,["a","b"],12])",
         plain},
        {"thirteen values",
         R"(["node1:4","team","note","alice","bob","hi \"there\"",10,false,["a","b"],12,)"
         R"("subnet",null,null])",
         addressed},
        {"nine values", R"(["node1:4","team","note","alice",null,"hi",10,false,["a"]])", std::nullopt},
        {"fourteen values",
         R"(["node1:4","team","note","alice",null,"hi",10,false,[],12,"subnet",null,null,1])", std::nullopt},
        {"scope null", "{" + head + tail + R"(,"scope":null})", std::nullopt},
        {"scope of another word", "{" + head + tail + R"(,"scope":"peer"})", std::nullopt},
        {"a repeated key", "{" + head + tail + R"(,"kind":"other"})", std::nullopt},
        {"body null",
         "{" + head + R"("body":null,"created_ms":10,"dismissed":false,"seen":[],"last_surfaced_ms":1})",
         std::nullopt},
        {"no dismissed", "{" + head + R"("body":"b","created_ms":10,"seen":[],"last_surfaced_ms":1})",
         std::nullopt},
        {"a key in another case", "{" + head + tail + R"(,"Scope":"node"})", plain},
        {"created_ms negative",
         "{" + head +
             R"("body":"b","created_ms":-1,"dismissed":false,"seen":[],)"
             R"("last_surfaced_ms":1})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_notif_row(c.text);
        if (c.want) {
            // Stops the test before the dereference below and prints the reader's own reason for
            // the refusal.
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.what;
        } else {
            EXPECT_FALSE(got) << c.what;
        }
    }
    // Many fields are absent here; the error names the first of them in written order, the one
    // right after notif_id.
    auto refused = read_notif_row(R"({"notif_id":"x"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "struct NotifRow: missing field `subnet`");
}

}  // namespace
}  // namespace vyn::store
