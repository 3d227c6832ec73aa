// The `--json` view records of the adapter commands: `adapter list`, the
// adapter version, `adapter hints` and the adapter service listing. Field
// tables in groups/adapter_view.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::runtime::registry {
struct AdapterRecord;
}

namespace vyn::cli {

// One registered adapter.
struct AdapterJson {
    std::string name;
    std::string kind;                    // "harness" or "shell"
    std::string mode;                    // "copy" or "pointer"
    std::optional<std::string> version;  // null when the manifest does not load
    std::string source_dir;
    bool active = false;
};

struct AdapterListJson {
    std::vector<AdapterJson> adapters;  // in the registry's order
};

struct AdapterVersionJson {
    std::string adapter;  // the argument as given
    std::string version;
};

// One keyword hint of a manifest.
struct AdapterHintJson {
    std::vector<std::string> keywords;
    std::string text;
    bool regex = false;
};

struct AdapterHintsJson {
    std::string adapter;  // the argument as given
    std::vector<AdapterHintJson> hints;
};

// The services as the daemon's service host reports them, each its own
// record's document (a .cpp that fills it includes json_view_record.hpp).
struct AdapterServiceListJson {
    std::vector<JsonDoc> services;
};

// The row of a registry record, its kind and mode as their lower-case words;
// `version` is the manifest's, none when it does not load.
AdapterJson adapter_json(const runtime::registry::AdapterRecord& record, std::optional<std::string> version);

// groups/adapter_view.cpp
JsonDoc json_view_document(const AdapterJson&);
JsonDoc json_view_document(const AdapterListJson&);
JsonDoc json_view_document(const AdapterVersionJson&);
JsonDoc json_view_document(const AdapterHintJson&);
JsonDoc json_view_document(const AdapterHintsJson&);
JsonDoc json_view_document(const AdapterServiceListJson&);
int print_json_view(const AdapterListJson&);
int print_json_view(const AdapterVersionJson&);
int print_json_view(const AdapterHintsJson&);
int print_json_view(const AdapterServiceListJson&);

}  // namespace vyn::cli
