#include "vyn/runtime/manifest/toml_value.hpp"

#include <sstream>
#include <utility>

#include "toml_access.hpp"

namespace vyn::runtime::manifest {

std::unique_ptr<toml::node> clone_node(const toml::node& n) {
    return n.visit([](const auto& x) -> std::unique_ptr<toml::node> {
        return std::make_unique<std::remove_cvref_t<decltype(x)>>(x);
    });
}

std::string datetime_text(const toml::node& n) {
    std::ostringstream out;
    if (const auto* d = n.as_date()) out << d->get();
    if (const auto* t = n.as_time()) out << t->get();
    if (const auto* dt = n.as_date_time()) out << dt->get();
    return std::move(out).str();
}

const toml::node& ValueAccess::node(const TomlValue& t) {
    // A moved-from value reads as an empty table.
    static const toml::table empty;
    if (!t.impl_) return empty;
    return *t.impl_->node;
}

toml::node& ValueAccess::mutable_node(TomlValue& t) {
    if (!t.impl_)
        t.impl_ = std::make_unique<TomlValue::Impl>(TomlValue::Impl{std::make_unique<toml::table>()});
    return *t.impl_->node;
}

TomlValue ValueAccess::wrap(std::unique_ptr<toml::node> n) {
    return TomlValue(std::make_unique<TomlValue::Impl>(TomlValue::Impl{std::move(n)}));
}

TomlValue::TomlValue() : impl_(std::make_unique<Impl>(Impl{std::make_unique<toml::table>()})) {}
TomlValue::TomlValue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlValue::TomlValue(const TomlValue& other)
    : impl_(std::make_unique<Impl>(Impl{clone_node(ValueAccess::node(other))})) {}
TomlValue::TomlValue(TomlValue&&) noexcept = default;
TomlValue& TomlValue::operator=(const TomlValue& other) {
    if (this != &other) impl_ = std::make_unique<Impl>(Impl{clone_node(ValueAccess::node(other))});
    return *this;
}
TomlValue& TomlValue::operator=(TomlValue&&) noexcept = default;
TomlValue::~TomlValue() = default;

TomlValue::Kind TomlValue::kind() const {
    switch (ValueAccess::node(*this).type()) {
        case toml::node_type::string:
            return Kind::String;
        case toml::node_type::integer:
            return Kind::Integer;
        case toml::node_type::floating_point:
            return Kind::Float;
        case toml::node_type::boolean:
            return Kind::Boolean;
        case toml::node_type::date:
            return Kind::Date;
        case toml::node_type::time:
            return Kind::Time;
        case toml::node_type::date_time:
            return Kind::DateTime;
        case toml::node_type::array:
            return Kind::Array;
        default:
            return Kind::Table;
    }
}

std::optional<TomlValue> TomlValue::get(std::string_view key) const {
    const auto* table = ValueAccess::node(*this).as_table();
    if (!table) return std::nullopt;
    const toml::node* n = table->get(key);
    if (!n) return std::nullopt;
    return ValueAccess::wrap(clone_node(*n));
}

bool operator==(const TomlValue& a, const TomlValue& b) {
    const toml::node& x = ValueAccess::node(a);
    const toml::node& y = ValueAccess::node(b);
    if (x.type() != y.type()) return false;
    return x.visit([&](const auto& xv) {
        using T = std::remove_cvref_t<decltype(xv)>;
        const T* yv = y.as<T>();
        return yv && xv == *yv;
    });
}

}  // namespace vyn::runtime::manifest
