// The seal store: tokens, minting, inserting, the file's exact form and its
// writers in several processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../store_test_support.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Hands out the given batches in turn (each padded with 255s, which are skipped).
struct Batches {
    // Each inner vector must fit in a SealByteBatch, because source() copies it over the padding
    // without a bounds check.
    std::vector<std::vector<std::uint8_t>> batches;
    // Index of the next batch to hand out. It goes up by one per draw, so the tests also read it
    // as the number of batches used.
    std::size_t next = 0;
    SealByteSource source() {
        // The lambda keeps a pointer to this object, so the Batches must outlive the source and
        // must not be moved while it is in use.
        return [this] {
            SealByteBatch batch;
            batch.fill(255);
            // at() throws once the listed batches are used up, so a draw the test did not plan for
            // fails the test instead of returning padding for ever.
            const auto& b = batches.at(next++);
            std::copy(b.begin(), b.end(), batch.begin());
            return batch;
        };
    }
};

const std::string node(64, 'a');
// Built from node, so it has to stay below it: constants in one file are initialized in the order
// they are defined.
const std::string minter = "team:alice@" + node;

// Two calls with the same token and time give records equal in every field. The insert test relies
// on this to tell a repeated record from a conflicting one.
SealRecord record(std::string token, std::uint64_t minted_at = 7) {
    return SealRecord{std::move(token), std::string(64, '0'), minter, minted_at, "totp", std::nullopt};
}

// A symbol is picked by the byte's remainder modulo 30. 240 is 8 times 30, so below it each symbol
// has exactly eight byte values; using 240 to 255 as well would favour the first sixteen symbols.
TEST(SealToken, BytesFrom240UpAreSkippedAndATokenIsAlwaysTenSymbols) {
    // 0 -> '2', 29 -> 'z', 30 -> '2' again, 239 -> 29 -> 'z'; 240..255 skipped.
    Batches b{{{240, 0, 255, 29, 30, 239, 250, 1, 2, 3, 4, 5, 6, 7}}};
    // 240, 255 and 250 drop out, 0, 29, 30 and 239 give 2z2z, and 1 to 6 give 345678. That makes
    // ten symbols, so the final 7 is not used.
    EXPECT_EQ(seal_token_generate(b.source()), "2z2z345678");
    EXPECT_EQ(b.next, 1u);  // ten symbols came from one batch

    // A batch that runs out first is followed by another.
    Batches short_first{{{241, 242, 5}, {243, 6, 7, 8, 9, 10, 11, 12, 13, 14}}};
    // The first batch yields only 5, which is '7'; its padding is skipped like the other high
    // bytes. That symbol is kept, and 6 to 14 from the second batch add the other nine.
    EXPECT_EQ(seal_token_generate(short_first.source()), "789abcdefg");
    EXPECT_EQ(short_first.next, 2u);

    // The default source is random, so only the length and the alphabet can be checked. Many
    // rounds give a rarely drawn bad byte a chance to show.
    for (int i = 0; i < 200; ++i) {
        auto token = seal_token_generate();
        ASSERT_EQ(token.size(), 10u);
        EXPECT_TRUE(is_seal_token(token)) << token;
    }
}

TEST(SealMint, AMintWhoseFirstTokenIsTakenDrawsAgain) {
    SealStore store{{record("2222222222")}};
    // Ten zero bytes spell 2222222222, which the store already holds, and ten ones spell
    // 3333333333. There is no third batch, so the mint has to settle on the second token.
    Batches b{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}};
    auto minted = seal_mint(store, "hello", minter, "totp", 5, std::nullopt, b.source());
    ASSERT_TRUE(minted) << minted.error().text();
    EXPECT_EQ(minted->token, "3333333333");
    EXPECT_EQ(minted->minter, minter);
    EXPECT_EQ(minted->content_hash, seal_content_hash("hello"));
    EXPECT_EQ(minted->minted_at, 5u);
    EXPECT_EQ(minted->signature_hex, std::nullopt);
    ASSERT_EQ(store.records.size(), 2u);
    // The mint appends the record itself and returns an equal one, so a caller must not insert it
    // again.
    EXPECT_EQ(store.records.back(), *minted);

    // This form takes no ceremony kind; it sets "fido2" itself and stores the given signature.
    auto signed_seal = seal_mint_fido2(store, "x", minter, 6, "abcd");
    ASSERT_TRUE(signed_seal);
    EXPECT_EQ(signed_seal->ceremony_kind, "fido2");
    EXPECT_EQ(signed_seal->signature_hex, "abcd");
    // Content, minter and time are the same as for the signed seal, yet the token differs: it
    // comes from random bytes, not from what is sealed.
    auto unsigned_seal = seal_mint_unsigned(store, "x", minter, "totp", 6);
    ASSERT_TRUE(unsigned_seal);
    EXPECT_NE(unsigned_seal->token, signed_seal->token);
}

TEST(SealMint, Refusals) {
    // One message covers a missing node, a missing subnet and both missing at once, as the three
    // cases that use it show.
    const std::string qualifier =
        "minter must be fully qualified subnet:endpoint@node (a qualifier is missing)";
    // The position in the last message counts from zero: in "al ice" the blank is at index 2. The
    // endpoint's own error text is carried inside the minter's message.
    const struct {
        std::string content, minter, want;
    } cases[] = {
        {"", minter, "refusing to seal empty content"},
        {"x", "team:alice", qualifier},
        {"x", "alice@" + node, qualifier},
        {"x", "alice", qualifier},
        {"x", "team:al ice@" + node,
         "minter must be fully qualified subnet:endpoint@node (invalid endpoint id: endpoint id has a "
         "disallowed "
         "character ' ' at position 2 (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are "
         "reserved address delimiters))"},
    };
    for (const auto& c : cases) {
        SealStore store{{record("2222222222")}};
        // Compared after the call to show that a refused mint leaves no partial record behind.
        const SealStore before = store;
        auto got = seal_mint_unsigned(store, c.content, c.minter, "totp", 1);
        ASSERT_FALSE(got) << c.minter;
        EXPECT_EQ(got.error().text(), c.want);
        EXPECT_EQ(store, before);
    }
}

// The outcome depends on the whole record, not just the token: an equal record is AlreadyPresent,
// and one that differs in any tested field is a Conflict. Neither changes the store.
TEST(SealInsert, TheFirstRecordUnderATokenStays) {
    SealStore store;
    EXPECT_EQ(seal_store_insert(store, record("abcdefghjk")), SealInsertOutcome::Inserted);
    EXPECT_EQ(seal_store_insert(store, record("abcdefghjk")), SealInsertOutcome::AlreadyPresent);
    // Only the time differs, 8 against 7, and that is enough for a conflict.
    EXPECT_EQ(seal_store_insert(store, record("abcdefghjk", 8)), SealInsertOutcome::Conflict);
    SealRecord signed_copy = record("abcdefghjk");
    signed_copy.signature_hex = "";  // an empty signature is not no signature
    EXPECT_EQ(seal_store_insert(store, signed_copy), SealInsertOutcome::Conflict);
    ASSERT_EQ(store.records.size(), 1u);
    EXPECT_EQ(store.records[0].minted_at, 7u);
    // The result points into store.records, so a later insert may leave it dangling.
    EXPECT_EQ(seal_store_find(store, "abcdefghjk"), &store.records[0]);
    // Lookup is case-sensitive, in line with the token check, which refuses capitals.
    EXPECT_EQ(seal_store_find(store, "ABCDEFGHJK"), nullptr);
}

// The token check accepts eight to ten symbols, although the generator makes ten. The table covers
// seven and eleven symbols, the characters 0, 1 and i, a capital, and blanks at either end, which
// are not trimmed.
TEST(SealForms, TokenTestHashPayloadAndMinterSubnet) {
    const struct {
        std::string_view text;
        bool token;
    } tokens[] = {
        {"23456789", true},     {"234567892", true},  {"2345678923", true}, {"2345678", false},
        {"23456789234", false}, {"2345678a1", false}, {"234567890", false}, {"2345678A", false},
        {" 23456789", false},   {"23456789 ", false}, {"2345678i", false},  {"", false},
    };
    for (const auto& t : tokens)
        EXPECT_EQ(is_seal_token(t.text), t.token) << '"' << t.text << '"';

    EXPECT_EQ(seal_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the zero byte and the b; built from the bare literal, the string
    // would stop after "a".
    EXPECT_EQ(seal_content_hash(std::string("a\0b", 3)).size(), 64u);
    EXPECT_EQ(seal_signing_label.size(), 17u);
    // Each of the four parts ends with a newline, the last one too. A changed separator or order
    // gives different bytes to sign, so signatures made over the old form would no longer match.
    EXPECT_EQ(seal_signing_payload("H", "M", 0), "vyn-seal-sign-v01\nH\nM\n0\n");
    // The largest 64-bit value must be printed in full; a detour through a signed or
    // floating-point type would change its digits.
    EXPECT_EQ(seal_signing_payload("H", "M", 18446744073709551615u),
              "vyn-seal-sign-v01\nH\nM\n18446744073709551615\n");

    SealRecord r = record("2222222222");
    EXPECT_EQ(seal_minter_subnet(r), "team");
    r.minter = "alice@" + node;
    // Without a subnet in the minter there is nothing to report, and the result is empty rather
    // than an error.
    EXPECT_EQ(seal_minter_subnet(r), std::nullopt);
    r.minter = "team:bad id";
    // The text starts with "team:", but the subnet is not taken from a minter that is not a
    // well-formed address as a whole.
    EXPECT_EQ(seal_minter_subnet(r), std::nullopt);
}

TEST(SealStoreFile, TheWrittenForm) {
    TempDir home;
    // The test does not create the trust directory, so the first write has to.
    const Path file = home / "trust" / "seals.json";
    ASSERT_TRUE(seal_store_write(SealStore{}, file));
    // An empty list stays on one line, and the file ends at the brace without a newline.
    EXPECT_EQ(slurp(file), "{\n  \"records\": []\n}");
    EXPECT_EQ(testing::mode_of(file), 0600u);

    SealRecord signed_seal = record("3333333333");
    signed_seal.signature_hex = "ff";
    // The second write replaces the whole content; nothing of the first form remains.
    ASSERT_TRUE(seal_store_write(SealStore{{record("2222222222"), signed_seal}}, file));
    const std::string hash(64, '0');
    // A record without a signature has no signature_hex key at all, not a null one. Keys keep a
    // fixed order with two-space indentation, so equal stores give equal bytes.
    EXPECT_EQ(slurp(file),
              "{\n  \"records\": [\n    {\n      \"token\": \"2222222222\",\n      \"content_hash\": \"" +
                  hash + "\",\n      \"minter\": \"" + minter +
                  "\",\n      \"minted_at\": 7,\n      \"ceremony_kind\": \"totp\"\n    },\n    {\n"
                  "      \"token\": \"3333333333\",\n      \"content_hash\": \"" +
                  hash + "\",\n      \"minter\": \"" + minter +
                  "\",\n      \"minted_at\": 7,\n      \"ceremony_kind\": \"totp\",\n"
                  "      \"signature_hex\": \"ff\"\n    }\n  ]\n}");
    EXPECT_EQ(seal_store_read(file), (SealStore{{record("2222222222"), signed_seal}}));
}

TEST(SealStoreFile, TheReadingRules) {
    TempDir home;
    const Path file = home / "seals.json";
    const std::string h(64, '0');
    // Builds one record as JSON. The extra text is put right before the closing brace, so it has
    // to start with its own comma; doubled braces are the format string's escape for single ones.
    auto rec = [&](std::string_view extra) {
        return fmt::format(R"({{"token":"2222222222","content_hash":"{}","minter":"{}","minted_at":7,)"
                           R"("ceremony_kind":"totp"{}}})",
                           h, minter, extra);
    };
    const SealStore one{{record("2222222222")}};
    SealRecord with_sig = record("2222222222");
    with_sig.signature_hex = "ab";
    // The edited cases change rec("") in place: ":7," finds minted_at and the offset of one lands
    // on the 7, while offset 2 skips the opening brace and quote to reach "token". One bad record
    // empties the whole result: the case without minted_at also holds a good record, and that one
    // is not returned either.
    const struct {
        const char* what;
        std::string text;
        // An empty store here stands for a refused text as well as for a valid empty one, since
        // seal_store_read returns the same value for both.
        SealStore want;
    } cases[] = {
        {"an empty object", "{}", {}},
        {"one record", R"({"records":[)" + rec("") + "]}", one},
        {"a null signature", R"({"records":[)" + rec(R"(,"signature_hex":null)") + "]}", one},
        {"an unknown key", R"({"records":[)" + rec(R"(,"note":1)") + R"(],"later":true})", one},
        {"the array form of a record",
         R"({"records":[["2222222222",")" + h + R"(",")" + minter + R"(",7,"totp"]]})", one},
        {"six values", R"({"records":[["2222222222",")" + h + R"(",")" + minter + R"(",7,"totp","ab"]]})",
         SealStore{{with_sig}}},
        {"the array form of the store", "[[" + rec("") + "]]", one},
        {"seven values",
         R"({"records":[["2222222222",")" + h + R"(",")" + minter + R"(",7,"totp",null,1]]})",
         {}},
        {"four values", R"({"records":[["2222222222",")" + h + R"(",")" + minter + R"(",7]]})", {}},
        {"a record without minted_at",
         R"({"records":[{"token":"2","content_hash":"h","minter":"m","ceremony_kind":"t"},)" + rec("") + "]}",
         {}},
        {"minted_at as a fraction",
         R"({"records":[)" + rec("").replace(rec("").find(":7,") + 1, 1, "7.5") + "]}",
         {}},
        {"minted_at negative",
         R"({"records":[)" + rec("").replace(rec("").find(":7,") + 1, 1, "-7") + "]}",
         {}},
        {"a key in another case", R"({"records":[)" + rec("").replace(2, 5, "Token") + "]}", {}},
        {"records twice", R"({"records":[],"records":[)" + rec("") + "]}", {}},
        {"a repeated key in a record", R"({"records":[)" + rec(R"(,"token":"3333333333")") + "]}", {}},
        {"a byte-order mark", "\xef\xbb\xbf{\"records\":[" + rec("") + "]}", {}},
        {"trailing bytes", R"({"records":[]} x)", {}},
        {"records null", R"({"records":null})", {}},
        {"not UTF-8", "{\"records\":[\"\xff\"]}", {}},
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the read below.
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(seal_store_read(file), c.want) << c.what;
    }
    EXPECT_EQ(seal_store_read(home / "missing.json"), SealStore{});

    // An unknown key is gone after the next save.
    std::ofstream(file, std::ios::trunc) << R"({"records":[)" + rec(R"(,"note":1)") + "]}";
    // The callback works on the store as read from the file. The save then writes that store, and
    // since a record has no place for "note", the key is lost.
    ASSERT_TRUE(seal_store_update_at(file, [](SealStore& s) {
        return seal_store_insert(s, record("3333333333")) == SealInsertOutcome::Inserted;
    }));
    EXPECT_EQ(slurp(file).find("note"), std::string::npos);
    EXPECT_EQ(seal_store_read(file).records.size(), 2u);
}

TEST(SealStoreFile, AFileThatDoesNotParseIsNeverSavedOver) {
    TempDir home;
    const Path file = home / "seals.json";
    // Well-formed JSON, but the record lacks required keys, so it counts as not parsing.
    const std::string damaged = R"({"records":[{"token":"2222222222"}]})";
    std::ofstream(file) << damaged;
    // A plain read hides the damage behind an empty store. An update that started from that value
    // would wipe out the seals, which is why updating has to tell the two apart.
    EXPECT_EQ(seal_store_read(file), SealStore{});
    bool ran = false;
    // The lambda sets the flag and returns true in one expression. The flag stays false, so the
    // update gives up before it calls back.
    auto updated = seal_store_update_at(file, [&](SealStore&) { return ran = true; });
    ASSERT_FALSE(updated);
    EXPECT_FALSE(ran);
    EXPECT_NE(updated.error().text().find("seals.json exists but does not parse"), std::string::npos)
        << updated.error().text();
    // A direct write refuses too, although it gets a complete store and needs nothing from the old
    // file.
    EXPECT_FALSE(seal_store_write(SealStore{{record("2222222222")}}, file));
    EXPECT_EQ(slurp(file), damaged);
}

// Each update must read, mint and save as one unit. If two processes read the same state and then
// both saved, the later save would drop the other's seal.
TEST(SealStoreFile, ProcessesMintingAtOnceLoseNoSeal) {
    TempDir home;
    const Path file = home / "trust" / "seals.json";
    constexpr int processes = 6, each = 8;
    // The children share only the file, not memory, so each reports failure by returning false and
    // the parent checks them all.
    testing::expect_children_succeed(testing::fork_children(processes, [&](int p) {
        for (int i = 0; i < each; ++i) {
            bool minted = false;
            auto done = seal_store_update_at(file, [&](SealStore& s) {
                minted = seal_mint_unsigned(s, fmt::format("directive {} {}", p, i), minter, "totp", 1)
                             .has_value();
                return minted;
            });
            // Both are needed: done tells whether the update went through, minted whether the mint
            // inside it did.
            if (!done || !minted) return false;
        }
        return true;
    }));
    auto store = seal_store_read(file);
    // Six processes with eight mints each make 48 records; a lower count means that an update was
    // overwritten.
    ASSERT_EQ(store.records.size(), static_cast<std::size_t>(processes * each));
    std::set<std::string> tokens;
    for (const auto& r : store.records)
        tokens.insert(r.token);
    // The set drops duplicates, so equal sizes mean that the 48 tokens are all different.
    EXPECT_EQ(tokens.size(), store.records.size());
}

}  // namespace
}  // namespace vyn::store
