/*
 * Turns what the registry and the project index say about an endpoint into the row and the texts a
 * listing shows. endpoint_row_from_registry builds a row and merge_registry_report folds in
 * further reports of the same endpoint. endpoint_row_status reduces the row to one code, which
 * indexes a table of label, colour and glyph. Further functions here sort and group rows, format
 * past sessions and list an endpoint's projects. They keep no state between calls and work on
 * their arguments.
 */
#include "vyn/cli/model/endpoint_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/net/registry/registry_resolve.hpp"

namespace vyn::cli {

namespace {

struct RowStatusEntry {
    std::string_view label;
    std::string_view colour;
    std::string_view glyph;
};

constexpr std::string_view row_glyph_hollow = "\u25A2";
constexpr std::string_view row_glyph_filled = "\u25A0";

// An entry's position is its EndpointRowStatus value, so the order here must follow that
// enumeration and a new status needs an entry at its own number.
constexpr std::array<RowStatusEntry, 6> row_status_table{{
    {"OFFLINE", "90", row_glyph_hollow},
    {"SUSPENDED", "90", row_glyph_filled},
    {"ONLINE", "32", row_glyph_filled},
    {"ONLINE - HARNESS ONLY", "93", row_glyph_hollow},
    {"ONLINE + CONTROLLED", "34", row_glyph_filled},
    {"UNBOUND", "31", row_glyph_filled},
}};

// A code beyond the table shows as offline rather than reading past the end.
const RowStatusEntry& row_status_entry(EndpointRowStatus code) {
    return code < row_status_table.size() ? row_status_table[code] : row_status_table[status_offline];
}

// Digits at `pos` of exactly `n` characters, or none.
std::optional<int> rfc3339_digits(std::string_view text, std::size_t pos, std::size_t n) {
    // The length test comes first, so a text that ends early gives none instead of being read out
    // of bounds.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// 2000 is a leap year through the division by 400; 1900 is not, being divisible by 100 only.
bool rfc3339_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to lie in 1 to 12, as it is used as an index.
int rfc3339_month_days(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && rfc3339_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long rfc3339_days_from_civil(int y, int m, int d) {
    // Counts years from March, so that a leap day falls at the end of its year: January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, so yoe stays in 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // March becomes month 0 and the formula gives the days before each month: 0 for March, 31 for
    // April, 306 for January.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from the start of era 0 to the epoch. For 1970-01-01 the year is
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// Seconds since the epoch of an RFC 3339 date-time; none for any other text.
std::optional<long long> rfc3339_epoch_seconds(std::string_view t) {
    auto year = rfc3339_digits(t, 0, 4), month = rfc3339_digits(t, 5, 2), day = rfc3339_digits(t, 8, 2);
    auto hour = rfc3339_digits(t, 11, 2), minute = rfc3339_digits(t, 14, 2),
         second = rfc3339_digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The seconds were found at 17 and 18, so the text has at least 19 characters and these fixed
    // positions exist.
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
        t[16] != ':')
        return std::nullopt;
    // The month is tested before rfc3339_month_days uses it. 60 is let through as a leap second.
    if (*month < 1 || *month > 12 || *day < 1 || *day > rfc3339_month_days(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    // A fraction needs at least one digit; its value is dropped, as the result counts whole
    // seconds.
    if (pos < t.size() && t[pos] == '.') {
        const std::size_t start = ++pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9')
            ++pos;
        if (pos == start) return std::nullopt;
    }
    // A time without a zone is refused, because it would not name one instant.
    if (pos >= t.size()) return std::nullopt;
    long long offset = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        auto oh = rfc3339_digits(t, pos + 1, 2), om = rfc3339_digits(t, pos + 4, 2);
        if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
        // "+02:30" gives 9000 seconds.
        offset = (*oh * 60LL + *om) * 60LL * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the zone makes the whole text invalid.
    if (pos != t.size()) return std::nullopt;
    const long long days = rfc3339_days_from_civil(*year, *month, *day);
    // A leap second reads as the second after it.
    return days * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset;
}

// Counts UTF-8 characters, not bytes, so a multi-byte character is not cut in half. A text of
// fewer than n characters comes back whole. The result is a view into the argument.
std::string_view last_chars(std::string_view text, std::size_t n) {
    std::size_t pos = text.size();
    std::size_t taken = 0;
    while (pos > 0 && taken < n) {
        --pos;
        // Bytes of the form 10xxxxxx continue a character; stepping over them reaches its first
        // byte.
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            --pos;
        ++taken;
    }
    return text.substr(pos);
}

}  // namespace

std::string_view liveness_name(EndpointLiveness liveness) {
    switch (liveness) {
        case EndpointLiveness::Online:
            return "Online";
        case EndpointLiveness::Suspended:
            return "Suspended";
        case EndpointLiveness::Offline:
            break;
    }
    return "Offline";
}

// The first match wins. Suspended and offline outrank the remaining marks, so an offline row with
// a controller still reads as offline, and an unbound one that is also controlled reads as
// unbound.
EndpointRowStatus endpoint_row_status(const EndpointRow& row) {
    if (row.liveness == EndpointLiveness::Suspended) return status_suspended;
    if (row.liveness == EndpointLiveness::Offline) return status_offline;
    if (row.unbound) return status_unbound;
    if (row.controller) return status_controlled;
    if (row.controlled) return status_controlled;
    // Harness-only means a live agent the daemon cannot drive; anything else
    // that nobody controls is plainly online.
    if (row.state != "live_agent") return status_online;
    // Only an explicit true counts; a live agent with any other value falls through to
    // harness-only.
    if (row.controllable == true) return status_online;
    return status_harness_only;
}

std::string_view status_label(EndpointRowStatus code) {
    return row_status_entry(code).label;
}

std::string_view status_colour(EndpointRowStatus code) {
    return row_status_entry(code).colour;
}

std::string_view status_glyph(EndpointRowStatus code) {
    return row_status_entry(code).glyph;
}

std::string status_badge(EndpointRowStatus code, bool colour) {
    return paint(status_glyph(code), status_colour(code), colour);
}

EndpointRow endpoint_row_from_registry(const net::registry::RegistryEndpointRow& row,
                                       std::string node_display,
                                       std::optional<std::string> controller_display) {
    using net::registry::Status;
    EndpointRow out;
    out.id = row.endpoint_id;
    out.node_label = std::move(node_display);
    out.node_id = row.node;
    out.adapter = row.adapter.value_or("");
    out.project_ids = row.recent_projects;
    out.resources = row.resources.value_or("");
    // Harness-only is expressed through state and, further down, controllable: the pair that leads
    // endpoint_row_status to status_harness_only when the row is online, bound and uncontrolled.
    out.state = row.harness_only ? "live_agent" : "";
    out.controller = std::move(controller_display);
    out.controlled = row.controlled;
    switch (row.status) {
        case Status::Active:
        case Status::Dormant:
            out.liveness = EndpointLiveness::Online;
            break;
        case Status::Suspended:
            out.liveness = EndpointLiveness::Suspended;
            break;
        case Status::Offline:
            out.liveness = EndpointLiveness::Offline;
            break;
    }
    // Depends on the liveness set by the switch above. A suspended or offline instance is not
    // marked unbound even if it has no binding.
    out.unbound = out.liveness == EndpointLiveness::Online && !row.bound;
    if (row.harness_only) out.controllable = false;
    return out;
}

// Must stay on the same scale as liveness_rank, since merge_registry_report compares the two
// numbers directly.
int registry_rank(net::registry::Status status) {
    using net::registry::Status;
    switch (status) {
        case Status::Active:
        case Status::Dormant:
            return 3;
        case Status::Suspended:
            return 2;
        case Status::Offline:
            break;
    }
    return 1;
}

int liveness_rank(EndpointLiveness liveness) {
    switch (liveness) {
        case EndpointLiveness::Online:
            return 3;
        case EndpointLiveness::Suspended:
            return 2;
        case EndpointLiveness::Offline:
            break;
    }
    return 1;
}

void merge_registry_report(EndpointRow& row, const net::registry::RegistryEndpointRow& instance,
                           std::string_view subnet, std::string node_display,
                           std::optional<std::string> controller_display) {
    // The subnet is recorded even when the report loses the comparison below, so the row lists
    // each subnet that reported it, once.
    if (std::ranges::find(row.subnets, subnet) == row.subnets.end()) row.subnets.emplace_back(subnet);
    // Only a livelier report replaces the row; on a tie the earlier one stays. An active report
    // (3) replaces a suspended row (2), while a dormant one (3) leaves an online row (3) as it is.
    if (registry_rank(instance.status) <= liveness_rank(row.liveness)) return;
    EndpointRow rebuilt =
        endpoint_row_from_registry(instance, std::move(node_display), std::move(controller_display));
    // endpoint_row_from_registry leaves these two fields unfilled, so they are carried over from
    // the old row before it is overwritten.
    rebuilt.node_sort_key = std::move(row.node_sort_key);
    rebuilt.subnets = std::move(row.subnets);
    row = std::move(rebuilt);
}

// Orders by node first and then by id, which keeps the endpoints of one node together.
bool compare_rows(const EndpointRow& a, const EndpointRow& b) {
    // std::string compares bytes as unsigned chars.
    if (a.node_sort_key != b.node_sort_key) return a.node_sort_key < b.node_sort_key;
    return a.id < b.id;
}

bool row_in_group(const EndpointRow& row, GroupMode mode, std::string_view project_id) {
    switch (mode) {
        case GroupMode::Project:
            return row.is_local && std::ranges::find(row.project_ids, project_id) != row.project_ids.end();
        case GroupMode::Here:
            return row.is_local;
        case GroupMode::Subnets:
            break;
    }
    return !row.is_local;
}

std::string group_header(GroupMode mode, std::string_view project_label, std::string_view node_display) {
    switch (mode) {
        case GroupMode::Project:
            return fmt::format("{}/", project_label);
        case GroupMode::Here:
            return fmt::format("{} (here)", node_display);
        case GroupMode::Subnets:
            break;
    }
    return "Subnets";
}

GroupMode group_mode_step(GroupMode mode, int step) {
    const int position = mode == GroupMode::Here ? 1 : mode == GroupMode::Subnets ? 2 : 0;
    // The remainder of a negative number is negative in C++, so 3 is added and the remainder taken
    // again: from 0 a step of -1 gives -1, then 2. The cast relies on Project, Here and Subnets
    // being numbered 0, 1 and 2.
    const int next = ((position + step) % 3 + 3) % 3;
    return static_cast<GroupMode>(next);
}

// With a single project the question arises only if it has a known directory other than the
// current one. The choice made by sole_choice has an empty directory and so needs none.
bool project_choice_needed(std::string_view current_dir, const std::vector<ProjectChoice>& projects) {
    if (projects.empty()) return false;
    if (projects.size() >= 2) return true;
    return !projects.front().dir.empty() && projects.front().dir != current_dir;
}

// Text that does not parse, or that the C library cannot convert, is returned unchanged. The
// result is in the machine's time zone, on a 12-hour clock: 14:07 local time starts with 02:07.
std::string format_session_time(std::string_view text) {
    const auto seconds = rfc3339_epoch_seconds(text);
    if (!seconds) return std::string(text);
    const auto when = static_cast<std::time_t>(*seconds);
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::string(text);
    std::array<char, 64> out{};
    const std::size_t n = std::strftime(out.data(), out.size(), "%I:%M%p %m-%d-%Y", &local);
    if (n == 0) return std::string(text);
    return std::string(out.data(), n);
}

std::string prior_session_line(const PriorSession& session) {
    // A session without a project is headed by what triggered it.
    const std::string& head = session.project.empty() ? session.trigger : session.project;
    const std::string adapter = session.adapter ? fmt::format(" [{}]", *session.adapter) : std::string();
    return fmt::format("{}{} - {} (\u2026{})", head, adapter, format_session_time(session.ts),
                       last_chars(session.session_id, 5));
}

namespace {

// The index's entry of the endpoint, read in place.
const store::EndpointProject* indexed_entry(const store::ProjectIndexRead& index, std::string_view endpoint_id) {
    // An index that could not be read is treated like one without the endpoint. The pointer
    // returned leads into the index, so it is valid only while the index lives unchanged.
    if (!index) return nullptr;
    auto it = index->endpoints.find(std::string(endpoint_id));
    return it == index->endpoints.end() ? nullptr : &it->second;
}

ProjectChoice ref_choice(const store::ProjectRefEntry& ref) {
    return ProjectChoice{ref.id, ref.dir, ref.display};
}

// An entry without refs names at most its one project.
std::optional<ProjectChoice> sole_choice(const store::EndpointProject& entry) {
    if (!entry.project_id) return std::nullopt;
    return ProjectChoice{*entry.project_id, "", entry.display.value_or(*entry.project_id)};
}

}  // namespace

std::vector<ProjectChoice> endpoint_projects(const store::ProjectIndexRead& index,
                                             std::string_view endpoint_id) {
    std::vector<ProjectChoice> out;
    const auto* entry = indexed_entry(index, endpoint_id);
    if (!entry) return out;
    // Refs take precedence: the entry's own project is looked at only when there are none.
    if (!entry->refs.empty()) {
        out.reserve(entry->refs.size());
        for (const auto& ref : entry->refs)
            out.push_back(ref_choice(ref));
        return out;
    }
    if (auto sole = sole_choice(*entry)) out.push_back(std::move(*sole));
    return out;
}

// A listing asks this of every row: the first choice is made alone, with no
// copy of the entry and none of the other choices.
std::optional<ProjectChoice> picker_data_load(const store::ProjectIndexRead& index,
                                              std::string_view endpoint_id) {
    const auto* entry = indexed_entry(index, endpoint_id);
    if (!entry) return std::nullopt;
    // Must pick the same project that endpoint_projects puts first, or a listing and the full
    // choice would disagree.
    if (!entry->refs.empty()) return ref_choice(entry->refs.front());
    return sole_choice(*entry);
}

}  // namespace vyn::cli
