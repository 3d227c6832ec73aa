// The admission pair driven by a substitute NetSecurity runner: network texts
// and the LAN scope as tables, rule satisfaction and the verdict's order, the
// evidence reader's refusals, and the reconcile's legs with the scripts they
// carry; plus the scripts' encoding and fixed lines.
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "vyn/proto/base64.hpp"
#include "vyn/web/firewall/admission_pair.hpp"

namespace vyn::web {
namespace {

using nlohmann::json;

const std::string binder = "C:\\tools\\vyn.exe";
constexpr std::uint16_t port = 4711;

// Answers each leg from a script of outputs and records what it was asked.
class ScriptedRunner final : public NetSecurityRunner {
  public:
    std::deque<std::expected<std::string, std::string>> answers;
    std::vector<std::string> legs;
    std::vector<std::string> scripts;
    std::expected<std::string, std::string> run(std::string_view leg, std::string_view script) override {
        legs.emplace_back(leg);
        scripts.emplace_back(script);
        if (answers.empty()) return std::unexpected(std::string("no answer scripted"));
        auto next = std::move(answers.front());
        answers.pop_front();
        return next;
    }
};

json rule_json(std::string name, std::vector<std::string> remotes, std::string profile) {
    return json{{"name", std::move(name)},   {"program", ""},          {"ports", {"4711"}},
                {"profile", std::move(profile)}, {"remotes", std::move(remotes)}, {"hygiene", true},
                {"enforcement", {1}},        {"primaryStatus", 1},     {"sourceType", "Local"}};
}
json tailnet_json() {
    return rule_json(std::string(bootstrap_rule_tailnet), {"100.64.0.0/255.192.0.0"}, "Any");
}
json lan_json(std::vector<std::string> remotes = {"192.168.1.0/255.255.255.0"}) {
    return rule_json(std::string(bootstrap_rule_lan), std::move(remotes), "Domain, Private");
}
json address_json(std::string address, int prefix, std::string state = "Preferred") {
    return json{{"address", std::move(address)}, {"prefixLength", prefix}, {"addressState", std::move(state)}};
}
json with(json rule, const char* key, json value) {
    rule[key] = std::move(value);
    return rule;
}
json without(json rule, const char* key) {
    rule.erase(key);
    return rule;
}
std::string evidence(const std::vector<json>& active,
                     const std::vector<json>& addresses = {address_json("192.168.1.23", 24)}) {
    json doc = json::object();
    doc["active"] = json::array();
    for (const auto& r : active)
        doc["active"].push_back(r);
    doc["addresses"] = json::array();
    for (const auto& a : addresses)
        doc["addresses"].push_back(a);
    return doc.dump();
}

TEST(AdmissionPair, CanonicalNetworksAndTheLanScope) {
    const struct {
        std::string_view text;
        std::optional<std::string> canonical;
    } networks[] = {
        {"192.168.1.23/255.255.255.0", "192.168.1.0/24"},
        {"192.168.1.0/24", "192.168.1.0/24"},
        {"10.1.2.3", "10.1.2.3/32"},
        {"100.64.0.0/255.192.0.0", "100.64.0.0/10"},
        {" 10.0.0.0 / 8 ", "10.0.0.0/8"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"10.0.0.0/255.0.255.0", std::nullopt},
        {"10.1.2.3/33", std::nullopt},
        {"LocalSubnet", std::nullopt},
        {"10.1.2", std::nullopt},
        {"010.1.2.3", std::nullopt},
        {"256.1.2.3", std::nullopt},
    };
    for (const auto& n : networks)
        EXPECT_EQ(canonical_ipv4_network(n.text), n.canonical) << n.text;

    const EvidenceAddress a{"192.168.1.23", 24, "Preferred"}, b{"192.168.1.40", 24, "Preferred"},
        c{"10.1.2.3", 8, "Preferred"}, host{"172.16.5.5", 32, "Preferred"};
    EXPECT_EQ(lan_scope({a, b}), (std::vector<std::string>{"192.168.1.0/24"}));
    EXPECT_EQ(lan_scope({a, b, c}), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
    EXPECT_EQ(lan_scope({host}), (std::vector<std::string>{"172.16.5.5/32"}));
    const std::vector<EvidenceAddress> nothing{{"192.168.1.23", 7, "Preferred"},  {"192.168.1.23", 24, "Tentative"},
                                               {"192.168.1.23", 24, "preferred"}, {"127.0.0.1", 8, "Preferred"},
                                               {"169.254.10.10", 16, "Preferred"}, {"100.101.102.103", 10, "Preferred"},
                                               {"0.0.0.0", 8, "Preferred"},        {" 10.1.2.3", 8, "Preferred"}};
    EXPECT_EQ(lan_scope(nothing), std::nullopt);
}

TEST(AdmissionPair, WhatSatisfiesARule) {
    const AdmissionRule lan{std::string(bootstrap_rule_lan), "Private,Domain", {"192.168.1.0/24"}, port};
    EvidenceRule good{std::string(bootstrap_rule_lan), "", {"4711"}, "Domain, Private",
                      {"192.168.1.0/255.255.255.0"}, true, {1}, 1, "Local"};
    EXPECT_TRUE(rule_satisfies(good, lan));
    const struct {
        const char* what;
        std::function<void(EvidenceRule&)> change;
        bool satisfies;
    } cases[] = {
        {"program Any", [](EvidenceRule& r) { r.program = " Any "; }, true},
        {"program path", [](EvidenceRule& r) { r.program = "C:\\tools\\vyn.exe"; }, false},
        {"program any", [](EvidenceRule& r) { r.program = "any"; }, false},
        {"profile Private", [](EvidenceRule& r) { r.profile = "Private"; }, false},
        {"two ports", [](EvidenceRule& r) { r.ports = {"4711", "80"}; }, false},
        {"no port", [](EvidenceRule& r) { r.ports = {}; }, false},
        {"hygiene", [](EvidenceRule& r) { r.hygiene = false; }, false},
        {"keyword", [](EvidenceRule& r) { r.remotes = {"LocalSubnet"}; }, false},
        {"extra remote", [](EvidenceRule& r) { r.remotes.push_back("10.0.0.0/8"); }, false},
    };
    for (const auto& c : cases) {
        EvidenceRule r = good;
        c.change(r);
        EXPECT_EQ(rule_satisfies(r, lan), c.satisfies) << c.what;
    }
    EXPECT_FALSE(rule_satisfies(good, AdmissionRule{lan.name, lan.profile, {"not-a-range"}, port}));
}

TEST(AdmissionPair, TheVerdictInItsOrder) {
    auto verdict = [](const std::string& text) {
        auto snapshot = decode_bootstrap_evidence(text);
        EXPECT_TRUE(snapshot) << snapshot.error();
        auto v = admission_verdict(*snapshot, port);
        return v ? (*v ? std::string("true") : std::string("false")) : v.error();
    };
    const std::string status_message =
        "Bootstrap rule vyn-core-bootstrap-inbound-tcp is configured but ActiveStore PrimaryStatus is {} and "
        "enforcement codes are {}; expected PrimaryStatus 1 with code 1 present and code 20 absent";
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {evidence({tailnet_json(), lan_json()}), "true"},
        {evidence({tailnet_json()}), "false"},
        {evidence({}), "false"},
        {evidence({tailnet_json(), tailnet_json(), lan_json()}),
         "Ambiguous duplicate bootstrap rules named vyn-core-bootstrap-inbound-tcp"},
        {evidence({with(tailnet_json(), "sourceType", "GroupPolicy"), lan_json()}),
         "Bootstrap rule vyn-core-bootstrap-inbound-tcp is effective but its source store is GroupPolicy, not "
         "Local: admission that does not come from the persistent store does not survive a reboot"},
        {evidence({tailnet_json()}, {}), std::string(no_lan_scope_text)},
        // A LAN rule left from a scope that has gone is still judged for its source.
        {evidence({tailnet_json(), with(lan_json(), "sourceType", "Dynamic")}, {}),
         "Bootstrap rule vyn-core-bootstrap-inbound-tcp-lan is effective but its source store is Dynamic, not "
         "Local: admission that does not come from the persistent store does not survive a reboot"},
        {evidence({with(tailnet_json(), "enforcement", {1, 20}), lan_json()}), fmt::format(fmt::runtime(status_message), 1, "[1, 20]")},
        {evidence({with(tailnet_json(), "enforcement", json::array()), lan_json()}),
         fmt::format(fmt::runtime(status_message), 1, "[]")},
        {evidence({with(tailnet_json(), "primaryStatus", 2), lan_json()}), fmt::format(fmt::runtime(status_message), 2, "[1]")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.text), c.result) << c.text;
}

TEST(AdmissionPair, TheEvidenceReaderRefusesWhatIsNotTheRecord) {
    const std::string good = evidence({tailnet_json(), lan_json()});
    EXPECT_TRUE(decode_bootstrap_evidence("\xEF\xBB\xBF\xEF\xBB\xBF" + good + "\r\n"));
    json unknown = json::parse(good);
    unknown["extra"] = 1;
    unknown["active"][0]["other"] = "x";
    EXPECT_TRUE(decode_bootstrap_evidence(unknown.dump()));
    const std::string bad[] = {
        "",
        "[]",
        R"({"active": []})",
        R"({"active": [], "addresses": [], "active": []})",
        // Deeper than the record ever nests.
        R"({"active": [{"name": [[[[[[[[["x"]]]]]]]]]}], "addresses": []})",
        evidence({without(tailnet_json(), "hygiene")}),
        evidence({tailnet_json()}, {address_json("10.0.0.1", 256)}),
        evidence({with(tailnet_json(), "enforcement", {70000})}),
        evidence({with(tailnet_json(), "primaryStatus", -1)}),
        evidence({with(tailnet_json(), "hygiene", "true")}),
        evidence({with(tailnet_json(), "ports", {4711})}),
    };
    for (const auto& text : bad) {
        auto read = decode_bootstrap_evidence(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with("Cannot decode NetSecurity bootstrap rule evidence: ")) << read.error();
    }
    EXPECT_EQ(decode_cleanup_evidence("\xEF\xBB\xBFtrue\n"), true);
    EXPECT_EQ(decode_cleanup_evidence(" false "), false);
    for (std::string_view text : {"1", "\"true\"", "", "true false"})
        EXPECT_TRUE(decode_cleanup_evidence(text).error().starts_with(
            "Cannot decode NetSecurity bootstrap cleanup evidence: "))
            << text;
}

TEST(AdmissionPair, IdentityIsCheckedBeforeAnyLeg) {
    const struct {
        std::string binder;
        std::uint16_t port;
        std::string error;
    } cases[] = {
        {"tools\\vyn.exe", 0, "Bootstrap executable must be an absolute path without NUL characters"},
        {"C:vyn.exe", port, "Bootstrap executable must be an absolute path without NUL characters"},
        {"\\vyn.exe", port, "Bootstrap executable must be an absolute path without NUL characters"},
        {std::string("C:\\a\0b.exe", 10), port, "Bootstrap executable must be an absolute path without NUL characters"},
        {"C:\\\xff.exe", port, "Bootstrap executable path is not valid Unicode"},
        {binder, 0, "Bootstrap firewall requires the actual bound TCP port, not port zero"},
    };
    for (const auto& c : cases) {
        ScriptedRunner runner;
        EXPECT_EQ(verify_bootstrap_admission(runner, c.binder, c.port).error(), c.error) << c.binder;
        EXPECT_EQ(reconcile_bootstrap_admission(runner, c.binder, c.port).error(), c.error) << c.binder;
        EXPECT_TRUE(runner.legs.empty());
    }
    for (std::string_view absolute : {"C:\\tools\\vyn.exe", "c:/tools/vyn.exe", "\\\\server\\share\\vyn.exe",
                                      "\\\\?\\C:\\vyn.exe", "\\\\.\\pipe\\x"})
        EXPECT_TRUE(is_windows_absolute(absolute)) << absolute;
    for (std::string_view relative : {"\\\\server", "\\\\server\\", "/usr/bin/vyn", ""})
        EXPECT_FALSE(is_windows_absolute(relative)) << relative;
}

TEST(AdmissionPair, ReconcileRunsOnlyTheLegsItNeeds) {
    std::vector<std::string> notes;
    auto note = [&](std::string_view line) { notes.emplace_back(line); };
    {
        // Satisfied: one query, nothing written.
        ScriptedRunner runner;
        runner.answers = {evidence({tailnet_json(), lan_json()})};
        EXPECT_TRUE(reconcile_bootstrap_admission(runner, binder, port, note));
        EXPECT_EQ(runner.legs, std::vector<std::string>{"verify-query"});
        EXPECT_EQ(verify_bootstrap_admission(runner, binder, port).error(), "no answer scripted");
    }
    {
        // The scope moved: the note, the write (both rules), then a query that sees them.
        ScriptedRunner runner;
        const std::vector<json> moved{address_json("10.1.2.3", 8)};
        runner.answers = {evidence({tailnet_json(), lan_json()}, moved), std::string(),
                          evidence({tailnet_json(), lan_json({"10.0.0.0/8"})}, moved)};
        EXPECT_TRUE(reconcile_bootstrap_admission(runner, binder, port, note));
        EXPECT_EQ(runner.legs, (std::vector<std::string>{"verify-query", "reconcile-write", "verify-query"}));
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0],
                  "bootstrap-firewall lan-scope moved: rule=vyn-core-bootstrap-inbound-tcp-lan "
                  "old=[192.168.1.0/255.255.255.0] new=[10.0.0.0/8] -- rewriting the LAN half");
        const std::string& script = runner.scripts[1];
        EXPECT_NE(script.find(admission_write_command(bootstrap_rule_tailnet, "Any", {"100.64.0.0/10"}, port)),
                  std::string::npos);
        EXPECT_NE(script.find(admission_write_command(bootstrap_rule_lan, "Private,Domain", {"10.0.0.0/8"}, port)),
                  std::string::npos);
        EXPECT_NE(script.find("FromBase64String('" + proto::b64_encode(binder) + "')"), std::string::npos);
        EXPECT_TRUE(script.starts_with(netsecurity_header() + "\n"));
    }
    notes.clear();
    {
        // Same codes after the write: written, but not verified.
        ScriptedRunner runner;
        auto stuck = lan_json();
        stuck["enforcement"] = {1, 20};
        runner.answers = {evidence({tailnet_json(), stuck}), std::string(), evidence({tailnet_json(), stuck})};
        auto done = reconcile_bootstrap_admission(runner, binder, port, note);
        EXPECT_TRUE(done.error().starts_with(
            "The admission pair was WRITTEN and then could not be verified: Bootstrap rule "
            "vyn-core-bootstrap-inbound-tcp-lan is configured but ActiveStore PrimaryStatus is 1 and enforcement "
            "codes are [1, 20];"))
            << done.error();
        EXPECT_TRUE(done.error().ends_with(
            ". The rules may already be in place -- this is not a refused write. Rerun bootstrap to re-observe them "
            "before changing elevation or host policy."));
        EXPECT_TRUE(notes.empty()) << "the scope did not move";
    }
    {
        // Written, and the host still shows another pair.
        ScriptedRunner runner;
        runner.answers = {evidence({}), std::string(), evidence({tailnet_json()})};
        EXPECT_EQ(reconcile_bootstrap_admission(runner, binder, port, note).error(),
                  "NetSecurity completed but the observed rules do not match the admission pair: "
                  "vyn-core-bootstrap-inbound-tcp (TCP port 4711, profile Any, remotes 100.64.0.0/10, program none); "
                  "vyn-core-bootstrap-inbound-tcp-lan (TCP port 4711, profile Private,Domain, remotes 192.168.1.0/24, "
                  "program none)");
    }
    {
        // No LAN scope: the tailnet rule alone is written and nothing is queried again.
        ScriptedRunner runner;
        runner.answers = {evidence({tailnet_json(), lan_json()}, {}), std::string()};
        EXPECT_EQ(reconcile_bootstrap_admission(runner, binder, port, note).error(), no_lan_scope_text);
        EXPECT_EQ(runner.legs, (std::vector<std::string>{"verify-query", "reconcile-write"}));
        EXPECT_EQ(runner.scripts[1].find("-Name 'vyn-core-bootstrap-inbound-tcp-lan'"), std::string::npos);
    }
    {
        // A refused write (a policy-owned name, say) is the result as the runner gave it.
        ScriptedRunner runner;
        runner.answers = {evidence({}), std::unexpected(std::string("powershell.exe: exit exit code: 1: "
                                                                               "Bootstrap rule name is controlled by "
                                                                               "non-local policy: x"))};
        EXPECT_EQ(reconcile_bootstrap_admission(runner, binder, port, note).error(),
                  "powershell.exe: exit exit code: 1: Bootstrap rule name is controlled by non-local policy: x");
    }
}

TEST(AdmissionPair, CleanupAndIsCleanLegs) {
    ScriptedRunner runner;
    runner.answers = {std::string("\xEF\xBB\xBFtrue\r\n"), std::string("ignored"),
                      std::unexpected(std::string("powershell.exe: firewall command timed out"))};
    EXPECT_EQ(bootstrap_rules_clean(runner), true);
    EXPECT_TRUE(cleanup_bootstrap_rules(runner));
    EXPECT_EQ(cleanup_bootstrap_rules(runner).error(), "powershell.exe: firewall command timed out");
    EXPECT_EQ(runner.legs, (std::vector<std::string>{"is-clean", "cleanup", "cleanup"}));
    EXPECT_EQ(runner.scripts[0], netsecurity_script(is_clean_body()));
    EXPECT_EQ(runner.scripts[1], netsecurity_script(cleanup_body()));
}

// The UTF-16LE bytes of a text, back from an encoded command.
std::u16string decoded_units(std::string_view encoded) {
    auto bytes = proto::b64_decode(encoded);
    EXPECT_TRUE(bytes);
    std::u16string units;
    for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    return units;
}

TEST(NetSecurityScripts, EncodingHeaderAndWriteCommand) {
    // A surrogate pair is four bytes.
    EXPECT_EQ(encode_powershell_command("A\u20ac\U0001F600"), "QQCsID3YAN4=");
    EXPECT_EQ(netsecurity_header(),
              "$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'; [Console]::OutputEncoding = "
              "[System.Text.UTF8Encoding]::new($false); Import-Module NetSecurity -ErrorAction Stop; $ruleNames = "
              "@('vyn-core-bootstrap-inbound-tcp', 'vyn-core-bootstrap-inbound-tcp-lan'); $ruleGroup = 'vyn-core "
              "bootstrap TCP';");
    EXPECT_EQ(admission_write_command("vyn-core-bootstrap-inbound-tcp-lan", "Private,Domain",
                                      {"10.0.0.0/8", "192.168.1.0/24"}, 5470),
              "New-NetFirewallRule -PolicyStore PersistentStore -Name 'vyn-core-bootstrap-inbound-tcp-lan' "
              "-DisplayName 'vyn-core-bootstrap-inbound-tcp-lan' -Group $ruleGroup `\n"
              "    -Enabled True -Direction Inbound -Action Allow -Profile Private,Domain -Protocol TCP -LocalPort 5470 `\n"
              "    -RemotePort Any -LocalAddress Any -RemoteAddress 10.0.0.0/8,192.168.1.0/24 -Service Any `\n"
              "    -InterfaceAlias Any -InterfaceType Any -Authentication NotRequired -Encryption NotRequired `\n"
              "    -LocalUser Any -RemoteUser Any -RemoteMachine Any -OverrideBlockRules $false -DynamicTarget Any `\n"
              "    -EdgeTraversalPolicy Block -ErrorAction Stop | Out-Null\n");
    EXPECT_EQ(powershell_arguments("x"),
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", "eAA="}));

    const std::string prefix = "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";
    const std::string command = bootstrap_cleanup_command();
    ASSERT_TRUE(command.starts_with(prefix));
    const std::string script = netsecurity_script(cleanup_body());
    EXPECT_EQ(decoded_units(std::string_view(command).substr(prefix.size())),
              std::u16string(script.begin(), script.end()));
    EXPECT_NE(script.find("Bootstrap rules remain in PersistentStore or ActiveStore: $($remaining -join ', ')"),
              std::string::npos);
}

}  // namespace
}  // namespace vyn::web
