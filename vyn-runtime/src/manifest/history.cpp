#include "vyn/runtime/manifest/history.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<History> {
    static constexpr std::string_view name = "History";
    static constexpr auto& keys = record_keys::history;
    static constexpr auto fields = std::tuple{
        field("strategy", &History::strategy, form::word<HistoryStrategy>, required),
        field("fetcher", &History::fetcher, form::optional(form::text), default_empty),
        field("locate_template", &History::locate_template, form::optional(form::text), default_empty),
        field("normalize_command", &History::normalize_command, form::optional(form::text), default_empty),
    };
};

Read<History> read_history(const Value& v) {
    return read_record<History>(v);
}

}  // namespace vyn::runtime::manifest
