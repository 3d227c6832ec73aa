// What the picker loads from a fixture home: local rows from the perches, the
// project index and sessions.log, remote rows from two subnets' registries
// merged per endpoint and node, this node's own instances taking the local
// state, the adapter list and the anchor subnets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/cli/model/picker_data.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/recent_home.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::picker_data_test {
namespace {

namespace fs = std::filesystem;
using net::registry::Status;

const std::string node_a(64, 'a');
const std::string node_b(64, 'b');

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class PickerHome {
  public:
    PickerHome() : env_("VYN_HOME", dir_.path.c_str()), env_session_("VYN_ENDPOINT_ID", nullptr) {
        fs::create_directories(dir_.path);
    }
    const fs::path& home() const { return dir_.path; }

    fs::path perch(const std::string& id, const std::string& status,
                   const std::function<void(store::InfoJson&)>& edit = {}) {
        const auto dir = store::endpoint_root_dir_in(home()) / id;
        fs::create_directories(dir);
        auto record = store::info_json_new(id, "2026-12-18T10:00:00Z", 0, "s-" + id, "live_agent");
        record.status = status;
        record.adapter = "testh";
        if (edit) edit(record);
        if (!store::info_write_locked(dir, record)) throw std::runtime_error("cannot write info.json");
        return dir;
    }
    void subnets(const std::vector<std::string>& names) {
        store::SubnetStore store;
        for (const auto& name : names) {
            store::SubnetRecord record;
            record.name = name;
            record.seed_hex = std::string(64, '1');
            record.epoch = 1;
            store.subnets.push_back(std::move(record));
        }
        if (!store::subnet_store_write(store, store::subnet_path_in(home())))
            throw std::runtime_error("subnet.json");
    }
    void registry(const std::string& subnet, const net::registry::SubnetRegistry& reg) {
        write_text(store::registry_dir_in(home()) / (subnet + ".json"),
                   net::registry::subnet_registry_file_text(reg));
    }
    void harness_adapter(const std::string& name, const std::string& kind = "harness") {
        const auto dir = store::adapters_dir_in(home()) / name;
        write_text(dir / "record.toml",
                   "name = \"" + name + "\"\nkind = \"" + kind +
                       "\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\nregistered_at_ms = 1\n"
                       "active = true\n");
        const std::string body = kind == "shell" ? "[shell]\nspawn = \"sleep 1\"\nbroadcast = \"subnet\"\n"
                                                 : "[session.self]\ncommand = \"true\"\n";
        write_text(dir / "manifest.toml", "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                                              "\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n" + body);
    }

  private:
    test_support::TempDir dir_;
    test_support::ScopedEnv env_, env_session_;
};

net::registry::Instance instance(const std::string& node, Status status, std::string type = "live_agent") {
    net::registry::Instance out;
    out.node = node;
    out.status = status;
    out.epoch = 1;
    out.endpoint_type = std::move(type);
    return out;
}

store::SessionEntry session(std::string id, std::optional<std::string> cwd,
                            std::string ts = "2026-12-15T15:07:00Z") {
    store::SessionEntry entry;
    entry.ts = std::move(ts);
    entry.session_id = std::move(id);
    entry.cwd = std::move(cwd);
    entry.adapter = "testh";
    return entry;
}

const EndpointRow* find_row(const std::vector<EndpointRow>& rows, std::string_view id,
                            std::string_view node_id) {
    for (const auto& row : rows)
        if (row.id == id && row.node_id == node_id) return &row;
    return nullptr;
}

TEST(PickerData, LocalAndRemoteRowsFromAFixtureHome) {
    PickerHome h;
    const auto this_node = load_this_node_id();
    ASSERT_TRUE(this_node.has_value());
    const auto alpha = h.perch("alpha", "offline", [&](store::InfoJson& r) {
        r.resources = "builds docs";
        r.driven_by = node_a;
        r.viewer_count = 2;
    });
    h.perch("beta", "online", [&](store::InfoJson& r) { r.driven_by = *this_node; });
    h.perch("gamma", "offline");
    // The newest session first; those run in the home or a folder holding it are left out.
    ASSERT_TRUE(store::sessions_log_append(alpha, session("s1", "/work/proj")));
    ASSERT_TRUE(store::sessions_log_append(alpha, session("s2", h.home().string())));
    ASSERT_TRUE(store::sessions_log_append(alpha, session("s3", "/")));
    ASSERT_TRUE(store::sessions_log_append(alpha, session("s4", std::nullopt)));
    ASSERT_TRUE(store::sessions_log_append(alpha, session("s5", "/work/other/")));
    ASSERT_TRUE(
        store::sessions_log_append(store::endpoint_root_dir_in(h.home()) / "beta", session("b1", "/w")));
    store::ProjectIndex index;
    index.cwds[store::cwd_key("/work/proj")] = store::CwdProject{"proj-id", "Proj"};
    store::EndpointProject projects;
    projects.refs = {store::ProjectRefEntry{"proj-id", "/work/proj", "Proj", std::nullopt}};
    index.endpoints["alpha"] = projects;
    ASSERT_TRUE(store::project_index_write(store::project_index_path_in(h.home()), index));

    h.subnets({"lab", "home"});
    net::registry::SubnetRegistry lab, home;
    lab.by_id["r1"] = {instance(node_a, Status::Suspended)};
    lab.by_id["gamma"] = {instance(node_b, Status::Active)};      // another node's endpoint of that name
    lab.by_id["alpha"] = {instance(*this_node, Status::Active)};  // this node's own, as replicated
    lab.by_id["w1"] = {instance(node_a, Status::Active, "worker")};
    lab.by_id["w2"] = {instance(node_a, Status::Active, "Worker")};
    lab.node_labels[node_a] = net::registry::NodeLabel{"alpha-box", 1};
    home.by_id["r1"] = {instance(node_a, Status::Active)};
    home.by_id["p1"] = {instance(node_b, Status::Dormant, "psyche")};
    home.node_labels[node_a] = net::registry::NodeLabel{"ignored", 9};
    home.node_labels[node_b] = net::registry::NodeLabel{"beta-box", 1};
    h.registry("lab", lab);
    h.registry("home", home);

    const NodeLabels labels = load_node_labels();
    EXPECT_EQ(labels.at(node_a), "alpha-box");  // the first subnet's label wins
    EXPECT_EQ(labels.at(node_b), "beta-box");

    const auto rows = load_picker_rows();
    std::vector<std::string> order;
    for (const auto& row : rows)
        order.push_back(row.id + (row.is_local ? "" : "@" + row.node_id.substr(0, 1)));
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "gamma", "alpha@" + this_node->substr(0, 1),
                                               "gamma@b", "r1@a", "w2@a"}));

    const EndpointRow& a = rows[0];
    EXPECT_EQ(a.liveness, EndpointLiveness::Offline);
    EXPECT_EQ(a.adapter, "testh");
    EXPECT_EQ(a.resources, "builds docs");
    EXPECT_EQ(a.controller, "alpha-box (aaaaaaaa\u2026)");
    EXPECT_FALSE(a.driven_here);
    EXPECT_EQ(a.viewer_count, 2u);
    EXPECT_EQ(a.project_ids, (std::vector<std::string>{"proj-id"}));
    std::vector<std::string> sessions, shown;
    for (const auto& s : a.prior_sessions) {
        sessions.push_back(s.session_id);
        shown.push_back(s.project);
    }
    EXPECT_EQ(sessions, (std::vector<std::string>{"s5", "s4", "s1"}));
    EXPECT_EQ(shown, (std::vector<std::string>{"other", "", "Proj"}));

    const EndpointRow& b = rows[1];
    EXPECT_EQ(b.liveness, EndpointLiveness::Online);
    EXPECT_TRUE(b.driven_here);
    EXPECT_TRUE(b.prior_sessions.empty());  // online: nothing to resume

    // This node's replicated instance shows the fresh local state; another
    // node's endpoint that shares an id keeps its own.
    EXPECT_EQ(find_row(rows, "alpha", *this_node)->liveness, EndpointLiveness::Offline);
    EXPECT_EQ(find_row(rows, "gamma", node_b)->liveness, EndpointLiveness::Online);

    const EndpointRow* r1 = find_row(rows, "r1", node_a);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1->liveness, EndpointLiveness::Online);  // Suspended in lab, Active in home
    EXPECT_EQ(r1->subnets, (std::vector<std::string>{"lab", "home"}));
    EXPECT_EQ(r1->node_sort_key, "alpha-box (aaaaaaaa\u2026)");

    EXPECT_EQ(this_node_display_for(this_node, labels), this_node->substr(0, 8) + "\u2026");
    EXPECT_EQ(this_node_display_for(std::nullopt, labels), "local");
    EXPECT_EQ(this_node_display_for(node_b, labels), "beta-box");
}

TEST(PickerData, NoSubnetsOnlyLocalRowsAndNoPerchesOnlyRemoteOnes) {
    PickerHome h;
    h.perch("solo", "offline");
    const auto rows = load_picker_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].is_local);

    PickerHome remote_only;
    remote_only.subnets({"lab"});
    net::registry::SubnetRegistry lab;
    lab.by_id["far"] = {instance(node_a, Status::Active), instance(node_b, Status::Suspended)};
    remote_only.registry("lab", lab);
    const auto remote = load_picker_rows();
    ASSERT_EQ(remote.size(), 2u);  // one endpoint id on two nodes: two rows
    EXPECT_FALSE(remote[0].is_local);
    EXPECT_EQ(remote[1].liveness, EndpointLiveness::Suspended);
}

TEST(PickerData, AdapterChoicesAndAnchorSubnets) {
    PickerHome h;
    h.harness_adapter("zeta");
    h.harness_adapter("alpha");
    h.harness_adapter("tool", "shell");
    write_text(store::adapters_dir_in(h.home()) / "alpha" / "profiles" / "slow.toml", "");
    write_text(store::adapters_dir_in(h.home()) / "alpha" / "profiles" / "fast.toml", "");
    const auto choices = load_adapter_choices();
    std::vector<std::string> options;
    for (const auto& c : choices)
        options.push_back(c.option_text());
    EXPECT_EQ(options, (std::vector<std::string>{"alpha", "alpha:fast", "alpha:slow", "zeta"}));
    EXPECT_TRUE(choices[1].is_profile);

    EXPECT_TRUE(load_anchor_subnets().empty());
    h.subnets({"lab", "home", "ops"});
    store::record_recent_home(current_project_id(), "ops");
    store::record_recent_home(std::nullopt, "gone");  // no longer a subnet here: not offered
    EXPECT_EQ(load_anchor_subnets(), (std::vector<std::string>{"ops", "lab", "home"}));
}

}  // namespace
}  // namespace vyn::cli::picker_data_test
