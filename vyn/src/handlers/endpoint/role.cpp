/*
 * Prints an endpoint's live role or replaces it from a file. The id is settled and validated
 * first, and then the presence of an overwrite file picks the write path over the read path.
 * Output sinks, caller identity and store access all come in through an environment struct, so the
 * logic touches no process state directly. Role text and JSON go to the out sink, while status
 * lines and refusals go to the err sink.
 */
#include "vyn/cli/handlers/endpoint/role.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/groups/endpoint_view.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/policy/engineroom/seat_text.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli {

namespace {

int role_refuse(const RoleEnv& env, std::string_view line, int code) {
    (void)proto::emit_line(*env.err, line);
    return code;
}

// A missing role is a normal result with exit code 0: JSON mode prints a document whose role is
// unset, and text mode prints a hint on err so that out stays empty.
int role_show(const std::string& id, const RoleEnv& env) {
    store::Path root;
    if (auto tracked = env.tracked()) root = *tracked;
    std::optional<std::string> role;
    auto read = policy::engineroom::read_live_role(root, id);
    if (read) {
        role = std::move(*read);
    } else if (!read.error().is(std::errc::no_such_file_or_directory)) {
        // A role that is there but cannot be read is not "no role".
        return role_refuse(env, fmt::format("ROLE_FAIL:{}: read: {}", id, read.error().text()), 1);
    }
    if (env.json) return print_json_document(json_view_document(RoleJson{id, role}), *env.out, *env.err);
    if (!role) {
        (void)proto::emit_line(
            *env.err,
            fmt::format("(no role set for {} \u2014 author one with: vyn endpoint role --overwrite <file>)",
                        id));
        return 0;
    }
    (void)env.out->write_all(*role);
    return 0;
}

// All checks on the id, the caller and the file come before the store is opened, so a refused
// request leaves the store untouched.
int role_overwrite(const std::string& id, const std::filesystem::path& file, const RoleEnv& env) {
    if (policy::engineroom::is_engine_room_id(id))
        return role_refuse(
            env,
            fmt::format("ROLE_IMMUTABLE:{0}: the engine room's role is served from core and has no "
                        "writer \u2014 it is the same on every node and cannot be overwritten (read it "
                        "with: vyn endpoint role --id {0})",
                        id),
            1);
    // An environment without a caller callback is judged as a default RecordCaller.
    if (auto refusal = not_own_refusal("ROLE_NOT_OWN", env.caller ? env.caller() : RecordCaller{}, id))
        return role_refuse(env, *refusal, 1);
    auto bytes = sys::read_given_file(file);
    if (!bytes)
        return role_refuse(
            env,
            fmt::format("ROLE_FAIL:{}: read {}: {}", id, path_display_text(file), bytes.error().message()),
            1);
    // Checked on the raw bytes before trimming, since the trimmed text is what gets stored and
    // later printed as it stands.
    if (!proto::is_valid_utf8(*bytes))
        return role_refuse(env,
                           fmt::format("ROLE_FAIL:{}: read {}: stream did not contain valid UTF-8", id,
                                       path_display_text(file)),
                           1);
    auto opened = env.open_store();
    if (!opened)
        return role_refuse(env, fmt::format("ROLE_FAIL:{}: context store: {}", id, opened.error().text()), 1);
    auto path = store::context_live_role_path(*opened, id);
    if (!path) return role_refuse(env, fmt::format("ROLE_FAIL:{}: {}", id, path.error().text()), 1);
    // This is a view into the bytes read above, which must stay alive until the last use. A file
    // holding "Scout" and two newlines is 7 bytes; 5 are stored, and the closing line reports 5.
    const std::string_view text = role_trim_end(*bytes);
    if (auto written = store::write_atomic(*path, text); !written)
        return role_refuse(env, fmt::format("ROLE_FAIL:{}: write: {}", id, written.error().text()), 1);
    // The file is written first and then committed, so a commit failure is reported with the new
    // text already in place. Running the command again repeats both steps.
    if (auto committed = store::context_commit_agent(*opened, id, fmt::format("role: overwrite ({})", id));
        !committed)
        return role_refuse(env, fmt::format("ROLE_FAIL:{}: commit: {}", id, committed.error().text()), 1);
    (void)proto::emit_line(*env.err, fmt::format("ROLE_SET:{} ({} bytes)", id, text.size()));
    return 0;
}

}  // namespace

// Drops trailing Unicode white space by walking forward and remembering the end of the last
// character that is not white space. For "ab" plus a space and a newline, end goes 1, 2 and stays
// there, giving "ab". Text made only of white space gives an empty view.
std::string_view role_trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const proto::Utf8Char c = proto::utf8_decode_at(text, pos);
        pos += c.len;
        // Bytes that do not decode count as content, so trimming never removes them.
        if (!c.valid || !proto::is_unicode_white_space(c.ch)) end = pos;
    }
    return text.substr(0, end);
}

// Only the addresses of the sinks are kept, so both must outlive the returned struct. The
// callbacks run when called, which means a show never opens the context store.
RoleEnv role_env_of_process(bool json, proto::Sink& out, proto::Sink& err) {
    RoleEnv env;
    env.out = &out;
    env.err = &err;
    env.json = json;
    env.caller = record_caller_of_process;
    env.self = [] { return msg::resolve_session_endpoint(); };
    env.tracked = [] { return store::tracked_dir(); };
    env.open_store = [] { return store::context_store_open_tracked(); };
    return env;
}

// An explicit id wins, and an absent or empty one falls back to the session's own endpoint. Exit
// code 2 is kept for an id that fails validation; having no id at all gives 1.
int endpoint_role_command(const std::optional<std::string>& named,
                          const std::optional<std::filesystem::path>& overwrite, const RoleEnv& env) {
    std::optional<std::string> id = named;
    if (!id || id->empty()) id = env.self ? env.self() : std::nullopt;
    if (!id || id->empty())
        return role_refuse(env, "NO_SELF: name an endpoint (--id <id> or $QAV_SESSION_ID)", 1);
    // The id names a folder of the context store: checked before any path is made of it.
    if (auto valid = proto::validate_endpoint_id(*id); !valid)
        return role_refuse(env, fmt::format("INVALID_ID:{}: {}", *id, valid.error().text()), 2);
    if (overwrite) return role_overwrite(*id, *overwrite, env);
    return role_show(*id, env);
}

void endpoint_action::define_role(Command& cmd) {
    cmd.arg(option(&Role::id).help("Which local endpoint (auto-detected from the session if omitted)"))
        .arg(option(&Role::overwrite)
                 .path()
                 .help("Replace the role with the contents of <file> (the only writer)"))
        .about(
            "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
            "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
            "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
            "replaces it from a file. This is the **sole writer** of the role — no automated path (reconcile "
            "/ echo-commune / signoff) ever mutates it");
}

int endpoint_action::handle_role(const Role& role, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return endpoint_role_command(role.id, role.overwrite, role_env_of_process(invocation.json, out, err));
}

}  // namespace vyn::cli
