/*
 * Checks the daemon configuration in memory, without touching a file. daemon_config_parse turns
 * JSON text into a DaemonConfig or one error string, and daemon_config_render writes a
 * configuration back in a fixed layout that parses to an equal value. Absent keys take the values
 * of daemon_config_default, so that function and the empty document must agree. The last tests
 * cover the list edits, which change a DaemonConfig in place.
 */
#include "vyn/daemon/daemon_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyn::daemon {
namespace {

TEST(DaemonConfigParse, DefaultsAreTheDocumentedOnes) {
    const DaemonConfig d = daemon_config_default();
    EXPECT_EQ(d.pulse_period, Millis{5000});
    EXPECT_EQ(d.protection_window_ms, 2000u);
    EXPECT_EQ(d.crash_grace, Millis{2000});
    EXPECT_FALSE(d.full_auto_update);
    EXPECT_FALSE(d.relay_disabled);
    EXPECT_TRUE(d.peer_pump);
    EXPECT_EQ(d.registry_pump_period, Millis{30000});
    EXPECT_EQ(d.registry_evict_after, Millis{300000});
    EXPECT_EQ(d.notif_pump_period, Millis{15000});
    EXPECT_EQ(d.sync_pull_period, Millis{60000});
    EXPECT_EQ(d.update_check_period, Millis{3600000});
    EXPECT_EQ(d.worker_reap_ttl_secs, 86400u);
    // Used in a condition, an optional tells whether it is set, so even a stored 0 would fail
    // here: these settings must be absent, not zero.
    EXPECT_FALSE(d.auto_suspend_after_ms || d.resources_blurb || d.docs_port || d.lan_bootstrap_port);
    EXPECT_TRUE(d.detached_subnets.empty());
    EXPECT_TRUE(d.lookup_bootstrap.empty());  // nothing is looked up beyond the local network until set
    EXPECT_TRUE(d.relay_urls.empty() && !d.relay_username && !d.relay_password);  // no relay until set
    EXPECT_TRUE(d.startup_endpoints.empty());
    EXPECT_EQ(daemon_config_parse("{}"), d);
}

TEST(DaemonConfigParse, PresentKeysTakeTheirValuesAndTheRestDefault) {
    // One document covers the lenient side of parsing: unknown keys are skipped at the top level
    // and inside an endpoint, null stands for an absent key, and numbers sit at the ends of their
    // ranges.
    auto c = daemon_config_parse(R"({
        "registry_pump_period_ms": 10000, "unlisted": {"x": [1, 2]}, "pulse_period_ms": null,
        "relay": "disabled", "docs_port": 65535, "lan_bootstrap_port": 0, "auto_suspend_after_ms": 0,
        "update_check_period_ms": 18446744073709551615, "resources_blurb": "gpu box \u00e9",
        "detached_subnets": ["b", "a", "b"], "lookup_bootstrap": ["198.18.0.1:6881"],
        "relay_urls": ["turn:198.18.0.9:3478"], "relay_username": "u", "relay_password": "p",
        "startup_endpoints": [{"id": "e1", "adapter": "claude:fast", "cwd": "/src", "extra": 1},
                              {"id": "e2", "adapter": "codex", "cwd": null}]})");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->registry_pump_period, Millis{10000});
    EXPECT_EQ(c->pulse_period, Millis{5000});
    EXPECT_TRUE(c->relay_disabled);
    // Both ends of the port range are accepted, and the 0 below is a set value, distinct from an
    // absent port.
    EXPECT_EQ(c->docs_port, 65535);
    EXPECT_EQ(c->lan_bootstrap_port, 0);
    EXPECT_EQ(c->auto_suspend_after_ms, 0u);
    // This is the largest unsigned 64-bit number, so the period has to keep an unsigned count; a
    // signed one would turn it negative.
    EXPECT_EQ(c->update_check_period.count(), 18446744073709551615u);
    EXPECT_EQ(c->resources_blurb, "gpu box \xc3\xa9");
    // Parsing keeps order and repeats as written; duplicates go only when detached_subnets_apply
    // edits the list.
    EXPECT_EQ(c->detached_subnets, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(c->lookup_bootstrap, (std::vector<std::string>{"198.18.0.1:6881"}));
    EXPECT_EQ(c->relay_urls, (std::vector<std::string>{"turn:198.18.0.9:3478"}));
    EXPECT_EQ(c->relay_username, "u");
    EXPECT_EQ(c->relay_password, "p");
    EXPECT_EQ(c->startup_endpoints,
              (std::vector<StartupEndpoint>{{"e1", "claude:fast", "/src"}, {"e2", "codex", std::nullopt}}));
}

TEST(DaemonConfigParse, OnlyTheExactLowerCaseWordDisablesRelays) {
    // Any other string is accepted and leaves relays on. A value that is not a string is an error,
    // as the table of malformed documents shows with false.
    for (auto [word, disabled] : {std::pair{"disabled", true},
                                  {"Disabled", false},
                                  {"disabled ", false},
                                  {"default", false},
                                  {"", false}}) {
        // Doubled braces are fmt's escape for literal ones, so only the inner pair is filled in,
        // giving {"relay": "disabled"} for the first word.
        auto c = daemon_config_parse(fmt::format(R"({{"relay": "{}"}})", word));
        ASSERT_TRUE(c.has_value()) << word;
        EXPECT_EQ(c->relay_disabled, disabled) << word;
    }
}

TEST(DaemonConfigParse, EveryMalformedDocumentIsRefusedWhole) {
    // The expected messages say where the fault is: startup_endpoints[1].adapter for a bad value,
    // /startup_endpoints/0 for a repeated key. A repeated key is refused even when both values
    // agree. A null id counts as missing, but a null inside detached_subnets is a wrong type, and
    // 18446744073709551616 is one more than 64 bits can hold.
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {R"({"pulse_period_ms": "5000"})", "pulse_period_ms: expected an unsigned 64-bit integer"},
        {R"({"pulse_period_ms": 1, "pulse_period_ms": 1})", "duplicate key \"pulse_period_ms\" in /"},
        {R"({"startup_endpoints": [{"id": "a", "adapter": "x", "id": "a"}]})",
         "duplicate key \"id\" in /startup_endpoints/0"},
        {R"({"docs_port": 70000})", "docs_port: expected a port number from 0 to 65535"},
        {R"({"lan_bootstrap_port": -1})", "lan_bootstrap_port: expected a port number from 0 to 65535"},
        {R"({"startup_endpoints": [{"id": "a", "adapter": "x"}, {"id": "b"}]})",
         "startup_endpoints[1].adapter: missing"},
        {R"({"startup_endpoints": [{"adapter": "x"}]})", "startup_endpoints[0].id: missing"},
        {R"({"startup_endpoints": [{"id": null, "adapter": "x"}]})", "startup_endpoints[0].id: missing"},
        {R"({"startup_endpoints": [{"id": "a", "adapter": "x", "cwd": 3}]})",
         "startup_endpoints[0].cwd: expected a string"},
        {R"({"startup_endpoints": {}})", "startup_endpoints: expected an array"},
        {R"({"registry_evict_after_ms": -5})",
         "registry_evict_after_ms: expected an unsigned 64-bit integer"},
        {R"({"sync_pull_period_ms": 1.5})", "sync_pull_period_ms: expected an unsigned 64-bit integer"},
        {R"({"sync_pull_period_ms": 18446744073709551616})",
         "sync_pull_period_ms: expected an unsigned 64-bit integer"},
        {R"({"peer_pump": 1})", "peer_pump: expected true or false"},
        {R"({"relay": false})", "relay: expected a string"},
        {R"({"detached_subnets": ["a", null]})", "detached_subnets[1]: expected a string"},
        {"[]", "expected an object"},
        {"null", "expected an object"},
    };
    for (const auto& c : cases) {
        auto got = daemon_config_parse(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.fault) << c.text;
    }
    // An empty text, a second document after the first, a trailing comma and a byte that is not
    // UTF-8 are faults of the JSON itself, so only the refusal is checked and not its wording.
    for (const char* text : {"", "{} {}", R"({"a": 1,})", "{\"resources_blurb\": \"\xff\"}"}) {
        EXPECT_FALSE(daemon_config_parse(text).has_value()) << text;
    }
}

TEST(DaemonConfigRender, DefaultsWriteTheAlwaysPresentKeysInOrder) {
    auto text = daemon_config_render(daemon_config_default());
    ASSERT_TRUE(text.has_value());
    // The comparison is byte for byte, so it fixes key order, the two-space indent and the lack of
    // a final newline. Empty detached_subnets and startup_endpoints are written as [], while the
    // unset optional keys and the empty lookup and relay lists do not appear.
    EXPECT_EQ(*text,
              "{\n"
              "  \"pulse_period_ms\": 5000,\n"
              "  \"protection_window_ms\": 2000,\n"
              "  \"crash_grace_ms\": 2000,\n"
              "  \"full_auto_update\": false,\n"
              "  \"relay\": \"default\",\n"
              "  \"peer_pump\": true,\n"
              "  \"registry_pump_period_ms\": 30000,\n"
              "  \"registry_evict_after_ms\": 300000,\n"
              "  \"notif_pump_period_ms\": 15000,\n"
              "  \"sync_pull_period_ms\": 60000,\n"
              "  \"update_check_period_ms\": 3600000,\n"
              "  \"detached_subnets\": [],\n"
              "  \"worker_reap_ttl_secs\": 86400,\n"
              "  \"startup_endpoints\": []\n"
              "}");
}

TEST(DaemonConfigRender, OptionalKeysAndElementsKeepTheirPlaces) {
    DaemonConfig c;
    c.relay_disabled = true;
    // Zero is a set value, so the key must be written.
    c.auto_suspend_after_ms = 0;
    c.resources_blurb = "two GPUs";
    c.docs_port = 8080;
    c.lan_bootstrap_port = 9090;
    c.detached_subnets = {"lab"};
    // The second entry has no cwd, and its object must leave the key out where null might be
    // expected.
    c.startup_endpoints = {{"w", "claude:p", "/tmp/x"}, {"v", "codex", std::nullopt}};
    auto text = daemon_config_render(c);
    ASSERT_TRUE(text.has_value());
    // Optional keys have fixed places among the others: auto_suspend_after_ms and resources_blurb
    // come before detached_subnets, and the two ports come last.
    EXPECT_EQ(*text,
              "{\n"
              "  \"pulse_period_ms\": 5000,\n"
              "  \"protection_window_ms\": 2000,\n"
              "  \"crash_grace_ms\": 2000,\n"
              "  \"full_auto_update\": false,\n"
              "  \"relay\": \"disabled\",\n"
              "  \"peer_pump\": true,\n"
              "  \"registry_pump_period_ms\": 30000,\n"
              "  \"registry_evict_after_ms\": 300000,\n"
              "  \"notif_pump_period_ms\": 15000,\n"
              "  \"sync_pull_period_ms\": 60000,\n"
              "  \"update_check_period_ms\": 3600000,\n"
              "  \"auto_suspend_after_ms\": 0,\n"
              "  \"resources_blurb\": \"two GPUs\",\n"
              "  \"detached_subnets\": [\n"
              "    \"lab\"\n"
              "  ],\n"
              "  \"worker_reap_ttl_secs\": 86400,\n"
              "  \"startup_endpoints\": [\n"
              "    {\n"
              "      \"id\": \"w\",\n"
              "      \"adapter\": \"claude:p\",\n"
              "      \"cwd\": \"/tmp/x\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"v\",\n"
              "      \"adapter\": \"codex\"\n"
              "    }\n"
              "  ],\n"
              "  \"docs_port\": 8080,\n"
              "  \"lan_bootstrap_port\": 9090\n"
              "}");
    EXPECT_EQ(daemon_config_parse(*text), c);
}

TEST(DaemonConfigRender, TextThatIsNotUtf8IsASerialisationError) {
    DaemonConfig c;
    // The byte 0xFF cannot occur in UTF-8, and one such string deep inside the list makes the
    // whole render fail.
    c.startup_endpoints = {{"id", "adapter", std::string("/bad\xff")}};
    EXPECT_FALSE(daemon_config_render(c).has_value());
}

TEST(DaemonConfigEdits, StartupEntriesAreSetReplacedAndRemovedById) {
    DaemonConfig c;
    // False means that no entry had the id and one was appended; true means that an existing one
    // was replaced.
    EXPECT_FALSE(startup_endpoint_apply_set(c, {"a", "x", std::nullopt}));
    EXPECT_FALSE(startup_endpoint_apply_set(c, {"b", "y", "/b"}));
    // Pushed straight onto the list, because startup_endpoint_apply_set would replace the first
    // "a" and could not create a repeat.
    c.startup_endpoints.push_back({"a", "second", std::nullopt});
    // Only the first entry of a repeated id is replaced, in place.
    EXPECT_TRUE(startup_endpoint_apply_set(c, {"a", "z", "/z"}));
    EXPECT_EQ(c.startup_endpoints, (std::vector<StartupEndpoint>{
                                       {"a", "z", "/z"}, {"b", "y", "/b"}, {"a", "second", std::nullopt}}));
    // Ids are compared with case, so "A" is a new entry, the fourth. It also survives the removal
    // of "a" below.
    EXPECT_FALSE(startup_endpoint_apply_set(c, {"A", "case", std::nullopt}));
    EXPECT_EQ(c.startup_endpoints.size(), 4u);
    // Removal takes every entry of the id.
    EXPECT_TRUE(startup_endpoint_apply_remove(c, "a"));
    EXPECT_EQ(c.startup_endpoints,
              (std::vector<StartupEndpoint>{{"b", "y", "/b"}, {"A", "case", std::nullopt}}));
    EXPECT_FALSE(startup_endpoint_apply_remove(c, "a"));
}

TEST(DaemonConfigEdits, DetachedSubnetsKeepOneEntryAtTheEnd) {
    DaemonConfig c;
    // Attaching true to "lab" first takes out both copies and then adds one at the end, which is
    // why "y" moves ahead of it. With false the removal happens alone.
    c.detached_subnets = {"x", "lab", "y", "lab"};
    detached_subnets_apply(c, "lab", true);
    EXPECT_EQ(c.detached_subnets, (std::vector<std::string>{"x", "y", "lab"}));
    detached_subnets_apply(c, "lab", false);
    EXPECT_EQ(c.detached_subnets, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace vyn::daemon
