// The stored form of access.json: the exact bytes written, what each omission
// rule leaves out, and which documents the reader refuses as a whole.
#include <gtest/gtest.h>

#include "access_test_support.hpp"
#include "vyn/policy/access/access_store.hpp"

namespace vyn::policy::access {
namespace {

using namespace testing;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// returns an empty string, so the caller's own comparison fails too instead of reading a missing
// value.
std::string render(const AccessStore& store) {
    auto text = access_store_render(store);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

// Each store is checked both ways: its text must match byte for byte, and reading that text must
// give the store back. A field that is written but not read, or the reverse, fails one of the two.
TEST(AccessFormat, WritesKeysInFieldOrderAndOmitsWhatIsEmpty) {
    struct Case {
        const char* name;
        AccessStore store;
        std::string want;
    };
    // Surfaces, origin and provenance keep their default values here, and the expected text has no
    // key for them.
    AccessStore node_deny;
    node_deny.node.rules.push_back(deny(Subject::node("abc")));

    AccessStore open_endpoint;
    open_endpoint.endpoints.push_back(endpoint_acl("e1", {}, blanket(AccessMode::Open)));

    AccessStore every_key;
    // A value that must not survive: the written text says 2 whatever the store holds.
    every_key.version = 7;  // every save writes 2
    // The surfaces are given as WEB, MSG and must be written in that order, since a rule's list is
    // not sorted. The per-surface map below is also given with WEB first but comes out with
    // DISCOVER first.
    AccessRule full = allow(Subject::sender_endpoint("alice"), {"WEB", "MSG"}, OriginQualifier::User);
    // The default, Manual, is left out of the text, so another value is needed to make the key
    // appear.
    full.provenance = Provenance::CodeRedeem;
    every_key.endpoints.push_back(endpoint_acl(
        "e1", {full},
        per_surface({{"WEB", AccessMode::Open}, {"DISCOVER", AccessMode::Closed}}, AccessMode::Closed)));
    every_key.node.rules.push_back(
        rule(Subject::subnet_wildcard("red"), RuleDecision::Deny, {}, OriginQualifier::Agent));
    every_key.captured_subnets.push_back(captured("red", AccessMode::Closed));
    // A captured subnet without modes keeps its row and loses only the modes key, because the row
    // itself records that the subnet was captured.
    every_key.captured_subnets.push_back(CapturedSubnetModes{"blue", {}});
    // An empty node list is still written as [], unlike an empty rule list, which is omitted.
    every_key.entries.push_back(AccessEntry{"e9", {}});
    // False is written out, while the empty store writes no such key, so unset and false are
    // different states.
    every_key.endpoints_can_grant_nodes = false;

    const Case cases[] = {
        {"nothing", AccessStore{}, "{\n  \"version\": 2\n}"},
        {"a node-wide deny for a node", node_deny,
         R"({
  "version": 2,
  "node": {
    "rules": [
      {
        "subject": {
          "kind": "node",
          "node": "abc"
        },
        "decision": "deny"
      }
    ]
  }
})"},
        {"an open endpoint", open_endpoint,
         R"({
  "version": 2,
  "endpoints": [
    {
      "endpoint": "e1",
      "modes": {
        "all": "open"
      }
    }
  ]
})"},
        {"every key", every_key,
         R"({
  "version": 2,
  "endpoints": [
    {
      "endpoint": "e1",
      "rules": [
        {
          "subject": {
            "kind": "sender-endpoint",
            "id": "alice"
          },
          "surfaces": [
            "WEB",
            "MSG"
          ],
          "origin": "user",
          "provenance": "code-redeem",
          "decision": "allow"
        }
      ],
      "modes": {
        "all": "closed",
        "per_surface": {
          "DISCOVER": "closed",
          "WEB": "open"
        }
      }
    }
  ],
  "node": {
    "rules": [
      {
        "subject": {
          "kind": "subnet-wildcard",
          "subnet": "red"
        },
        "origin": "agent",
        "decision": "deny"
      }
    ]
  },
  "captured_subnets": [
    {
      "subnet": "red",
      "modes": {
        "all": "closed"
      }
    },
    {
      "subnet": "blue"
    }
  ],
  "entries": [
    {
      "endpoint": "e9",
      "nodes": []
    }
  ],
  "endpoints_can_grant_nodes": false
})"},
    };
    for (const auto& c : cases) {
        const std::string text = render(c.store);
        EXPECT_EQ(text, c.want) << c.name;
        auto back = access_store_parse(text);
        ASSERT_TRUE(back) << c.name << ": " << back.error();
        // Reading sets two fields that the original does not have: the version the writer put
        // down, and the Loaded state. The expected copy takes both before the comparison.
        AccessStore want = c.store;
        want.version = 2;
        want.load_state = AccessLoadState::Loaded;
        EXPECT_EQ(*back, want) << c.name;
    }
}

// Unknown keys are passed over, but an unknown word, a missing required key or a repeated key
// refuses everything. Dropping just the bad rule would return a policy with one rule fewer, and
// that rule could be a deny.
TEST(AccessFormat, ReadsDefaultsAndRefusesTheWholeDocumentForOneBadPart) {
    const std::string rule_ok = R"({"subject":{"kind":"node","node":"n"},"decision":"allow"})";
    // Puts the rule text into an otherwise valid document, so the rule is the only possible cause
    // of a refusal.
    auto wrap = [](const std::string& rules) { return R"({"version":2,"node":{"rules":[)" + rules + "]}}"; };
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The key that holds a subject's name depends on its kind: a node subject needs node, so a
    // lone id is refused, while an id beside node is an ignored extra. The version bound is exact:
    // 4294967296 is one more than a 32-bit unsigned number can hold. A repeated key is refused
    // even when both values agree, as with version 2 given twice.
    const Case cases[] = {
        {"a minimal rule", wrap(rule_ok), true},
        {"an extra top-level key", R"({"version":2,"later":{"x":[1,2]}})", true},
        {"an extra key in a rule and a subject",
         wrap(R"({"subject":{"kind":"node","node":"n","id":"x"},"decision":"deny","note":1})"), true},
        {"no version at all", R"({})", true},
        {"a rule without a decision", wrap(R"({"subject":{"kind":"node","node":"n"}})"), false},
        {"a rule without a subject", wrap(R"({"decision":"allow"})"), false},
        {"a node subject stored under id", wrap(R"({"subject":{"kind":"node","id":"n"},"decision":"allow"})"),
         false},
        {"an unknown subject kind", wrap(R"({"subject":{"kind":"nodes","node":"n"},"decision":"allow"})"),
         false},
        {"an upper-case decision", wrap(R"({"subject":{"kind":"node","node":"n"},"decision":"Allow"})"),
         false},
        {"an unknown origin",
         wrap(R"({"subject":{"kind":"node","node":"n"},"origin":"bot","decision":"allow"})"), false},
        {"an unknown provenance",
         wrap(R"({"subject":{"kind":"node","node":"n"},"provenance":"auto","decision":"allow"})"), false},
        {"a repeated top-level key", R"({"version":2,"version":2})", false},
        {"a repeated per-surface key", R"({"node":{"modes":{"per_surface":{"MSG":"open","MSG":"closed"}}}})",
         false},
        {"a repeated key in a subject",
         wrap(R"({"subject":{"kind":"node","node":"n","node":"m"},"decision":"allow"})"), false},
        {"an unknown mode word", R"({"node":{"modes":{"all":"shut"}}})", false},
        {"a negative version", R"({"version":-1})", false},
        {"a version past 32 bits", R"({"version":4294967296})", false},
        {"surfaces that are not a list",
         wrap(R"({"subject":{"kind":"node","node":"n"},"surfaces":"MSG","decision":"allow"})"), false},
        {"an endpoint ACL without its endpoint", R"({"endpoints":[{"rules":[]}]})", false},
        {"not an object", R"([])", false},
        {"trailing text", R"({"version":2} x)", false},
    };
    for (const auto& c : cases) {
        auto parsed = access_store_parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.reads) << c.name;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty()) << c.name;
        }
    }

    // These defaults are the values the writer omits. The two sides have to change together, or a
    // saved rule would read back with another meaning.
    auto defaults = access_store_parse(wrap(rule_ok));
    ASSERT_TRUE(defaults);
    const AccessRule& r = defaults->node.rules.at(0);
    EXPECT_TRUE(r.surfaces.empty());
    EXPECT_EQ(r.origin, OriginQualifier::Any);
    EXPECT_EQ(r.provenance, Provenance::Manual);
    EXPECT_EQ(defaults->version, 2u);
    // A missing version reads as 0 and not as 2, so such a document can be told from a current
    // one.
    EXPECT_EQ(access_store_parse("{}")->version, 0u);
}

// MSG and msg are separate keys and both are written, although evaluation ignores case when it
// looks up a surface.
TEST(AccessFormat, APerSurfaceMapIsWrittenInByteOrder) {
    AccessStore store;
    store.node.modes = per_surface({{"WEB", AccessMode::Open},
                                    {"DISCOVER", AccessMode::Closed},
                                    {"msg", AccessMode::Open},
                                    {"MSG", AccessMode::Closed}});
    const std::string text = render(store);
    // The quotes are part of the search, so only a whole key matches and not a piece of a longer
    // string.
    const auto at = [&](std::string_view key) { return text.find("\"" + std::string(key) + "\""); };
    EXPECT_LT(at("DISCOVER"), at("MSG"));
    EXPECT_LT(at("MSG"), at("WEB"));
    EXPECT_LT(at("WEB"), at("msg"));  // upper case sorts before lower case
}

TEST(AccessFormat, TextThatIsNotUtf8CannotBeWritten) {
    AccessStore store;
    // The byte 0xff occurs in no valid UTF-8 text. Rendering reports an error instead of putting
    // in a replacement character, which would store the ACL under a different endpoint id.
    store.endpoints.push_back(endpoint_acl("e\xff", {}, blanket(AccessMode::Open)));
    EXPECT_FALSE(access_store_render(store));
}

}  // namespace
}  // namespace vyn::policy::access
