/*
 * Checks the JSON form of instances, node labels and whole subnet registries, read and written.
 * Records are strict about types, required fields and repeated fields but skip unknown keys, and
 * they can also be read as arrays with the fields in order. Writing is canonical: keys have a
 * fixed order and empty optional parts are left out. The registry tests build on the record tests,
 * since one bad nested record makes the whole document fail, and the directory loader then leaves
 * out a file that failed.
 */
#include "vyn/net/registry/registry_records.hpp"

#include <gtest/gtest.h>

#include "vyn/testing/scratch_dir.hpp"

namespace vyn::net::registry::records_test {
namespace {

const std::string node_a(64, 'a');

TEST(RegistryInstance, MinimalObjectReadsWithTheAsymmetricDefaultsAndGainsOnlyBound) {
    // Just the three required keys are given, so each check below that concerns another field
    // tests a default.
    auto instance = instance_from_text(R"({"node":"n","status":"Offline","epoch":7})");
    ASSERT_TRUE(instance.has_value()) << instance.error().text();
    EXPECT_EQ(instance->node, "n");
    EXPECT_EQ(instance->status, Status::Offline);
    EXPECT_EQ(instance->epoch, 7u);
    // bound is the one flag that is true when missing; the other two start as false.
    EXPECT_TRUE(instance->bound);
    EXPECT_FALSE(instance->harness_only);
    EXPECT_FALSE(instance->controlled);
    EXPECT_TRUE(instance->shell_adapters.empty());
    EXPECT_TRUE(instance->recent_projects.empty());
    // Default member values and reader defaults must agree, or a row built in code would differ
    // from the same row read from disk.
    EXPECT_EQ(*instance, (Instance{.node = "n", .status = Status::Offline, .epoch = 7}));
    EXPECT_EQ(instance_compact(*instance), R"({"node":"n","status":"Offline","epoch":7,"bound":true})");
}

TEST(RegistryInstance, WritesKeysInDeclarationOrderLeavingOutEmptiesAndFalseFlags) {
    // The values sit at the edges: the epoch is the largest 64-bit unsigned number, last_active_ms
    // is a present 0 and shell_adapters holds one empty string. All must be written, because
    // presence and list size decide, not whether the content looks empty.
    Instance full{.node = "n",
                  .status = Status::Suspended,
                  .epoch = 18446744073709551615u,
                  .resources = "blurb",
                  .last_active_ms = 0,
                  .shell_adapters = {""},
                  .node_label = "Lab",
                  .machine_id = "m",
                  .endpoint_type = "live_agent",
                  .bound = false,
                  .controller_node = "c",
                  .harness_only = true,
                  .adapter = "a",
                  .recent_projects = {"p"},
                  .controlled = true};
    const std::string text = instance_compact(full);
    EXPECT_EQ(text, R"({"node":"n","status":"Suspended","epoch":18446744073709551615,"resources":"blurb",)"
                    R"("last_active_ms":0,"shell_adapters":[""],"node_label":"Lab","machine_id":"m",)"
                    R"("endpoint_type":"live_agent","bound":false,"controller_node":"c","harness_only":true,)"
                    R"("adapter":"a","recent_projects":["p"],"controlled":true})");
    // Reading the text back gives an equal instance, so the largest epoch does not lose digits
    // through a floating-point number.
    EXPECT_EQ(instance_from_text(text), full);

    // Null is accepted for the optional fields and means absent. Written again, the nulls, the
    // false flags and the empty list vanish and bound is added.
    auto flags = instance_from_text(
        R"({"node":"n","status":"Active","epoch":1,"harness_only":false,"controlled":false,"shell_adapters":[],)"
        R"("last_active_ms":null,"resources":null})");
    ASSERT_TRUE(flags.has_value()) << flags.error().text();
    EXPECT_EQ(instance_compact(*flags), R"({"node":"n","status":"Active","epoch":1,"bound":true})");
}

TEST(RegistryInstance, RefusesWrongValuesRepeatsAndShortArrays) {
    struct Case {
        const char* text;
        const char* error_part;  // a part of the error text
    };
    // Status names are case-sensitive. The timestamp ending in 616 is one above the 64-bit maximum
    // and must not wrap to 0. Null is refused for lists, flags and node, though optional fields
    // take it.
    const Case cases[] = {
        {R"({"node":"n","status":"active","epoch":1})", "variant identifier"},
        {R"({"node":"n","status":3,"epoch":1})", "variant identifier"},
        {R"({"node":"n","status":"Active","epoch":1,"last_active_ms":-1})", "last_active_ms"},
        {R"({"node":"n","status":"Active","epoch":1,"last_active_ms":1.5})", "last_active_ms"},
        {R"({"node":"n","status":"Active","epoch":1,"last_active_ms":18446744073709551616})",
         "last_active_ms"},
        {R"({"node":"n","status":"Active","epoch":-1})", "epoch"},
        {R"({"node":"n","status":"Active","epoch":1,"shell_adapters":null})", "shell_adapters"},
        {R"({"node":"n","status":"Active","epoch":1,"recent_projects":[1]})", "recent_projects"},
        {R"({"node":"n","status":"Active","epoch":1,"bound":null})", "bound"},
        {R"({"node":null,"status":"Active","epoch":1})", "node"},
        {R"({"node":"n","status":"Active","epoch":1,"epoch":2})", "duplicate field `epoch`"},
        {R"({"status":"Active"})", "missing field `node`"},
        {R"(["n","Active"])", "struct Instance with 15 elements"},
        {R"("n")", "struct Instance"},
    };
    for (const Case& c : cases) {
        auto instance = instance_from_text(c.text);
        ASSERT_FALSE(instance.has_value()) << c.text;
        // A piece of the message is compared, so the wording around it may change, but it must
        // still name the field or type at fault.
        EXPECT_NE(instance.error().text().find(c.error_part), std::string::npos)
            << c.text << " gave " << instance.error().text();
    }
}

TEST(RegistryInstance, SkipsUnknownKeysAndReadsTheArrayForm) {
    // Unknown keys are skipped whatever their value, nested or repeated. offline_since counts as
    // one of them here, so an instance cannot bring its own clock.
    auto skipped = instance_from_text(
        R"({"x":{"y":[1,{"z":null}]},"node":"n","x":2,"status":"Active","epoch":3,"offline_since":5})");
    ASSERT_TRUE(skipped.has_value()) << skipped.error().text();
    EXPECT_EQ(*skipped, (Instance{.node = "n", .status = Status::Active, .epoch = 3}));

    // Position replaces the key: node, status and epoch come first and are required, and the
    // fields after them take their defaults when the array ends early.
    EXPECT_EQ(instance_from_text(R"(["n","Active",3])"),
              (Instance{.node = "n", .status = Status::Active, .epoch = 3}));
    // Nulls keep the places of absent optional fields, so the false in tenth place lands on bound.
    auto longer = instance_from_text(R"(["n","Dormant",3,"r",null,["s"],null,null,null,false])");
    ASSERT_TRUE(longer.has_value()) << longer.error().text();
    EXPECT_EQ(longer->resources, "r");
    EXPECT_EQ(longer->shell_adapters, std::vector<std::string>{"s"});
    EXPECT_FALSE(longer->bound);
    // The array has sixteen elements for fifteen fields; a surplus is refused and not ignored,
    // unlike an unknown key in the object form.
    EXPECT_FALSE(
        instance_from_text(R"(["n","Active",3,null,null,[],null,null,null,true,null,false,null,[],false,1])")
            .has_value());
}

TEST(RegistryNodeLabel, NeedsBothKeysInEitherForm) {
    // The unknown key x is skipped here too.
    EXPECT_EQ(node_label_from_text(R"({"label":"Lab","epoch":2,"x":1})"), (NodeLabel{"Lab", 2}));
    EXPECT_EQ(node_label_from_text(R"(["Lab",2])"), (NodeLabel{"Lab", 2}));
    EXPECT_EQ(node_label_compact(NodeLabel{"Lab", 2}), R"({"label":"Lab","epoch":2})");
    // A missing epoch, a repeated label, a short array and a bare number all fail: neither field
    // of a label has a default.
    for (const char* bad :
         {R"({"label":"Lab"})", R"({"label":"Lab","epoch":1,"label":"L"})", R"(["Lab"])", "1"})
        EXPECT_FALSE(node_label_from_text(bad).has_value()) << bad;
    EXPECT_NE(node_label_from_text(R"(["Lab"])").error().text().find("struct NodeLabel with 2 elements"),
              std::string::npos);
}

TEST(SubnetRegistryRecord, EmptyDocumentAndPrettyEmptyForm) {
    auto empty = subnet_registry_from_text("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, SubnetRegistry{});
    // The file form indents by two spaces, keeps empty maps as {} on one line and ends without a
    // newline.
    EXPECT_EQ(subnet_registry_file_text(SubnetRegistry{}), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
    // Both maps may be missing in the array form as well, so an empty array is an empty registry.
    EXPECT_EQ(subnet_registry_from_text("[]"), SubnetRegistry{});
}

TEST(SubnetRegistryRecord, KeysComeOutInByteOrderAndOfflineSinceStaysInMemory) {
    SubnetRegistry registry;
    // The ids are added out of order on purpose. In byte order "B" comes before "a", since
    // capitals have lower values, and "a" comes before the longer "ab".
    for (const char* id : {"ab", "a", "B"})
        registry.by_id[id].push_back(Instance{.node = node_a, .status = Status::Active, .epoch = 1});
    registry.node_labels["b"] = NodeLabel{"Two", 1};
    registry.node_labels["A"] = NodeLabel{"One", 1};
    // Filled so that the exact text below proves that the stamp is not written.
    registry.offline_since[{"a", node_a}] = 5;
    const std::string text = subnet_registry_compact(registry);
    const std::string instance = R"([{"node":")" + node_a + R"(","status":"Active","epoch":1,"bound":true}])";
    EXPECT_EQ(text, R"({"by_id":{"B":)" + instance + R"(,"a":)" + instance + R"(,"ab":)" + instance +
                        R"(},"node_labels":{"A":{"label":"One","epoch":1},"b":{"label":"Two","epoch":1}}})");
    auto back = subnet_registry_from_text(subnet_registry_file_text(registry));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->offline_since.empty());
    // The stamps are put back by hand before the comparison, because reading cannot restore what
    // was not written.
    back->offline_since = registry.offline_since;
    EXPECT_EQ(*back, registry);
    // The pairs drop the epoch and follow the key order of the map.
    EXPECT_EQ(registry_node_label_pairs(registry),
              (std::vector<std::pair<std::string, std::string>>{{"A", "One"}, {"b", "Two"}}));
    const SubnetRegistry copy = registry;
    EXPECT_EQ(copy.offline_since, registry.offline_since);
}

TEST(SubnetRegistryRecord, RepeatsInMapsKeepTheLaterEntryWhileRepeatsInRecordsFail) {
    // Keys of by_id and node_labels are data, so a repeat replaces the earlier entry whole: the
    // list with "x" is gone, not merged with "y". Epochs play no part either, as "New" wins with
    // the same epoch 1 as "Old".
    auto later = subnet_registry_from_text(
        R"({"by_id":{"e":[{"node":"x","status":"Active","epoch":1}],"e":[{"node":"y","status":"Dormant","epoch":2}]},)"
        R"("node_labels":{"y":{"label":"Old","epoch":1},"y":{"label":"New","epoch":1}},"offline_since":{"e":1}})");
    ASSERT_TRUE(later.has_value()) << later.error().text();
    ASSERT_EQ(later->by_id.size(), 1u);
    EXPECT_EQ(later->by_id["e"],
              (InstanceList{Instance{.node = "y", .status = Status::Dormant, .epoch = 2}}));
    EXPECT_EQ(later->node_labels["y"].label, "New");
    EXPECT_TRUE(later->offline_since.empty());

    // Field names, unlike map keys, may not repeat at any depth or in the array form. The rest are
    // one unknown status among good rows, a short instance array, an array in place of a map,
    // three elements for two fields, text after the document, and a byte order mark in front.
    const char* refused[] = {
        R"({"by_id":{},"by_id":{}})",
        R"({"by_id":{"e":[{"node":"x","status":"Active","epoch":1,"node":"y"}]}})",
        R"({"node_labels":{"y":{"label":"a","epoch":1,"epoch":2}}})",
        R"([{"e":[{"node":"x","status":"Active","epoch":1,"epoch":2}]}])",
        R"({"by_id":{"e":[{"node":"x","status":"Active","epoch":1},{"node":"x","status":"Gone","epoch":1}]}})",
        R"({"by_id":{"e":[["x","Active"]]}})",
        R"({"by_id":[]})",
        R"([{},{},{}])",
        R"({"by_id":{}} x)",
        "\xEF\xBB\xBF{}",
    };
    for (const char* text : refused)
        EXPECT_FALSE(subnet_registry_from_text(text).has_value()) << text;
    // Repeats of keys no record reads are skipped however often they come.
    EXPECT_TRUE(subnet_registry_from_text(
                    R"({"x":1,"x":2,"by_id":{"e":[{"node":"x","q":1,"q":2,"status":"Active","epoch":1}]}})")
                    .has_value());
}

TEST(SubnetRegistryRecord, ArrayFormsNestAndAnEmptyListKeepsItsId) {
    // The outer array holds by_id and then node_labels, and array forms may be used inside it for
    // instances and labels.
    auto registry = subnet_registry_from_text(R"([{"e":[["n","Active",3]],"f":[]},{"n":["Lab",4]}])");
    ASSERT_TRUE(registry.has_value()) << registry.error().text();
    EXPECT_EQ(registry->by_id["e"],
              (InstanceList{Instance{.node = "n", .status = Status::Active, .epoch = 3}}));
    // contains must be asked before operator[] is used, since operator[] would itself create "f"
    // and hide its loss.
    EXPECT_TRUE(registry->by_id.contains("f"));
    EXPECT_TRUE(registry->by_id["f"].empty());
    EXPECT_EQ(registry->node_labels["n"], (NodeLabel{"Lab", 4}));
}

TEST(SubnetRegistryFiles, FilesThatDoNotDecodeAreLeftOut) {
    testing::ScratchDir dir;
    testing::write_text(dir / "good.json", R"({"by_id":{"e":[{"node":"n","status":"Active","epoch":1}]}})");
    testing::write_text(dir / "bad.json", R"({"by_id":{"e":[{"node":"n","status":"active","epoch":1}]}})");
    testing::write_text(dir / "neg.json", R"({"by_id":{"e":[{"node":"n","status":"Active","epoch":-1}]}})");
    // The two bad files, one with a lower-case status and one with a negative epoch, do not stop
    // the load or leave empty registries behind.
    auto registries = registry_files_load(dir.path());
    ASSERT_EQ(registries.size(), 1u);
    // The key is the file name without its extension.
    EXPECT_EQ(registries.begin()->first, "good");
    EXPECT_EQ(registries.begin()->second.by_id.size(), 1u);
}

}  // namespace
}  // namespace vyn::net::registry::records_test
