// seals.json, the token, minting and inserting, and the hash and payload.
#include "vyn/store/seal/seal_store.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <mutex>
#include <stdexcept>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// The store is {"records": [...]}; the reader also takes [[...]] and any record
// as the array of its values. One bad record makes the whole file unreadable.
std::expected<SealStore, std::string> parse_seals(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc) return std::unexpected("struct SealStore: " + doc.error().text());
    static const std::vector<std::string_view> store_names{"records"};
    // A root array stands for the store's single field, so [[a, b]] becomes {"records": [a, b]}.
    auto object = array_as_record(*doc, store_names, 1);
    // The is_object test also refuses a root that is neither an array nor an object, such as a
    // number.
    if (!object || !object->is_object())
        return std::unexpected(std::string("invalid type: expected struct SealStore"));
    SealStore store;
    auto records = object->find("records");
    // A store without the field reads as empty; a field that is present but null is an error in
    // the next check.
    if (records == object->end()) return store;
    if (!records->is_array())
        return std::unexpected(std::string("struct SealStore: field `records`: expected an array"));
    store.records.reserve(records->size());
    for (const auto& item : *records) {
        auto record = seal_record_from_json(item);
        // No prefix is added, because the record reader's text already names its struct.
        if (!record) return std::unexpected(record.error());
        store.records.push_back(std::move(*record));
    }
    return store;
}

std::expected<std::string, std::string> render_seals(const SealStore& store) {
    // Started as an explicit array so that a store without records is written as [] and reads
    // back; null would be refused by parse_seals.
    Json records = Json::array();
    for (const auto& r : store.records)
        records.push_back(seal_record_json(r));
    Json doc = Json::object();
    doc["records"] = std::move(records);
    try {
        return doc.dump(2);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A seal reported as minted must survive a power cut.
constexpr WholeFileFormat<SealStore> seal_format{
    .parse = parse_seals, .render = render_seals, .missing = nullptr, .durable = true};

// Threads of one process take turns before the lock file, which they would
// also contend on (each take opens its own descriptor).
std::mutex& seal_store_mutex() {
    // A local static is built on first use, with thread-safe initialisation, so it is ready even
    // for calls made during static initialisation.
    static std::mutex mutex;
    return mutex;
}

std::expected<void, WholeFileError> home_error(const IoError& e) {
    return std::unexpected(WholeFileError{WholeFileError::Kind::Home, {}, e.text()});
}

}  // namespace

std::string SealMintError::text() const {
    if (kind == Kind::EmptyContent) return "refusing to seal empty content";
    return fmt::format("minter must be fully qualified subnet:endpoint@node ({})", reason);
}

SealByteBatch seal_random_batch() {
    // The outcome is kept for the life of the process: if the first initialisation fails, each
    // later call throws too.
    static const bool ready = ::sodium_init() >= 0;  // idempotent and thread-safe
    if (!ready) throw std::runtime_error("libsodium cannot initialise its random source");
    SealByteBatch batch;
    ::randombytes_buf(batch.data(), batch.size());
    return batch;
}

// Draws batches until ten symbols are chosen. With 30 symbols, byte 31 gives 31 % 30 = 1, the
// second symbol, while 245 is skipped. The source must sooner or later yield bytes below 240, or
// the loop does not end.
std::string seal_token_generate(const SealByteSource& bytes) {
    constexpr std::size_t length = 10;
    std::string token;
    token.reserve(length);
    while (token.size() < length) {
        const SealByteBatch batch = bytes();
        for (std::uint8_t b : batch) {
            if (token.size() == length) break;
            if (b >= 240) continue;  // 240 = 8 × 30: the values above would favour the first 16 symbols
            token += SEAL_TOKEN_ALPHABET[b % SEAL_TOKEN_ALPHABET.size()];
        }
    }
    return token;
}

const WholeFileFormat<SealStore>& seal_store_format() {
    return seal_format;
}

// For callers that run several steps on the file as one turn. The mutex is not recursive, so the
// holder must not call the write, save or update functions here, which lock it themselves.
std::unique_lock<std::mutex> seal_store_lock() {
    return std::unique_lock<std::mutex>(seal_store_mutex());
}

// A missing, unreadable or malformed file reads as an empty store, with no error to tell them
// apart. The mutex is not taken.
SealStore seal_store_read(const Path& file) {
    auto text = sys::read_file(file);
    if (!text) return {};
    return parse_seals(*text).value_or(SealStore{});
}

SealStore seal_store_load() {
    auto file = seals_path();
    if (!file) return {};
    return seal_store_read(*file);
}

std::expected<void, WholeFileError> seal_store_write(const SealStore& store, const Path& file) {
    std::lock_guard held(seal_store_mutex());
    return locked_save(file, seal_format, store);
}

std::expected<void, WholeFileError> seal_store_save(const SealStore& store) {
    auto file = seals_path();
    if (!file) return home_error(file.error());
    return seal_store_write(store, *file);
}

// The callback runs with the mutex held, so it must not save, update or take seal_store_lock.
// seal_mint and seal_store_insert are fine inside it, since they touch just the store in memory.
std::expected<void, WholeFileError> seal_store_update_at(const Path& file,
                                                         const std::function<bool(SealStore&)>& change) {
    std::lock_guard held(seal_store_mutex());
    return locked_update(file, seal_format, change);
}

std::expected<void, WholeFileError> seal_store_update(const std::function<bool(SealStore&)>& change) {
    auto file = seals_path();
    if (!file) return home_error(file.error());
    return seal_store_update_at(*file, change);
}

// The pointer leads into store.records, and an insert may invalidate it.
const SealRecord* seal_store_find(const SealStore& store, std::string_view token) {
    for (const auto& r : store.records)
        if (r.token == token) return &r;
    return nullptr;
}

// Tokens stay unique in the store. Inserting an equal record again is harmless, while a different
// record under the same token is a Conflict and leaves the stored one untouched.
SealInsertOutcome seal_store_insert(SealStore& store, SealRecord record) {
    if (const SealRecord* stored = seal_store_find(store, record.token))
        return *stored == record ? SealInsertOutcome::AlreadyPresent : SealInsertOutcome::Conflict;
    store.records.push_back(std::move(record));
    return SealInsertOutcome::Inserted;
}

// Every check comes before the first random byte is drawn, so a refused mint leaves the store as
// it was. The new record is added in memory; the caller still has to write the store, for example
// by minting inside seal_store_update.
std::expected<SealRecord, SealMintError> seal_mint(SealStore& store, std::string_view content,
                                                   std::string_view minter, std::string_view ceremony_kind,
                                                   std::uint64_t minted_at,
                                                   std::optional<std::string> signature,
                                                   const SealByteSource& bytes) {
    using Kind = SealMintError::Kind;
    if (content.empty()) return std::unexpected(SealMintError{Kind::EmptyContent, {}});
    auto addr = proto::parse_qualified_addr(minter);
    if (!addr) return std::unexpected(SealMintError{Kind::MinterNotQualified, addr.error().text()});
    // Parsing can succeed with the subnet or the node left out, so both are checked separately.
    if (!addr->subnet || !addr->node)
        return std::unexpected(SealMintError{Kind::MinterNotQualified, "a qualifier is missing"});

    std::string token = seal_token_generate(bytes);
    // Draws again while the token is taken, which makes the insert below certain to succeed. Only
    // records in the given store are compared.
    while (seal_store_find(store, token))
        token = seal_token_generate(bytes);
    SealRecord record{std::move(token), seal_content_hash(content), std::string(minter),
                      minted_at,        std::string(ceremony_kind), std::move(signature)};
    seal_store_insert(store, record);  // Inserted: no record holds the token
    return record;
}

std::expected<SealRecord, SealMintError> seal_mint_fido2(SealStore& store, std::string_view content,
                                                         std::string_view minter, std::uint64_t minted_at,
                                                         std::string signature) {
    return seal_mint(store, content, minter, "fido2", minted_at, std::move(signature));
}

std::expected<SealRecord, SealMintError> seal_mint_unsigned(SealStore& store, std::string_view content,
                                                            std::string_view minter,
                                                            std::string_view ceremony_kind,
                                                            std::uint64_t minted_at) {
    return seal_mint(store, content, minter, ceremony_kind, minted_at, std::nullopt);
}

std::string seal_content_hash(std::string_view content) {
    return proto::sha256_hex(content);
}

// Each part ends in a newline and the order is fixed; changing either makes earlier signatures
// stop matching. The token is not part of the payload, so a signature can be made before seal_mint
// draws one.
std::string seal_signing_payload(std::string_view content_hash, std::string_view minter,
                                 std::uint64_t minted_at) {
    return fmt::format("{}\n{}\n{}\n{}\n", seal_signing_label, content_hash, minter, minted_at);
}

// Tests the shape and not whether such a seal exists. Lengths of 8 and 9 pass too, although
// seal_token_generate makes 10.
bool is_seal_token(std::string_view text) {
    if (text.size() < 8 || text.size() > 10) return false;
    return text.find_first_not_of(SEAL_TOKEN_ALPHABET) == std::string_view::npos;
}

// Empty both when the minter does not parse and when it names no subnet. Records read from a file
// can have such a minter, as the qualification check is made in seal_mint.
std::optional<std::string> seal_minter_subnet(const SealRecord& record) {
    auto addr = proto::parse_qualified_addr(record.minter);
    if (!addr) return std::nullopt;
    return addr->subnet;
}

}  // namespace vyn::store
