// The reporting verbs: keyword hints over a session's seen set on disk, the
// sensory emission's refusals and outcomes over stand-in lookups, the
// attached-node rule, node labels from registry files, drop files and the
// endpoint-info record's form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/api/reporting.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::reporting_test {

namespace fs = std::filesystem;
using runtime::manifest::Hint;
using runtime::manifest::Manifest;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// Writes the text byte for byte, replacing any earlier content, and makes missing parent
// directories so that tests can name nested files directly.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The default name "ad" is what turns up in the expected hint texts below; only the shell test
// passes another.
Manifest with_hints(std::vector<Hint> hints, std::string name = "ad") {
    Manifest m;
    m.adapter.name = std::move(name);
    m.hints = std::move(hints);
    return m;
}

TEST(HintDigest, SixteenHexDigitsThatChangeWithEveryField) {
    // The fields are the keywords, the text and the flag that makes the keywords regular
    // expressions. Each edit below changes one of them.
    const Hint base{{"deploy", "ship"}, "text", false};
    const auto digest = hint_digest(base);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hint_digest(base), digest);
    // {"deployship"} holds the same letters as {"deploy", "ship"}, so the boundary between
    // keywords has to count in the digest. The last edit adds a byte that is not valid UTF-8,
    // which must neither be dropped nor stop the digest.
    const std::vector<Hint> edits = {
        {{"deploy"}, "text", false},
        {{"deploy", "ship"}, "text!", false},
        {{"deploy", "ship"}, "text", true},
        {{"deployship"}, "text", false},
        {{"deploy\xff", "ship"}, "text", false},
    };
    for (const auto& edit : edits) EXPECT_NE(hint_digest(edit), digest);
}

TEST(AdapterHints, FirstUnseenMatchOncePerSessionInDeclaredOrder) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    // Both hints match "Deploy" whatever its case, the second through its second keyword. The
    // returned text quotes the keyword as declared, "deploy" or "DEPLOY", not as it was typed.
    auto manifest = with_hints({{{"deploy"}, "use the pipeline", false}, {{"ship", "DEPLOY"}, "tag first", false}});

    EXPECT_EQ(adapter_hint_pick(manifest, "s1", "time to Deploy now"),
              "keyword hint for VYN adapter ad: \"deploy\"-->use the pipeline");
    // The first is seen; the second matches the same words next time.
    EXPECT_EQ(adapter_hint_pick(manifest, "s1", "time to Deploy now"),
              "keyword hint for VYN adapter ad: \"DEPLOY\"-->tag first");
    // Both matching hints are now in the session's seen file, so the same words bring nothing
    // more.
    EXPECT_EQ(adapter_hint_pick(manifest, "s1", "time to Deploy now"), std::nullopt);
    // Another session starts afresh.
    EXPECT_TRUE(adapter_hint_pick(manifest, "s2", "deploy"));

    // An edited hint is a new hint.
    manifest.hints[0].text = "use the new pipeline";
    // The seen key comes from the digest, which covers the text. The new text gives a new key, and
    // the hint is offered again in s1 although its keyword is unchanged.
    EXPECT_EQ(adapter_hint_pick(manifest, "s1", "deploy"),
              "keyword hint for VYN adapter ad: \"deploy\"-->use the new pipeline");

    // Three keys were stored for s1: the first hint, the second and the edited first. Joined by
    // newlines without a final one, they make two newlines.
    const auto seen = read_file(tmp.path / "sessions" / "s1" / "hints-seen");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2);
    EXPECT_FALSE(seen.ends_with("\n"));
}

TEST(AdapterHints, RegexKeywordsAndAPatternThatDoesNotCompile) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    // The first pattern has an open group and cannot compile. That hint is passed over without
    // ending the search, so the next one still gets its chance at "v12".
    auto manifest = with_hints({{{"(unclosed"}, "never", true}, {{"v[0-9]+"}, "versions", true}});
    EXPECT_EQ(adapter_hint_pick(manifest, "a/b:c", "bump to v12"),
              "keyword hint for VYN adapter ad: \"v[0-9]+\"-->versions");
    EXPECT_TRUE(fs::exists(tmp.path / "sessions" / "a_b_c" / "hints-seen"));
    // The input is the broken pattern letter for letter, and still nothing matches: a regex
    // keyword that fails to compile is not tried as plain text.
    EXPECT_EQ(adapter_hint_pick(manifest, "x", "(unclosed"), std::nullopt);
}

// The last argument chooses between a teaser, which names the keyword but holds back the text, and
// the full hint. Each form keeps its own seen key, so showing the teaser does not use up the full
// text.
TEST(ShellHints, TeaserAndFullAreSeenApart) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    auto manifest = with_hints({{{"scan"}, "use --fast", false}}, "usb-scan");
    EXPECT_EQ(shell_hint_pick(manifest, "s", "please scan it", "usb-scan", true),
              "the usb-scan shell has a hint about \"scan\". `vyn adapter hints usb-scan` if you want to see it.");
    // The teaser is spent after one showing, while the full form of the same hint is still to come
    // on the next call.
    EXPECT_EQ(shell_hint_pick(manifest, "s", "please scan it", "usb-scan", true), std::nullopt);
    EXPECT_EQ(shell_hint_pick(manifest, "s", "please scan it", "usb-scan", false),
              "keyword hint for VYN shell adapter usb-scan: \"scan\"-->use --fast");
    // The adapter picker's key (the bare digest) is apart from both.
    EXPECT_TRUE(adapter_hint_pick(manifest, "s", "scan"));
}

TEST(HintVerb, RefusesWithoutAManifestAndReadsStdinOnlyWhenThereAreHints) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    int reads = 0;
    // Makes a reader that counts its calls. The text is captured by copy because the parameter is
    // gone once stdin_of returns; the counter is captured by reference so that all readers share
    // it.
    const auto stdin_of = [&](std::optional<std::string> text) {
        return [&reads, text] {
            ++reads;
            return text;
        };
    };
    proto::StringSink out, err;
    EXPECT_EQ(api_hint(nullptr, "s", stdin_of("deploy"), &out, &err), 1);
    EXPECT_EQ(err.str(), "NO_MANIFEST: hint needs --manifest\n");

    const auto none = with_hints({});
    // With no hints to match, the verb returns before it reads. A read here would have to wait for
    // input that could not change the result.
    EXPECT_EQ(api_hint(&none, "s", stdin_of("deploy"), &out, &err), 0);
    EXPECT_EQ(reads, 0);

    const auto manifest = with_hints({{{"deploy"}, "t", false}});
    // Empty input and input that could not be had are treated alike: exit 0 and no output.
    EXPECT_EQ(api_hint(&manifest, "s", stdin_of(""), &out, &err), 0);
    EXPECT_EQ(api_hint(&manifest, "s", stdin_of(std::nullopt), &out, &err), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(api_hint(&manifest, "s", stdin_of("deploy"), &out, &err), 0);
    EXPECT_EQ(out.str(), "keyword hint for VYN adapter ad: \"deploy\"-->t\n");
    // Both sinks are shared by all the calls, so seeing only the first refusal here shows that
    // none of the later calls wrote an error.
    EXPECT_EQ(err.str(), "NO_MANIFEST: hint needs --manifest\n");
}

// Shells sh1 (token "t1") and sh2 (token "t2") of owner a1.
struct EmitWorld {
    // Maps a shell to the name of its adapter. Erasing an entry is how a test makes the shell's
    // record unreadable.
    std::map<std::string, std::string> adapters = {{"sh1", "scan"}, {"sh2", "scan"}};
    std::optional<Manifest> manifest;
    // Both the answer deliver_live gives and the condition for keeping the body, so `delivered`
    // stays empty while the owner is offline.
    bool live = false;
    std::string delivered;

    EmitWorld() {
        Manifest m;
        m.adapter.name = "scan";
        m.adapter.kind = runtime::manifest::AdapterKind::Shell;
        m.shell.emplace();
        m.shell->sensory.types = {"frame", "beep"};
        manifest = m;
    }
    // Most of these lambdas capture this, so the world must outlive the deps it hands out. In
    // return, changes to adapters, manifest or live take effect without building new deps.
    EmitDeps deps() {
        EmitDeps d;
        d.find_by_link_token = [](std::string_view token) -> std::optional<std::pair<std::string, std::string>> {
            if (token == "t1") return std::pair{std::string("a1"), std::string("sh1")};
            if (token == "t2") return std::pair{std::string("a1"), std::string("sh2")};
            return std::nullopt;
        };
        d.shell_adapter = [this](std::string_view, std::string_view shell) -> std::optional<std::string> {
            auto it = adapters.find(std::string(shell));
            if (it == adapters.end()) return std::nullopt;
            return it->second;
        };
        // Returns a copy whatever name is asked for; an empty manifest stands for an adapter that
        // is not registered.
        d.load_adapter = [this](std::string_view) { return manifest; };
        d.deliver_live = [this](std::string_view, std::string_view, std::string_view body) {
            // The body arrives as a view, so it is copied into a string for the test to look at
            // after the call.
            if (live) delivered = body;
            return live;
        };
        return d;
    }
};

struct Emitted {
    int code;
    std::string out, err;
};
// Runs the verb with fresh sinks, so each result holds the output of one call. The payload is
// fixed as "<p>" because its angle brackets show whether the event escapes it.
Emitted emit(EmitWorld& world, std::string id, std::string type, std::string token) {
    proto::StringSink out, err;
    const int code = api_emit(api_verb::Emit{std::move(id), std::move(type), "<p>", std::move(token)},
                              world.deps(), &out, &err);
    return {code, out.str(), err.str()};
}

TEST(EmitVerb, RefusalsInOrderWithExitOne) {
    EmitWorld world;
    EXPECT_EQ(emit(world, "sh1", "frame", "zz").err, "EMIT_REFUSED:sh1: no instance holds this link token\n");
    // The token is real but belongs to the sibling shell sh2. Having the same owner is not enough:
    // the token must resolve to the very shell that is named.
    const auto wrong = emit(world, "sh1", "frame", "t2");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err, "EMIT_REFUSED:sh1: the link token belongs to sh2\n");
    // The message may name the shell that holds the token but must not repeat the token itself.
    EXPECT_EQ(wrong.err.find("t2"), std::string::npos);

    world.adapters.erase("sh1");
    EXPECT_EQ(emit(world, "sh1", "frame", "t1").err, "EMIT_REFUSED:sh1: shell perch record unreadable\n");
    // A name with a suffix goes through whole: the refusals below print "scan:fast", not "scan".
    world.adapters["sh1"] = "scan:fast";

    // Keeps a copy so that the manifest can be put back after the reset further down.
    auto harness = world.manifest;
    world.manifest->adapter.kind = runtime::manifest::AdapterKind::Harness;
    // A manifest of the wrong kind gives the same refusal as having no manifest, which is the next
    // case.
    EXPECT_EQ(emit(world, "sh1", "frame", "t1").err, "EMIT_REFUSED:sh1: adapter scan:fast not registered\n");
    world.manifest.reset();
    EXPECT_EQ(emit(world, "sh1", "frame", "t1").err, "EMIT_REFUSED:sh1: adapter scan:fast not registered\n");
    world.manifest = harness;
    world.manifest->adapter.kind = runtime::manifest::AdapterKind::Shell;

    // Token, record and adapter are all in order by now, so the type alone causes this refusal. It
    // has a prefix of its own and lists the vocabulary in declared order.
    const auto unknown = emit(world, "sh1", "smell", "t1");
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "SENSORY_TYPE_UNKNOWN:smell: the shell's sensory vocabulary is [frame, beep]\n");
    // An empty vocabulary refuses the type; it does not mean that anything goes.
    world.manifest->shell->sensory.types.clear();
    EXPECT_EQ(emit(world, "sh1", "t", "t1").err,
              "SENSORY_TYPE_UNKNOWN:t: the shell's sensory vocabulary is []\n");
}

TEST(EmitVerb, LiveOwnerGetsTheSensoryEventAndAnOfflineOneDropsIt) {
    EmitWorld world;
    const auto dropped = emit(world, "sh1", "frame", "t1");
    // An owner who is not live is no error: the event is given up, a line on stdout says so, and
    // the exit code stays 0.
    EXPECT_EQ(dropped.code, 0);
    EXPECT_EQ(dropped.out, "SENSORY_DROPPED:sh1 type=frame (owner a1 not live — sensory is never spooled)\n");

    world.live = true;
    const auto delivered = emit(world, "sh1", "frame", "t1");
    EXPECT_EQ(delivered.code, 0);
    EXPECT_EQ(delivered.out, "SENSORY_DELIVERED:sh1 -> a1 type=frame\n");
    // The payload "<p>" arrives as "&lt;p&gt;", so its brackets cannot be taken for markup inside
    // the event element.
    EXPECT_EQ(world.delivered, "<EVENT type=\"sensory\" from=\"sh1\" sensory-type=\"frame\">&lt;p&gt;</EVENT>");
}

TEST(SessionNotices, ACompliantAdapterGetsNoShellsBriefButOthersDo) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    std::vector<std::string> queued;
    SessionNoticeDeps deps;
    // The brief is available for every endpoint, so an empty queue below can only come from the
    // compliance rule and not from a lack of text.
    deps.shells_brief = [](std::string_view) -> std::optional<std::string> { return "two shells"; };
    deps.queue_brief = [&](std::string_view endpoint, std::string_view brief) {
        queued.push_back(std::string(endpoint) + ":" + std::string(brief));
    };
    proto::StringSink err;
    Manifest compliant;
    compliant.io.emplace();
    compliant.io->compliance = true;
    session_start_notices_with("a1", &compliant, deps, &err);
    EXPECT_TRUE(queued.empty());

    // Has an io table but leaves compliance at its default, so the mere presence of the table does
    // not hold the brief back.
    Manifest plain;
    plain.io.emplace();
    session_start_notices_with("a1", &plain, deps, &err);
    // No manifest at all counts as not compliant. The brief is queued a second time for the same
    // endpoint, so it is not limited to once as notifications are.
    session_start_notices_with("a1", nullptr, deps, &err);
    EXPECT_EQ(queued, (std::vector<std::string>{"a1:two shells", "a1:two shells"}));
    EXPECT_EQ(err.str(), "");  // nothing pending to resurface
}

TEST(SessionNotices, PendingNotificationsResurfaceOnceEvenForACompliantAdapter) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    // The notification below is addressed to the subnet "lab", so that subnet is created in the
    // store first.
    ASSERT_TRUE(store::subnet_store_update([](store::SubnetStore& s) {
        EXPECT_TRUE(store::subnet_store_create(s, "lab", store::AccessMode::Open));
        return true;
    }));
    {
        // The inner block closes this database handle before the notices code looks for the
        // pending row.
        auto db = store::notifs_open(store::notifs_db_path_in(tmp.path));
        ASSERT_TRUE(db);
        auto epoch = store::epoch_open_at(tmp.path / "epoch");
        ASSERT_TRUE(store::notif_insert(*db, "node", epoch, "lab", "k", "f", "b", store::NotifScope::Subnet,
                                        std::nullopt, std::nullopt));
    }
    int briefs = 0;
    SessionNoticeDeps deps;
    deps.shells_brief = [](std::string_view) -> std::optional<std::string> { return "brief"; };
    deps.queue_brief = [&](std::string_view, std::string_view) { ++briefs; };
    Manifest compliant;
    compliant.io.emplace();
    compliant.io->compliance = true;
    proto::StringSink err;
    session_start_notices_with("a1", &compliant, deps, &err);
    // The last field is the number of rows surfaced, here the single one inserted above.
    EXPECT_EQ(err.str(), "NOTIFS_RESURFACED:a1:1\n");
    EXPECT_EQ(briefs, 0);
    // The sink is not emptied between the calls, so unchanged text means that the second start
    // added nothing.
    session_start_notices_with("a1", &compliant, deps, &err);
    EXPECT_EQ(err.str(), "NOTIFS_RESURFACED:a1:1\n") << "a row surfaces once per endpoint";
}

// The arguments are the attached node's id, whether the endpoint is controlled, the local id, the
// local reference and a label lookup.
TEST(AttachedNode, LocalRemoteControlledAndNone) {
    const NodeRefJson local{"box", "aa"};
    // Knows "bb" alone, so "aa" can get its label only from the local reference and "cc" gets
    // none.
    const auto labels = [](std::string_view id) -> std::optional<std::string> {
        if (id == "bb") return "laptop";
        return std::nullopt;
    };
    EXPECT_EQ(attached_node_ref("aa", false, "aa", local, labels), local);
    EXPECT_EQ(attached_node_ref("bb", false, "aa", local, labels), (NodeRefJson{"laptop", "bb"}));
    // An id without a label still yields a reference: the key is kept and the label stays null.
    EXPECT_EQ(attached_node_ref("cc", true, "aa", local, labels), (NodeRefJson{std::nullopt, "cc"}));
    // When no attached id is known, being controlled is enough to name the local node; without it,
    // as in the next line, there is no attached node.
    EXPECT_EQ(attached_node_ref(std::nullopt, true, "aa", local, labels), local);
    EXPECT_EQ(attached_node_ref(std::nullopt, false, "aa", local, labels), std::nullopt);
}

TEST(NodeLabels, LowerCasedIdsAndTheFirstLabelSeenWins) {
    TempDir tmp;
    // "ABCD" here and "abcd" in b.json become one id once lower-cased. The label from a.json stays
    // although the other has the higher epoch, 9 against 1: epochs are not compared.
    put(tmp.path / "a.json", R"({"by_id": {}, "node_labels": {"ABCD": {"label": "first", "epoch": 1}}})");
    put(tmp.path / "b.json", R"({"by_id": {}, "node_labels": {"abcd": {"label": "second", "epoch": 9},
                                                             "ef01": {"label": "other", "epoch": 1}}})");
    // A file that does not parse is passed over, and the labels read from the others are kept.
    put(tmp.path / "c.json", "{broken");
    const auto labels = node_label_map_in(tmp.path);
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"abcd", "first"}, {"ef01", "other"}}));
}

TEST(EndpointInfo, EveryKeyInOrderWithNulls) {
    // Adapter, attached node, project and cwd are left unset on purpose: each must appear as null
    // and not vanish from the record.
    EndpointInfoJson info;
    info.id = "a1";
    info.endpoint_type = "Agent";
    info.local_node = {std::nullopt, ""};
    info.subnets = {"lab"};
    info.activity = "idle";
    // value_or turns a failed rendering into an empty string, so the test reports a mismatch
    // instead of stopping on an exception.
    EXPECT_EQ(endpoint_info_json_text(info, false).value_or(""),
              R"({"id":"a1","endpoint_type":"Agent","adapter":null,"local_node":{"label":null,"key":""},)"
              R"("attached_node":null,"controlled":false,"project":null,"cwd":null,"subnets":["lab"],)"
              R"("activity":"idle"})");
    // Spaces and the tab around the name are trimmed off. A name of blanks alone, as below, gives
    // no label rather than an empty one.
    ScopedEnv name("COMPUTERNAME", "  box \t");
    EXPECT_EQ(local_node_ref().label, "box");
    ScopedEnv blank("COMPUTERNAME", "   ");
    EXPECT_EQ(local_node_ref().label, std::nullopt);
}

TEST(DropFile, FirstExistingCandidateElseTheFirst) {
    TempDir tmp;
    const auto b0 = tmp.path / "b0";
    const auto b1 = tmp.path / "b1";
    fs::create_directories(b0);
    put(b1 / "drops" / "a1-commune.md", "x");
    // Without a drop setting there is no candidate at all, even though b1 holds a file of that
    // name.
    EXPECT_EQ(drop_file_locate(b0, b1, std::nullopt, "a1-commune.md"), std::nullopt);
    // Base b0 is tried first and lacks the file, so b1's copy is taken. The number is the index of
    // the base it was found under.
    EXPECT_EQ(drop_file_locate(b0, b1, "drops", "a1-commune.md"), (DropFile{b1 / "drops" / "a1-commune.md", 1}));
    // Neither base has this file. The answer is the path under b0 with index 0, so a caller must
    // not take a returned path as proof that the file exists.
    EXPECT_EQ(drop_file_locate(b0, b1, "drops", "a1-signoff.md"), (DropFile{b0 / "drops" / "a1-signoff.md", 0}));
    // From here on both bases hold the file, and b0 wins by order alone.
    put(b0 / "drops" / "a1-commune.md", "y");
    EXPECT_EQ(drop_file_locate(b0, b1, "drops", "a1-commune.md"), (DropFile{b0 / "drops" / "a1-commune.md", 0}));
    // An absolute setting is the same candidate for both bases.
    const auto abs = (b1 / "drops").string();
    // Joining an absolute path to a base replaces the base, so b0 already leads to the directory
    // under b1 and the index is 0, not 1.
    EXPECT_EQ(drop_file_locate(b0, b1, abs, "a1-commune.md"), (DropFile{b1 / "drops" / "a1-commune.md", 0}));
    EXPECT_EQ(now_ms_text().find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace vyn::cli::api::reporting_test
