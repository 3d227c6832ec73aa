#include "vyn/policy/contacts/contacts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/kept_document.hpp"
#include "vyn/store/locked_update.hpp"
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

namespace {

// Reads the ledger's rows straight off the parser's events: a full ledger is
// read on every cross-node message, and building a document first cost most
// of the time. The rules are the stored-document reader's (strict syntax, no
// byte-order mark, no NUL, no repeated key in any object, nesting bounded by
// `json_depth`) plus the row checks; keys other than "rows" and a row's four
// fields are allowed and skipped.
class LedgerReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    using Json = nlohmann::json;

    ContactLedger ledger;
    std::string error;

    bool null() override { return value(Kind::Other); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(Json::number_integer_t) override { return value(Kind::Other); }
    bool number_unsigned(Json::number_unsigned_t v) override {
        unsigned_value_ = v;
        return value(Kind::Unsigned);
    }
    bool number_float(Json::number_float_t, const std::string&) override { return value(Kind::Other); }
    bool string(std::string& v) override {
        string_value_ = &v;
        return value(Kind::String);
    }
    bool binary(Json::binary_t&) override { return value(Kind::Other); }

    bool start_object(std::size_t) override {
        if (!open(Kind::Object)) return false;
        keys_.emplace_back();
        if (depth_ == 3 && in_rows_) {
            row_ = ContactRow{};
            row_fields_ = 0;
        }
        return true;
    }
    bool key(std::string& k) override {
        auto& seen = keys_.back();
        if (std::ranges::find(seen, k) != seen.end()) return fail("duplicate key \"" + k + "\"");
        seen.push_back(k);
        if (depth_ == 1) top_key_is_rows_ = k == "rows";
        if (depth_ == 3 && in_rows_) field_ = field_of(k);
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        if (depth_ == 3 && in_rows_) {
            if (row_fields_ != 0xF) return fail("a row lacks a field");
            ledger.rows.push_back(std::move(row_));
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_array() override {
        if (depth_ == 2) in_rows_ = false;
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        if (error.empty()) error = e.what();
        return false;
    }

  private:
    enum class Kind { Object, Array, String, Unsigned, Other };
    // -1: a key the ledger does not know; else the bit of the row's field.
    static int field_of(std::string_view k) {
        if (k == "direction") return 0;
        if (k == "endpoint") return 1;
        if (k == "node") return 2;
        if (k == "last_seen_ms") return 3;
        return -1;
    }

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    // A value (scalar or container) at the current depth + 1.
    bool value(Kind kind) {
        const int at = depth_ + 1;
        if (at == 1) return fail("not an object");
        if (at == 2 && top_key_is_rows_) return fail("rows is not a list");
        if (at == 3 && in_rows_) return fail("a row is not an object");
        if (at == 4 && in_rows_ && field_ >= 0) return row_field(kind);
        return true;
    }

    bool row_field(Kind kind) {
        const bool ok = field_ == 3 ? kind == Kind::Unsigned : kind == Kind::String;
        if (!ok) return fail("a row field has the wrong type");
        switch (field_) {
            case 0:
                if (*string_value_ == "inbound")
                    row_.direction = ContactDirection::Inbound;
                else if (*string_value_ == "outbound")
                    row_.direction = ContactDirection::Outbound;
                else
                    return fail("unknown direction \"" + *string_value_ + "\"");
                break;
            case 1:
                row_.endpoint = *string_value_;
                break;
            case 2:
                row_.node = *string_value_;
                break;
            default:
                row_.last_seen_ms = unsigned_value_;
                break;
        }
        row_fields_ |= 1u << field_;
        return true;
    }

    // Opens a container: checks what may stand here, then goes one level down.
    bool open(Kind kind) {
        const int at = depth_ + 1;
        if (at > static_cast<int>(proto::limits::json_depth)) return fail("JSON nested too deep");
        if (at == 1 && kind != Kind::Object) return fail("not an object");
        if (at == 2 && top_key_is_rows_) {
            if (kind != Kind::Array) return fail("rows is not a list");
            in_rows_ = true;
        }
        if (at == 3 && in_rows_ && kind != Kind::Object) return fail("a row is not an object");
        if (at == 4 && in_rows_ && field_ >= 0) return fail("a row field has the wrong type");
        depth_ = at;
        return true;
    }

    int depth_ = 0;
    bool top_key_is_rows_ = false;
    bool in_rows_ = false;
    int field_ = -1;
    unsigned row_fields_ = 0;
    ContactRow row_;
    std::string* string_value_ = nullptr;
    std::uint64_t unsigned_value_ = 0;
    std::vector<std::vector<std::string>> keys_;
};

}  // namespace

std::expected<ContactLedger, std::string> contact_ledger_parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("starts with a byte-order mark");
    // The lexer takes a NUL for the end of the input; JSON text never holds one.
    if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte");
    LedgerReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("unreadable") : reader.error);
    return std::move(reader.ledger);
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

namespace {

// The ledger the freshness check reads, kept while the file is the one it was
// read from: a receiver noting the same sender message after message parses
// the file again only once a save has replaced it.
ContactLedger contact_ledger_kept(const Path& file) {
    static store::KeptDocument<ContactLedger> kept;
    return kept.get(file, [](const Path& at) {
        auto text = sys::read_file_bounded(at, proto::limits::contact_ledger_bytes);
        if (!text) return ContactLedger{};
        auto ledger = contact_ledger_parse(*text);
        return ledger ? std::move(*ledger) : ContactLedger{};
    });
}

}  // namespace

void contact_ledger_warm(const Path& home) {
    (void)contact_ledger_kept(contacts_path_in(home));
}

void contact_record(const Path& home, ContactDirection direction, std::string_view endpoint,
                    std::string_view node, std::uint64_t now_ms) {
    auto file = contacts_path_in(home);
    // Every save replaces the whole file, so a read without the lock sees one
    // whole ledger: a fresh enough row needs no lock and no write.
    const auto fresh = [&](const ContactRow& r) {
        return r.direction == direction && r.endpoint == endpoint && r.node == node && r.last_seen_ms <= now_ms &&
               now_ms - r.last_seen_ms < contact_touch_quantum_ms;
    };
    if (std::ranges::any_of(contact_ledger_kept(file).rows, fresh)) return;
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
