#include "vyn/runtime/exec/runtime_error.hpp"

#include <fmt/format.h>

namespace vyn::runtime {

namespace {

// `whole` units and a fraction of `per` parts, the fraction's trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t part, std::uint64_t per, std::string_view unit) {
    if (part == 0) return fmt::format("{}{}", whole, unit);
    const int digits = per == 1'000'000'000 ? 9 : per == 1'000'000 ? 6 : 3;
    std::string frac = fmt::format("{:0{}}", part, digits);
    while (frac.back() == '0')
        frac.pop_back();
    return fmt::format("{}.{}{}", whole, frac, unit);
}

}  // namespace

std::string format_budget(std::chrono::nanoseconds d) {
    const std::uint64_t ns = d.count() < 0 ? 0 : std::uint64_t(d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
    return fmt::format("{}ns", ns);
}

std::string RuntimeError::text() const {
    switch (kind) {
        case Kind::UnknownKey:
            return fmt::format("no value for substitution key {{{}}} in command: {}", key, command);
        case Kind::EmptyCommand:
            return "command template produced an empty command";
        case Kind::NoRole:
            return fmt::format("manifest declares no [session.{}] role", role);
        case Kind::Spawn:
            return fmt::format("failed to spawn session: {}", detail);
        case Kind::Timeout:
            return fmt::format("bounded invocation timed out after {} (killed): {}", format_budget(budget),
                               command);
    }
    return {};
}

}  // namespace vyn::runtime
