// A home with subnets, a roster and endpoint directories laid out by hand,
// and a registry host on it whose lines are kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::brain::registryhost::fixture {

// Three ids that sort in the order kSelf, kPeer, kOther and differ in their first letter, from
// which roster() builds the labels label-a, label-b and label-c.
inline const std::string kSelf(64, 'a');
inline const std::string kPeer(64, 'b');
inline const std::string kOther(64, 'c');

// Fields beyond these three keep their defaults; a test that needs a label or machine id sets it
// on the returned row.
inline net::registry::Instance row_of(const std::string& node, net::registry::Status status,
                                      std::uint64_t epoch) {
    net::registry::Instance row;
    row.node = node;
    row.status = status;
    row.epoch = epoch;
    return row;
}

// Collects what the log hook reports. with() copies the matching lines out under the lock, in the
// order they were logged, so a caller can assert on them without holding it.
struct Lines {
    std::mutex lock;
    std::vector<std::string> all;
    std::vector<std::string> with(std::string_view prefix) {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& line : all)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
};

class HostHome {
  public:
    vyn::testing::ScratchDir scratch;
    // Members are initialised in declaration order, so scratch has to stay above home, which reads
    // its path.
    std::filesystem::path home = scratch.path();
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();

    std::filesystem::path registry_dir() const { return store::registry_dir_path_in(home); }
    std::filesystem::path endpoint_root() const { return store::endpoint_root_dir_in(home); }

    // Writes the whole subnet store anew, in the order given, so a second call with fewer names is
    // how a test makes the node leave a subnet.
    void subnets(const std::vector<std::string>& names, const std::vector<std::string>& hide_new = {}) {
        store::SubnetStore s;
        for (const auto& name : names) {
            store::SubnetRecord record;
            record.name = name;
            record.seed_hex = std::string(64, '0');
            record.created = "0";
            record.hide_new_endpoints = std::find(hide_new.begin(), hide_new.end(), name) != hide_new.end();
            s.subnets.push_back(record);
        }
        ASSERT_TRUE(store::subnet_store_write(s, store::subnet_path_in(home)));
    }

    // Members (node, subnet), and tombstones over them.
    void roster(const std::vector<std::pair<std::string, std::string>>& members,
                const std::vector<std::pair<std::string, std::string>>& tombstones = {}) {
        // Starting from an empty store makes each call replace the earlier roster instead of
        // adding to it.
        store::RosterStore r;
        for (const auto& [node, subnet] : members)
            store::roster_upsert(r, subnet, node, "label-" + node.substr(0, 1), "m", std::nullopt, "0", 1);
        for (const auto& [node, subnet] : tombstones)
            store::roster_add_tombstone(r, subnet, node, "0");
        ASSERT_TRUE(store::roster_store_save_at(r, store::roster_path_in(home)));
    }

    // Goes round an open host: one opened later loads the file, one already open keeps the rows it
    // has in memory.
    void registry_file(const std::string& subnet, const net::registry::SubnetRegistry& registry) {
        vyn::testing::write_text(registry_dir() / (subnet + ".json"),
                                 net::registry::subnet_registry_file_text(registry));
    }

    net::registry::SubnetRegistry registry_on_disk(const std::string& subnet) {
        auto parsed = net::registry::subnet_registry_from_text(
            vyn::testing::read_text(registry_dir() / (subnet + ".json")));
        // EXPECT, because ASSERT cannot be used in a function that returns a value; text that does
        // not parse yields an empty registry.
        EXPECT_TRUE(parsed.has_value()) << subnet;
        return parsed ? *parsed : net::registry::SubnetRegistry{};
    }

    // An endpoint directory whose record says it is online.
    std::filesystem::path endpoint(const std::string& id, const std::string& state = "ready_agent",
                                   const std::function<void(store::InfoJson&)>& change = {}) {
        auto dir = *store::endpoint_dir_in(endpoint_root(), id);
        std::filesystem::create_directories(dir);
        auto record = store::info_json_new(id, "0", 1, "s-" + id, state);
        record.status = "online";
        // Runs after the defaults and before the write, so a test can override the fields set
        // above, the online status included.
        if (change) change(record);
        EXPECT_TRUE(store::info_write_locked(dir, record));
        return dir;
    }

    RegistryHostHooks hooks(std::optional<std::string> label = "lab-pc") const {
        RegistryHostHooks h;
        h.computer_name = [label] { return label; };
        h.machine_id = [] { return std::optional<std::string>(std::string(64, 'f')); };
        // The callback owns a share of the lines and holds no pointer to this object, so it stays
        // usable in a host that outlives the fixture.
        h.log = [lines = lines](std::string_view line) {
            std::lock_guard guard(lines->lock);
            lines->all.emplace_back(line);
        };
        return h;
    }

    // Each call makes a further host over the same home and the same collected lines.
    std::unique_ptr<RegistryHost> open(std::string node = kSelf,
                                       std::optional<std::string> label = "lab-pc") {
        return registry_host_open(std::move(node), home, hooks(std::move(label)));
    }
};

}  // namespace vyn::brain::registryhost::fixture
