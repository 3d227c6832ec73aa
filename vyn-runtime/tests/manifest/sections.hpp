#pragma once
// A test record holding the sections read in this module under their manifest
// keys, each left unset unless a snippet has it, so each section reader can be
// driven through both front-ends as a manifest drives it. `drive`, `sensory`,
// `tunnel` and `post` stand at the top here, not under [shell] and [update].

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyn/runtime/manifest/adapter.hpp"
#include "vyn/runtime/manifest/digest.hpp"
#include "vyn/runtime/manifest/drive.hpp"
#include "vyn/runtime/manifest/env_var.hpp"
#include "vyn/runtime/manifest/hint.hpp"
#include "vyn/runtime/manifest/history.hpp"
#include "vyn/runtime/manifest/hook.hpp"
#include "vyn/runtime/manifest/identity.hpp"
#include "vyn/runtime/manifest/inject.hpp"
#include "vyn/runtime/manifest/io.hpp"
#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/sensory.hpp"
#include "vyn/runtime/manifest/service.hpp"
#include "vyn/runtime/manifest/session.hpp"
#include "vyn/runtime/manifest/shell.hpp"
#include "vyn/runtime/manifest/tunnel.hpp"
#include "vyn/runtime/manifest/update.hpp"

namespace vyn::runtime::manifest::tests {

struct Sections {
    std::optional<Adapter> adapter;
    std::map<std::string, Hook, std::less<>> hooks;
    std::optional<Session> session;
    std::optional<History> history;
    std::optional<Digest> digest;
    std::optional<Io> io;
    std::optional<Service> service;
    std::optional<Identity> identity;
    std::vector<Hint> hints;
    std::optional<Drive> drive;
    std::map<std::string, EnvVar, std::less<>> env;
    std::optional<Inject> inject;
    std::optional<Update> update;
    std::optional<UpdatePost> post;
    std::optional<Shell> shell;
    std::optional<Sensory> sensory;
    std::optional<Tunnel> tunnel;
    friend bool operator==(const Sections&, const Sections&) = default;
};

inline constexpr auto sections_keys = std::to_array<std::string_view>(
    {"adapter", "hooks", "session", "history", "digest", "io", "service", "identity", "hints", "drive", "env",
     "inject", "update", "post", "shell", "sensory", "tunnel"});

}  // namespace vyn::runtime::manifest::tests

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<tests::Sections> {
    using S = tests::Sections;
    static constexpr std::string_view name = "Sections";
    static constexpr auto& keys = tests::sections_keys;
    static constexpr auto fields = std::tuple{
        field("adapter", &S::adapter, form::optional(form::with(read_adapter)), default_empty),
        field("hooks", &S::hooks, form::map(form::with(read_hook)), default_empty),
        field("session", &S::session, form::optional(form::with(read_session)), default_empty),
        field("history", &S::history, form::optional(form::with(read_history)), default_empty),
        field("digest", &S::digest, form::optional(form::with(read_digest)), default_empty),
        field("io", &S::io, form::optional(form::with(read_io)), default_empty),
        field("service", &S::service, form::optional(form::with(read_service)), default_empty),
        field("identity", &S::identity, form::optional(form::with(read_identity)), default_empty),
        field("hints", &S::hints, form::list(form::with(read_hint)), default_empty),
        field("drive", &S::drive, form::optional(form::with(read_drive)), default_empty),
        field("env", &S::env, form::map(form::with(read_env_var)), default_empty),
        field("inject", &S::inject, form::optional(form::with(read_inject)), default_empty),
        field("update", &S::update, form::optional(form::with(read_update)), default_empty),
        field("post", &S::post, form::optional(form::with(read_update_post)), default_empty),
        field("shell", &S::shell, form::optional(form::with(read_shell)), default_empty),
        field("sensory", &S::sensory, form::optional(form::with(read_sensory)), default_empty),
        field("tunnel", &S::tunnel, form::optional(form::with(read_tunnel)), default_empty),
    };
};

namespace tests {

inline Read<Sections> read_sections(const Value& v) {
    return read_record<Sections>(v);
}

}  // namespace tests

}  // namespace vyn::runtime::manifest
