// The manifest schema and the JSON form of the records, both read off the
// record declarations.
#include <nlohmann/json.hpp>

#include "record_decls.hpp"
#include "toml_access.hpp"
#include "vyn/runtime/manifest/schema.hpp"
#include "vyn/runtime/manifest/key_docs.hpp"

namespace vyn::runtime::manifest {

namespace {

using Json = SchemaJson;

// ---- the JSON form ----

Json json_of_node(const toml::node& n) {
    // Containers recurse and scalars are tried type by type, so an array of tables becomes an
    // array of objects with nothing lost but TOML's own formatting.
    if (const auto* t = n.as_table()) {
        Json out = Json::object();
        for (const auto& [k, v] : *t)
            out[std::string(k.str())] = json_of_node(v);
        return out;
    }
    if (const auto* a = n.as_array()) {
        Json out = Json::array();
        for (const auto& v : *a)
            out.push_back(json_of_node(v));
        return out;
    }
    if (const auto* s = n.as_string()) return s->get();
    if (const auto* i = n.as_integer()) return i->get();
    if (const auto* f = n.as_floating_point()) return f->get();
    if (const auto* b = n.as_boolean()) return b->get();
    // What reaches this line is a TOML date, time or date-time. JSON has no type for these, so
    // they go out as text.
    return datetime_text(n);
}

// The overloads call one another through nested forms: a List of With goes to json_record, which
// calls json_of again for the fields. A template body needs these overloads visible where it is
// written, so the recursive ones are declared before the first definition.
template <class R>
Json json_record(const R& record);
Json json_of(const form::RawValue&, const TomlValue& v);
Json json_of(const form::RawTable&, const TomlValue& v);
template <class E>
Json json_of(const form::Word<E>&, E e);
template <class F, class T>
Json json_of(const form::Optional<F>& f, const std::optional<T>& v);
template <class F, class T>
Json json_of(const form::List<F>& f, const std::vector<T>& items);
template <class F, class T>
Json json_of(const form::Map<F>& f, const std::map<std::string, T, std::less<>>& entries);
template <class R>
Json json_of(const form::With<R>&, const R& value);

Json json_of(const form::Text&, const std::string& s) {
    return s;
}
Json json_of(const form::Boolean&, bool b) {
    return b;
}
template <class I>
Json json_of(const form::Integer<I>&, I i) {
    return i;
}
template <class E>
Json json_of(const form::Word<E>&, E e) {
    return std::string(write_manifest_word(e));
}
// An unset value becomes null, not a missing key. Leaving the key out is decided earlier, in
// json_record, and the null here agrees with the "null" that schema_of adds for the same form.
template <class F, class T>
Json json_of(const form::Optional<F>& f, const std::optional<T>& v) {
    return v ? json_of(f.inner, *v) : Json(nullptr);
}
template <class F, class T>
Json json_of(const form::List<F>& f, const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items)
        out.push_back(json_of(f.inner, item));
    return out;
}
template <class F, class T>
Json json_of(const form::Map<F>& f, const std::map<std::string, T, std::less<>>& entries) {
    Json out = Json::object();
    for (const auto& [key, value] : entries)
        out[key] = json_of(f.inner, value);
    return out;
}
Json json_of(const form::RawValue&, const TomlValue& v) {
    return json_of_node(ValueAccess::node(v));
}
Json json_of(const form::RawTable&, const TomlValue& v) {
    return json_of_node(ValueAccess::node(v));
}
// With covers enumerations as well as records. The test has to be if constexpr, because a given R
// suits just one of the two calls.
template <class R>
Json json_of(const form::With<R>&, const R& value) {
    if constexpr (is_enumeration<R>)
        return std::string(write_manifest_word(value));
    else
        return json_record(value);
}

// The field's form picks the json_of overload and its member pointer supplies the value, so a new
// field in the record declaration shows up here without a change to this function.
template <class R>
Json json_record(const R& record) {
    Json out = Json::object();
    for_each_field<R>([&](const auto& fd) {
        const auto& value = record.*fd.member;
        // An omitted field leaves no key at all, so a reader must tell a missing key from one that
        // holds null.
        if (!omitted_when_written(fd, value)) out[std::string(fd.key)] = json_of(fd.form, value);
        return true;
    });
    return out;
}

// ---- the schema ----

template <class E>
constexpr std::string_view enum_description() {
    using namespace std::string_view_literals;
    // The final else carries no type test. An enumeration without a branch of its own therefore
    // gets the text about fetching a release, so a new one needs its branch added above it.
    if constexpr (std::is_same_v<E, AdapterKind>)
        return "What the adapter provides: a harness hosts agents, a shell a driven surface."sv;
    else if constexpr (std::is_same_v<E, SessionIdSource>)
        return "How the harness's session id is obtained."sv;
    else if constexpr (std::is_same_v<E, EnvDirection>)
        return "Whether the variable is set in spawned processes or captured from them."sv;
    else if constexpr (std::is_same_v<E, InjectMethod>)
        return "A way input reaches the agent."sv;
    else if constexpr (std::is_same_v<E, HistoryStrategy>)
        return "Who produces the session's normalized history."sv;
    else if constexpr (std::is_same_v<E, DigestStrategy>)
        return "Where the digest extractor reads from."sv;
    else if constexpr (std::is_same_v<E, Broadcast>)
        return "Where a shell is offered."sv;
    else if constexpr (std::is_same_v<E, CommandReceipt>)
        return "How a shell receives commands."sv;
    else if constexpr (std::is_same_v<E, ShellApproval>)
        return "The approval gate: none, remembered per owner, or always asked."sv;
    else if constexpr (std::is_same_v<E, OverCap>)
        return "What a spawn at the per-owner ceiling does."sv;
    else if constexpr (std::is_same_v<E, ServiceStart>)
        return "When the service starts: with the daemon, or at the first bind."sv;
    else if constexpr (std::is_same_v<E, UpdateAvenue>)
        return "How the adapter obtains a newer version of itself."sv;
    else
        return "How a release is fetched."sv;
}

// Builds JSON Schema by mutual recursion. record_schema asks schema_of about each field, and
// schema_of hands words and nested records to reference, which stores the full definition in defs_
// and returns just a $ref to it.
class SchemaBuilder {
  public:
    // Returns the record's schema inline and does not enter the record itself in defs_; that is
    // left to reference. This lets the root record sit at the top of the document while nested
    // ones are shared.
    template <class R>
    Json record_schema() {
        using D = RecordDecl<R>;
        Json out = Json::object();
        out["description"] = std::string(D::description);
        out["type"] = "object";
        Json properties = Json::object();
        Json required = Json::array();
        for_each_field<R>([&](const auto& fd) {
            using Fd = std::remove_cvref_t<decltype(fd)>;
            Json p = schema_of(fd.form);
            // A field with a reading default may be left out of a manifest, so it is never listed
            // as required, even where its default goes unstated. A field without one goes to
            // required.
            if constexpr (detail::has_reading_default<Fd>) {
                // the default is stated only where writing would state it
                if (fd.omission == Omission::Never)
                    p["default"] = json_of(fd.form, detail::reading_default(fd));
            } else {
                required.push_back(std::string(fd.key));
            }
            // For a word or record field this text lands beside the $ref, which draft 2020-12
            // permits. It describes this use of the type, while the shared definition keeps its
            // own description.
            if (auto text = manifest_key_description(D::name, fd.key); !text.empty())
                p["description"] = std::string(text);
            properties[std::string(fd.key)] = std::move(p);
            return true;
        });
        // No additionalProperties is written for a record. A schema validator thus lets extra keys
        // pass, while schema_object_shape takes properties without additionalProperties as a
        // closed set, and the walk reports the extras.
        out["properties"] = std::move(properties);
        if (!required.empty()) out["required"] = std::move(required);
        return out;
    }

    // Moves the definitions out, so call it after the last record_schema; whatever is built later
    // would not be in the result.
    Json take_defs() { return std::move(defs_); }

  private:
    template <class R>
    Json reference() {
        std::string name;
        if constexpr (is_enumeration<R>)
            name = EnumDecl<R>::name;
        else
            name = RecordDecl<R>::name;
        // A record that contains itself comes back here while its entry is still null, finds the
        // name taken and gets just the $ref, which ends the recursion. The name alone is the key,
        // so two types must not share one.
        if (!defs_.contains(name)) {
            defs_[name] = nullptr;  // taken before its members are built
            Json def;
            if constexpr (is_enumeration<R>) {
                def = Json::object();
                def["description"] = std::string(enum_description<R>());
                def["type"] = "string";
                Json words = Json::array();
                for (std::string_view w : EnumDecl<R>::words)
                    words.push_back(std::string(w));
                def["enum"] = std::move(words);
            } else {
                def = record_schema<R>();
            }
            // Building the definition may have added other entries to defs_, so the slot is looked
            // up again here instead of being held by reference across the call.
            defs_[name] = std::move(def);
        }
        // The pointer counts from the document root, so the definitions have to be stored there
        // under $defs, as manifest_schema does.
        return Json{{"$ref", "#/$defs/" + name}};
    }

    Json schema_of(const form::Text&) { return Json{{"type", "string"}}; }
    Json schema_of(const form::Boolean&) { return Json{{"type", "boolean"}}; }
    template <class I>
    Json schema_of(const form::Integer<I>& f) {
        // Zero is the lower bound for each width. No maximum is written; the width is conveyed by
        // format alone.
        return Json{{"type", "integer"}, {"format", std::string(f.width)}, {"minimum", 0}};
    }
    template <class E>
    Json schema_of(const form::Word<E>&) {
        return reference<E>();
    }
    template <class R>
    Json schema_of(const form::With<R>&) {
        return reference<R>();
    }
    template <class F>
    Json schema_of(const form::Optional<F>& f) {
        // {"type": "string"} becomes {"type": ["string", "null"]}. A $ref has no type to widen, so
        // it becomes {"anyOf": [{"$ref": ...}, {"type": "null"}]}, and so does an inner schema
        // whose type is already a list.
        Json inner = schema_of(f.inner);
        if (inner.contains("type") && inner["type"].is_string()) {
            inner["type"] = Json::array({inner["type"], "null"});
            return inner;
        }
        return Json{{"anyOf", Json::array({std::move(inner), Json{{"type", "null"}}})}};
    }
    template <class F>
    Json schema_of(const form::List<F>& f) {
        return Json{{"type", "array"}, {"items", schema_of(f.inner)}};
    }
    template <class F>
    Json schema_of(const form::Map<F>& f) {
        return Json{{"type", "object"}, {"additionalProperties", schema_of(f.inner)}};
    }
    // raw TOML: any value, and in a table any key
    Json schema_of(const form::RawValue&) { return Json(true); }
    Json schema_of(const form::RawTable&) { return Json{{"type", "object"}, {"additionalProperties", true}}; }

    // Definitions by type name; a null entry marks one still being built.
    Json defs_ = Json::object();
};

}  // namespace

SchemaJson manifest_schema() {
    SchemaBuilder builder;
    // This has to come before take_defs, since visiting the fields is what fills the definitions.
    Json body = builder.record_schema<Manifest>();
    Json root = Json::object();
    root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    root["title"] = "Manifest";
    // The manifest's own description, type, properties and required are spread over the root, not
    // wrapped in a reference, so a walk can start at the root itself.
    for (auto& item : body.items())
        root[item.key()] = std::move(item.value());
    root["$defs"] = builder.take_defs();
    return root;
}

SchemaJson manifest_to_json_value(const Manifest& manifest) {
    return json_record(manifest);
}

}  // namespace vyn::runtime::manifest
