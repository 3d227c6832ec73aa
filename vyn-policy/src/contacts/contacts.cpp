#include "vyn/policy/contacts/contacts.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "vyn/proto/limits.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::policy::contacts {

namespace {

std::string_view ct_direction_word(ContactDirection d) {
    return d == ContactDirection::Inbound ? "inbound" : "outbound";
}

std::uint64_t ct_age(const ContactRow& row, std::uint64_t now_ms) {
    return row.last_seen_ms > now_ms ? 0 : now_ms - row.last_seen_ms;
}

// The lock is held only for one load-change-save of a small file, so a holder
// that keeps it longer than this is stuck: the record is dropped rather than
// holding up a send or a delivery.
constexpr auto ct_lock_patience = std::chrono::milliseconds(2000);

std::optional<sys::FileLock> ct_lock(const Path& file) {
    auto lock_path = store::store_lock_path(file);
    auto deadline = std::chrono::steady_clock::now() + ct_lock_patience;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto lock = sys::FileLock::try_acquire(lock_path);
        if (lock) return std::move(*lock);
        if (!sys::is_lock_contention(lock.error())) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

Path contacts_path_in(const Path& home) {
    return store::trust_dir_in(home) / "contacts.json";
}

std::string contact_ledger_render(const ContactLedger& ledger) {
    // Keys in the order the file keeps them: direction, endpoint, node, last_seen_ms.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : ledger.rows) {
        nlohmann::ordered_json r;
        r["direction"] = ct_direction_word(row.direction);
        r["endpoint"] = row.endpoint;
        r["node"] = row.node;
        r["last_seen_ms"] = row.last_seen_ms;
        rows.push_back(std::move(r));
    }
    nlohmann::ordered_json doc;
    doc["rows"] = std::move(rows);
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ContactLedger, std::string> contact_ledger_parse(std::string_view text) {
    auto json = store::parse_stored_json(text);
    if (!json) return std::unexpected(json.error().text());
    if (!json->is_object()) return std::unexpected("not an object");
    ContactLedger ledger;
    auto rows = json->find("rows");
    if (rows == json->end()) return ledger;
    if (!rows->is_array()) return std::unexpected("rows is not a list");
    ledger.rows.reserve(rows->size());
    for (const auto& r : *rows) {
        if (!r.is_object()) return std::unexpected("a row is not an object");
        auto dir = r.find("direction");
        auto ep = r.find("endpoint");
        auto node = r.find("node");
        auto seen = r.find("last_seen_ms");
        if (dir == r.end() || ep == r.end() || node == r.end() || seen == r.end())
            return std::unexpected("a row lacks a field");
        if (!dir->is_string() || !ep->is_string() || !node->is_string() || !seen->is_number_unsigned())
            return std::unexpected("a row field has the wrong type");
        ContactRow row;
        const auto& word = dir->get_ref<const std::string&>();
        if (word == "inbound")
            row.direction = ContactDirection::Inbound;
        else if (word == "outbound")
            row.direction = ContactDirection::Outbound;
        else
            return std::unexpected("unknown direction \"" + word + "\"");
        row.endpoint = ep->get<std::string>();
        row.node = node->get<std::string>();
        row.last_seen_ms = seen->get<std::uint64_t>();
        ledger.rows.push_back(std::move(row));
    }
    return ledger;
}

ContactLedger contact_ledger_load(const Path& home) {
    auto text = sys::read_file_bounded(contacts_path_in(home), proto::limits::contact_ledger_bytes);
    if (!text) return {};
    auto ledger = contact_ledger_parse(*text);
    return ledger ? std::move(*ledger) : ContactLedger{};
}

std::expected<void, std::string> contact_ledger_save(const Path& home, const ContactLedger& ledger) {
    auto file = contacts_path_in(home);
    if (auto made = store::create_private_dirs(file.parent_path()); !made)
        return std::unexpected(made.error().text());
    if (auto written = store::write_atomic(file, contact_ledger_render(ledger)); !written)
        return std::unexpected(written.error().text());
    return {};
}

void contact_ledger_touch(ContactLedger& ledger, ContactDirection direction, std::string_view endpoint,
                          std::string_view node, std::uint64_t now_ms) {
    auto& rows = ledger.rows;
    std::erase_if(rows, [&](const ContactRow& r) { return ct_age(r, now_ms) > contact_max_age_ms; });
    auto same = std::find_if(rows.begin(), rows.end(), [&](const ContactRow& r) {
        return r.direction == direction && r.endpoint == endpoint && r.node == node;
    });
    if (same != rows.end())
        same->last_seen_ms = now_ms;
    else
        rows.push_back(ContactRow{direction, std::string(endpoint), std::string(node), now_ms});
    if (rows.size() > contact_row_cap) {
        std::stable_sort(rows.begin(), rows.end(), [](const ContactRow& a, const ContactRow& b) {
            return a.last_seen_ms < b.last_seen_ms;
        });
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - contact_row_cap));
    }
}

void contact_record(const Path& home, ContactDirection direction, std::string_view endpoint,
                    std::string_view node, std::uint64_t now_ms) {
    auto file = contacts_path_in(home);
    if (!store::create_private_dirs(file.parent_path())) return;
    auto lock = ct_lock(file);
    if (!lock) return;
    // A damaged file is not repaired: the ledger starts over with this row.
    auto ledger = contact_ledger_load(home);
    contact_ledger_touch(ledger, direction, endpoint, node, now_ms);
    (void)store::write_atomic(file, contact_ledger_render(ledger));
}

std::vector<ContactRow> contact_ledger_recent(const ContactLedger& ledger, std::uint64_t now_ms) {
    std::vector<ContactRow> out;
    for (const auto& row : ledger.rows)
        if (ct_age(row, now_ms) <= contact_max_age_ms) out.push_back(row);
    return out;
}

}  // namespace vyn::policy::contacts
