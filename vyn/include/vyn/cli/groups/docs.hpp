// The docs command group: its one subcommand `url`, its record, definition
// and reader, and the group's table.
#pragma once

#include <optional>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace docs_action {
struct Url {
    bool operator==(const Url&) const = default;
};

// groups/docs.cpp
void define_url(Command&);

inline constexpr CommandTable table{
    row<Url>("url", define_url, no_fields, not_built),
};
}  // namespace docs_action

using DocsAction = RecordOf<docs_action::table>;

namespace command {
// `vyn docs`; bare, the docs opened in the browser.
struct Docs {
    std::optional<DocsAction> action;
};
void define_docs(Command&);
Docs read_docs(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
