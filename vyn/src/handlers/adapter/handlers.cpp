// The rows of `vyn adapter`: each verb run against this process's environment.
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

namespace {

template <class F>
int adapter_run(const Invocation& invocation, F&& verb) {
    proto::FdSink out(1);
    proto::StderrSink err;
    const AdapterEnv env = adapter_env_of_process(invocation.json, out, err);
    if (env.adapters.empty()) {
        (void)proto::emit_line(err, "ADAPTER_FAIL: no home directory for the adapter registry");
        return 1;
    }
    return verb(env);
}

}  // namespace

int adapter_action::handle_add(const Add& add, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_add(env, add); });
}
int adapter_action::handle_remove(const Remove& remove, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_remove(env, remove); });
}
int adapter_action::handle_list(const List&, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_list(env); });
}
int adapter_action::handle_version(const Version& version, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_version_command(env, version.option); });
}
int adapter_action::handle_hints(const Hints& hints, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_hints_command(env, hints.option); });
}
int adapter_action::handle_create_profile(const CreateProfile& create, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_create_profile(env, create); });
}
int adapter_action::handle_delete_profile(const DeleteProfile& del, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_delete_profile(env, del); });
}
int adapter_action::handle_get_string(const GetString& get, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_get_string(env, get); });
}
int adapter_action::handle_set_string(const SetString& set, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_set_string(env, set); });
}
int adapter_action::handle_use(const Use& use, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_use(env, use); });
}

int adapter_action::handle_digest_proof(const DigestProof& proof, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return digest_proof_command(env, proof); });
}

int adapter_action::handle_translate_proof(const TranslateProof& proof, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return translate_proof_command(env, proof); });
}

int adapter_service_action::handle_list(const List&, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_service_command(env, std::nullopt); });
}
int adapter_service_action::handle_status(const Status& status, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) { return adapter_service_command(env, status.option); });
}

int adapter_action::handle_update(const Update& update, const Invocation& invocation) {
    return adapter_run(invocation, [&](const AdapterEnv& env) {
        AdapterEnv run = env;
        run.allow_unsigned = update.allow_unsigned;
        return adapter_update_command(run, release_hooks_of_process(), update.name, run.core_version);
    });
}

}  // namespace vyn::cli
