// The walk of a TOML document against the manifest schema.
#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "toml_access.hpp"
#include "vyn/runtime/manifest/schema.hpp"

namespace vyn::runtime::manifest {

namespace {

using Json = SchemaJson;

// Collects the plain schemas that a node stands for by following $ref and flattening anyOf, oneOf
// and allOf alike. An optional record, for instance, yields its definition and {"type": "null"}. A
// reference that leads nowhere adds nothing. Definitions built by manifest_schema are never bare
// references, so a chain there ends after one step.
void resolve_into(const Json& node, const Json& root, std::vector<const Json*>& out) {
    if (node.is_object()) {
        if (auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
            const std::string& text = ref->get_ref<const std::string&>();
            if (!text.starts_with("#/")) return;
            const Json* at = &root;
            std::string_view rest = std::string_view(text).substr(2);
            // "#/$defs/X" is followed as "$defs", then "X". The last segment has no slash after
            // it, so substr takes the whole rest and the loop ends.
            while (true) {
                const auto slash = rest.find('/');
                const std::string segment(rest.substr(0, slash));
                if (!at->is_object()) return;
                auto next = at->find(segment);
                if (next == at->end()) return;
                at = &*next;
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            // Keys beside a $ref, such as description or default, are not collected; the target
            // stands in for the node.
            resolve_into(*at, root, out);
            return;
        }
        bool combined = false;
        for (const char* key : {"anyOf", "oneOf", "allOf"}) {
            auto list = node.find(key);
            if (list == node.end() || !list->is_array()) continue;
            combined = true;
            for (const Json& element : *list)
                resolve_into(element, root, out);
        }
        // A node with a combining list is represented by its branches alone, so properties written
        // beside the list are not seen.
        if (combined) return;
    }
    out.push_back(&node);
}

// Checks key names, not value types: a scalar passes without a look. Each push on path is matched
// by a pop, so path leaves as it came in.
void walk(const toml::node& value, const Json& node, const Json& root, std::vector<std::string>& path,
          std::vector<std::string>& out) {
    if (const auto* table = value.as_table()) {
        const SchemaShape shape = schema_object_shape(node, root);
        if (shape.kind == SchemaShape::Kind::Declared) {
            for (const auto& [k, v] : *table) {  // byte order of the keys
                const std::string_view key = k.str();
                auto declared = shape.declared.find(key);
                if (declared == shape.declared.end()) {
                    // Reported once and not entered, so an undeclared table gives one label
                    // however much it holds.
                    out.push_back(undeclared_key_label(path, key, v.is_table()));
                    continue;
                }
                path.emplace_back(key);
                walk(v, *declared->second, root, path, out);
                path.pop_back();
            }
        } else if (shape.kind == SchemaShape::Kind::OneSchema) {
            for (const auto& [k, v] : *table) {
                path.emplace_back(k.str());
                walk(v, *shape.all, root, path, out);
                path.pop_back();
            }
        }
        return;
    }
    if (const auto* array = value.as_array()) {
        const Json* items = nullptr;
        int found = 0;
        for (const Json* n : schema_resolve(node, root)) {
            if (!n->is_object()) continue;
            if (auto it = n->find("items"); it != n->end()) {
                items = &*it;
                ++found;
            }
        }
        // With no items schema, or several to choose from, the elements go unchecked.
        if (found != 1) return;
        // No index is added to path, so the same undeclared key in two elements gives two equal
        // labels.
        for (const toml::node& element : *array)
            walk(element, *items, root, path, out);
    }
}

}  // namespace

// The pointers lead into node and root, which must stay alive and unchanged while the result is
// used.
std::vector<const SchemaJson*> schema_resolve(const SchemaJson& node, const SchemaJson& root) {
    std::vector<const Json*> out;
    resolve_into(node, root, out);
    return out;
}

SchemaShape schema_object_shape(const SchemaJson& node, const SchemaJson& root) {
    SchemaShape shape;
    bool contributed = false;
    for (const Json* n : schema_resolve(node, root)) {
        if (!n->is_object()) continue;
        // The first schema in resolve order that opens the table decides, and names gathered
        // before it are cleared. A value of false opens nothing and falls through to properties.
        if (auto extra = n->find("additionalProperties"); extra != n->end()) {
            if (!extra->is_boolean()) {
                shape.kind = SchemaShape::Kind::OneSchema;
                shape.all = &*extra;
                shape.declared.clear();
                return shape;
            }
            if (extra->get<bool>()) {
                shape.kind = SchemaShape::Kind::AnyKey;
                shape.declared.clear();
                return shape;
            }
        }
        if (auto props = n->find("properties"); props != n->end() && props->is_object()) {
            contributed = true;
            for (auto it = props->begin(); it != props->end(); ++it)
                shape.declared.try_emplace(it.key(), &*it);  // a key met again keeps its first schema
        }
    }
    // Empty properties count too: the table is then Declared with no names, and each key in it is
    // undeclared.
    if (contributed) shape.kind = SchemaShape::Kind::Declared;
    return shape;
}

void schema_walk(const TomlValue& value, const SchemaJson& node, const SchemaJson& root,
                 std::vector<std::string>& path, std::vector<std::string>& out) {
    walk(ValueAccess::node(value), node, root, path, out);
}

// With path a, b and key c, a table gives "[a.b.c]" and another value "[a.b].c". With an empty
// path the results are "[c]" and "c".
std::string undeclared_key_label(std::span<const std::string> path, std::string_view key,
                                 bool value_is_table) {
    std::string joined;
    for (const std::string& p : path)
        joined += escape_controls(p) + ".";
    const std::string k = escape_controls(key);
    if (path.empty()) return value_is_table ? "[" + k + "]" : k;
    // Drops the dot left after the last segment; the empty path has already returned, so there is
    // one to drop.
    joined.pop_back();
    return value_is_table ? "[" + joined + "." + k + "]" : "[" + joined + "]." + k;
}

std::vector<std::string> manifest_undeclared_keys(std::string_view text) {
    auto doc = parse_toml_value(text);
    // Text that does not parse also gives an empty list, so an empty result does not prove the
    // document valid.
    if (!doc) return {};
    const Json root = manifest_schema();
    std::vector<std::string> path, out;
    // The schema is passed twice: as the node to start from and as the base that $ref pointers
    // resolve against.
    schema_walk(*doc, root, root, path, out);
    return out;
}

}  // namespace vyn::runtime::manifest
