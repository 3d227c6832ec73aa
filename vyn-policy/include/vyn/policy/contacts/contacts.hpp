// The contact ledger: with which endpoints this machine recently exchanged
// cross-node messages, per node and direction (identity/trust/contacts.json).
// Rows live 14 days after they were last seen; at most 512 are kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::policy::contacts {

using Path = store::Path;

enum class ContactDirection { Inbound, Outbound };

struct ContactRow {
    ContactDirection direction = ContactDirection::Inbound;
    std::string endpoint;
    std::string node;
    std::uint64_t last_seen_ms = 0;
    bool operator==(const ContactRow&) const = default;
};

struct ContactLedger {
    std::vector<ContactRow> rows;
    bool operator==(const ContactLedger&) const = default;
};

inline constexpr std::uint64_t contact_max_age_ms = 1'209'600'000;
inline constexpr std::size_t contact_row_cap = 512;
// A row seen again within this long keeps its stamp: the ledger's readers go by
// minutes at the finest ("just now" below one), and a message sent every few
// milliseconds would otherwise rewrite the file for each one.
inline constexpr std::uint64_t contact_touch_quantum_ms = 1'000;

Path contacts_path_in(const Path& home);

// The file's compact JSON, and back; any fault makes the whole text unreadable.
std::string contact_ledger_render(const ContactLedger& ledger);
std::expected<ContactLedger, std::string> contact_ledger_parse(std::string_view text);

// Never fails: a missing, unreadable or damaged file is an empty ledger.
ContactLedger contact_ledger_load(const Path& home);
// Creates the trust directory, then replaces the file atomically.
std::expected<void, std::string> contact_ledger_save(const Path& home, const ContactLedger& ledger);

// Prune the rows older than 14 days, refresh or append the triple, then keep
// the 512 most recently seen (stable by stamp, so the first of equals goes).
void contact_ledger_touch(ContactLedger& ledger, ContactDirection direction, std::string_view endpoint,
                          std::string_view node, std::uint64_t now_ms);
// Reads contacts.json into the copy contact_record's freshness check keeps, for
// a process that will record a contact later and has time to spare now: the
// check then only looks at the file's size and date.
void contact_ledger_warm(const Path& home);
// Load, touch and save under the lock beside contacts.json, so two processes
// recording at once keep both rows. Best effort: a lock not had in time or a
// failed save drops the record. A row the file holds stamped less than
// `contact_touch_quantum_ms` before `now_ms` is left as it is, unlocked and unwritten.
void contact_record(const Path& home, ContactDirection direction, std::string_view endpoint,
                    std::string_view node, std::uint64_t now_ms);
// The rows at most 14 days old (a future stamp is age 0), in file order.
std::vector<ContactRow> contact_ledger_recent(const ContactLedger& ledger, std::uint64_t now_ms);

}  // namespace vyn::policy::contacts
