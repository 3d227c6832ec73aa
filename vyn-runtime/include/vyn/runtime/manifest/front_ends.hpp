#pragma once
// The two roads into the manifest readers.
//
// read_document: manifest text. The text is checked against the bounds on
// outside TOML, parsed (a syntax error, a key defined twice among them, is the
// parser's, in the same position frame), and its root table is handed to the
// reader with every table's keys in the order they stand in the text. A reader
// error carries the position of the offending value.
//
// read_value_tree: a plain value tree (the read-back of a profile overlay).
// Tables hand their keys over in byte order; errors carry the key path only;
// date-times arrive as their text; surplus array elements are refused.
//
//     auto m = read_document(text, read_manifest);        // std::expected<Manifest, TomlError>
//     auto o = read_value_tree(merged, read_manifest);

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "vyn/runtime/manifest/toml_value.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

namespace detail {

using RootRead = std::optional<ReadError> (*)(void* context, const Value& root);
std::expected<void, TomlError> run_document(std::string_view text, void* context, RootRead read);
std::expected<void, TomlError> run_value_tree(const TomlValue& tree, void* context, RootRead read);

template <class R>
struct RootReader {
    Read<R> (*reader)(const Value&);
    std::optional<R> out;

    static std::optional<ReadError> call(void* self, const Value& root) {
        auto* me = static_cast<RootReader*>(self);
        auto r = me->reader(root);
        if (!r) return std::move(r.error());
        me->out.emplace(std::move(*r));
        return std::nullopt;
    }
};

}  // namespace detail

template <class R>
std::expected<R, TomlError> read_document(std::string_view text, Read<R> (*reader)(const Value&)) {
    detail::RootReader<R> root{reader, std::nullopt};
    if (auto ok = detail::run_document(text, &root, &detail::RootReader<R>::call); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(*root.out);
}

template <class R>
std::expected<R, TomlError> read_value_tree(const TomlValue& tree, Read<R> (*reader)(const Value&)) {
    detail::RootReader<R> root{reader, std::nullopt};
    if (auto ok = detail::run_value_tree(tree, &root, &detail::RootReader<R>::call); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(*root.out);
}

}  // namespace vyn::runtime::manifest
