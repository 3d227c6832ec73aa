// The docs command group: its one subcommand `url`, its record with its
// field table, and the group's table.
#pragma once

#include <optional>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace docs_action {
struct Url {
    bool operator==(const Url&) const = default;
};

// Definitions beside their handlers (handlers/docs/).
void define_url(Command&);
// handlers/docs/docs.cpp
int handle_url(const Url&, const Invocation&);

inline constexpr CommandTable table{
    row<Url>("url", define_url, handle_url),
};
}  // namespace docs_action

using DocsAction = RecordOf<docs_action::table>;

namespace command {
// `vyn docs`; bare, the docs opened in the browser.
struct Docs {
    std::optional<DocsAction> action;
    static constexpr auto fields() { return std::tuple{subgroup(&Docs::action, docs_action::table)}; }
};
void define_docs(Command&);
// handlers/docs/docs.cpp: the bare form opens the docs, `url` prints their address.
int handle_docs(const Docs&, const Invocation&);
}  // namespace command

}  // namespace vyn::cli
