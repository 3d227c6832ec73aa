// `vyn endpoint list`, `vyn whoami` and `vyn endpoint description` through the
// built binary on a fixture home: three local perches (online, offline and
// one whose record does not parse), a subnet "lab" and a registry snapshot in
// which two other nodes publish endpoints, one of them suspended.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::endpoint_list_e2e_test {

namespace fs = std::filesystem;
using test::run_vyn;
using ::testing::HasSubstr;

const std::string node_a(64, 'a');
const std::string node_b(64, 'b');

void write_perch(const fs::path& home, const std::string& id, const std::string& status,
                 std::optional<std::string> resources = std::nullopt,
                 const std::string& state = "live_agent") {
    const auto dir = store::endpoint_root_dir_in(home) / id;
    fs::create_directories(dir);
    auto record = store::info_json_new(id, "2026-12-18T10:00:00Z", 0, "s-" + id, state);
    record.status = status;
    record.controllable = true;
    record.resources = std::move(resources);
    if (!store::info_write_locked(dir, record)) throw std::runtime_error("cannot write info.json of " + id);
}

void write_subnets(const fs::path& home, const std::vector<std::string>& names) {
    store::SubnetStore subnets;
    for (const auto& name : names) {
        store::SubnetRecord record;
        record.name = name;
        record.seed_hex = std::string(64, '1');
        record.epoch = 1;
        subnets.subnets.push_back(std::move(record));
    }
    if (!store::subnet_store_write(subnets, store::subnet_path_in(home)))
        throw std::runtime_error("cannot write subnet.json");
}

net::registry::Instance instance(const std::string& node, net::registry::Status status) {
    net::registry::Instance out;
    out.node = node;
    out.status = status;
    out.epoch = 1;
    out.endpoint_type = "live_agent";
    return out;
}

class ListHome : public test::BinaryHome {
  public:
    // `extra` is put into lab's registry beside the three rows.
    explicit ListHome(std::optional<std::pair<std::string, net::registry::Instance>> extra = std::nullopt) {
        keep_access_policy();
        write_perch(home(), "ep-on", "online", "reviews code");
        write_perch(home(), "ep-off", "offline");
        fs::create_directories(store::endpoint_root_dir_in(home()) / "ep-bad");
        std::ofstream(store::endpoint_root_dir_in(home()) / "ep-bad" / "info.json") << "{not json";
        write_subnets(home(), {"lab"});
        net::registry::SubnetRegistry lab;
        lab.by_id["r1"] = {instance(node_a, net::registry::Status::Active)};
        lab.by_id["r2"] = {instance(node_b, net::registry::Status::Active)};
        lab.by_id["r3"] = {instance(node_b, net::registry::Status::Suspended)};
        if (extra) lab.by_id[extra->first] = {extra->second};
        lab.node_labels[node_a] = net::registry::NodeLabel{"alpha-box", 1};
        lab.node_labels[node_b] = net::registry::NodeLabel{"beta-box", 1};
        const auto dir = store::registry_dir_in(home());
        fs::create_directories(dir);
        std::ofstream(dir / "lab.json") << net::registry::subnet_registry_file_text(lab);
    }
};

TEST(EndpointListE2e, GoldenTextBareFormShowAllAndUnknownSubnet) {
    ListHome h;
    auto listed = run_vyn({"endpoint", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::string label = cli::this_node_label();
    const std::string head = "This node: " + label +
                             "\n"
                             "  Joined subnets: lab\n"
                             "  \u25a0 ep-on   -  live_agent  ONLINE\n"
                             "  \u25a2 ep-off  -  live_agent  OFFLINE\n"
                             "  \u25a0 ep-bad  -  corrupt     CORRUPT\n"
                             "  Total: 3\n"
                             "alpha-box (aaaaaaaa\u2026)\n"
                             "  Shared subnets: lab\n"
                             "  \u25a0 r1  -  live_agent  ONLINE\n"
                             "  Total: 1\n"
                             "beta-box (bbbbbbbb\u2026)\n"
                             "  Shared subnets: lab\n";
    EXPECT_EQ(listed.out, head +
                              "  \u25a0 r2  -  live_agent  ONLINE\n"
                              "  Total: 1 (+1 suspended hidden)\n");
    // The record that does not parse is named, once, with what became of it.
    EXPECT_THAT(listed.err, ::testing::MatchesRegex("ENDPOINT_RECORD_UNUSABLE: .*/qavery/ep-bad/info.json: does not "
                                                    "parse as an endpoint record .* listed as CORRUPT; it was left "
                                                    "as it is\n"));

    auto bare = run_vyn({"endpoint"});
    EXPECT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_EQ(bare.out, listed.out);

    auto all = run_vyn({"endpoint", "list", "--show-all"});
    EXPECT_EQ(all.out, head +
                           "  \u25a0 r2  -  live_agent  ONLINE\n"
                           "  \u25a0 r3  -  live_agent  SUSPENDED\n"
                           "  Total: 2\n");

    auto detail = run_vyn({"endpoint", "list", "--detail"});
    EXPECT_THAT(detail.out, HasSubstr("  \u25a0 ep-on   -  live_agent  ONLINE   reviews code\n"));

    auto unknown = run_vyn({"endpoint", "list", "--subnet", "nope"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "NO_SUCH_SUBNET:nope\n");

    // Traced, each stage speaks on standard error and the listing is unchanged.
    test_support::ScopedEnv trace("VYN_PUMP_TRACE", "1");
    auto traced = run_vyn({"endpoint", "list"});
    EXPECT_EQ(traced.out, listed.out);
    for (const char* stage : {"stage=endpoint_list", "stage=roster.subnets", "stage=roster.node_identity",
                              "stage=roster.visibility", "stage=roster.project_index",
                              "stage=roster.read_model", "stage=roster.render"})
        EXPECT_THAT(traced.err, HasSubstr(stage));
    EXPECT_THAT(traced.err, HasSubstr("local_rows=3 remote_groups=2 nested_rows=0"));
}

TEST(EndpointListE2e, JsonHoldsEverySubnetEvenOneTheSnapshotLacks) {
    ListHome h;
    write_subnets(h.home(), {"lab", "ops"});
    auto listed = run_vyn({"--json", "endpoint", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto doc = nlohmann::json::parse(listed.out);
    EXPECT_TRUE(doc.at("self").is_null());
    ASSERT_EQ(doc.at("subnets").size(), 2u);
    EXPECT_EQ(doc["subnets"][0]["name"], "lab");
    EXPECT_EQ(doc["subnets"][0]["endpoints"].size(), 3u);
    EXPECT_EQ(doc["subnets"][1]["name"], "ops");
    EXPECT_EQ(doc["subnets"][1]["endpoints"], nlohmann::json::array());
    ASSERT_EQ(doc.at("local").size(), 3u);
    std::map<std::string, std::string> states;
    for (const auto& perch : doc["local"])
        states[perch["id"]] = perch["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{
                          {"ep-bad", "corrupt"}, {"ep-off", "live_agent"}, {"ep-on", "live_agent"}}));
    EXPECT_EQ(doc.at("unlisted"), nlohmann::json::array());

    auto scoped = run_vyn({"--json", "endpoint", "list", "--subnet", "ops"});
    EXPECT_EQ(nlohmann::json::parse(scoped.out).at("subnets").size(), 1u);
}

// A project index as large as a thousand sessions make is read beside the
// walk of the endpoint root, a small one when the rows need it: both name
// each row's project alike, in text and in JSON.
TEST(EndpointListE2e, ALargeProjectIndexNamesTheProjectsASmallOneDoes) {
    ListHome h;
    store::ProjectIndex index;
    index.endpoints["ep-on"].refs.push_back(store::ProjectRefEntry{"alpha", "/w/alpha", "Alpha"});
    index.endpoints["ep-off"].project_id = "beta";
    const auto path = store::project_index_path_in(h.home());
    ASSERT_TRUE(store::project_index_write(path, index));
    ASSERT_LT(fs::file_size(path), 1024u);
    const auto small = run_vyn({"endpoint", "list"});
    const auto small_json = run_vyn({"--json", "endpoint", "list"});
    ASSERT_EQ(small.exit_code, 0) << small.err;
    EXPECT_THAT(small.out, HasSubstr("  \u25a0 ep-on   Alpha/  live_agent  ONLINE\n"));
    EXPECT_THAT(small.out, HasSubstr("  \u25a2 ep-off  beta/   live_agent  OFFLINE\n"));

    for (int i = 0; i < 400; ++i)
        index.endpoints[fmt::format("gone-{}", i)].refs.push_back(
            store::ProjectRefEntry{fmt::format("p{}", i), fmt::format("/w/p{}", i), fmt::format("P{}", i)});
    ASSERT_TRUE(store::project_index_write(path, index));
    ASSERT_GT(fs::file_size(path), 32u * 1024);
    const auto large = run_vyn({"endpoint", "list"});
    ASSERT_EQ(large.exit_code, 0) << large.err;
    EXPECT_EQ(large.out, small.out);
    const auto large_json = run_vyn({"--json", "endpoint", "list"});
    EXPECT_EQ(large_json.out, small_json.out);
    const auto doc = nlohmann::json::parse(large_json.out);
    std::map<std::string, nlohmann::json> projects;
    for (const auto& perch : doc["local"]) projects[perch["id"]] = perch.value("project", nlohmann::json());
    EXPECT_EQ(projects["ep-on"], "alpha");
    EXPECT_EQ(projects["ep-off"], "beta");
}

TEST(EndpointListE2e, WorkersOnlyWithTheFlagHereAndElsewhere) {
    auto worker = instance(node_a, net::registry::Status::Active);
    worker.endpoint_type = "worker";
    ListHome h(std::pair{std::string("rw"), worker});
    write_perch(h.home(), "ep-w1", "online", std::nullopt, "worker");
    auto plain = run_vyn({"endpoint", "list"});
    EXPECT_EQ(plain.out.find("ep-w1"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find(" rw "), std::string::npos) << plain.out;
    EXPECT_THAT(plain.out, HasSubstr("  Total: 3\n"));
    auto workers = run_vyn({"endpoint", "list", "--workers"});
    EXPECT_THAT(workers.out, HasSubstr(" ep-w1 "));
    EXPECT_THAT(workers.out, HasSubstr(" rw "));
    EXPECT_THAT(workers.out, HasSubstr("  Total: 4\n"));
    for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
             {{"--json", "endpoint", "list"}, 3}, {{"--json", "endpoint", "list", "--workers"}, 4}}) {
        const auto doc = nlohmann::json::parse(run_vyn(args).out);
        EXPECT_EQ(doc["local"].size(), want);
        EXPECT_EQ(doc["subnets"][0]["endpoints"].size(), want);
    }
}

// With no daemon to ask, a record naming the process that bound it is online
// only while that process runs; a pid handed on to another process since (this
// test's own, under a start stamp that is not its own) is no proof.
TEST(EndpointListE2e, WithNoDaemonAPidNowHeldByAnotherProcessIsNotOnline) {
    test::BinaryHome h;
    h.keep_access_policy();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto stamp = sys::process_start_stamp(pid);
    ASSERT_TRUE(stamp);
    const std::pair<std::string, std::uint64_t> perches[] = {{"ep-mine", *stamp}, {"ep-reused", *stamp + 1}};
    for (const auto& [id, started] : perches) {
        const auto dir = store::endpoint_root_dir_in(h.home()) / id;
        fs::create_directories(dir);
        auto record = store::info_json_new(id, "2026-12-18T10:00:00Z", pid, "s-" + id, "live_agent");
        record.status = "online";
        record.controllable = true;
        record.pid_started_at = started;
        ASSERT_TRUE(store::info_write_locked(dir, record));
    }
    auto listed = run_vyn({"endpoint", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("ep-mine    -  live_agent  ONLINE\n"));
    EXPECT_THAT(listed.out, HasSubstr("ep-reused  -  live_agent  OFFLINE\n"));
    EXPECT_THAT(listed.out, HasSubstr("daemon not running: its hosted sessions ended with it"));

    const auto doc = nlohmann::json::parse(run_vyn({"--json", "endpoint", "list"}).out);
    std::map<std::string, bool> alive;
    for (const auto& perch : doc.at("local"))
        alive[perch.at("id")] = perch.at("alive");
    EXPECT_EQ(alive, (std::map<std::string, bool>{{"ep-mine", true}, {"ep-reused", false}})) << doc.dump();
}

TEST(WhoamiE2e, OutsideAndInsideAnEndpoint) {
    ListHome h;
    auto none = run_vyn({"--json", "whoami"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::parse(R"({"id": null})"));
    auto plain = run_vyn({"whoami"});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "NO_PERCH: this session owns no endpoint on this node\n");

    test_support::ScopedEnv inside("VYN_ENDPOINT_ID", "ep-on");
    auto self = run_vyn({"whoami"});
    EXPECT_EQ(self.exit_code, 0) << self.err;
    const std::string self_line =
        "SELF: ep-on  live_agent  ready=false alive=true  \u2014 reviews code  (self @ " +
        cli::this_node_label() + ")\n";
    EXPECT_EQ(self.out, self_line);
    auto json = run_vyn({"--json", "whoami"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(json.out),
              nlohmann::json::parse(R"({"id": "ep-on", "state": "live_agent", "ready": false, "alive": true,
                                        "unbound": false, "description": "reviews code"})"));
    // The listing opens with the same block.
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_EQ(listed.out.substr(0, self_line.size()), self_line);
}

TEST(DescriptionE2e, SetTrimsClearsAndShowReadsBack) {
    ListHome h;
    struct Step {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Step> steps = {
        {{"endpoint", "description", "set", "   ", "--id", "ep-on"},
         0,
         "",
         "DESCRIPTION_CLEARED:ep-on (node seed advertises, if any)\n"},
        {{"endpoint", "description", "show", "ep-on"},
         0,
         "(no authored blurb \u2014 the node seed advertises, if any)\n",
         ""},
        {{"endpoint", "description", "set", "  runs  the docs ", "--id", "ep-on"},
         0,
         "",
         "DESCRIPTION_SET:ep-on: runs  the docs\n"},
        {{"endpoint", "description", "show", "ep-on"}, 0, "runs  the docs\n", ""},
        {{"endpoint", "description", "show", "ghost"}, 1, "", "NO_ENDPOINT:ghost\n"},
        {{"--json", "endpoint", "description", "show", "ghost"}, 1, "", "NO_ENDPOINT:ghost\n"},
        {{"endpoint", "description", "show"},
         1,
         "",
         "NO_SELF: name an endpoint (--id <id> or $QAV_SESSION_ID)\n"},
    };
    for (const auto& step : steps) {
        auto run = run_vyn(step.args);
        EXPECT_EQ(run.exit_code, step.code) << step.args[3];
        EXPECT_EQ(run.out, step.out) << step.args[3];
        EXPECT_EQ(run.err, step.err) << step.args[3];
    }
    auto json = run_vyn({"--json", "endpoint", "description", "show", "ep-off"});
    EXPECT_EQ(nlohmann::json::parse(json.out),
              nlohmann::json::parse(R"({"id": "ep-off", "description": null})"));

    // No record takes the text, and a path-like id is refused before any file is touched.
    auto ghost = run_vyn({"endpoint", "description", "set", "x", "--id", "ghost"});
    EXPECT_EQ(ghost.exit_code, 1);
    EXPECT_THAT(ghost.err, ::testing::StartsWith("DESCRIPTION_FAIL:ghost: "));
    EXPECT_FALSE(fs::exists(store::endpoint_root_dir_in(h.home()) / "ghost"));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"endpoint", "description", "set", "x", "--id", "../ep-on"},
                                               {"endpoint", "description", "show", "../ep-on"}}) {
        auto bad = run_vyn(args);
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_THAT(bad.err, ::testing::StartsWith("INVALID_ID:../ep-on: "));
    }
    EXPECT_EQ(run_vyn({"endpoint", "description", "show", "ep-on"}).out, "runs  the docs\n");
}

void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// A harness adapter whose session binds, reports idle, then asks who it is
// and keeps reading its input.
void write_whoami_adapter(const fs::path& dir, const fs::path& out) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testw\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh {id}\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n";
    write_script(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
'{1}' api bind "$1" >> "$out.hook" 2>&1
'{1}' api state idle "$1" >> "$out.hook" 2>&1
'{1}' whoami > "$out.tmp" 2>&1
mv "$out.tmp" "$out"
while IFS= read -r line; do :; done
)SH",
                                                 out.string(), VYN_BINARY));
}

class SessionHome : public test::BinaryHome {
  public:
    ~SessionHome() { (void)run_vyn({"node", "stop", "--force"}); }
};

TEST(WhoamiE2e, InsideAHostedSessionAndInTheListing) {
    using namespace std::chrono_literals;
    SessionHome h;
    h.keep_access_policy();
    const auto out = h.file("whoami.out");
    write_whoami_adapter(h.file("testw"), out);
    auto added = runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testw"), 1);
    ASSERT_TRUE(added) << added.error().text();
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto created = run_vyn({"endpoint", "create", "ep1", "--adapter", "testw"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    auto start = run_vyn({"endpoint", "start", "ep1"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(out); }, 60s))
        << test_support::read_file(out.string() + ".hook");
    EXPECT_EQ(test_support::read_file(out),
              "SELF: ep1  live_agent  ready=true alive=true  (self @ " + cli::this_node_label() + ")\n");
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\n  \u25a0 ep1  +\\S+  +\\S+  +ONLINE\n")))
        << listed.out;
}

}  // namespace vyn::endpoint_list_e2e_test
