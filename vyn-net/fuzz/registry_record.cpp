// The registry readers, fed a registry file or a feed record's object: what
// any of them takes writes back to text that reads as the same record (the
// in-memory offline times never travel), and the file form and the compact
// form read alike.
#include <string>

#include "harness.hpp"
#include "vyn/net/registry/registry_records.hpp"

VYN_FUZZ_TARGET(registry_record) {
    using namespace vyn::net::registry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto registry = subnet_registry_from_text(text)) {
        VYN_FUZZ_CHECK(registry->offline_since.empty(), "a read registry has no offline times");
        auto again = subnet_registry_from_text(subnet_registry_compact(*registry));
        VYN_FUZZ_CHECK(again.has_value() && *again == *registry,
                       "a read registry writes back to the same registry");
        auto pretty = subnet_registry_from_text(subnet_registry_file_text(*registry));
        VYN_FUZZ_CHECK(pretty.has_value() && *pretty == *registry, "in the file form too");
    }
    if (auto instance = instance_from_text(text)) {
        auto again = instance_from_text(instance_compact(*instance));
        VYN_FUZZ_CHECK(again.has_value() && *again == *instance,
                       "a read instance writes back to the same instance");
    }
    if (auto label = node_label_from_text(text)) {
        auto again = node_label_from_text(node_label_compact(*label));
        VYN_FUZZ_CHECK(again.has_value() && *again == *label, "a read label writes back to the same label");
    }
    return 0;
}
