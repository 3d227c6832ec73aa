// The command table. Every command of the command line is one row of the
// table of the group it belongs to (the root `vyn` is a group too: its table
// lists the top-level commands). A row binds the command's name, its
// definition and its handler, and through them its record, whose field table
// (fields.hpp) gives its reader. The
// group's subcommands, the variant of its records, its name test and its
// dispatch are derived from the rows and never written again.
//
// Tables are built while compiling: a row without a definition or a
// handler, or two rows of one name, do not compile; dispatch is a std::visit
// over the overload set of the rows' handlers, so a record without a handler
// does not compile either.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/fields.hpp"
#include "vyn/cli/core/parser.hpp"
#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

// What a handler is given besides its record.
struct Invocation {
    bool json = false;         // the root's --json
    std::string_view command;  // the top-level command chosen: "subnet" for `vyn subnet detach`
    std::string path;          // every word of the command run: "subnet detach"

    // The invocation of the subcommand `name` of the command run so far.
    Invocation below(std::string_view name) const {
        Invocation deeper{json, command.empty() ? name : command, path};
        if (!deeper.path.empty()) deeper.path += ' ';
        deeper.path += name;
        return deeper;
    }
};

// A command reached a row that has no handler of its own: a fault of the
// program, thrown as std::logic_error naming the whole path ("`vyn api seed`
// has no handler in its command table"), which the command thread turns into
// exit 101.
[[noreturn]] void report_no_handler(const Invocation& invocation);

template <class Record>
using Handler = int (*)(const Record&, const Invocation&);

// The handler of a row whose record another dispatcher runs (the api verbs,
// through their verb table with each one's proof): never called.
template <class Record>
int run_elsewhere(const Record&, const Invocation& invocation) {
    report_no_handler(invocation);
}

// One command. `define` adds its arguments, help texts and any group it
// mounts to a command already given its name; its record's field table makes
// the record from its parse result; `handle` runs it and returns the exit code.
template <class Record>
struct Row {
    std::string_view name;
    void (*define)(Command&);
    Handler<Record> handle;
};

// A row is made from functions, never from pointers that might be null.
template <class Record>
constexpr Row<Record> row(std::string_view name, void (&define)(Command&),
                          int (&handle)(const Record&, const Invocation&)) {
    return Row<Record>{name, &define, &handle};
}

// The record of a group none of whose subcommands is defined yet: no command
// line yields one.
struct NoSubcommand {
    bool operator==(const NoSubcommand&) const = default;
};

namespace detail {
// The overload set of a group's handlers.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
}  // namespace detail

template <class... Records>
class CommandTable {
  public:
    // One alternative per row, in row order.
    using Variant = std::conditional_t<sizeof...(Records) == 0, NoSubcommand, std::variant<Records...>>;

    consteval CommandTable(Row<Records>... rows) : rows_{rows...}, names_{rows.name...} {
        // A throw while compiling is a compile error.
        for (std::size_t i = 0; i < names_.size(); ++i)
            for (std::size_t j = i + 1; j < names_.size(); ++j)
                if (names_[i] == names_[j]) throw std::logic_error("two command rows share a name");
    }

    // The names of the rows, in row order.
    constexpr const std::array<std::string_view, sizeof...(Records)>& names() const { return names_; }

    // True exactly for the names of the rows, byte for byte (an alias is not a name).
    constexpr bool has(std::string_view name) const {
        for (std::string_view n : names_)
            if (n == name) return true;
        return false;
    }

    // The name of the row whose record `record` holds.
    constexpr std::string_view name_of(const Variant& record) const requires(sizeof...(Records) > 0) {
        return names_[record.index()];
    }

    // Adds the rows' commands to `cmd` as its subcommands, in row order; `cmd`
    // takes subcommands even while the table has no rows.
    Command& define(Command& cmd) const {
        cmd.group();
        std::apply([&](const Row<Records>&... rows) { (add(cmd, rows), ...); }, rows_);
        return cmd;
    }

    // Adds only the row named `name`, if any: a line that names its command
    // outright is parsed against that subtree alone, which spares building
    // (and tearing down) every other one at each start.
    Command& define_only(Command& cmd, std::string_view name) const {
        cmd.group();
        std::apply([&](const Row<Records>&... rows) { ((rows.name == name ? add(cmd, rows) : void()), ...); },
                   rows_);
        return cmd;
    }

    // The record of the subcommand chosen in `matches` (which gives it up):
    // the missing-subcommand error when none was chosen, the
    // invalid-subcommand error for a name no row has, else the record its
    // field table reads or the first failure.
    std::expected<Variant, ParseError> read(Matches& matches) const {
        auto chosen = matches.take_subcommand();
        if (!chosen) return std::unexpected(missing_subcommand_error());
        auto& [name, sub] = *chosen;
        std::optional<std::expected<Variant, ParseError>> out;
        std::apply(
            [&](const Row<Records>&... rows) {
                ((!out && rows.name == name ? (void)(out = read_row(rows, sub)) : (void)0), ...);
            },
            rows_);
        if (!out) return std::unexpected(invalid_subcommand_error(name));
        return std::move(*out);
    }

    // Runs the handler of the row whose record `record` holds, its name
    // added to the invocation's path.
    int run(const Variant& record, const Invocation& invocation) const {
        if constexpr (sizeof...(Records) == 0) {
            report_no_handler(invocation);
        } else {
            const Invocation inner = invocation.below(name_of(record));
            return std::apply(
                [&](const Row<Records>&... rows) {
                    return std::visit(
                        detail::Overloaded{[&](const Records& r) { return rows.handle(r, inner); }...},
                        record);
                },
                rows_);
        }
    }

  private:
    std::tuple<Row<Records>...> rows_;
    std::array<std::string_view, sizeof...(Records)> names_;

    template <class Record>
    static void add(Command& cmd, const Row<Record>& r) {
        Command sub{std::string(r.name)};
        r.define(sub);
        cmd.subcommand(std::move(sub));
    }

    template <class Record>
    static std::expected<Variant, ParseError> read_row(const Row<Record>&, Matches& sub) {
        auto record = read_record<Record>(sub);
        if (!record) return std::unexpected(std::move(record.error()));
        return Variant(std::move(*record));
    }
};

template <class... Records>
CommandTable(Row<Records>...) -> CommandTable<Records...>;

// The record of a command of `table`: the variant of its rows' records.
template <const auto& table>
using RecordOf = typename std::remove_cvref_t<decltype(table)>::Variant;

// The handler of a command that mounts the group `table` in its field
// `action`: the handler of the subcommand chosen. An optional group typed
// bare runs a view of its own that is not a row of the group: its row has a
// handler of its own that runs `table.run` when an action was chosen, so a
// bare one reaching this is a fault.
template <const auto& table, class Record>
int run_group(const Record& record, const Invocation& invocation) {
    if constexpr (requires { record.action.has_value(); }) {
        if (!record.action) report_no_handler(invocation);
        return table.run(*record.action, invocation);
    } else {
        return table.run(record.action, invocation);
    }
}

// The handler of a command that mounts the group `table` in its optional
// field `action` and whose bare form is one of the group's rows: `bare()` is
// that row's record, so `vyn endpoint` runs (and is named) `vyn endpoint list`.
template <const auto& table, auto bare, class Record>
int run_group_or(const Record& record, const Invocation& invocation) {
    if (record.action) return table.run(*record.action, invocation);
    return table.run(bare(), invocation);
}

}  // namespace vyn::cli
