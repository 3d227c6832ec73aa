/*
 * Serves two read verbs on seal records: describe prints the stored fields of a token, and verify
 * judges whether the content on stdin is what the token sealed. Both find the record through
 * seal_token_lookup and build a VerbOutcome, so the command functions near the end just load
 * stores, read stdin and print. Verify compares content hashes first and then, for a fido2 record,
 * checks the signature against the enrolled key. The label maps serve describe alone: they change
 * how a minter is shown, not what is judged.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "vyn/cli/api/reporting.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/seal.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/policy/briefing/ruleset_rows.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/stdin_read.hpp"

namespace vyn::cli::api {

namespace {

// The last year the "%Y-%m-%d" form writes with four digits; later instants
// are no date a reader can take as one.
constexpr int seal_last_date_year = 9999;

// Folds A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale and multi-byte UTF-8 stays intact. Label keys and the node looked up must both pass
// through here, or the prefix search in render_minter misses.
std::string lower_ascii_text(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ascii_white_space_byte(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). Of the two bytes
// C3 A9 the first counts and the second does not, which gives 1.
std::size_t seal_char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// A refusal gives no verdict on the content: the first field stays empty and the text goes into
// the third.
VerbOutcome seal_refusal(std::string text) {
    return VerbOutcome{{}, 1, std::move(text)};
}

// Unlike a refusal, this verdict puts its text in the first field, with the record summary below
// it. The exit code is 1 for both, so a script has to read the text to tell them apart.
VerbOutcome seal_not_bound(std::string head, const store::SealRecord& record) {
    return VerbOutcome{fmt::format("{}\n{}", head, render_seal_record(record, SealForm::Summary, {})), 1, {}};
}

}  // namespace

// Judges the token's form before searching, so a mistyped token and a well-formed but absent one
// get different codes. The record is copied out, so a caller may keep it after the store is gone.
std::expected<store::SealRecord, std::string> seal_token_lookup(const store::SealStore& store,
                                                                std::string_view token) {
    if (!store::is_seal_token(token))
        return std::unexpected(fmt::format("SEAL_BAD_TOKEN:{}: not a seal token (8-10 chars of {})", token,
                                           store::SEAL_TOKEN_ALPHABET));
    if (const auto* record = store::seal_store_find(store, token)) return *record;
    return std::unexpected(fmt::format("SEAL_UNKNOWN_TOKEN:{}: no seal record on this node", token));
}

// Bytes that are not valid UTF-8 cannot be read as characters, so they lose just the five ASCII
// white space bytes at either end. seal_verify_content hashes this result: changing what counts as
// white space changes which contents match a seal.
std::string seal_content_trim(std::string_view bytes) {
    if (proto::is_valid_utf8(bytes)) return std::string(proto::trim_unicode_white_space(bytes));
    std::size_t begin = 0, end = bytes.size();
    while (begin < end && is_ascii_white_space_byte(bytes[begin]))
        ++begin;
    // Stopping at begin matters for input of white space alone: both ends meet, and the length is
    // 0 instead of wrapping below zero.
    while (end > begin && is_ascii_white_space_byte(bytes[end - 1]))
        --end;
    return std::string(bytes.substr(begin, end - begin));
}

// Shows epoch milliseconds in this machine's time zone. For 1700000000999 the division gives
// 1700000000 seconds, which reads 2023-11-14 22:13 UTC where the zone is UTC. If no
// four-digit-year date can be made, the raw millisecond number is printed instead.
std::string format_minted_at(std::uint64_t ms) {
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    if (::localtime_r(&seconds, &local) != nullptr && local.tm_year + 1900 <= seal_last_date_year) {
        char text[128];
        // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
        // buffer is read just for a positive n.
        if (const auto n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local); n > 0)
            return std::string(text, n);
    }
    return fmt::format("{}", ms);
}

// Adds a node's label to the minter when the part after the @ is a prefix of exactly one label
// key. With no @, no match or several matches, the minter comes back as stored. The keys must
// already be lower case, as seal_describe_labels makes them.
std::string render_minter(std::string_view minter, const DescribeLabels& labels) {
    const auto at = minter.rfind('@');
    if (at == std::string_view::npos) return std::string(minter);
    const std::string node = lower_ascii_text(minter.substr(at + 1));
    // Each key starts with an empty prefix, so an address ending in @ must leave before the
    // search.
    if (node.empty()) return std::string(minter);
    const DescribeLabels::value_type* match = nullptr;
    // Keys that share a prefix lie side by side in the sorted map, so the walk ends at the first
    // one without it. With keys ab12 and ab13, node "ab12" finds one match, while "ab1" finds two
    // and counts as ambiguous.
    for (auto it = labels.lower_bound(node); it != labels.end() && it->first.starts_with(node); ++it) {
        if (match) return std::string(minter);  // several nodes start so
        match = &*it;
    }
    if (!match) return std::string(minter);
    return fmt::format(
        "{}@{}", minter.substr(0, at),
        net::registry::node_display_name(minter.substr(at + 1), std::string_view(match->second)));
}

// The summary form prints the minter as stored and ignores the labels, so its callers pass an
// empty map. Of a signature both forms give the length, not the hex itself.
std::string render_seal_record(const store::SealRecord& record, SealForm form, const DescribeLabels& labels) {
    std::string out;
    if (form == SealForm::Full) {
        out = fmt::format("token: {}\ncontent_hash: {}\nminter: {}\nminted_at: {}\nceremony_kind: {}",
                          record.token, record.content_hash, render_minter(record.minter, labels),
                          format_minted_at(record.minted_at), record.ceremony_kind);
    } else {
        out = fmt::format("minter: {}\nminted_at: {}", record.minter, format_minted_at(record.minted_at));
    }
    if (record.signature_hex)
        out += fmt::format("\nsignature: present ({} hex chars)", seal_char_count(*record.signature_hex));
    return out;
}

// An empty result means no objection: the signature verified, or the record is not of the fido2
// kind and has none to check. A missing or failing signature is NOT-BOUND; a missing enrollment or
// verifier is a refusal, because the signature could not be judged.
std::optional<VerbOutcome> seal_verify_signature(const store::EnrollStore& enrollments,
                                                 const store::SealRecord& record) {
    if (record.ceremony_kind != wire::seal_kind_fido2) return std::nullopt;
    const auto& token = record.token;
    if (!record.signature_hex)
        return seal_not_bound(
            fmt::format("SEAL_NOT_BOUND:{}: a fido2 record with no signature cannot be verified", token),
            record);
    // Node and subnet are each optional in a parsed address, and together they are the enrollment
    // key, so both must be present before they are dereferenced below.
    auto minter = proto::parse_qualified_addr(record.minter);
    if (!minter || !minter->node || !minter->subnet)
        return seal_refusal(
            fmt::format("SEAL_VERIFY_NO_ENROLLMENT:{}: the record's minter does not parse to a (node, "
                        "subnet) pair to look the "
                        "enrollment up under",
                        token));
    const auto* enrolled = store::enroll_find(enrollments, *minter->node, *minter->subnet);
    if (!enrolled)
        return seal_refusal(fmt::format(
            "SEAL_VERIFY_NO_ENROLLMENT:{}: no enrollment record for node {} x subnet '{}' on this node's "
            "replicated store — the signature has no enrolled pubkey to verify against",
            token, *minter->node, *minter->subnet));
    // Rebuilt from the stored fields. The minter goes in exactly as recorded, not as render_minter
    // shows it, since a changed byte would make a good signature fail.
    const auto payload = store::seal_signing_payload(record.content_hash, record.minter, record.minted_at);
    auto verified = store::enroll_verify_signature(enrolled->backend_kind, enrolled->pubkey_hex, payload,
                                                   *record.signature_hex);
    if (verified) return std::nullopt;
    if (verified.error().kind == store::EnrollVerifyError::Kind::NoVerifier)
        return seal_refusal(
            fmt::format("SEAL_VERIFY_UNKNOWN_BACKEND:{}: no verifier for backend kind '{}' — a newer vyn "
                        "knows this backend",
                        token, enrolled->backend_kind));
    return seal_not_bound(fmt::format("SEAL_NOT_BOUND:{}: the fido2 signature does not verify ({})", token,
                                      verified.error().text()),
                          record);
}

// Cheap checks come first: empty content, then the token, then the hash, and the signature last.
// Exit code 0 is reached just when all of them pass.
VerbOutcome seal_verify_content(const store::SealStore& seals, const store::EnrollStore& enrollments,
                                std::string_view token, std::string_view content) {
    if (content.empty())
        return seal_refusal(
            fmt::format("SEAL_VERIFY_NO_CONTENT: seal verify takes the content on stdin; to read the record "
                        "without content, "
                        "use: vyn api seal describe {}",
                        token));
    auto record = seal_token_lookup(seals, token);
    if (!record) return seal_refusal(std::move(record.error()));
    const auto presented = store::seal_content_hash(content);
    // The exact bytes are tried first, then the trimmed ones. Content sealed as "abc" and piped in
    // as "abc" plus a newline fails the first comparison and passes the second. The failure text
    // names the hash of the untrimmed bytes.
    const bool matches = presented == record->content_hash ||
                         store::seal_content_hash(seal_content_trim(content)) == record->content_hash;
    if (!matches)
        return seal_not_bound(fmt::format("SEAL_NOT_BOUND:{}: sealed content_hash {}, presented {}",
                                          record->token, record->content_hash, presented),
                              *record);
    if (auto failed = seal_verify_signature(enrollments, *record)) return std::move(*failed);
    return VerbOutcome{
        fmt::format("SEAL_BOUND:{}\n{}", record->token, render_seal_record(*record, SealForm::Summary, {})),
        0,
        {}};
}

// Merges both maps under lower-case keys. The registry goes in second and insert_or_assign
// overwrites, so its label wins where both name a node.
DescribeLabels seal_describe_labels(const DescribeLabels& known,
                                    const std::map<std::string, std::string>& registry) {
    DescribeLabels out;
    for (const auto& [node, label] : known)
        out.insert_or_assign(lower_ascii_text(node), label);
    for (const auto& [node, label] : registry)
        out.insert_or_assign(lower_ascii_text(node), label);
    return out;
}

DescribeLabels seal_describe_labels() {
    DescribeLabels known;
    for (const auto& [node, label] : policy::briefing::node_label_map())
        known.emplace(node, label);
    return seal_describe_labels(known, node_label_map());
}

// Uses the full form, the one that applies the labels. An unknown or malformed token becomes a
// refusal with the lookup's own text.
VerbOutcome seal_describe_outcome(const store::SealStore& seals, std::string_view token,
                                  const DescribeLabels& labels) {
    auto record = seal_token_lookup(seals, token);
    if (!record) return seal_refusal(std::move(record.error()));
    return VerbOutcome{render_seal_record(*record, SealForm::Full, labels), 0, {}};
}

int api_seal_describe_command(std::string_view token) {
    const auto seals = store::seal_store_load();
    return sealverb::print_verb_outcome(seal_describe_outcome(seals, token, seal_describe_labels()));
}

int api_seal_verify_command(std::string_view token) {
    // A failed read is reported apart from empty input, which seal_verify_content refuses with a
    // hint. The stores are loaded after stdin has been read to its end, so a slow producer does
    // not leave verify judging by an older load.
    auto content = sys::read_stdin_checked();
    if (!content) {
        (void)proto::emit_line(fmt::format("SEAL_VERIFY_STDIN:{}", content.error().message()));
        return 1;
    }
    const auto seals = store::seal_store_load();
    const auto enrollments = store::enroll_store_load();
    return sealverb::print_verb_outcome(seal_verify_content(seals, enrollments, token, *content));
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_seal_verb {

void define_describe(Command& cmd) {
    cmd.arg(positional(&Describe::token).required().help("The seal token to describe"))
        .about(
            "Print the seal record's fields (token, content hash, minter, mint timestamp, ceremony kind) for "
            "a token. Read-only");
}

void define_verify(Command& cmd) {
    cmd.arg(positional(&Verify::token).required().help("The seal token to verify against"))
        .about(
            "Verify content against a seal: the content arrives on **stdin**, its hash is recomputed over "
            "the "
            "exact bytes received, and the verdict is BOUND or NOT-BOUND with the record's fields. Exit 0 "
            "only when BOUND. With no content on stdin this refuses and points at `describe`");
}

}  // namespace vyn::cli::api_seal_verb

namespace vyn::cli::api_verb {

void define_seal(Command& cmd) {
    api_seal_verbs_define(cmd);
    cmd.subcommand_required().about(
        "Wax seals: read a durable, citable proof of user authority over specific content. Read-only; "
        "answers on any member node of the seal's binding subnet");
}

}  // namespace vyn::cli::api_verb
