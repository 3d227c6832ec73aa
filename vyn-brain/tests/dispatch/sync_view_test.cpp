// Which context-store entries a peer may be sent: endpoint entries need a
// shared subnet where the endpoint is visible and syncs; peer entries need a
// shared subnet; other names never pass.
#include <gtest/gtest.h>

#include "vyn/brain/dispatch/sync_view.hpp"

namespace vyn::brain::dispatch {
namespace {

const std::string origin(64, 'c');

store::RosterEntry member_of(std::string subnet) {
    store::RosterEntry e;
    e.subnet = std::move(subnet);
    e.pubkey_hex = origin;
    return e;
}

store::SubnetRecord subnet_named(std::string name, bool hide_new = false) {
    store::SubnetRecord r;
    r.name = std::move(name);
    r.hide_new_endpoints = hide_new;
    return r;
}

TEST(DispatchSyncView, EntryVisibilityTable) {
    SyncView view;
    view.subnets = {subnet_named("lab"), subnet_named("shy", true), subnet_named("far")};
    view.roster.members = {member_of("lab"), member_of("shy")};
    view.roster.tombstones = {store::Tombstone{origin, "shy", "1"}};
    view.visibility.sync_subnets["bob"] = {"lab"};
    view.visibility.sync_subnets["eve"] = {"far"};
    view.visibility.sync_subnets["zed"] = {"shy"};
    view.visibility.sync_subnets["hid"] = {"lab"};
    view.visibility.overrides["hid"]["lab"] = true;

    const std::pair<std::string_view, bool> cases[] = {
        {"a-bob", true},   // shared, visible, syncs into it
        {"a-eve", false},  // syncs only into a subnet the origin is not in
        {"a-zed", false},  // the origin's membership there is tombstoned
        {"a-hid", false},  // hidden in the shared subnet
        {"a-amy", false},  // no sync subnets at all
        {"p-anything", true},
        {"x-bob", false},
        {"bob", false},
        // A name that would not be one ref and one folder never crosses.
        {"p-a/b", false},
        {"p-..", false},
        {"p-", false},
        {"a-", false},
    };
    for (const auto& [name, visible] : cases)
        EXPECT_EQ(sync_entry_visible(view, name, origin), visible) << name;
    EXPECT_FALSE(sync_entry_visible(view, "p-anything", std::string(64, 'd')));
}

}  // namespace
}  // namespace vyn::brain::dispatch
