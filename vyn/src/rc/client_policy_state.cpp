#include "vyn/cli/rc/client_policy_state.hpp"

#include <cctype>
#include <mutex>
#include <thread>

#include "vyn/proto/version.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::cli::rc {

struct ProbeSlot {
    std::mutex mu;
    bool done = false;
    std::optional<std::string> answer;
};

namespace {

std::chrono::steady_clock::time_point cps_now(const ClientPolicyState& state) {
    return state.now ? state.now() : std::chrono::steady_clock::now();
}

std::optional<ProbeKey> cps_file_key(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec) return std::nullopt;
    const auto time = std::filesystem::last_write_time(*path, ec);
    if (ec) return std::nullopt;
    return ProbeKey{size, std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()};
}

bool cps_flagged(const ClientPolicyState& state) {
    for (const auto& policy : state.policies)
        if (net::attach::client_policy_applies(policy, state.identity, state.role)) return true;
    return false;
}

}  // namespace

AttachClientIdentity rc_attach_client_identity() {
    return net::attach::attach_client_identity(proto::product_version);
}

ClientPolicyState client_policy_state_new(AttachClientIdentity identity, AttachIntent role,
                                          std::optional<std::filesystem::path> exe_path) {
    ClientPolicyState state;
    state.identity = std::move(identity);
    state.role = role;
    state.exe_path = std::move(exe_path);
    state.next_probe = std::chrono::steady_clock::time_point::min();
    return state;
}

void rc_store_client_policy(ClientPolicyState& state, std::vector<AttachClientPolicy> policies) {
    state.policies = std::move(policies);
    state.changed = true;
    state.next_probe = std::chrono::steady_clock::time_point::min();
}

std::optional<std::string> client_policy_poll(ClientPolicyState& state) {
    if (state.probe) {
        bool finished = false;
        {
            std::lock_guard lock(state.probe->mu);
            if (state.probe->done) {
                state.installed_version = std::move(state.probe->answer);
                finished = true;
            }
        }
        if (finished) {
            state.probe.reset();
            state.changed = true;
        }
    }

    const bool flagged = cps_flagged(state);
    if (flagged && !state.probe && cps_now(state) >= state.next_probe) {
        state.next_probe = cps_now(state) + std::chrono::seconds(5);
        auto key = state.read_key ? state.read_key(state.exe_path) : cps_file_key(state.exe_path);
        if (state.changed || key != state.probe_key) {
            state.probe_key = key;
            auto slot = std::make_shared<ProbeSlot>();
            state.probe = slot;
            auto run = state.run_probe;
            auto path = state.exe_path;
            std::thread([slot, run = std::move(run), path = std::move(path)] {
                std::optional<std::string> answer;
                if (run)
                    answer = run(path);
                else if (path)
                    answer = probe_client_version(*path);
                std::lock_guard lock(slot->mu);
                slot->answer = std::move(answer);
                slot->done = true;
            }).detach();
            state.changed = false;
        }
    }
    if (flagged && !state.probe && state.changed) {
        state.changed = false;
        auto notice = client_policy_notice(state.policies, state.identity, state.role, state.installed_version);
        if (notice == state.last_notice) return std::nullopt;
        state.last_notice = notice;
        return notice;
    }
    if (!flagged) {
        state.last_notice.reset();
        state.changed = false;
    }
    return std::nullopt;
}

std::optional<std::string> client_policy_notice(const std::vector<AttachClientPolicy>& policies,
                                                const AttachClientIdentity& identity, AttachIntent role,
                                                const std::optional<std::string>& installed_version) {
    std::vector<const AttachClientPolicy*> flagging;
    for (const auto& policy : policies)
        if (net::attach::client_policy_applies(policy, identity, role)) flagging.push_back(&policy);
    if (flagging.empty()) return std::nullopt;
    const auto installed = installed_version ? net::attach::client_version_parse(*installed_version) : std::nullopt;
    bool sufficient = installed.has_value();
    std::string reasons;
    for (const auto* policy : flagging) {
        const auto minimum = net::attach::client_version_parse(policy->minimum_version);
        if (!installed || !minimum || *installed < *minimum) sufficient = false;
        if (!reasons.empty()) reasons += "; ";
        reasons += policy->reason + " (fixed in " + policy->minimum_version + ")";
    }
    const std::string advice = sufficient ? "A sufficient client is installed on this node; detach and reopen this client."
                                          : "Update the client on this node, then detach and reopen it.";
    return "ATTACH_CLIENT_STALE: running rc " + identity.version + ": " + reasons + ". " + advice +
           " The endpoint can keep running.";
}

std::optional<std::string> client_version_of_answer(std::string_view answer) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < answer.size()) {
        while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
        const std::size_t start = i;
        while (i < answer.size() && !std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
        if (i > start) words.push_back(answer.substr(start, i - start));
    }
    if (words.size() != 2 || words[0] != "vyn") return std::nullopt;
    if (!net::attach::client_version_parse(words[1])) return std::nullopt;
    return std::string(words[1]);
}

std::optional<std::string> probe_client_version(const std::filesystem::path& exe) {
    auto ran = runtime::run_command_template_plain("{exe} --version", {{"exe", exe.string()}},
                                                   std::chrono::seconds(2), std::nullopt);
    if (!ran || !runtime::output_succeeded(*ran) || ran->stdout.empty()) return std::nullopt;
    return client_version_of_answer(ran->stdout);
}

std::optional<std::filesystem::path> rc_running_executable() {
    auto exe = sys::current_executable();
    if (!exe) return std::nullopt;
    std::string text = exe->string();
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.erase(text.size() - deleted.size());
    return std::filesystem::path(text);
}

}  // namespace vyn::cli::rc
