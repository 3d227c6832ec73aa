// The view records of the read commands as their documents print: which
// absent field prints null and which leaves no key, per record, byte for byte;
// and the values their fill helpers derive (state words, kind words, heads).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/adapter_view.hpp"
#include "vyn/cli/groups/endpoint_access_view.hpp"
#include "vyn/cli/groups/endpoint_description_view.hpp"
#include "vyn/cli/groups/endpoint_view.hpp"
#include "vyn/cli/groups/grant_view.hpp"
#include "vyn/cli/groups/monic_view.hpp"
#include "vyn/cli/groups/notif_view.hpp"
#include "vyn/cli/groups/root_view.hpp"
#include "vyn/cli/groups/shell_view.hpp"
#include "vyn/cli/groups/trust_warning_view.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::cli {
namespace {

// The renderer's text carries no closing line break; it is added here, which is why each expected
// document ends in one. A failed render is recorded as a test failure and yields an empty string,
// so the error is never dereferenced as a value.
std::string pretty(const JsonDoc& doc) {
    auto text = render_json_view(doc);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text ? *text + "\n" : std::string();
}

// A record with the named fields set and the rest as its definition leaves them.
template <class R, class F>
R make(F set) {
    // `set` receives the record by reference after its default initialisers have run, so a case
    // states only the fields it needs and the expected text shows the defaults of the others.
    R record;
    set(record);
    return record;
}

// Goes the same two steps for any record type: the field table turns the record into a document,
// and the document is then rendered.
template <class R>
std::string pretty_record(const R& record) {
    return pretty(json_view_document(record));
}

TEST(ViewRecords, EscapesEmptiesAndOneClosingLineBreak) {
    AccessTargetJson target;
    target.endpoint = "a\nb \"q\" \x1f \xc3\xa9";
    // An empty object must print as {} on one line, just as the unset `open_by_surface_default`
    // prints as [], while a filled array puts each element on its own line.
    target.entities.push_back(JsonDoc::object());
    AccessRosterJson roster{{target}};
    EXPECT_EQ(pretty_record(roster),
              "{\n"
              "  \"targets\": [\n"
              "    {\n"
              "      \"endpoint\": \"a\\nb \\\"q\\\" \\u001f \xc3\xa9\",\n"
              "      \"locked\": false,\n"
              "      \"open_by_surface_default\": [],\n"
              "      \"entities\": [\n"
              "        {}\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

// Each record with every optional value absent: an absent value prints null
// where the record says so, and leaves no key where it is left out.
TEST(ViewRecords, AbsentFieldsPrintNullOrLeaveNoKey) {
    // `record` only labels a failure. `printed` is rendered while the table is being built, so the
    // loop at the end merely compares strings.
    struct Case {
        const char* record;
        std::string printed;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"WhoamiJson", pretty_record(WhoamiJson{}), "{\n  \"id\": null\n}\n"},
        {"SelfPinJson", pretty_record(make<SelfPinJson>([](auto& r) { r.id = "bob"; })),
         "{\n  \"id\": \"bob\",\n  \"status\": null,\n  \"ready\": null,\n  \"alive\": null,\n"
         "  \"unbound\": false,\n  \"description\": null,\n  \"psyche_host_error\": null\n}\n"},
        {"LocalPerchJson", pretty_record(make<LocalPerchJson>([](auto& r) {
             // Both kinds of absence meet in this record: `address` prints null, while seven
             // others, from `project` to `held_by_line`, leave no key. The three booleans are
             // plain values and print false.
             r.id = "bob";
             r.state = "corrupt";
         })),
         "{\n  \"id\": \"bob\",\n  \"state\": \"corrupt\",\n  \"address\": null,\n  \"ready\": false,\n"
         "  \"alive\": false,\n  \"unbound\": false\n}\n"},
        {"EndpointRowJson", pretty_record(make<EndpointRowJson>([](auto& r) {
             // `node_label` and `resources` print null here, but `endpoint_type` and `project`
             // leave no key; the next test fills them to show where they appear.
             r.id = "bob";
             r.node = "n1";
             r.status = "online";
         })),
         "{\n  \"id\": \"bob\",\n  \"node\": \"n1\",\n  \"node_label\": null,\n  \"status\": \"online\",\n"
         "  \"resources\": null\n}\n"},
        {"UnlistedRowJson", pretty_record(make<UnlistedRowJson>([](auto& r) {
             // `state` is not set here, so the printed UNLISTED is the record's own default.
             r.id = "eve";
             r.provenance = "recent-traffic";
             r.evidence = "seen";
         })),
         "{\n  \"id\": \"eve\",\n  \"node\": null,\n  \"provenance\": \"recent-traffic\",\n"
         "  \"state\": \"UNLISTED\",\n  \"evidence\": \"seen\",\n  \"presence\": null\n}\n"},
        {"EndpointListJson", pretty_record(EndpointListJson{}),
         "{\n  \"self\": null,\n  \"subnets\": [],\n  \"local\": [],\n  \"unlisted\": []\n}\n"},
        {"SubnetGroupJson", pretty_record(make<SubnetGroupJson>([](auto& r) { r.name = "lab"; })),
         "{\n  \"name\": \"lab\",\n  \"endpoints\": []\n}\n"},
        {"RoleJson", pretty_record(make<RoleJson>([](auto& r) { r.id = "bob"; })),
         "{\n  \"id\": \"bob\",\n  \"role\": null\n}\n"},
        {"DescriptionJson", pretty_record(make<DescriptionJson>([](auto& r) { r.id = "bob"; })),
         "{\n  \"id\": \"bob\",\n  \"description\": null\n}\n"},
        {"AccessRosterJson", pretty_record(AccessRosterJson{}), "{\n  \"targets\": []\n}\n"},
        {"GrantListJson", pretty_record(GrantListJson{}), "{\n  \"grants\": []\n}\n"},
        {"GrantJson", pretty_record(GrantJson{"spawn-shell", "bob", "n1", std::nullopt}),
         "{\n  \"capability\": \"spawn-shell\",\n  \"agent\": \"bob\",\n  \"node\": \"n1\",\n"
         "  \"qualifier\": null\n}\n"},
        {"MonicListJson", pretty_record(make<MonicListJson>([](auto& r) { r.owner = "bob"; })),
         "{\n  \"owner\": \"bob\",\n  \"monics\": []\n}\n"},
        {"MonicRowJson", pretty_record(monic_row_json("m1", std::nullopt, true)),
         "{\n  \"id\": \"m1\",\n  \"triggers\": null,\n  \"text\": null,\n  \"origin\": null,\n"
         "  \"set_ms\": null,\n  \"unreadable\": true\n}\n"},
        {"MonicCloneJson", pretty_record(make<MonicCloneJson>([](auto& r) {
             // The two lists differ on purpose: `copied` stays empty and prints as [], while
             // `kept_existing` with one element opens onto separate lines.
             r.from = "a";
             r.to = "b";
             r.kept_existing = {"m1"};
         })),
         "{\n  \"from\": \"a\",\n  \"to\": \"b\",\n  \"copied\": [],\n  \"kept_existing\": [\n    \"m1\"\n  "
         "]\n}\n"},
        {"TrustWarningJson", pretty_record(make<TrustWarningJson>([](auto& r) {
             // `overridden` is left alone to show that an unset boolean prints false and is not
             // dropped.
             r.owner = "bob";
             r.advisory = "x";
             r.sample = "y";
         })),
         "{\n  \"owner\": \"bob\",\n  \"overridden\": false,\n  \"advisory\": \"x\",\n  \"sample\": "
         "\"y\"\n}\n"},
        {"AdapterListJson", pretty_record(AdapterListJson{}), "{\n  \"adapters\": []\n}\n"},
        {"AdapterJson", pretty_record(make<AdapterJson>([](auto& r) {
             // `version` is the only optional value in this row and prints null.
             r.name = "c";
             r.kind = "harness";
             r.mode = "copy";
             r.source_dir = "/s";
         })),
         "{\n  \"name\": \"c\",\n  \"kind\": \"harness\",\n  \"mode\": \"copy\",\n  \"version\": null,\n"
         "  \"source_dir\": \"/s\",\n  \"active\": false\n}\n"},
        {"AdapterVersionJson", pretty_record(AdapterVersionJson{"c", "1.2"}),
         "{\n  \"adapter\": \"c\",\n  \"version\": \"1.2\"\n}\n"},
        {"AdapterHintsJson", pretty_record(make<AdapterHintsJson>([](auto& r) { r.adapter = "c"; })),
         "{\n  \"adapter\": \"c\",\n  \"hints\": []\n}\n"},
        {"AdapterHintJson", pretty_record(make<AdapterHintJson>([](auto& r) { r.text = "t"; })),
         "{\n  \"keywords\": [],\n  \"text\": \"t\",\n  \"regex\": false\n}\n"},
        {"AdapterServiceListJson", pretty_record(AdapterServiceListJson{}), "{\n  \"services\": []\n}\n"},
        {"ShellListJson", pretty_record(make<ShellListJson>([](auto& r) {
             r.owner = "bob";
             r.instantiable = {"bash"};
         })),
         "{\n  \"owner\": \"bob\",\n  \"shells\": [],\n  \"instantiable\": [\n    \"bash\"\n  ]\n}\n"},
        {"ShellJson", pretty_record(make<ShellJson>([](auto& r) {
             // A shell without an alias keeps the `alias` key with null, so its rows have the same
             // keys whether or not an alias was given.
             r.id = "bash-1";
             r.adapter = "bash";
             r.status = "online";
         })),
         "{\n  \"id\": \"bash-1\",\n  \"alias\": null,\n  \"adapter\": \"bash\",\n  \"status\": "
         "\"online\"\n}\n"},
        {"NotifListJson", pretty_record(NotifListJson{}), "{\n  \"notifs\": []\n}\n"},
        {"HowToJson", pretty_record(make<HowToJson>([](auto& r) {
             // `topic` prints null while `topics` lists the names: the two keys are independent,
             // and a document may carry both.
             r.topics = {"ready", "send"};
             r.body = "b";
         })),
         "{\n  \"topic\": null,\n  \"topics\": [\n    \"ready\",\n    \"send\"\n  ],\n  \"body\": "
         "\"b\"\n}\n"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every record whose form has
    // changed.
    for (const auto& c : cases)
        EXPECT_EQ(c.printed, c.expected) << c.record;
}

// The fields left out when absent appear, in table order, once they hold a
// value (false included: only an absent value leaves no key).
TEST(ViewRecords, LeftOutFieldsAppearInTableOrderWhenPresent) {
    // The values are given by position, so reordering the members of the record would shift them.
    // `ready` and `unbound` are present and false here and must print, whereas the empty
    // WhoamiJson above prints `id` alone.
    WhoamiJson who{"bob", "idle", false, true, false, "d"};
    EXPECT_EQ(pretty_record(who),
              "{\n  \"id\": \"bob\",\n  \"state\": \"idle\",\n  \"ready\": false,\n  \"alive\": true,\n"
              "  \"unbound\": false,\n  \"description\": \"d\"\n}\n");

    // Collects the keys in document order. Comparing the whole list catches a missing key, an
    // extra one and a changed order at once.
    const auto keys = [](const JsonDoc& doc) {
        std::vector<std::string> k;
        for (const auto& [key, value] : doc.items())
            k.push_back(key);
        return k;
    };
    // With every value given there are eleven keys. The same record printed seven with its
    // optional values absent; the four that join are those after `psyche_host_error`.
    SelfPinJson pin{"bob", "idle", true, true, false, "d", "e", "r", "t", "h", "/drop"};
    EXPECT_EQ(keys(json_view_document(pin)),
              (std::vector<std::string>{"id", "status", "ready", "alive", "unbound", "description",
                                        "psyche_host_error", "psyche_role_absent", "translation_fault",
                                        "host_error", "drop_dir"}));
    // Thirteen keys against six in the absent case. The number 5 is the value of
    // `held_by_line_since_ms`, which comes before `held_by_line` itself.
    LocalPerchJson perch{"bob", "idle", "127.0.0.1:1", true, true, false, "p", "busy", "h", "/drop", "t", 5, "w"};
    EXPECT_EQ(keys(json_view_document(perch)),
              (std::vector<std::string>{"id", "state", "address", "ready", "alive", "unbound", "project",
                                        "activity", "host_error", "drop_dir", "translation_fault",
                                        "held_by_line_since_ms", "held_by_line"}));
    // Seven keys against five before: `endpoint_type` and `project` follow `resources`.
    EndpointRowJson row{"bob", "n1", "lab-pc", "online", "r", "agent", "proj"};
    EXPECT_EQ(keys(json_view_document(row)),
              (std::vector<std::string>{"id", "node", "node_label", "status", "resources", "endpoint_type",
                                        "project"}));
    // Records nest: `self` turns from null into an object, and the row built above is reached
    // through its subnet group. Its `project` must survive two levels down, so the rule for
    // left-out fields holds inside lists too.
    EndpointListJson list;
    list.self = make<SelfPinJson>([](auto& r) { r.id = "bob"; });
    list.subnets = {SubnetGroupJson{"lab", {row}}};
    auto doc = json_view_document(list);
    EXPECT_EQ(doc["self"]["id"], "bob");
    EXPECT_EQ(doc["subnets"][0]["endpoints"][0]["project"], "proj");
}

// These rows arrive as finished JSON objects and not as records, and the array is the document's
// top level. No rows print as [], and an empty row among others prints as {}.
TEST(ViewRecords, StoreRowArraysPrintInTheSameForm) {
    EXPECT_EQ(pretty(json_view_rows({})), "[]\n");
    JsonDoc item = JsonDoc::object();
    item["kind"] = "subnet";
    item["subnet"] = "lab";
    item["rules"] = 2;
    EXPECT_EQ(
        pretty(json_view_rows({item, JsonDoc::object()})),
        "[\n  {\n    \"kind\": \"subnet\",\n    \"subnet\": \"lab\",\n    \"rules\": 2\n  },\n  {}\n]\n");
}

TEST(ViewRecords, NotifStateWordsAndHead) {
    // The first three members are the input and the last two the derived words. `body` also labels
    // a failing case, so each case has a different one.
    struct Case {
        bool dismissed;
        std::vector<std::string> seen;
        std::string body;
        std::string state, head;
    };
    // A dismissed notification says so even with one reader in `seen`; otherwise the word is fresh
    // for no readers and seen:N for N of them. The head is the body up to its first line feed,
    // less a carriage return just before it. A body that starts with a line feed therefore has an
    // empty head, and "ends\r", which has no line feed, keeps its carriage return.
    const std::vector<Case> cases{
        {false, {}, "one line", "fresh", "one line"},
        {false, {"a", "b"}, "first\nsecond", "seen:2", "first"},
        {true, {"a"}, "\nafter", "dismissed", ""},
        {false, {"a"}, "crlf\r\nnext", "seen:1", "crlf"},
        {false, {}, "ends\r", "fresh", "ends\r"},
    };
    for (const auto& c : cases) {
        // The other fields are the same in every case, because neither the state word nor the head
        // depends on them.
        store::NotifRow row;
        row.notif_id = "n1:5";
        row.subnet = "lab";
        row.kind = "k";
        row.from_id = "bob";
        row.dismissed = c.dismissed;
        row.seen = c.seen;
        row.body = c.body;
        auto n = notif_json(row);
        EXPECT_EQ(n.state, c.state) << c.body;
        EXPECT_EQ(n.head, c.head) << c.body;
    }
    // Only derived values reach the document: the body "hi\nthere" is printed as the head "hi",
    // and the list of readers shows up just as the word fresh.
    EXPECT_EQ(pretty_record(notif_json(make<store::NotifRow>([](auto& r) {
                  r.notif_id = "n1:5";
                  r.subnet = "lab";
                  r.kind = "k";
                  r.from_id = "bob";
                  r.body = "hi\nthere";
              }))),
              "{\n  \"notif_id\": \"n1:5\",\n  \"subnet\": \"lab\",\n  \"kind\": \"k\",\n"
              "  \"state\": \"fresh\",\n  \"from_id\": \"bob\",\n  \"head\": \"hi\"\n}\n");
}

TEST(ViewRecords, ReadableMonicRowCarriesItsRecord) {
    // The enumerators must come out as words: Content as "content" and KnockApprove as
    // "knock-approve".
    store::Monic m{"m1",
                   {store::Trigger{store::TriggerKind::Content, "deploy", true}},
                   "careful",
                   42,
                   store::MonicOrigin::KnockApprove};
    // The keys are the same six as in the unreadable row of the earlier table; only their values
    // differ.
    EXPECT_EQ(pretty_record(monic_row_json("m1", m, false)),
              "{\n  \"id\": \"m1\",\n  \"triggers\": [\n    {\n      \"kind\": \"content\",\n"
              "      \"pattern\": \"deploy\",\n      \"regex\": true\n    }\n  ],\n  \"text\": \"careful\",\n"
              "  \"origin\": \"knock-approve\",\n  \"set_ms\": 42,\n  \"unreadable\": false\n}\n");
    // An unreadable mark wins over a record that was handed along.
    auto row = json_view_document(monic_row_json("m1", m, true));
    // The record `m` has a trigger, so null here shows that the flag decides and not the presence
    // of a record.
    EXPECT_TRUE(row["triggers"].is_null());
    EXPECT_TRUE(row["unreadable"].get<bool>());
}

TEST(ViewRecords, AdapterRowsUseLowerCaseWordsAndDisplayPaths) {
    runtime::registry::AdapterRecord rec;
    rec.name = "bash";
    rec.kind = runtime::manifest::AdapterKind::Shell;
    rec.mode = runtime::registry::RecordMode::Pointer;
    // The byte 0xff cannot occur in UTF-8. In the displayed path it becomes the replacement
    // character, bytes ef bf bd, so one odd directory name does not make the whole listing fail to
    // render.
    rec.source_dir = "/src/\xff";
    rec.active = true;
    auto row = adapter_json(rec, std::nullopt);
    EXPECT_EQ(row.kind, "shell");
    EXPECT_EQ(row.mode, "pointer");
    EXPECT_EQ(row.source_dir, "/src/\xef\xbf\xbd");
    EXPECT_FALSE(row.version.has_value());
    // The same record is used again with the other kind and mode and, this time, a version, so
    // that both words of each pair are covered.
    rec.kind = runtime::manifest::AdapterKind::Harness;
    rec.mode = runtime::registry::RecordMode::Copy;
    row = adapter_json(rec, "1.0");
    EXPECT_EQ(row.kind, "harness");
    EXPECT_EQ(row.mode, "copy");
    // Only a fragment is searched for. Its six spaces are the indent of a field in an object
    // inside the `adapters` array, and the comma shows that more fields follow.
    EXPECT_NE(pretty_record(AdapterListJson{{row}}).find("      \"version\": \"1.0\",\n"), std::string::npos);
}

// Unlike an adapter's source path, role text is not repaired: the bad byte stays in the document,
// and rendering reports an error instead of printing altered text. The renderer is called directly
// because `pretty` would count that error as a test failure.
TEST(ViewRecords, TextThatIsNotUtf8FailsTheDocument) {
    auto text = render_json_view(json_view_document(make<RoleJson>([](auto& r) {
        r.id = "bob";
        r.role = "\xff";
    })));
    EXPECT_FALSE(text.has_value());
}

}  // namespace
}  // namespace vyn::cli
