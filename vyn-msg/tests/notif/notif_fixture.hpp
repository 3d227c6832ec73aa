// A home for the notification tests: subnets, live endpoints with an activity
// time, the notification store, and hooks that record what they were asked.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msg_home.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::msg_test {

// Notification ids begin with this origin, then a colon and a counter, so the first row in a fresh
// home is this string followed by ":1".
inline const std::string notif_origin(64, 'a');

// Comparison covers all three fields, so a test can match a whole spool against a literal list.
struct SpooledRow {
    std::string from, body, window;
    bool operator==(const SpooledRow&) const = default;
};

// The base is built first, so VYN_HOME and the temporary directory exist before the database and
// epoch files are opened in it. The hooks capture this object's address, so a copied or moved home
// would carry hooks that still point at the old one. Registries are read when the hook is called,
// so a test may fill them after construction.
struct NotifHome : MsgHome {
    store::Database db = *store::notifs_open(store::notifs_db_path_in(tmp.path));
    store::EpochCounter epoch = store::epoch_open_at(store::epoch_path_in(tmp.path));
    msg::NotifRegistryMap registries;
    std::vector<std::vector<std::string>> renders;  // adapter lists the render hook got
    msg::NotifHooks hooks{[this] { return registries; },
                          [this](const std::vector<std::string>& adapters, const store::NotifRow&) {
                              // One entry is kept per call, so a test can check how often
                              // rendering was asked for as well as the adapters named.
                              renders.push_back(adapters);
                              return adapters.size();
                          }};

    void subnets(std::initializer_list<std::pair<const char*, bool>> names) {
        ASSERT_TRUE(store::subnet_store_update([&](store::SubnetStore& s) {
            for (const auto& [name, hide_new] : names) {
                EXPECT_TRUE(store::subnet_store_create(s, name, store::AccessMode::Open));
                // The flag goes on the last entry, which relies on the create call appending. The
                // order of names matters to tests that expect the first listed subnet to win.
                s.subnets.back().hide_new_endpoints = hide_new;
            }
            return true;
        }));
    }

    // An endpoint with a record; online unless `status` says otherwise.
    void endpoint(const std::string& id, std::optional<std::uint64_t> last_active, std::string status = "online") {
        std::filesystem::create_directories(dir(id));
        // The record carries the test's own pid, a process that is certainly running. Calling
        // again with the same id rewrites the record, for instance to bring an offline endpoint
        // online.
        auto record = store::info_json_new(id, "1", static_cast<std::uint32_t>(::getpid()), "sess", "ready_agent");
        record.status = status;
        record.last_active_ms = last_active;
        ASSERT_TRUE(store::info_write_locked(dir(id), record));
    }

    void hide(const std::string& id, const std::string& subnet) {
        ASSERT_TRUE(store::visibility_update([&](store::VisibilityStore& v) { v.overrides[id][subnet] = true; }));
    }

    std::vector<SpooledRow> spooled(const std::string& id) {
        std::vector<SpooledRow> rows;
        // An endpoint that was never sent anything has no spool file and reads as an empty list.
        if (!std::filesystem::exists(dir(id) / "spool.db")) return rows;
        auto spool = store::spool_open(dir(id));
        EXPECT_TRUE(spool);
        // The column name is quoted because WINDOW is a keyword in SQLite.
        auto st = spool->prepare("SELECT from_id, body, \"window\" FROM messages ORDER BY id");
        while (st->step().value_or(false)) rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
        return rows;
    }

    store::NotifRow stored(const std::string& notif_id) { return store::notif_get(db, notif_id)->value(); }

    std::vector<store::NotifRow> active(const std::string& subnet) {
        return store::notifs_select_active(db, subnet).value();
    }
};

}  // namespace vyn::msg_test
