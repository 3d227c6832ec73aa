// The manifest schema: the "default" members it states, the structure the
// undeclared-key walk relies on, the labels of undeclared keys, and the walk's
// resolution rules on hand-made schemas.
#include "vyn/runtime/manifest/schema.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = SchemaJson;

// Every property of the root and of each definition, as "Record.key".
std::map<std::string, Json> defaults_of(const Json& schema) {
    std::map<std::string, Json> out;
    auto collect = [&](const std::string& record, const Json& def) {
        if (!def.contains("properties")) return;
        for (const auto& [key, p] : def["properties"].items())
            if (p.is_object() && p.contains("default")) out[record + "." + key] = p["default"];
    };
    collect("Manifest", schema);
    for (const auto& [name, def] : schema["$defs"].items())
        collect(name, def);
    return out;
}

TEST(ManifestSchema, StatesADefaultExactlyWhereWritingWouldStateIt) {
    const std::map<std::string, Json> want = {
        {"Adapter.kind", "harness"},
        {"Digest.strategy", "locate_normalize"},
        {"Hint.regex", false},
        {"Hook.can_inject", false},
        {"Io.compliance", false},
        {"Service.stop_grace_ms", 30000},
        {"SessionRole.detach", false},
        {"Shell.can_shutdown", false},
        {"Shell.ephemeral", false},
        {"Shell.persistent", false},
        {"Tunnel.enable", false},
        {"Update.self_verifies", false},
        {"UpdatePost.self_verifies", false},
    };
    EXPECT_EQ(defaults_of(manifest_schema()), want);
}

TEST(ManifestSchema, Structure) {
    const Json s = manifest_schema();
    EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(s["title"], "Manifest");
    EXPECT_EQ(s["required"], Json::array({"adapter"}));

    // properties in declaration order
    std::vector<std::string> keys;
    for (const auto& [k, v] : s["properties"].items())
        keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>(record_keys::manifest.begin(), record_keys::manifest.end()));

    const Json& defs = s["$defs"];
    std::set<std::string> names;
    for (const auto& [k, v] : defs.items())
        names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{
                         "Adapter",
                         "AdapterKind",
                         "Broadcast",
                         "CommandReceipt",
                         "Digest",
                         "DigestStrategy",
                         "Drive",
                         "EnvDirection",
                         "EnvVar",
                         "Hint",
                         "History",
                         "HistoryStrategy",
                         "Hook",
                         "IdleTranslationBinary",
                         "Identity",
                         "Inject",
                         "InjectMethod",
                         "Io",
                         "NowSignalSpec",
                         "OverCap",
                         "Sensory",
                         "Service",
                         "ServiceStart",
                         "Session",
                         "SessionIdSource",
                         "SessionRole",
                         "Shell",
                         "ShellApproval",
                         "ShellCapability",
                         "Transport",
                         "Tunnel",
                         "Update",
                         "UpdateAvenue",
                         "UpdatePost",
                     }));
    EXPECT_EQ(defs["Adapter"]["required"], Json::array({"name", "version", "min_vyn_core_version"}));
    EXPECT_EQ(defs["AdapterKind"]["enum"], Json::array({"harness", "shell"}));
    EXPECT_EQ(defs["Broadcast"]["enum"], Json::array({"subnet", "same-node", "none"}));
    EXPECT_EQ(s["properties"]["history"]["anyOf"],
              Json::parse(R"([{"$ref":"#/$defs/History"},{"type":"null"}])"));
    EXPECT_EQ(s["properties"]["hooks"]["additionalProperties"], Json::parse(R"({"$ref":"#/$defs/Hook"})"));
    EXPECT_EQ(s["properties"]["hints"]["items"], Json::parse(R"({"$ref":"#/$defs/Hint"})"));
    EXPECT_EQ(defs["Shell"]["properties"]["capabilities"]["additionalProperties"],
              Json::parse(R"({"$ref":"#/$defs/ShellCapability"})"));
    EXPECT_EQ(s["properties"]["strings"]["additionalProperties"], true);
    EXPECT_EQ(s["properties"]["profiles"]["additionalProperties"], true);
    // no record or key has a title, and every record and every key is described
    for (const auto& [name, def] : defs.items()) {
        EXPECT_FALSE(def.contains("title")) << name;
        EXPECT_TRUE(def.contains("description")) << name;
        if (!def.contains("properties")) continue;
        for (const auto& [key, prop] : def["properties"].items()) {
            EXPECT_TRUE(prop.contains("description")) << name << "." << key;
        }
    }
    for (const auto& [key, prop] : s["properties"].items()) EXPECT_TRUE(prop.contains("description")) << key;
    // every reference leads somewhere
    std::function<void(const Json&)> check_refs = [&](const Json& n) {
        if (n.is_object()) {
            if (n.contains("$ref")) {
                EXPECT_EQ(schema_resolve(n, s).size(), 1u) << n.dump();
            }
            for (const auto& [k, v] : n.items())
                check_refs(v);
        } else if (n.is_array()) {
            for (const auto& v : n)
                check_refs(v);
        }
    };
    check_refs(s);
}

TEST(ManifestUndeclaredKeys, Cases) {
    const std::string header = "[adapter]\nname = \"p\"\nversion = \"1\"\nmin_vyn_core_version = \"0\"\n";
    struct Case {
        std::string_view what;
        std::string toml;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"only declared keys", header + "[session.self]\ncommand = \"c\"\n[shell]\nspawn = \"s\"\n", {}},
        {"a top-level key", "colour = \"red\"\n" + header, {"colour"}},
        {"a top-level table, not looked into",
         header + "[future]\nx = 1\n[future.deeper]\ny = 2\n",
         {"[future]"}},
        {"inside [adapter]",
         header + "colour = 1\n[adapter.extra]\n",
         {"[adapter].colour", "[adapter.extra]"}},
        {"under a hook's event",
         header + "[hooks.Stop]\nfires = \"f\"\ncolour = 1\n",
         {"[hooks.Stop].colour"}},
        {"in the second hint",
         header + "[[hints]]\ntext = \"a\"\n[[hints]]\ntext = \"b\"\ncolour = 1\n",
         {"[hints].colour"}},
        {"anything in [strings] and in a profile",
         header + "[strings]\nanything = 1\n[strings.deep]\nx = 2\n[profiles.fast]\nwhatever = "
                  "3\n[profiles.fast.io]\n"
                  "unknown = 4\n",
         {}},
        {"ascending order within a table",
         "b = 1\na = 2\n" + header + "d = 1\nc = 2\n",
         {"a", "[adapter].c", "[adapter].d", "b"}},  // "a" < "adapter" < "b"
        {"an unknown role", header + "[session.worker]\ncommand = \"w\"\n", {"[session.worker]"}},
        {"inside an optional section",
         header + "[io]\ncompliance = true\n[io.now_signal]\nfilter = []\n",
         {"[io.now_signal].filter"}},
        {"under a capability and in [update.post]",
         header + "[shell]\nspawn = \"s\"\n[shell.capabilities.zoom]\nlevel = 1\n"
                  "[update]\navenue = \"delegated\"\n[update.post]\ncommand = \"c\"\nwhen = \"later\"\n",
         {"[shell.capabilities.zoom].level", "[update.post].when"}},
        {"under [env] and a hyphenated section",
         header + "[env.A]\ndirection = \"read\"\nextra = 1\n[message-idle-translation-binary]\nargs = []\n",
         {"[env.A].extra", "[message-idle-translation-binary].args"}},
        {"control characters in a key are escaped", "\"co\\u001blour\" = 1\n" + header, {"co\\u{1b}lour"}},
        {"a text that does not parse gives none", "[adapter\nname = 1\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manifest_undeclared_keys(c.toml), c.want) << c.what << "\n" << c.toml;
}

TEST(UndeclaredKeyLabel, Forms) {
    const std::vector<std::string> none, path = {"shell", "capabilities"};
    EXPECT_EQ(undeclared_key_label(none, "k", false), "k");
    EXPECT_EQ(undeclared_key_label(none, "k", true), "[k]");
    EXPECT_EQ(undeclared_key_label(path, "k", false), "[shell.capabilities].k");
    EXPECT_EQ(undeclared_key_label(path, "k", true), "[shell.capabilities.k]");
}

// The walk's rules on schemas that the generated one never has: references that
// lead nowhere, several "items", and additionalProperties false.
TEST(SchemaWalk, ResolutionRules) {
    const Json root = Json::parse(R"({
        "$defs": {
            "A": {"properties": {"a": {"type": "string"}}},
            "B": {"properties": {"a": {"$ref": "#/$defs/Nowhere"}, "b": {}}},
            "Closed": {"additionalProperties": false, "properties": {"c": {}}},
            "Open": {"additionalProperties": true, "properties": {"c": {}}},
            "Via": {"$ref": "#/$defs/A"}
        }
    })");
    const Json& defs = root["$defs"];
    EXPECT_THAT(schema_resolve(Json::parse(R"({"$ref":"#/$defs/Nowhere"})"), root), IsEmpty());
    EXPECT_THAT(schema_resolve(Json::parse(R"({"$ref":"other.json#/A"})"), root), IsEmpty());
    EXPECT_THAT(schema_resolve(Json::parse(R"({"$ref":"#/$defs/Via"})"), root), ElementsAre(&defs["A"]));

    // the first schema of a key met twice wins
    const auto merged =
        schema_object_shape(Json::parse(R"({"allOf":[{"$ref":"#/$defs/A"},{"$ref":"#/$defs/B"}]})"), root);
    ASSERT_EQ(merged.kind, SchemaShape::Kind::Declared);
    EXPECT_EQ(merged.declared.at("a"), &defs["A"]["properties"]["a"]);
    EXPECT_EQ(merged.declared.size(), 2u);
    EXPECT_EQ(schema_object_shape(defs["Closed"], root).kind, SchemaShape::Kind::Declared);
    EXPECT_EQ(schema_object_shape(defs["Open"], root).kind, SchemaShape::Kind::AnyKey);
    EXPECT_EQ(schema_object_shape(Json::object(), root).kind, SchemaShape::Kind::None);

    auto walk = [&](std::string_view text, const Json& node) {
        std::vector<std::string> path, out;
        auto v = parse_toml_value(text);
        EXPECT_TRUE(v);
        schema_walk(*v, node, root, path, out);
        EXPECT_TRUE(path.empty());
        return out;
    };
    EXPECT_EQ(walk("c = 1\nd = 2\n", defs["Closed"]), std::vector<std::string>{"d"});
    EXPECT_THAT(walk("c = 1\nd = 2\n", defs["Open"]), IsEmpty());
    // a key whose schema leads nowhere is not looked into
    EXPECT_THAT(walk("[a]\nzz = 1\n", defs["B"]), IsEmpty());
    const Json two_items = Json::parse(R"({"properties": {"l": {"anyOf": [
        {"items": {"$ref": "#/$defs/A"}}, {"items": {"$ref": "#/$defs/A"}}]}}})");
    EXPECT_THAT(walk("[[l]]\nzz = 1\n", two_items), IsEmpty());
    const Json one_item = Json::parse(R"({"properties": {"l": {"anyOf": [
        {"items": {"$ref": "#/$defs/A"}}, {"type": "null"}]}}})");
    EXPECT_EQ(walk("[[l]]\nzz = 1\n", one_item), std::vector<std::string>{"[l].zz"});
}

}  // namespace

}  // namespace vyn::runtime::manifest
