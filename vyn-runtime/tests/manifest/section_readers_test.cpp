// The section readers of [adapter], [session] and its roles, [identity],
// [service], [history], [digest], [io], [[hints]], [hooks.<event>] and
// [shell.drive]: one table per reader of (snippet, road) -> record or exact
// error. Every record case runs on both roads, so text and value tree give
// equal records for the same snippet.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/section_cases.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"

namespace vyn::runtime::manifest::section_readers_test {

namespace {

using namespace tests;

// ---- [adapter] ----

const std::string adapter_head =
    "[adapter]\nname = \"pilot\"\nversion = \"1.2\"\nmin_vyn_core_version = \"0.70.0\"\n";

Adapter minimal_adapter() {
    Adapter a;
    a.name = "pilot";
    a.version = "1.2";
    a.min_vyn_core_version = "0.70.0";
    return a;
}

Sections holding(Adapter a) {
    return with([&](Sections& s) { s.adapter = std::move(a); });
}

TEST(ReadAdapter, Cases) {
    Adapter full = minimal_adapter();
    full.kind = AdapterKind::Shell;
    full.hostable_types = {"LiveAgent", "Worker"};
    full.shortcut_basename = "cc";
    full.web_short_path = "pilot-web";
    full.docs_dir = "";
    full.host_binaries = {"Pilot.EXE", "pilot.cli"};

    Adapter odd_texts;  // texts kept exactly as written
    odd_texts.name = "";
    odd_texts.version = " 1 ";
    odd_texts.min_vyn_core_version = "not a version";

    run({
        {"only the required keys", On::Both, adapter_head, holding(minimal_adapter())},
        {"every key, in another order", On::Both,
         "[adapter]\nhost_binaries = [\"Pilot.EXE\", \"pilot.cli\"]\ndocs_dir = \"\"\nkind = \"shell\"\n"
         "min_vyn_core_version = \"0.70.0\"\nweb_short_path = \"pilot-web\"\nname = \"pilot\"\n"
         "shortcut_basename = \"cc\"\nversion = \"1.2\"\nhostable_types = [\"LiveAgent\", \"Worker\"]\n",
         holding(full)},
        {"texts are not trimmed or checked", On::Both,
         "[adapter]\nname = \"\"\nversion = \" 1 \"\nmin_vyn_core_version = \"not a version\"\n",
         holding(odd_texts)},
        {"an empty list is an absent one", On::Both,
         adapter_head + "hostable_types = []\nhost_binaries = []\n", holding(minimal_adapter())},
        {"the one-key-table form of kind", On::Both, adapter_head + "kind = { shell = {} }\n", holding([] {
             Adapter a = minimal_adapter();
             a.kind = AdapterKind::Shell;
             return a;
         }())},
        {"undeclared keys of any value", On::Both,
         adapter_head + "Name = 5\nhost-binaries = [\"x\"]\nfuture = { a = [[1, \"b\"]] }\n"
                        "[adapter.extra]\nwhen = 1979-05-27T07:32:00Z\n",
         holding(minimal_adapter())},

        {"an empty table", On::Both, "[adapter]\n", Fault{"missing field `name`", "adapter"}},
        {"name in another case", On::Both,
         "[adapter]\nName = \"p\"\nversion = \"1\"\nmin_vyn_core_version = \"0\"\n",
         Fault{"missing field `name`", "adapter"}},
        {"version and the minimum absent", On::Both, "[adapter]\nname = \"p\"\n",
         Fault{"missing field `version`", "adapter"}},
        {"the minimum absent", On::Both, "[adapter]\nname = \"p\"\nversion = \"1\"\n",
         Fault{"missing field `min_vyn_core_version`", "adapter"}},
        {"a wrong value before a missing key", On::Both, "[adapter]\nversion = 1\n",
         Fault{"invalid type: integer `1`, expected a string", "adapter.version"}},
        {"a kind in another case", On::Both, adapter_head + "kind = \"Shell\"\n",
         Fault{"unknown variant `Shell`, expected `harness` or `shell`", "adapter.kind"}},
        {"a kind given a number, from text", On::Text, adapter_head + "kind = 1\n",
         Fault{"wanted string or table", "adapter.kind"}},
        {"a kind given a number, from a tree", On::Tree, adapter_head + "kind = 1\n",
         Fault{"invalid type: unit variant, expected string only", "adapter.kind"}},
        {"a list given a string", On::Both, adapter_head + "host_binaries = \"pilot\"\n",
         Fault{"invalid type: string \"pilot\", expected a sequence", "adapter.host_binaries"}},
        {"a number among a list", On::Both, adapter_head + "host_binaries = [\"pilot\", 2]\n",
         Fault{"invalid type: integer `2`, expected a string", "adapter.host_binaries"}},
        {"an optional text given a table", On::Both, adapter_head + "docs_dir = { a = 1 }\n",
         Fault{"invalid type: map, expected a string", "adapter.docs_dir"}},
        {"the section given a number", On::Both, "adapter = 5\n",
         Fault{"invalid type: integer `5`, expected struct Adapter", "adapter"}},
        {"the section given a string", On::Both, "adapter = \"pilot\"\n",
         Fault{"invalid type: string \"pilot\", expected struct Adapter", "adapter"}},
        {"the section given a date-time, from text", On::Text, "adapter = 1979-05-27\n",
         Fault{"missing field `name`", "adapter"}},

        {"array form: empty", On::Both, "adapter = []\n",
         Fault{"invalid length 0, expected struct Adapter with 9 elements", "adapter"}},
        {"array form: a name only", On::Both, "adapter = [\"n\"]\n",
         Fault{"invalid length 2, expected struct Adapter with 9 elements", "adapter"}},
        {"array form: no minimum", On::Both, "adapter = [\"n\", \"harness\", \"1\"]\n",
         Fault{"invalid length 3, expected struct Adapter with 9 elements", "adapter"}},
        {"array form: the four leading fields", On::Both,
         "adapter = [\"pilot\", \"harness\", \"1.2\", \"0.70.0\"]\n", holding(minimal_adapter())},
        {"array form: every field", On::Both,
         "adapter = [\"pilot\", \"shell\", \"1.2\", \"0.70.0\", [\"LiveAgent\", \"Worker\"], \"cc\", "
         "\"pilot-web\", \"\", [\"Pilot.EXE\", \"pilot.cli\"]]\n",
         holding(full)},
        {"array form: kind left out", On::Both, "adapter = [\"pilot\", \"1.2\", \"0.70.0\"]\n",
         Fault{"unknown variant `1.2`, expected `harness` or `shell`", "adapter"}},
        {"array form: a surplus element, from text", On::Text,
         "adapter = [\"pilot\", \"harness\", \"1.2\", \"0.70.0\", [], \"cc\", \"w\", \"d\", [], 10]\n",
         holding([] {
             Adapter a = minimal_adapter();
             a.shortcut_basename = "cc";
             a.web_short_path = "w";
             a.docs_dir = "d";
             return a;
         }())},
        {"array form: a surplus element, from a tree", On::Tree,
         "adapter = [\"pilot\", \"harness\", \"1.2\", \"0.70.0\", [], \"cc\", \"w\", \"d\", [], 10]\n",
         Fault{"invalid length 10, expected fewer elements in array", "adapter"}},
    });
}

// ---- [session] and its roles ----

SessionRole role(std::string command) {
    SessionRole r;
    r.command = std::move(command);
    return r;
}

Sections holding(Session s) {
    return with([&](Sections& out) { out.session = std::move(s); });
}

template <class F>
Sections session_with(F&& fill) {
    Session s;
    fill(s);
    return holding(std::move(s));
}

TEST(ReadSession, Cases) {
    SessionRole full = role("pilot --resume {session_id}");
    full.cwd = "{cwd}";
    full.recursion_guard_env = "VYN_GUARD";
    full.detach = true;
    full.env_remove = {"PILOT_TOKEN", "HTTP_PROXY"};
    full.keys = {"session_id", "cwd"};
    full.invocation_budget_secs = 0;

    run({
        {"an empty table", On::Both, "[session]\n", holding(Session{})},
        {"an empty array", On::Both, "session = []\n", holding(Session{})},
        {"one role with only its command", On::Both, "[session.signoff]\ncommand = \"pilot --bye\"\n",
         session_with([](Session& s) { s.signoff = role("pilot --bye"); })},
        {"every key of a role", On::Both,
         "[session.resume]\ninvocation_budget_secs = 0\nkeys = [\"session_id\", \"cwd\"]\n"
         "command = \"pilot --resume {session_id}\"\ncwd = \"{cwd}\"\nrecursion_guard_env = \"VYN_GUARD\"\n"
         "detach = true\nenv_remove = [\"PILOT_TOKEN\", \"HTTP_PROXY\"]\n",
         session_with([&](Session& s) { s.resume = full; })},
        {"every role and both directories", On::Both,
         "[session]\ncommune_dir = \"c\"\nsignoff_dir = \"\"\n"
         "[session.notif]\ncommand = \"7\"\n[session.signoff]\ncommand = \"6\"\n"
         "[session.echo_commune]\ncommand = \"5\"\n[session.psyche_resume]\ncommand = \"4\"\n"
         "[session.psyche_init]\ncommand = \"3\"\n[session.resume]\ncommand = \"2\"\n"
         "[session.self]\ncommand = \"1\"\n",
         session_with([](Session& s) {
             s.commune_dir = "c";
             s.signoff_dir = "";
             s.self_ = role("1");
             s.resume = role("2");
             s.psyche_init = role("3");
             s.psyche_resume = role("4");
             s.echo_commune = role("5");
             s.signoff = role("6");
             s.notif = role("7");
         })},
        {"the largest budget TOML can write", On::Both,
         "[session.echo_commune]\ncommand = \"e\"\ninvocation_budget_secs = 9223372036854775807\n",
         session_with([](Session& s) {
             s.echo_commune = role("e");
             s.echo_commune->invocation_budget_secs = 9223372036854775807u;
         })},
        {"roles outside the seven and keys in another case", On::Both,
         "[session]\nSelf = { command = \"x\" }\nself_ = 1\n[session.worker]\nnothing = \"required\"\n"
         "[session.self]\ncommand = \"s\"\nCommand = 5\nfuture = { a = [] }\n",
         session_with([](Session& s) { s.self_ = role("s"); })},

        {"a role without command", On::Both, "[session.self]\ncwd = \"/\"\ndetach = true\n",
         Fault{"missing field `command`", "session.self"}},
        {"command in another case", On::Both, "[session.resume]\nCommand = \"x\"\n",
         Fault{"missing field `command`", "session.resume"}},
        {"a wrong value before the missing command", On::Both, "[session.resume]\ndetach = \"yes\"\n",
         Fault{"invalid type: string \"yes\", expected a boolean", "session.resume.detach"}},
        {"a negative budget", On::Both, "[session.self]\ncommand = \"s\"\ninvocation_budget_secs = -1\n",
         Fault{"invalid value: integer `-1`, expected u64", "session.self.invocation_budget_secs"}},
        {"a fractional budget", On::Both, "[session.self]\ncommand = \"s\"\ninvocation_budget_secs = 1.5\n",
         Fault{"invalid type: floating point `1.5`, expected u64", "session.self.invocation_budget_secs"}},
        {"a budget given as text", On::Both,
         "[session.self]\ncommand = \"s\"\ninvocation_budget_secs = \"90\"\n",
         Fault{"invalid type: string \"90\", expected u64", "session.self.invocation_budget_secs"}},
        {"a number among the keys", On::Both, "[session.self]\ncommand = \"s\"\nkeys = [\"id\", 1]\n",
         Fault{"invalid type: integer `1`, expected a string", "session.self.keys"}},
        {"a string for env_remove", On::Both, "[session.self]\ncommand = \"s\"\nenv_remove = \"PATH\"\n",
         Fault{"invalid type: string \"PATH\", expected a sequence", "session.self.env_remove"}},
        {"a number for cwd", On::Both, "[session.self]\ncommand = \"s\"\ncwd = 1\n",
         Fault{"invalid type: integer `1`, expected a string", "session.self.cwd"}},
        {"a role given a string", On::Both, "[session]\nnotif = \"toast\"\n",
         Fault{"invalid type: string \"toast\", expected struct SessionRole", "session.notif"}},
        {"the section given a number", On::Both, "session = 1\n",
         Fault{"invalid type: integer `1`, expected struct Session", "session"}},
        {"a directory given a boolean", On::Both, "[session]\ncommune_dir = true\n",
         Fault{"invalid type: boolean `true`, expected a string", "session.commune_dir"}},

        {"array form of a role: empty", On::Both, "[session]\nself = []\n",
         Fault{"invalid length 0, expected struct SessionRole with 7 elements", "session.self"}},
        {"array form of a role: one text", On::Both, "[session]\nself = [\"run {id}\"]\n",
         session_with([](Session& s) { s.self_ = role("run {id}"); })},
        {"array form of a role: up to detach", On::Both, "[session]\nself = [\"a\", \"b\", \"c\", true]\n",
         session_with([](Session& s) {
             s.self_ = role("a");
             s.self_->cwd = "b";
             s.self_->recursion_guard_env = "c";
             s.self_->detach = true;
         })},
        {"array form of a role: every field", On::Both,
         "[session]\nresume = [\"pilot --resume {session_id}\", \"{cwd}\", \"VYN_GUARD\", true, "
         "[\"PILOT_TOKEN\", \"HTTP_PROXY\"], [\"session_id\", \"cwd\"], 0]\n",
         session_with([&](Session& s) { s.resume = full; })},
        {"array form of the section: a directory", On::Both, "session = [\"/commune\"]\n",
         session_with([](Session& s) { s.commune_dir = "/commune"; })},
        {"array form of the section: roles by position", On::Both,
         "session = [\"c\", \"s\", [\"one\"], { command = \"two\" }]\n", session_with([](Session& s) {
             s.commune_dir = "c";
             s.signoff_dir = "s";
             s.self_ = role("one");
             s.resume = role("two");
         })},
        {"array form of the section: a bad role inside", On::Both, "session = [\"c\", \"s\", []]\n",
         Fault{"invalid length 0, expected struct SessionRole with 7 elements", "session"}},
        {"array form of a role: a surplus element, from a tree", On::Tree,
         "[session]\nself = [\"a\", \"b\", \"c\", true, [], [], 1, \"surplus\"]\n",
         Fault{"invalid length 8, expected fewer elements in array", "session.self"}},
    });
}

// ---- [identity] ----

Sections holding(Identity i) {
    return with([&](Sections& s) { s.identity = std::move(i); });
}

TEST(ReadIdentity, Cases) {
    run({
        {"only the source", On::Both, "[identity]\nsession_id_source = \"post_spawn\"\n",
         holding(Identity{SessionIdSource::PostSpawn, {}})},
        {"both keys, an empty anchor is present", On::Both,
         "[identity]\nparent_ancestor_name = \"\"\nsession_id_source = \"uuid_inject\"\nfuture = 1\n",
         holding(Identity{SessionIdSource::UuidInject, ""})},
        {"the one-key-table form", On::Both, "identity = { session_id_source = { uuid_inject = [] } }\n",
         holding(Identity{SessionIdSource::UuidInject, {}})},
        {"an empty table", On::Both, "[identity]\n", Fault{"missing field `session_id_source`", "identity"}},
        {"only the anchor", On::Both, "[identity]\nparent_ancestor_name = \"pilot\"\n",
         Fault{"missing field `session_id_source`", "identity"}},
        {"a word that names no source", On::Both, "[identity]\nsession_id_source = \"uuid\"\n",
         Fault{"unknown variant `uuid`, expected `post_spawn` or `uuid_inject`",
               "identity.session_id_source"}},
        {"an anchor given a number", On::Both,
         "[identity]\nsession_id_source = \"post_spawn\"\nparent_ancestor_name = 3\n",
         Fault{"invalid type: integer `3`, expected a string", "identity.parent_ancestor_name"}},
        {"array form: empty", On::Both, "identity = []\n",
         Fault{"invalid length 0, expected struct Identity with 2 elements", "identity"}},
        {"array form: the source only", On::Both, "identity = [\"uuid_inject\"]\n",
         holding(Identity{SessionIdSource::UuidInject, {}})},
        {"array form: both", On::Both, "identity = [\"post_spawn\", \"explorer\"]\n",
         holding(Identity{SessionIdSource::PostSpawn, "explorer"})},
        {"the section given a string", On::Both, "identity = \"post_spawn\"\n",
         Fault{"invalid type: string \"post_spawn\", expected struct Identity", "identity"}},
    });
}

// ---- [service] ----

Sections holding(Service s) {
    return with([&](Sections& out) { out.service = std::move(s); });
}

TEST(ReadService, Cases) {
    run({
        {"command and start", On::Both, "[service]\ncommand = \"svc {adapter_dir}\"\nstart = \"boot\"\n",
         holding(Service{"svc {adapter_dir}", ServiceStart::Boot, 30000})},
        {"a grace of 0 and an empty command are read", On::Both,
         "[service]\nstop_grace_ms = 0\nstart = \"bind\"\ncommand = \"\"\n",
         holding(Service{"", ServiceStart::Bind, 0})},
        {"the one-key-table form of start", On::Both, "[service]\ncommand = \"c\"\nstart = { bind = {} }\n",
         holding(Service{"c", ServiceStart::Bind, 30000})},
        {"an undeclared nested table", On::Both,
         "[service]\ncommand = \"c\"\nstart = \"boot\"\n[service.later]\nrestart = { backoff = [1, 2] }\n",
         holding(Service{"c", ServiceStart::Boot, 30000})},
        {"start alone", On::Both, "[service]\nstart = \"boot\"\n",
         Fault{"missing field `command`", "service"}},
        {"neither required key", On::Both, "[service]\nstop_grace_ms = 5\n",
         Fault{"missing field `command`", "service"}},
        {"command alone", On::Both, "[service]\ncommand = \"c\"\n",
         Fault{"missing field `start`", "service"}},
        {"a start word in another case", On::Both, "[service]\ncommand = \"c\"\nstart = \"Boot\"\n",
         Fault{"unknown variant `Boot`, expected `boot` or `bind`", "service.start"}},
        {"a negative grace", On::Both, "[service]\ncommand = \"c\"\nstart = \"boot\"\nstop_grace_ms = -5\n",
         Fault{"invalid value: integer `-5`, expected u64", "service.stop_grace_ms"}},
        {"a grace given as text", On::Both,
         "[service]\ncommand = \"c\"\nstart = \"boot\"\nstop_grace_ms = \"30000\"\n",
         Fault{"invalid type: string \"30000\", expected u64", "service.stop_grace_ms"}},
        {"a grace given a boolean", On::Both,
         "[service]\ncommand = \"c\"\nstart = \"boot\"\nstop_grace_ms = false\n",
         Fault{"invalid type: boolean `false`, expected u64", "service.stop_grace_ms"}},
        {"array form: command and start", On::Both, "service = [\"svc\", \"bind\"]\n",
         holding(Service{"svc", ServiceStart::Bind, 30000})},
        {"array form: every field", On::Both, "service = [\"svc\", \"boot\", 250]\n",
         holding(Service{"svc", ServiceStart::Boot, 250})},
        {"array form: a command only", On::Both, "service = [\"svc\"]\n",
         Fault{"invalid length 1, expected struct Service with 3 elements", "service"}},
        {"array form: empty", On::Both, "service = []\n",
         Fault{"invalid length 0, expected struct Service with 3 elements", "service"}},
        {"array form: start before command", On::Both, "service = [\"bind\", \"svc\"]\n",
         Fault{"unknown variant `svc`, expected `boot` or `bind`", "service"}},
        {"the section given a boolean", On::Both, "service = true\n",
         Fault{"invalid type: boolean `true`, expected struct Service", "service"}},
    });
}

// ---- [history] ----

Sections holding(History h) {
    return with([&](Sections& s) { s.history = std::move(h); });
}

TEST(ReadHistory, Cases) {
    run({
        {"the strategy alone", On::Both, "[history]\nstrategy = \"native\"\n",
         holding(History{HistoryStrategy::Native, {}, {}, {}})},
        {"every key; keys a strategy does not use are read", On::Both,
         "[history]\nnormalize_command = \"norm\"\nfetcher = \"f\"\nlocate_template = \"\"\n"
         "strategy = \"native\"\ntemplate = { x = 1 }\n",
         holding(History{HistoryStrategy::Native, "f", "", "norm"})},
        {"a fetcher without the strategy", On::Both, "[history]\nfetcher = \"f\"\n",
         Fault{"missing field `strategy`", "history"}},
        {"a strategy in another case", On::Both, "[history]\nstrategy = \"Native\"\n",
         Fault{"unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, `native`",
               "history.strategy"}},
        {"a strategy with a hyphen", On::Both, "[history]\nstrategy = \"locate-normalize\"\n",
         Fault{"unknown variant `locate-normalize`, expected one of `fetcher`, `locate_normalize`, `native`",
               "history.strategy"}},
        {"a number for a text", On::Both, "[history]\nstrategy = \"fetcher\"\nfetcher = 5\n",
         Fault{"invalid type: integer `5`, expected a string", "history.fetcher"}},
        {"array form: filled by position", On::Both, "history = [\"locate_normalize\", \"a\", \"b\"]\n",
         holding(History{HistoryStrategy::LocateNormalize, "a", "b", {}})},
        {"array form: the strategy alone", On::Both, "history = [\"native\"]\n",
         holding(History{HistoryStrategy::Native, {}, {}, {}})},
        {"array form: empty", On::Both, "history = []\n",
         Fault{"invalid length 0, expected struct History with 4 elements", "history"}},
        {"the section given a string", On::Both, "history = \"native\"\n",
         Fault{"invalid type: string \"native\", expected struct History", "history"}},
    });
}

// ---- [digest] ----

Digest digest(std::string extractor) {
    Digest d;
    d.extractor = std::move(extractor);
    return d;
}

Sections holding(Digest d) {
    return with([&](Sections& s) { s.digest = std::move(d); });
}

TEST(ReadDigest, Cases) {
    Digest full = digest("x --in {source}");
    full.strategy = DigestStrategy::Fetcher;
    full.source = "{cwd}/log.jsonl";
    full.window_turns = 0;
    full.arg_truncation = 9223372036854775807u;
    full.sprint_collapse = false;

    run({
        {"the extractor alone", On::Both, "[digest]\nextractor = \"x\"\n", holding(digest("x"))},
        {"every key; zeros and false are values", On::Both,
         "[digest]\nsprint_collapse = false\narg_truncation = 9223372036854775807\nwindow_turns = 0\n"
         "source = \"{cwd}/log.jsonl\"\nextractor = \"x --in {source}\"\nstrategy = \"fetcher\"\n",
         holding(full)},
        {"an empty extractor is read", On::Both, "[digest]\nextractor = \"\"\n", holding(digest(""))},
        {"no extractor", On::Both,
         "[digest]\nstrategy = \"fetcher\"\nsource = \"s\"\nwindow_turns = 3\narg_truncation = 4\n"
         "sprint_collapse = true\n",
         Fault{"missing field `extractor`", "digest"}},
        {"extractor in another case", On::Both, "[digest]\nExtractor = \"x\"\nwindowturns = -1\n",
         Fault{"missing field `extractor`", "digest"}},
        {"a wrong value before the missing extractor", On::Both, "[digest]\nwindow_turns = -1\n",
         Fault{"invalid value: integer `-1`, expected usize", "digest.window_turns"}},
        {"a window given as text", On::Both, "[digest]\nextractor = \"x\"\nwindow_turns = \"3\"\n",
         Fault{"invalid type: string \"3\", expected usize", "digest.window_turns"}},
        {"a window given a float", On::Both, "[digest]\nextractor = \"x\"\nwindow_turns = 3.0\n",
         Fault{"invalid type: floating point `3.0`, expected usize", "digest.window_turns"}},
        {"a negative truncation", On::Both, "[digest]\nextractor = \"x\"\narg_truncation = -2\n",
         Fault{"invalid value: integer `-2`, expected usize", "digest.arg_truncation"}},
        {"collapse given as text", On::Both, "[digest]\nextractor = \"x\"\nsprint_collapse = \"no\"\n",
         Fault{"invalid type: string \"no\", expected a boolean", "digest.sprint_collapse"}},
        {"a strategy in another case", On::Both, "[digest]\nextractor = \"x\"\nstrategy = \"Fetcher\"\n",
         Fault{"unknown variant `Fetcher`, expected `locate_normalize` or `fetcher`", "digest.strategy"}},
        {"a history strategy", On::Both, "[digest]\nextractor = \"x\"\nstrategy = \"native\"\n",
         Fault{"unknown variant `native`, expected `locate_normalize` or `fetcher`", "digest.strategy"}},
        {"array form: strategy and extractor", On::Both, "digest = [\"fetcher\", \"x\"]\n", holding([] {
             Digest d = digest("x");
             d.strategy = DigestStrategy::Fetcher;
             return d;
         }())},
        {"array form: every field", On::Both,
         "digest = [\"fetcher\", \"x --in {source}\", \"{cwd}/log.jsonl\", 0, 9223372036854775807, false]\n",
         holding(full)},
        {"array form: empty", On::Both, "digest = []\n",
         Fault{"invalid length 1, expected struct Digest with 6 elements", "digest"}},
        {"array form: a strategy only", On::Both, "digest = [\"fetcher\"]\n",
         Fault{"invalid length 1, expected struct Digest with 6 elements", "digest"}},
        {"the section given a number", On::Both, "digest = 5\n",
         Fault{"invalid type: integer `5`, expected struct Digest", "digest"}},
    });
}

// ---- [io] ----

Sections holding(Io io) {
    return with([&](Sections& s) { s.io = std::move(io); });
}

TEST(ReadIo, Cases) {
    NowSignalSpec plan;
    plan.only = {"plan"};
    plan.max_lines = 2;

    run({
        {"an empty table", On::Both, "[io]\n", holding(Io{})},
        {"an empty array", On::Both, "io = []\n", holding(Io{})},
        {"array form: compliance", On::Both, "io = [true]\n", holding(Io{true, {}, {}})},
        {"array form: compliance and shortform", On::Both, "io = [true, false]\n",
         holding(Io{true, false, {}})},
        {"array form: every field", On::Both, "io = [false, true, [[\"plan\"], [], 2]]\n",
         holding(Io{false, true, plan})},
        {"every key", On::Both,
         "[io]\nshortform = true\ncompliance = true\nfuture = [1]\n[io.now_signal]\nonly = [\"plan\"]\n"
         "max_lines = 2\n",
         holding(Io{true, true, plan})},
        {"shortform given text", On::Both, "[io]\nshortform = \"no\"\n",
         Fault{"invalid type: string \"no\", expected a boolean", "io.shortform"}},
        {"compliance given a number", On::Both, "[io]\ncompliance = 1\n",
         Fault{"invalid type: integer `1`, expected a boolean", "io.compliance"}},
        {"a fault inside the now-signal spec", On::Both, "[io.now_signal]\nmax_lines = -1\n",
         Fault{"invalid value: integer `-1`, expected usize", "io.now_signal.max_lines"}},
        {"the now-signal spec given a string", On::Both, "[io]\nnow_signal = \"plan\"\n",
         Fault{"invalid type: string \"plan\", expected struct NowSignalSpec", "io.now_signal"}},
        {"the section given a number", On::Both, "io = 1\n",
         Fault{"invalid type: integer `1`, expected struct Io", "io"}},
        {"array form: a surplus element, from text", On::Text, "io = [true, false, [], \"more\"]\n",
         holding(Io{true, false, NowSignalSpec{}})},
        {"array form: a surplus element, from a tree", On::Tree, "io = [true, false, [], \"more\"]\n",
         Fault{"invalid length 4, expected fewer elements in array", "io"}},
    });
}

// ---- [[hints]] ----

Sections holding_hints(std::vector<Hint> hints) {
    return with([&](Sections& s) { s.hints = std::move(hints); });
}

TEST(ReadHint, Cases) {
    run({
        {"entries keep the order of the text", On::Both,
         "[[hints]]\ntext = \"zeta\"\nkeywords = [\"z\"]\n[[hints]]\ntext = \"alpha\"\nregex = true\n"
         "keywords = [\"^a\", \"(?i)b\"]\nunknown = { any = [1979-05-27] }\n",
         holding_hints({Hint{{"z"}, "zeta", false}, Hint{{"^a", "(?i)b"}, "alpha", true}})},
        {"an inline array of tables", On::Both,
         "hints = [{ text = \"t\" }, { text = \"u\", keywords = [] }]\n",
         holding_hints({Hint{{}, "t", false}, Hint{{}, "u", false}})},
        {"an entry with keywords only", On::Both, "[[hints]]\nkeywords = [\"k\"]\n",
         Fault{"missing field `text`", "hints"}},
        {"regex given a number", On::Both, "[[hints]]\ntext = \"t\"\nregex = 1\n",
         Fault{"invalid type: integer `1`, expected a boolean", "hints.regex"}},
        {"a number among the keywords", On::Both, "[[hints]]\ntext = \"t\"\nkeywords = [\"k\", 2]\n",
         Fault{"invalid type: integer `2`, expected a string", "hints.keywords"}},
        {"hints given as one table", On::Both, "[hints]\ntext = \"t\"\n",
         Fault{"invalid type: map, expected a sequence", "hints"}},
        {"an entry given a string", On::Both, "hints = [\"t\"]\n",
         Fault{"invalid type: string \"t\", expected struct Hint", "hints"}},
        {"array form: keywords and text", On::Both, "hints = [[[\"k\"], \"t\"]]\n",
         holding_hints({Hint{{"k"}, "t", false}})},
        {"array form: every field", On::Both, "hints = [[[\"k\"], \"t\", true]]\n",
         holding_hints({Hint{{"k"}, "t", true}})},
        {"array form: keywords only", On::Both, "hints = [[[\"k\"]]]\n",
         Fault{"invalid length 1, expected struct Hint with 3 elements", "hints"}},
        {"array form: empty", On::Both, "hints = [[]]\n",
         Fault{"invalid length 1, expected struct Hint with 3 elements", "hints"}},
    });
}

// ---- [hooks.<event>] ----

Sections holding_hooks(std::map<std::string, Hook, std::less<>> hooks) {
    return with([&](Sections& s) { s.hooks = std::move(hooks); });
}

TEST(ReadHook, Cases) {
    run({
        {"a hook with its command only", On::Both, "[hooks.Stop]\nfires = \"vyn api stop\"\n",
         holding_hooks({{"Stop", Hook{"vyn api stop", {}, false}}})},
        {"every key, and any event name", On::Both,
         "[hooks.\"user prompt\"]\ncan_inject = true\nreads = [\"prompt\", \"cwd\"]\nfires = \"vyn api "
         "hint\"\n"
         "later = 1\n[hooks.Stop]\nfires = \"\"\n",
         holding_hooks({{"user prompt", Hook{"vyn api hint", {"prompt", "cwd"}, true}},
                        {"Stop", Hook{"", {}, false}}})},
        {"no command, the other keys given", On::Both, "[hooks.Stop]\nreads = [\"a\"]\ncan_inject = true\n",
         Fault{"missing field `fires`", "hooks.Stop"}},
        {"a table for the command", On::Both, "[hooks.Stop]\nfires = { a = 1 }\n",
         Fault{"invalid type: map, expected a string", "hooks.Stop.fires"}},
        {"can_inject given text", On::Both, "[hooks.Stop]\nfires = \"f\"\ncan_inject = \"yes\"\n",
         Fault{"invalid type: string \"yes\", expected a boolean", "hooks.Stop.can_inject"}},
        {"a hook given a string", On::Both, "[hooks]\nStop = \"vyn api stop\"\n",
         Fault{"invalid type: string \"vyn api stop\", expected struct Hook", "hooks.Stop"}},
        {"hooks given an array", On::Both, "hooks = []\n",
         Fault{"invalid type: sequence, expected a map", "hooks"}},
        {"array form: the command only", On::Both, "[hooks]\nStop = [\"vyn api stop\"]\n",
         holding_hooks({{"Stop", Hook{"vyn api stop", {}, false}}})},
        {"array form: every field", On::Both, "[hooks]\nStop = [\"f\", [\"r\"], true]\n",
         holding_hooks({{"Stop", Hook{"f", {"r"}, true}}})},
        {"array form: empty", On::Both, "[hooks]\nStop = []\n",
         Fault{"invalid length 0, expected struct Hook with 3 elements", "hooks.Stop"}},
    });
}

// ---- [shell.drive] ----

Sections holding(Drive d) {
    return with([&](Sections& s) { s.drive = std::move(d); });
}

TEST(ReadDrive, Cases) {
    run({
        {"an empty table", On::Both, "[drive]\n", holding(Drive{})},
        {"an empty array", On::Both, "drive = []\n", holding(Drive{})},
        {"types in the order written", On::Both, "[drive]\ntypes = [\"zoom\", \"pan\"]\nkinds = 1\n",
         holding(Drive{{"zoom", "pan"}})},
        {"array form: the whole list", On::Both, "drive = [[\"zoom\", \"pan\"]]\n",
         holding(Drive{{"zoom", "pan"}})},
        {"array form: a bare type", On::Both, "drive = [\"zoom\"]\n",
         Fault{"invalid type: string \"zoom\", expected a sequence", "drive"}},
        {"a number among the types", On::Both, "[drive]\ntypes = [\"zoom\", 1]\n",
         Fault{"invalid type: integer `1`, expected a string", "drive.types"}},
        {"the section given a number", On::Both, "drive = 5\n",
         Fault{"invalid type: integer `5`, expected struct Drive", "drive"}},
    });
}

}  // namespace

}  // namespace vyn::runtime::manifest::section_readers_test
