// A fresh home for the messaging tests: VYN_HOME in a temp dir, no harness
// session named, and the endpoint root under it.
#pragma once

#include <filesystem>
#include <string>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::msg_test {

struct MsgHome {
    test_support::TempDir tmp;
    test_support::ScopedEnv home{"VYN_HOME", tmp.path.c_str()};
    test_support::ScopedEnv session{"QAV_SESSION_ID", nullptr};
    std::filesystem::path root = tmp.path / "qavery";
    std::filesystem::path dir(const std::string& id) { return *store::endpoint_dir_in(root, id); }
};

}  // namespace vyn::msg_test
