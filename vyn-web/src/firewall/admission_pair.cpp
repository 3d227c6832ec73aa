/*
 * Decides whether the host's firewall rules admit the tailnet and the local networks to one TCP
 * port, and rewrites the rules when they do not. A query yields JSON evidence, which is decoded
 * strictly into a Snapshot; the wanted rules are derived from that snapshot's own addresses, and
 * the verdict compares them with the rules observed. Reconciling queries, writes if needed, then
 * queries again and goes by the second look. Networks are brought to one canonical text form on
 * both sides before they are compared. No state is kept between calls.
 */
#include "vyn/web/firewall/admission_pair.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "vyn/proto/base64.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::web {

namespace {

using Json = nlohmann::json;

// What an observed rule must show besides matching the wanted one. The code forbidden_enforcement
// fails a rule even when required_enforcement is listed too. lan_address_state is apart from
// these: it filters addresses in lan_scope.
constexpr std::string_view required_source = "Local";
constexpr std::uint16_t required_primary_status = 1;
constexpr std::uint16_t required_enforcement = 1;
constexpr std::uint16_t forbidden_enforcement = 20;
constexpr std::string_view lan_address_state = "Preferred";

std::string_view fw_trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string fw_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Dotted decimal, four octets, no sign, no leading zero.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned part = 0;
        // Stops after three digits so that part cannot overflow; in 1234.1.1.1 the 4 is left over
        // and fails the test for a dot.
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3)
            part = part * 10 + static_cast<unsigned>(text[digits++] - '0');
        // A single 0 passes, 01 does not: some readers take a leading zero as octal, so the same
        // text could name two addresses.
        if (digits == 0 || part > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
        text.remove_prefix(digits);
        value = (value << 8) | part;
    }
    if (!text.empty()) return std::nullopt;
    return value;
}

std::string ipv4_text(std::uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::uint32_t network_of(std::uint32_t address, unsigned prefix) {
    if (prefix == 0) return 0;
    return address & (~std::uint32_t{0} << (32 - prefix));
}

// At most three digits are read as a number, which keeps n small. Values from 33 to 999 fall
// through to the netmask reading and fail there, as they have no dots.
std::optional<unsigned> prefix_of(std::string_view text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && text.size() <= 3) {
        unsigned n = 0;
        for (char c : text)
            n = n * 10 + static_cast<unsigned>(c - '0');
        if (n <= 32) return n;
    }
    // A dotted netmask whose ones run from the top.
    auto mask = parse_ipv4(text);
    if (!mask) return std::nullopt;
    const unsigned ones = static_cast<unsigned>(std::countl_one(*mask));
    const unsigned zeros = *mask == 0 ? 32 : static_cast<unsigned>(std::countr_zero(*mask));
    if (ones + zeros != 32) return std::nullopt;
    return ones;
}

// Profiles compare as sets: "Domain, Private" is "Private,Domain".
std::vector<std::string> profile_set(std::string_view text) {
    std::vector<std::string> parts;
    while (true) {
        const auto comma = text.find(',');
        auto part = fw_ascii_lower(fw_trim(text.substr(0, comma)));
        if (!part.empty()) parts.push_back(std::move(part));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    return parts;
}

// A keyword such as LocalSubnet stays a word and never matches a range.
std::vector<std::string> observed_remotes(const std::vector<std::string>& remotes) {
    std::vector<std::string> out;
    // A remote that is no IPv4 network is kept in lower case instead of failing, so the rule is
    // seen as different and not as unreadable. Repeats are kept too, so a doubled remote differs
    // from a wanted list that has it once.
    for (const auto& r : remotes)
        out.push_back(canonical_ipv4_network(r).value_or(fw_ascii_lower(fw_trim(r))));
    std::sort(out.begin(), out.end());
    return out;
}

// Stricter than observed_remotes: one remote that does not parse voids the whole list, and
// rule_satisfies then answers false. Sorted like the observed list, so that comparing the two
// ignores order.
std::optional<std::vector<std::string>> desired_remotes(const std::vector<std::string>& remotes) {
    std::vector<std::string> out;
    for (const auto& r : remotes) {
        auto canonical = canonical_ipv4_network(r);
        if (!canonical) return std::nullopt;
        out.push_back(std::move(*canonical));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Reading the evidence ----

std::string type_fault(std::string_view key, std::string_view want) {
    return fmt::format("`{}` must be {}", key, want);
}

// Returns a pointer into object, valid only while that lives. fault is written only on failure, so
// callers can share one string across several reads.
const Json* member(const Json& object, std::string_view key, std::string& fault) {
    auto it = object.find(std::string(key));
    if (it == object.end()) {
        fault = fmt::format("missing field `{}`", key);
        return nullptr;
    }
    return &*it;
}

bool take_text(const Json& object, std::string_view key, std::string& out, std::string& fault) {
    const Json* v = member(object, key, fault);
    if (!v) return false;
    if (!v->is_string()) {
        fault = type_fault(key, "a string");
        return false;
    }
    out = v->get<std::string>();
    return true;
}

bool take_texts(const Json& object, std::string_view key, std::vector<std::string>& out, std::string& fault) {
    const Json* v = member(object, key, fault);
    if (!v) return false;
    if (!v->is_array()) {
        fault = type_fault(key, "a list of strings");
        return false;
    }
    for (const auto& item : *v) {
        if (!item.is_string()) {
            fault = type_fault(key, "a list of strings");
            return false;
        }
        out.push_back(item.get<std::string>());
    }
    return true;
}

// A floating-point number is refused even when whole, such as 443.0. The sign is tested before the
// unsigned read, which would turn -1 into a huge number. out is left alone on failure.
bool take_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
    const auto n = v.get<std::uint64_t>();
    if (n > max) return false;
    out = n;
    return true;
}

std::expected<EvidenceRule, std::string> read_rule(const Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("a rule must be an object"));
    EvidenceRule rule;
    std::string fault;
    if (!take_text(v, "name", rule.name, fault) || !take_text(v, "program", rule.program, fault) ||
        !take_texts(v, "ports", rule.ports, fault) || !take_text(v, "profile", rule.profile, fault) ||
        !take_texts(v, "remotes", rule.remotes, fault) || !take_text(v, "sourceType", rule.source_type, fault))
        return std::unexpected(fault);
    const Json* hygiene = member(v, "hygiene", fault);
    if (!hygiene) return std::unexpected(fault);
    if (!hygiene->is_boolean()) return std::unexpected(type_fault("hygiene", "a boolean"));
    rule.hygiene = hygiene->get<bool>();
    const Json* enforcement = member(v, "enforcement", fault);
    if (!enforcement) return std::unexpected(fault);
    if (!enforcement->is_array()) return std::unexpected(type_fault("enforcement", "a list of u16"));
    for (const auto& code : *enforcement) {
        std::uint64_t n = 0;
        // 65'535 is the largest value the cast below can hold, so a larger code is refused and not
        // cut down to its low bits.
        if (!take_unsigned(code, 65'535, n)) return std::unexpected(type_fault("enforcement", "a list of u16"));
        rule.enforcement.push_back(static_cast<std::uint16_t>(n));
    }
    const Json* primary = member(v, "primaryStatus", fault);
    if (!primary) return std::unexpected(fault);
    std::uint64_t status = 0;
    if (!take_unsigned(*primary, 65'535, status)) return std::unexpected(type_fault("primaryStatus", "a u16"));
    rule.primary_status = static_cast<std::uint16_t>(status);
    return rule;
}

std::expected<EvidenceAddress, std::string> read_address(const Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("an address must be an object"));
    EvidenceAddress address;
    std::string fault;
    if (!take_text(v, "address", address.address, fault) ||
        !take_text(v, "addressState", address.address_state, fault))
        return std::unexpected(fault);
    const Json* prefix = member(v, "prefixLength", fault);
    if (!prefix) return std::unexpected(fault);
    std::uint64_t n = 0;
    // Only the 8-bit range is checked here; lan_scope later skips lengths outside 8 to 32. An
    // address with prefix 64 therefore still decodes and does not spoil the evidence.
    if (!take_unsigned(*prefix, 255, n)) return std::unexpected(type_fault("prefixLength", "a u8"));
    address.prefix_length = static_cast<std::uint8_t>(n);
    return address;
}

// The output as PowerShell printed it: byte-order marks first, blanks around.
std::expected<Json, std::string> read_output(std::string_view output) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (output.starts_with(bom))
        output.remove_prefix(bom.size());
    proto::JsonReadOptions options;
    // With a repeated key, one value would silently win over the other; refusing leaves no doubt
    // about what was read.
    options.duplicates = proto::DuplicateKeys::Refused;
    options.max_depth = proto::limits::firewall_evidence_depth;
    auto doc = proto::json_read<Json>(fw_trim(output), options);
    if (!doc) return std::unexpected(doc.error().text());
    return std::move(*doc);
}

// All or nothing: one bad rule or address fails the whole snapshot, since a verdict on partial
// evidence could miss a duplicate or a rule from another store.
std::expected<Snapshot, std::string> read_snapshot(std::string_view output) {
    auto doc = read_output(output);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("the evidence must be an object"));
    Snapshot snapshot;
    std::string fault;
    const Json* active = member(*doc, "active", fault);
    if (!active) return std::unexpected(fault);
    const Json* addresses = member(*doc, "addresses", fault);
    if (!addresses) return std::unexpected(fault);
    if (!active->is_array()) return std::unexpected(type_fault("active", "a list of rules"));
    if (!addresses->is_array()) return std::unexpected(type_fault("addresses", "a list of addresses"));
    for (const auto& v : *active) {
        auto rule = read_rule(v);
        if (!rule) return std::unexpected(rule.error());
        snapshot.active.push_back(std::move(*rule));
    }
    for (const auto& v : *addresses) {
        auto address = read_address(v);
        if (!address) return std::unexpected(address.error());
        snapshot.addresses.push_back(std::move(*address));
    }
    return snapshot;
}

std::string enforcement_text(const std::vector<std::uint16_t>& codes) {
    return fmt::format("[{}]", fmt::join(codes, ", "));
}

// Without a callback the line goes to proto::emit_line; its result is discarded, so a lost note
// does not stop the rewrite.
void write_note(const AdmissionNote& note, std::string_view line) {
    if (note)
        note(line);
    else
        (void)proto::emit_line(line);
}

// The rewrite's note when an existing LAN rule's scope is about to move.
void lan_scope_note(const Snapshot& snapshot, const std::vector<AdmissionRule>& pair, const AdmissionNote& note) {
    // A single rule means that there is no LAN half; with two, admission_pair puts the LAN rule at
    // index 1.
    if (pair.size() < 2) return;
    auto it = std::find_if(snapshot.active.begin(), snapshot.active.end(),
                           [](const EvidenceRule& r) { return r.name == bootstrap_rule_lan; });
    if (it == snapshot.active.end()) return;
    if (desired_remotes(pair[1].remotes) == std::optional(observed_remotes(it->remotes))) return;
    write_note(note, fmt::format("bootstrap-firewall lan-scope moved: rule={} old=[{}] new=[{}] -- rewriting the LAN half",
                                 pair[1].name, fmt::join(it->remotes, ","), fmt::join(pair[1].remotes, ",")));
}

}  // namespace

std::optional<std::string> canonical_ipv4_network(std::string_view text) {
    text = fw_trim(text);
    const auto slash = text.find('/');
    auto address = parse_ipv4(fw_trim(text.substr(0, slash)));
    if (!address) return std::nullopt;
    unsigned prefix = 32;
    if (slash != std::string_view::npos) {
        auto parsed = prefix_of(fw_trim(text.substr(slash + 1)));
        if (!parsed) return std::nullopt;
        prefix = *parsed;
    }
    return fmt::format("{}/{}", ipv4_text(network_of(*address, prefix)), prefix);
}

std::optional<std::vector<std::string>> lan_scope(const std::vector<EvidenceAddress>& addresses) {
    std::vector<std::string> scope;
    for (const auto& a : addresses) {
        if (a.prefix_length < 8 || a.prefix_length > 32 || a.address_state != lan_address_state) continue;
        auto ip = parse_ipv4(a.address);
        if (!ip) continue;
        const bool loopback = (*ip >> 24) == 127;
        const bool link_local = (*ip >> 16) == 0xA9FE;
        const bool tailnet = (*ip >> 22) == (0x64400000u >> 22);
        if (loopback || link_local || *ip == 0 || tailnet) continue;
        scope.push_back(fmt::format("{}/{}", ipv4_text(network_of(*ip, a.prefix_length)), a.prefix_length));
    }
    std::sort(scope.begin(), scope.end());
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    if (scope.empty()) return std::nullopt;
    return scope;
}

// The tailnet rule comes first and is there in every case; the LAN rule follows only with a scope.
// Callers rely on this order and read a size below two as no LAN scope.
std::vector<AdmissionRule> admission_pair(std::uint16_t port, const std::optional<std::vector<std::string>>& scope) {
    std::vector<AdmissionRule> pair{
        {std::string(bootstrap_rule_tailnet), std::string(tailnet_profile), {std::string(tailnet_range)}, port}};
    if (scope) pair.push_back({std::string(bootstrap_rule_lan), std::string(lan_profile), *scope, port});
    return pair;
}

bool rule_satisfies(const EvidenceRule& observed, const AdmissionRule& desired) {
    if (!observed.hygiene) return false;
    // The port is compared as text, so exactly one entry with the plain decimal number passes; a
    // range such as 80-443 does not.
    if (observed.ports.size() != 1 || observed.ports.front() != std::to_string(desired.port)) return false;
    const auto program = fw_trim(observed.program);
    // The wanted rule is bound to no program; one that names a program is narrower and does not
    // match.
    if (!program.empty() && program != "Any") return false;
    if (profile_set(observed.profile) != profile_set(desired.profile)) return false;
    auto wanted = desired_remotes(desired.remotes);
    return wanted && observed_remotes(observed.remotes) == *wanted;
}

// The order of the checks sets the answer. Duplicates come first, as an error; a missing or
// different rule gives false; a foreign source store, no LAN scope and a bad enforcement state are
// errors looked at only once the rules match. True needs all of them passed, so a host without a
// LAN scope never gets it.
std::expected<bool, std::string> admission_verdict(const Snapshot& snapshot, std::uint16_t port) {
    const auto pair = admission_pair(port, lan_scope(snapshot.addresses));
    auto named = [&](const std::string& name) {
        std::vector<const EvidenceRule*> found;
        for (const auto& r : snapshot.active)
            if (r.name == name) found.push_back(&r);
        return found;
    };
    for (const auto& rule : pair)
        if (named(rule.name).size() > 1)
            return std::unexpected(fmt::format("Ambiguous duplicate bootstrap rules named {}", rule.name));
    for (const auto& rule : pair) {
        const auto found = named(rule.name);
        if (found.size() != 1 || !rule_satisfies(*found.front(), rule)) return false;
    }
    // Covers every rule in the snapshot and not just those of the pair.
    for (const auto& r : snapshot.active)
        if (r.source_type != required_source)
            return std::unexpected(
                fmt::format("Bootstrap rule {} is effective but its source store is {}, not Local: admission that "
                            "does not come from the persistent store does not survive a reboot",
                            r.name, r.source_type));
    if (pair.size() < 2) return std::unexpected(std::string(no_lan_scope_text));
    for (const auto& r : snapshot.active) {
        const auto& codes = r.enforcement;
        const bool enforced = std::ranges::find(codes, required_enforcement) != codes.end() &&
                              std::ranges::find(codes, forbidden_enforcement) == codes.end();
        if (r.primary_status != required_primary_status || !enforced)
            return std::unexpected(fmt::format(
                "Bootstrap rule {} is configured but ActiveStore PrimaryStatus is {} and enforcement codes are {}; "
                "expected PrimaryStatus {} with code {} present and code {} absent",
                r.name, r.primary_status, enforcement_text(codes), required_primary_status, required_enforcement,
                forbidden_enforcement));
    }
    return true;
}

std::string admission_rule_description(const AdmissionRule& rule) {
    return fmt::format("{} (TCP port {}, profile {}, remotes {}, program none)", rule.name, rule.port, rule.profile,
                       fmt::join(rule.remotes, ","));
}

// Judges the text by Windows rules whatever platform this runs on, with either slash. C:\x passes
// and C:x does not, because the latter depends on the drive's current directory.
bool is_windows_absolute(std::string_view path) {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && sep(path[2]))
        return true;
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return true;
    // \\server\share: a server and a share name after the two separators.
    if (path.size() < 2 || !sep(path[0]) || !sep(path[1])) return false;
    const auto rest = path.substr(2);
    const auto cut = std::find_if(rest.begin(), rest.end(), sep);
    if (cut == rest.begin() || cut == rest.end()) return false;
    const auto share = rest.substr(static_cast<std::size_t>(cut - rest.begin()) + 1);
    return !share.empty() && !sep(share.front());
}

// Both callers run this before they use the runner, so a bad path or port costs no query and no
// write.
std::optional<std::string> admission_identity_fault(std::string_view binder, std::uint16_t port) {
    if (!proto::is_valid_utf8(binder)) return std::string("Bootstrap executable path is not valid Unicode");
    if (!is_windows_absolute(binder) || binder.find('\0') != std::string_view::npos)
        return std::string("Bootstrap executable must be an absolute path without NUL characters");
    if (port == 0) return std::string("Bootstrap firewall requires the actual bound TCP port, not port zero");
    return std::nullopt;
}

std::expected<Snapshot, std::string> decode_bootstrap_evidence(std::string_view output) {
    auto snapshot = read_snapshot(output);
    if (!snapshot)
        return std::unexpected(fmt::format("Cannot decode NetSecurity bootstrap rule evidence: {}", snapshot.error()));
    return std::move(*snapshot);
}

// The output must be a bare true or false; other valid JSON is refused with "expected a boolean".
std::expected<bool, std::string> decode_cleanup_evidence(std::string_view output) {
    auto doc = read_output(output);
    if (doc && doc->is_boolean()) return doc->get<bool>();
    return std::unexpected(fmt::format("Cannot decode NetSecurity bootstrap cleanup evidence: {}",
                                       doc ? std::string("expected a boolean") : doc.error()));
}

std::expected<Snapshot, std::string> query_bootstrap_evidence(NetSecurityRunner& runner) {
    auto output = runner.run(leg_verify_query, netsecurity_script(verify_query_body()));
    if (!output) return std::unexpected(output.error());
    return decode_bootstrap_evidence(*output);
}

// Queries and judges without writing. The binder path is checked for form but has no part in the
// verdict, which rests on the rules, the addresses and the port.
std::expected<bool, std::string> verify_bootstrap_admission(NetSecurityRunner& runner, std::string_view binder,
                                                            std::uint16_t port) {
    if (auto fault = admission_identity_fault(binder, port)) return std::unexpected(*fault);
    auto snapshot = query_bootstrap_evidence(runner);
    if (!snapshot) return std::unexpected(snapshot.error());
    return admission_verdict(*snapshot, port);
}

std::expected<void, std::string> reconcile_bootstrap_admission(NetSecurityRunner& runner, std::string_view binder,
                                                               std::uint16_t port, const AdmissionNote& note) {
    if (auto fault = admission_identity_fault(binder, port)) return std::unexpected(*fault);
    auto snapshot = query_bootstrap_evidence(runner);
    if (!snapshot) return std::unexpected(snapshot.error());
    // A satisfied pair is left untouched, so a repeated call on an unchanged host writes nothing.
    if (auto verdict = admission_verdict(*snapshot, port); verdict && *verdict) return {};

    // Anything short of a satisfied pair is rewritten; the verdict's own words are dropped.
    const auto scope = lan_scope(snapshot->addresses);
    const auto pair = admission_pair(port, scope);
    lan_scope_note(*snapshot, pair, note);
    std::vector<std::string> commands;
    for (const auto& rule : pair)
        commands.push_back(admission_write_command(rule.name, rule.profile, rule.remotes, rule.port));
    // In Base64 the path holds no quotes or other characters that could be read as script text.
    const auto body = reconcile_write_body(proto::b64_encode(binder), commands);
    if (auto written = runner.run(leg_reconcile_write, netsecurity_script(body)); !written)
        return std::unexpected(written.error());
    // Only the tailnet half could be written; saying so beats a second query.
    if (!scope) return std::unexpected(std::string(no_lan_scope_text));

    // A write that reports success is not taken as proof; the rules are read again and judged as
    // in the first pass.
    auto again = query_bootstrap_evidence(runner);
    std::expected<bool, std::string> verdict =
        again ? admission_verdict(*again, port) : std::expected<bool, std::string>(std::unexpect, again.error());
    if (verdict && *verdict) return {};
    // A value here can only be false: the rules were read and differ. An error means that they
    // could not be read or did not pass judgement, and its text says that the write itself went
    // through.
    if (verdict) {
        std::vector<std::string> described;
        for (const auto& rule : pair)
            described.push_back(admission_rule_description(rule));
        return std::unexpected(fmt::format("NetSecurity completed but the observed rules do not match the admission "
                                           "pair: {}",
                                           fmt::join(described, "; ")));
    }
    return std::unexpected(
        fmt::format("The admission pair was WRITTEN and then could not be verified: {}. The rules may already be in "
                    "place -- this is not a refused write. Rerun bootstrap to re-observe them before changing "
                    "elevation or host policy.",
                    verdict.error()));
}

std::expected<bool, std::string> bootstrap_rules_clean(NetSecurityRunner& runner) {
    auto output = runner.run(leg_is_clean, netsecurity_script(is_clean_body()));
    if (!output) return std::unexpected(output.error());
    return decode_cleanup_evidence(*output);
}

// Success means only that the runner reported no error; the output is not looked at.
// bootstrap_rules_clean is the separate question whose answer is decoded.
std::expected<void, std::string> cleanup_bootstrap_rules(NetSecurityRunner& runner) {
    auto output = runner.run(leg_cleanup, netsecurity_script(cleanup_body()));
    if (!output) return std::unexpected(output.error());
    return {};
}

}  // namespace vyn::web
