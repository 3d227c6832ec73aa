#include "vyn/policy/contacts/contacts.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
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

// A JSON string as the compact writer gives it: bytes that are not UTF-8
// become U+FFFD, the quotation mark, the backslash and control characters
// are escaped (short forms where JSON has them), everything else as is.
void ct_append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : proto::lossy_utf8(text)) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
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
    // Written directly rather than through a JSON document: a full ledger is
    // rewritten on every cross-node message, and building the document cost
    // more than reading it. Keys in the order the file keeps them.
    std::string out = R"({"rows":[)";
    out.reserve(out.size() + ledger.rows.size() * 96);
    bool first = true;
    for (const auto& row : ledger.rows) {
        if (!first) out += ',';
        first = false;
        out += R"({"direction":")";
        out += ct_direction_word(row.direction);
        out += R"(","endpoint":)";
        ct_append_json_string(out, row.endpoint);
        out += R"(,"node":)";
        ct_append_json_string(out, row.node);
        out += R"(,"last_seen_ms":)";
        out += std::to_string(row.last_seen_ms);
        out += '}';
    }
    out += "]}";
    return out;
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
