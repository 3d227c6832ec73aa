#pragma once
// The one place where the manifest readers meet the TOML library: the node
// behind a Value or a TomlValue. Private to src/manifest.

#include <memory>
#include <string>

#include <toml++/toml.h>

#include "vyn/runtime/manifest/toml_value.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct TomlValue::Impl {
    std::unique_ptr<toml::node> node;
};

struct ValueAccess {
    // `positioned`: errors at this value may carry its position (the document
    // road, below the root).
    static Value make(const toml::node& n, Road road, bool positioned, bool datetime_as_text = false) {
        Value v;
        v.node_ = &n;
        v.road_ = road;
        v.positioned_ = positioned;
        v.datetime_as_text_ = datetime_as_text;
        return v;
    }
    static const toml::node& node(const Value& v) { return *static_cast<const toml::node*>(v.node_); }
    static bool datetime_as_text(const Value& v) { return v.datetime_as_text_; }
    static bool positioned(const Value& v) { return v.positioned_; }

    static const toml::node& node(const TomlValue& t);
    static toml::node& mutable_node(TomlValue& t);
    static TomlValue wrap(std::unique_ptr<toml::node> n);
};

// A deep copy of a node (sources and inline marks kept).
std::unique_ptr<toml::node> clone_node(const toml::node& n);

// A date, time or date-time as TOML writes it.
std::string datetime_text(const toml::node& n);

}  // namespace vyn::runtime::manifest
