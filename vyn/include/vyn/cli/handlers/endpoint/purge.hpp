// `vyn endpoint purge <ID> [--yes] [--force]`: the confirmation it asks, the
// two entries into the purge routine (the command's and the picker's), and
// the lines each outcome prints.
#pragma once

#include <iosfwd>
#include <string_view>

#include "vyn/cli/handlers/endpoint/purge_endpoint.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

// With `yes` it answers yes without a word or a read. Otherwise it asks on
// `err` and takes one line of `in`: only "y", "Y", "yes" or "YES", trimmed,
// count as yes; anything else, end of input or a read error is no.
bool confirm_purge(bool yes, bool force, std::string_view id, std::istream& in, proto::Sink& err);

PurgeOutcome purge_from_command(std::string_view id, bool force, const PurgeConfirm& confirm);
// The picker never stops a running endpoint and never asks.
PurgeOutcome purge_from_picker(std::string_view id);

// Prints the notes, then the outcome's lines; the exit code.
int purge_outcome_report(std::string_view id, const PurgeOutcome& outcome, proto::Sink& err);

// The whole command over the given streams; `steps` as the routine takes them.
int endpoint_purge_run(std::string_view id, bool yes, bool force, std::istream& in, proto::Sink& err,
                       const PurgeSteps& steps = {});
int endpoint_purge_command(std::string_view id, bool yes, bool force);

}  // namespace vyn::cli
