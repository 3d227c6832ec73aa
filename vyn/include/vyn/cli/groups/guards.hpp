// The guarded fields of the command records: every required value and every
// flag that a record's reader refuses to do without, with the whole text of
// its refusal. The parser refuses a command line that lacks a required value
// and records every flag, so a guard answers only when a definition and its
// reader disagree; the table keeps every guard's text in one place, and the
// test that walks it holds the readers to it.
#pragma once

#include <span>
#include <string_view>

namespace vyn::cli {

struct GuardedField {
    // "root" (the global options), "top level" (the top-level commands' own
    // fields), or the words of the command that mounts the group
    // ("endpoint access").
    std::string_view record;
    std::string_view verb;   // the subcommand the field belongs to; empty for the root
    std::string_view field;  // the argument id, underscores and all
    std::string_view text;   // the refusal when the field has no value
};

// Every guarded field, record by record and verb by verb in the order of
// their definitions, each verb's fields in reading order.
std::span<const GuardedField> guarded_fields();

}  // namespace vyn::cli
