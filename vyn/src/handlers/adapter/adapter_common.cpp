// Pieces the adapter verbs share: the process environment, repository slugs,
// exit texts, the lifecycle-template runner and the post step.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/proto/tunables.hpp"

#include <unistd.h>

namespace vyn::cli {

namespace {

std::string_view adapter_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Standard input up to one byte past the outside-TOML bound: enough for the
// registry to refuse an oversized overlay, never an unbounded buffer.
std::optional<std::string> adapter_stdin_bounded() {
    if (sys::stdin_is_terminal()) return std::nullopt;
    std::string text;
    char buf[8192];
    while (text.size() <= proto::limits::toml_document_bytes) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::optional<std::string> adapter_reconcile_serving() {
    auto socket = daemon::seed_socket_name();
    if (!socket) return socket.error().text();
    auto done = daemon::serve_reconcile_request(*socket);
    if (!done) return done.error().text();
    return std::nullopt;
}

}  // namespace

AdapterEnv adapter_env_of_process(bool json, proto::Sink& out, proto::Sink& err) {
    AdapterEnv env;
    env.out = &out;
    env.err = &err;
    env.json = json;
    if (auto dir = store::adapters_dir()) env.adapters = *dir;
    env.now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    env.core_version = std::string(runtime::manifest::CORE_VERSION);
    env.color = stdout_use_color();
    if (auto host = proto::tunable_text("VYN_GITHUB_HOST"); host && !host->empty()) env.github_host = *host;
    env.read_stdin = adapter_stdin_bounded;
    env.services = adapter_service_link_of_process();
    env.announce_services = [&err, link = env.services](const runtime::manifest::Manifest& manifest,
                                                        std::string_view name) {
        report_service_reconcile(err, link, manifest, name);
    };
    // A deregistered adapter's service is stopped by the reconcile; with no
    // daemon there is nothing running to stop.
    env.withdraw_services = [link = env.services](std::string_view name) {
        if (link.reconcile) (void)link.reconcile(name);
    };
    env.reconcile_serving = adapter_reconcile_serving;
    return env;
}

std::string repo_slug(std::string_view repo) {
    std::string slug(repo);
    std::ranges::replace(slug, '/', '-');
    std::ranges::replace(slug, '\\', '-');
    return slug;
}

bool repo_slug_safe(std::string_view slug) {
    if (slug.empty() || slug == "." || slug == ".." || slug.size() > 200) return false;
    for (unsigned char c : slug)
        if (c < 0x20 || c == 0x7f || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|')
            return false;
    if (slug.back() == '.' || slug.back() == ' ' || slug.front() == ' ') return false;
    // Windows device names, whatever follows a dot.
    std::string stem(slug.substr(0, slug.find('.')));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view d : devices)
        if (stem == d) return false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
        stem[3] <= '9')
        return false;
    return true;
}

std::string exit_detail_suffix(std::string_view stderr_text, std::string_view stdout_text) {
    const std::string_view e = adapter_trim(stderr_text);
    if (!e.empty()) return fmt::format(" — {}", e);
    const std::string_view o = adapter_trim(stdout_text);
    if (!o.empty()) return fmt::format(" — {}", o);
    return {};
}

std::string exit_code_text(const std::optional<std::int32_t>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string_view add_transport(const adapter_action::Add& add) {
    if (add.gh) return "gh";
    if (add.https) return "https";
    return "auto";
}

std::optional<runtime::registry::AdapterRecord> find_github_registration(const std::filesystem::path& adapters,
                                                                         std::string_view repo) {
    const std::filesystem::path clone = adapters / "_github" / repo_slug(repo);
    // A soft-deregistered record keeps its clone: it still counts, so a second
    // install cannot clobber the directory it points at.
    for (auto& record : runtime::registry::registry_read_dir(adapters)) {
        std::error_code ec;
        const std::filesystem::path source(record.source_dir);
        if (source == clone || (std::filesystem::exists(source, ec) && std::filesystem::equivalent(source, clone, ec)))
            return record;
    }
    return std::nullopt;
}

void reconcile_serving_registry(const AdapterEnv& env) {
    if (!env.reconcile_serving) return;
    if (auto failed = env.reconcile_serving())
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_WEB_PENDING: serving registry reconciliation failed: "
                                                     "{}; retry at the next daemon start",
                                                     *failed));
}

int run_lifecycle_template(const AdapterEnv& env, std::string_view label, std::string_view command_template) {
    auto ran = runtime::run_command_template_plain(command_template, {}, adapter_lifecycle_limit, std::nullopt);
    if (!ran) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_{}_FAIL: {}", label, ran.error().text()));
        return 1;
    }
    if (runtime::output_succeeded(*ran)) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_{}_OK", label));
        return 0;
    }
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_{}_FAIL: exit {}{}", label, exit_code_text(ran->exit_code),
                                                 exit_detail_suffix(ran->stderr, ran->stdout)));
    return 1;
}

bool adapter_post_apply(const AdapterEnv& env, const runtime::manifest::Manifest& manifest, std::string_view name,
                        bool applied, std::string_view previous_version, std::string_view version,
                        const std::filesystem::path& adapter_dir) {
    std::optional<std::string> message;
    if (manifest.update && manifest.update->message) {
        std::string styled = style_guidance_text(*manifest.update->message, env.color);
        while (!styled.empty() && std::isspace(static_cast<unsigned char>(styled.back()))) styled.pop_back();
        message = std::move(styled);
    }
    auto show_message = [&] {
        if (message) (void)env.out->write_all(*message + "\n");
    };
    if (!manifest.update || !manifest.update->post) {
        if (applied) show_message();
        return true;
    }
    nlohmann::ordered_json record;
    record["adapter_applied"] = applied;
    record["adapter_name"] = std::string(name);
    record["profile_name"] = nullptr;
    record["version"] = std::string(version);
    record["previous_version"] = std::string(previous_version);
    record["adapter_dir"] = adapter_dir.string();
    const std::string input = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    runtime::TemplateVars vars;
    runtime::template_vars_set_adapter(vars, adapter_dir, name);
    auto ran = runtime::run_command_template(manifest.update->post->command, vars, adapter_post_step_limit, input,
                                             adapter_dir);
    if (!ran) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_UPDATE_POST_FAIL:{}: post-step did not run: {}", name,
                                                     ran.error().text()));
        if (applied) show_message();
        return false;
    }
    if (runtime::output_succeeded(*ran)) {
        const std::string_view notice = adapter_trim(ran->stdout);
        if (notice == "!!update-message!!") {
            show_message();
        } else if (!notice.empty()) {
            std::string styled = style_guidance_text(notice, env.color);
            while (!styled.empty() && std::isspace(static_cast<unsigned char>(styled.back()))) styled.pop_back();
            (void)env.out->write_all(styled + "\n");
        }
        return true;
    }
    const std::string_view err = adapter_trim(ran->stderr);
    (void)proto::emit_line(*env.err,
                           fmt::format("ADAPTER_UPDATE_POST_FAIL:{}: post-step exited {}{}", name,
                                       exit_code_text(ran->exit_code), err.empty() ? "" : fmt::format(" — {}", err)));
    if (applied) show_message();
    return false;
}

}  // namespace vyn::cli
