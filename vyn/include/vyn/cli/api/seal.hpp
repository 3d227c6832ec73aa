// `vyn api seal describe <TOKEN>` and `vyn api seal verify <TOKEN>`: the read
// verbs for seals. Any member node of a seal's binding subnet holds its record,
// so either answers from this node's seal store (and, for a signed seal, its
// enrollment store) alone: no daemon is asked and nothing is written. A
// missing or damaged store reads as empty.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/sealverb/seal_verbs.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::cli::api {

using sealverb::VerbOutcome;

// Lower-case node id to the label shown for it.
using DescribeLabels = std::map<std::string, std::string>;

// The record, or "SEAL_BAD_TOKEN:..." / "SEAL_UNKNOWN_TOKEN:...".
std::expected<store::SealRecord, std::string> seal_token_lookup(const store::SealStore& store,
                                                                std::string_view token);

// Trimmed as Unicode text when the bytes are UTF-8, else of ASCII white space.
std::string seal_content_trim(std::string_view bytes);

// "%Y-%m-%d %H:%M %Z" in the local zone, or the plain number when it is no date.
std::string format_minted_at(std::uint64_t ms);

// The minter with its node named by its label when exactly one known node id
// starts with the node part; else as stored.
std::string render_minter(std::string_view minter, const DescribeLabels& labels);

enum class SealForm { Full, Summary };
// Lines joined by single line breaks, none at the end.
std::string render_seal_record(const store::SealRecord& record, SealForm form, const DescribeLabels& labels);

// Nothing when the record passes; else the failing outcome.
std::optional<VerbOutcome> seal_verify_signature(const store::EnrollStore& enrollments,
                                                 const store::SealRecord& record);
VerbOutcome seal_verify_content(const store::SealStore& seals, const store::EnrollStore& enrollments,
                                std::string_view token, std::string_view content);

// The known node labels of this node with the registry snapshot's laid over them.
DescribeLabels seal_describe_labels(const DescribeLabels& known,
                                    const std::map<std::string, std::string>& registry);
DescribeLabels seal_describe_labels();

VerbOutcome seal_describe_outcome(const store::SealStore& seals, std::string_view token,
                                  const DescribeLabels& labels);

int api_seal_describe_command(std::string_view token);
// Standard input holds the content, as raw bytes.
int api_seal_verify_command(std::string_view token);

}  // namespace vyn::cli::api
