// The TOML form of the manifest records, read off the record declarations.
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "escape.hpp"
#include "record_decls.hpp"
#include "toml_access.hpp"
#include "vyn/runtime/manifest/writer.hpp"

namespace vyn::runtime::manifest {

namespace {

struct WriteFault {
    std::string what;               // the value that could not be written
    std::vector<std::string> keys;  // innermost first
};

using NodePtr = std::unique_ptr<toml::node>;
using Written = std::expected<NodePtr, WriteFault>;

template <class R>
std::expected<std::unique_ptr<toml::table>, WriteFault> toml_record(const R& record);
Written toml_of(const form::RawValue&, const TomlValue& v);
Written toml_of(const form::RawTable&, const TomlValue& v);
template <class E>
Written toml_of(const form::Word<E>&, E e);
template <class F, class T>
Written toml_of(const form::Optional<F>& f, const std::optional<T>& v);
template <class F, class T>
Written toml_of(const form::List<F>& f, const std::vector<T>& items);
template <class F, class T>
Written toml_of(const form::Map<F>& f, const std::map<std::string, T, std::less<>>& entries);
template <class R>
Written toml_of(const form::With<R>&, const R& value);

Written toml_of(const form::Text&, const std::string& s) {
    return std::make_unique<toml::value<std::string>>(s);
}

Written toml_of(const form::Boolean&, bool b) {
    return std::make_unique<toml::value<bool>>(b);
}

template <class I>
Written toml_of(const form::Integer<I>&, I i) {
    if constexpr (std::is_unsigned_v<I>) {
        if (std::uint64_t(i) > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(WriteFault{fmt::format("integer {}", i), {}});
    }
    return std::make_unique<toml::value<std::int64_t>>(std::int64_t(i));
}

template <class E>
Written toml_of(const form::Word<E>&, E e) {
    return std::make_unique<toml::value<std::string>>(std::string(write_manifest_word(e)));
}

template <class F, class T>
Written toml_of(const form::Optional<F>& f, const std::optional<T>& v) {
    // an absent value is left out with its key, so only a present one comes here
    return toml_of(f.inner, *v);
}

template <class F, class T>
Written toml_of(const form::List<F>& f, const std::vector<T>& items) {
    auto out = std::make_unique<toml::array>();
    out->reserve(items.size());
    for (const T& item : items) {
        auto n = toml_of(f.inner, item);
        if (!n) return n;
        out->push_back(std::move(**n));
    }
    return out;
}

template <class F, class T>
Written toml_of(const form::Map<F>& f, const std::map<std::string, T, std::less<>>& entries) {
    auto out = std::make_unique<toml::table>();
    for (const auto& [key, value] : entries) {
        auto n = toml_of(f.inner, value);
        if (!n) {
            n.error().keys.push_back(key);
            return n;
        }
        out->insert_or_assign(key, std::move(**n));
    }
    return out;
}

Written toml_of(const form::RawValue&, const TomlValue& v) {
    return clone_node(ValueAccess::node(v));
}

Written toml_of(const form::RawTable&, const TomlValue& v) {
    return clone_node(ValueAccess::node(v));
}

template <class R>
Written toml_of(const form::With<R>&, const R& value) {
    if constexpr (is_enumeration<R>) {
        return std::make_unique<toml::value<std::string>>(std::string(write_manifest_word(value)));
    } else {
        auto t = toml_record(value);
        if (!t) return std::unexpected(std::move(t.error()));
        return NodePtr(std::move(*t));
    }
}

template <class R>
std::expected<std::unique_ptr<toml::table>, WriteFault> toml_record(const R& record) {
    auto out = std::make_unique<toml::table>();
    std::optional<WriteFault> fault;
    for_each_field<R>([&](const auto& fd) {
        const auto& value = record.*fd.member;
        if (omitted_when_written(fd, value)) return true;
        auto n = toml_of(fd.form, value);
        if (!n) {
            n.error().keys.emplace_back(fd.key);
            fault = std::move(n.error());
            return false;
        }
        out->insert_or_assign(fd.key, std::move(**n));
        return true;
    });
    if (fault) return std::unexpected(std::move(*fault));
    return out;
}

}  // namespace

std::expected<TomlValue, ManifestWriteError> manifest_to_toml_value(const Manifest& manifest) {
    auto t = toml_record(manifest);
    if (!t) {
        std::string path;
        for (auto k = t.error().keys.rbegin(); k != t.error().keys.rend(); ++k)
            path += (path.empty() ? "" : ".") + *k;
        return std::unexpected(ManifestWriteError{
            fmt::format("{} of `{}` does not fit a TOML integer (at most {})", t.error().what,
                        escape_controls(path), std::numeric_limits<std::int64_t>::max())});
    }
    return ValueAccess::wrap(std::move(*t));
}

}  // namespace vyn::runtime::manifest
