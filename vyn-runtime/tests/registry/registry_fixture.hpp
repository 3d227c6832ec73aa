#pragma once
// A scratch home for registry tests: source trees laid out by hand, an
// adapters directory, and registration with the warnings collected.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::runtime::registry::testing {

namespace fs = std::filesystem;
using vyn::testing::read_text;
using vyn::testing::write_text;

inline std::string harness_manifest(const std::string& name, const std::string& extra = "",
                                    const std::string& host_binaries = R"(["pilot"])") {
    return "[adapter]\nname = \"" + name +
           "\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\nhost_binaries = " + host_binaries +
           "\n" + extra;
}

inline std::string shell_manifest(const std::string& name) {
    return "[adapter]\nname = \"" + name +
           "\"\nkind = \"shell\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\nhost_binaries = "
           "[\"pilot\"]\n[shell]\nspawn = \"s\"\n";
}

inline const std::string delegated_update =
    "[update]\navenue = \"delegated\"\ncommand = \"up\"\nuninstall = \"bye {adapter_name}\"\n";

struct RegistryHome {
    vyn::testing::ScratchDir dir;
    fs::path adapters = dir / "home/adapters";
    proto::StringSink warnings;

    // A source tree `src/<name>` holding the manifest text.
    fs::path source(const std::string& name, const std::string& manifest_text) {
        const fs::path src = dir / ("src/" + name);
        write_text(src / "manifest.toml", manifest_text);
        return src;
    }

    RegistryResult<std::pair<AdapterRecord, Manifest>> add(const fs::path& source, std::uint64_t at = 1000) {
        return registry_register(adapters, source, at, "0.70.0", warnings);
    }

    // Registers and fails the test on an error.
    AdapterRecord must_add(const fs::path& source, std::uint64_t at = 1000) {
        auto r = add(source, at);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? r->first : AdapterRecord{};
    }
};

}  // namespace vyn::runtime::registry::testing
