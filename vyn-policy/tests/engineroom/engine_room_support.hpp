// A home of the test's own with the engine room's two records in reach: the
// record in the trust directory and the endpoint's runtime record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::engineroom::testing {

class EngineRoomHome {
  public:
    EngineRoomHome() : home_env_("VYN_HOME", dir_.path.c_str()) {}

    const std::filesystem::path& home() const { return dir_.path; }

    // Removes both records.
    void reset() {
        std::filesystem::remove(store::engine_room_path_in(dir_.path));
        if (auto dir = engine_room_endpoint_dir()) std::filesystem::remove_all(*dir);
    }
    void provision(std::vector<std::string> advertise_to = {}) {
        EngineRoom record{"lab", "claude", std::move(advertise_to), 1};
        ASSERT_TRUE(engine_room_save_at(store::engine_room_path_in(dir_.path), record));
    }
    void runtime(bool controlled, const std::string& session_id) {
        auto dir = engine_room_endpoint_dir();
        ASSERT_TRUE(dir);
        std::filesystem::create_directories(*dir);
        auto info = store::info_json_new("engine-room", "2026-01-01T00:00:00Z", 1, session_id, "running");
        info.controlled = controlled;
        ASSERT_TRUE(store::info_write_unlocked(*dir, info));
    }

  private:
    test_support::TempDir dir_;
    test_support::ScopedEnv home_env_;
};

}  // namespace vyn::policy::engineroom::testing
