// A home of a test's own for the knock verbs run in process: no session
// identity (a person at this machine) until `act_as` names an agent endpoint,
// knocks and access rules written and read back directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::knock_test {

namespace kn = policy::knock;

struct Captured {
    int code = -1;
    std::string out, err;
};

template <class F>
Captured capture(F&& run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = run();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
}

class KnockHome {
  public:
    KnockHome()
        : home_(dir_.path / "home"),
          env_home_("VYN_HOME", home_.c_str()),
          env_session_("QAV_SESSION_ID", nullptr),
          env_agent_("VYN_AGENT_ID", nullptr),
          env_endpoint_("VYN_ENDPOINT_ID", nullptr) {
        std::filesystem::create_directories(home_);
        // The empty policy a first load would mint, so no mint line shows.
        (void)policy::access::access_store_save_at(policy::access::access_store_default(),
                                                   store::access_path_in(home_));
    }
    const std::filesystem::path& home() const { return home_; }

    // An endpoint of this machine; an agent's when `state` names a kind.
    void perch(const std::string& id, const std::string& state = "live_agent") const {
        auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home_), id);
        ASSERT_TRUE(dir.has_value());
        std::filesystem::create_directories(*dir);
        auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 4'000'000u, "s-" + id, state);
        ASSERT_TRUE(store::info_write_locked(*dir, record).has_value());
    }
    // From now on the calling session is this agent endpoint.
    void act_as(const std::string& id) {
        perch(id);
        as_.reset();
        as_ = std::make_unique<test_support::ScopedEnv>("VYN_ENDPOINT_ID", id.c_str());
    }

    void save(const kn::KnockStore& s) const {
        ASSERT_TRUE(kn::knock_store_save_at(s, store::knocks_path_in(home_)));
    }
    kn::KnockStore knocks() const {
        auto s = kn::knock_store_load_at(store::knocks_path_in(home_));
        EXPECT_TRUE(s.has_value());
        return s ? *s : kn::KnockStore{};
    }
    void save_access(const policy::access::AccessStore& s) const {
        ASSERT_TRUE(policy::access::access_store_save_at(s, store::access_path_in(home_)));
    }
    policy::access::AccessStore access() const {
        auto s = policy::access::access_store_load_at(store::access_path_in(home_));
        EXPECT_TRUE(s.has_value());
        return s ? *s : policy::access::access_store_default();
    }

  private:
    test_support::TempDir dir_;
    std::filesystem::path home_;
    test_support::ScopedEnv env_home_, env_session_, env_agent_, env_endpoint_;
    std::unique_ptr<test_support::ScopedEnv> as_;
};

// A pending endpoint-tier knock on `target` from `knocker` on `node`, filed at `now`.
inline kn::Knock knock_of(std::string id, std::string knocker, std::string node, std::string target,
                          std::vector<std::string> surfaces, std::uint64_t now) {
    return kn::knock_new(std::move(id), std::move(knocker), std::move(node), std::move(target),
                         kn::TargetTier::Endpoint, std::move(surfaces), false, false, now);
}

}  // namespace vyn::cli::knock_test
