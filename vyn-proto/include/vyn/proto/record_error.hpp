#pragma once
// The error of the record codec, apart from the codec itself, so that readers
// of records can name it without the JSON library: it names the field and
// what was expected there, never the value read (a payload may hold a code or
// a ticket).

#include <string>
#include <string_view>
#include <utility>

namespace vyn::proto {

struct RecordError {
    enum class Kind { Missing, Invalid } kind = Kind::Invalid;
    std::string path;    // "session_id", "outer.inner", "items[2].name"; empty for the record itself
    std::string detail;  // "expected u16", ...

    std::string text() const {
        if (kind == Kind::Missing) return "missing field `" + path + "`";
        if (path.empty()) return detail;
        return "field `" + path + "`: " + detail;
    }
    static RecordError invalid(std::string detail) { return {Kind::Invalid, {}, std::move(detail)}; }
    // The same error seen from the object that holds it under `prefix`.
    RecordError under(std::string_view prefix) && {
        if (path.empty())
            path = std::string(prefix);
        else if (path.front() == '[')
            path = std::string(prefix) + path;
        else
            path = std::string(prefix) + "." + path;
        return std::move(*this);
    }
};

}  // namespace vyn::proto
