#include "vyn/daemon/deelevate.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::daemon {
namespace {

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto ch = proto::utf8_decode_at(text, pos);
        if (!ch.valid) return false;
        pos += ch.len;
    }
    return true;
}

}  // namespace

bool process_is_elevated() {
    return sys::process_is_elevated();
}

bool deelevation_available() {
    if (!sys::process_is_elevated()) return false;
    auto user = sys::elevating_user();
    return user && *user && (*user)->uid != 0;
}

std::vector<runtime::EnvPair> env_overrides_for_child() {
    auto home = sys::env_var("VYN_HOME");
    if (!home || home->empty() || !valid_utf8(*home)) return {};
    return {{"VYN_HOME", *home}};
}

std::vector<std::string> merge_environment_block(const std::vector<std::string>& block,
                                                 const std::vector<runtime::EnvPair>& overrides) {
    std::vector<std::string> merged = block;
    for (const auto& [name, value] : overrides) {
        auto key = upper_ascii(name);
        std::erase_if(merged, [&](const std::string& entry) {
            auto entry_key = std::string_view(entry).substr(0, entry.find('='));
            return !entry_key.empty() && upper_ascii(entry_key) == key;
        });
        merged.push_back(name + "=" + value);
    }
    return merged;
}

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

DeelevatedSpawn spawn_deelevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (!sys::process_is_elevated()) return {};
    auto user = sys::elevating_user();
    if (!user) return {.kind = DeelevatedSpawn::Kind::Error, .error = os_error_text(user.error())};
    if (!*user || (*user)->uid == 0) return {};
    sys::SpawnSpec spec;
    spec.program = program.string();
    spec.args = args;
    spec.environment = merge_environment_block(sys::user_environment(**user), env_overrides_for_child());
    spec.user = **user;
    auto pid = sys::spawn_detached(spec);
    if (!pid) return {.kind = DeelevatedSpawn::Kind::Error, .error = os_error_text(pid.error())};
    return {.kind = DeelevatedSpawn::Kind::Started, .pid = *pid};
}

}  // namespace vyn::daemon
