#pragma once
// The `Manifest` record: one adapter's `manifest.toml`, sixteen top-level
// sections of which only `[adapter]` is required. Every record in it is a
// plain value that copies whole and compares, so the registry and profile
// resolution can copy manifests freely.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyn/runtime/manifest/adapter.hpp"
#include "vyn/runtime/manifest/digest.hpp"
#include "vyn/runtime/manifest/env_var.hpp"
#include "vyn/runtime/manifest/hint.hpp"
#include "vyn/runtime/manifest/history.hpp"
#include "vyn/runtime/manifest/hook.hpp"
#include "vyn/runtime/manifest/identity.hpp"
#include "vyn/runtime/manifest/idle_translation_binary.hpp"
#include "vyn/runtime/manifest/inject.hpp"
#include "vyn/runtime/manifest/io.hpp"
#include "vyn/runtime/manifest/service.hpp"
#include "vyn/runtime/manifest/session.hpp"
#include "vyn/runtime/manifest/shell.hpp"
#include "vyn/runtime/manifest/toml_value.hpp"
#include "vyn/runtime/manifest/update.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

// The sections stand in their key order (record_keys::manifest), the order of
// writing and of the schema. The maps are ordered by key bytes; `hints` keeps
// the order of the text, since the first matching hint wins.
struct Manifest {
    Adapter adapter;
    std::map<std::string, Hook, std::less<>> hooks;  // by the harness's event name
    Session session;                                 // the empty session when absent
    std::map<std::string, EnvVar, std::less<>> env;  // by variable name
    std::optional<History> history;
    std::optional<Digest> digest;
    std::optional<Inject> inject;
    std::optional<Io> io;  // absent: the core parses nothing of this adapter's ingest
    std::optional<IdleTranslationBinary> message_idle_translation_binary;
    std::optional<Service> service;
    std::optional<Identity> identity;
    std::optional<Update> update;
    std::optional<Shell> shell;  // read for any kind; validation ties it to `adapter.kind`
    std::map<std::string, TomlValue, std::less<>> profiles;  // shipped overlays, kept raw
    TomlValue strings;                                       // the adapter's opaque `[strings]` table
    std::vector<Hint> hints;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads a whole manifest: the root table of a manifest text (`read_document`)
// or of a merged overlay (`read_value_tree`), or the array form of the value
// road. Only `adapter` is required; each other absent section takes its absent
// meaning. Unknown top-level keys are skipped.
Read<Manifest> read_manifest(const Value& v);

// Whether the core parses this adapter's short forms (the dispatch tag and the
// seal mint): exactly when `[io]` declares compliance and does not switch
// short forms off.
bool manifest_shortform_enabled(const Manifest& manifest);

}  // namespace vyn::runtime::manifest
