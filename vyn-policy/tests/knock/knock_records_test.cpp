// knocks.json as text: what a document reads as (defaults, the legacy key
// name, nulls, times at the edge of 64 bits, repeated and unknown keys), what
// is refused whole, and the exact text a full store is written as.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vyn/policy/knock/knock_store.hpp"

namespace vyn::policy::knock {
namespace {

// A document with one record of each kind holding only its required keys.
constexpr std::string_view minimal = R"({
  "knocks": [{"id": "k-1", "knocker": "alice", "knocker_node": "n-a", "target": "bob", "tier": "endpoint",
              "created_ms": 1, "expires_ms": 2, "state": "pending"}],
  "codes": [{"code": "c0ffee", "target": "bob", "tier": "node", "created_ms": 3, "expires_ms": 4}],
  "arrivals": [{"node": "n-a", "ts_ms": 5}],
  "pre_auths": [{"key_id": "k-1", "owner": "bob", "subject": ""}],
  "consumed_exchanges": [{"code": "c0ffee", "rec_id": "r1", "redeemer": "carol", "origin_node": "n-c",
                          "reverse_requested": false}]
})";

// `minimal` with `from` (which must occur once) replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
    // Choosing an anchor takes care: "target": "bob" stands in both the knock and the code, so an
    // edit of the knock's target has to include the tier after it to be unique.
    std::string text(minimal);
    const auto at = text.find(from);
    // EXPECT is used since ASSERT needs a function returning void. A missing anchor marks the test
    // failed and the text goes back unedited.
    EXPECT_NE(at, std::string::npos) << from;
    // When nothing was found, at + 1 wraps to 0 and this search also ends in npos, so a missing
    // anchor is reported once and not also as a repeat.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " occurs twice";
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(KnockRecords, AbsentKeysTakeTheirDefaultsAndDefaultsAreWrittenWhereTheFormSaysSo) {
    auto store = knock_store_parse(minimal);
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->knocks.size(), 1u);
    const Knock& k = store->knocks[0];
    EXPECT_TRUE(k.surfaces.empty());
    EXPECT_FALSE(k.mutual || k.outbound || k.as_user);
    // Absent optionals must stay unset instead of becoming an empty name or a zero time; the
    // conversion to bool tests exactly that.
    EXPECT_FALSE(k.target_node || k.receipt_ms || k.answered);
    EXPECT_EQ(k.provenance, KnockProvenance::HandshakeStamped);
    // Unlike operator[], at() throws when the list came back empty, which gtest reports as a
    // failure instead of the test reading past the end.
    const KnockCode& c = store->codes.at(0);
    EXPECT_EQ(c.tier, TargetTier::Node);
    EXPECT_EQ(c.directionality, Directionality::OneWay);
    EXPECT_EQ(c.form, CodeForm::Legacy);
    EXPECT_FALSE(c.admit_node || c.consumed_by || c.monic);
    const MutualPreAuth& p = store->pre_auths.at(0);
    EXPECT_EQ(p.kind, PreAuthKey::Knock);
    EXPECT_EQ(p.side, PreAuthSide::OpensOwnSide);
    EXPECT_EQ(p.answerer_node, "");
    EXPECT_FALSE(p.consumed);
    EXPECT_TRUE(p.surfaces.empty());

    auto text = knock_store_render(*store);
    ASSERT_TRUE(text);
    // Written back: provenance, directionality, form, admit_node, kind and side
    // even at their defaults; the false flags, empty lists and answerer left out.
    for (std::string_view key :
         {"\"provenance\": \"handshake-stamped\"", "\"directionality\": \"one-way\"", "\"form\": \"legacy\"",
          "\"admit_node\": false", "\"kind\": \"knock\"", "\"side\": \"opens-own-side\""})
        EXPECT_NE(text->find(key), std::string::npos) << key;
    // The closing quote belongs to the search: without it "consumed" would also match the list
    // name "consumed_exchanges". The bare null makes sure an unset optional is left out and not
    // written as null.
    for (std::string_view key : {"\"surfaces\"", "\"mutual\"", "\"outbound\"", "\"as_user\"",
                                 "\"answerer_node\"", "\"consumed\"", "null"})
        EXPECT_EQ(text->find(key), std::string::npos) << key;
    // This ties both directions together: a key left out on writing is safe only if the reader's
    // default for it equals the value that was dropped.
    EXPECT_EQ(knock_store_parse(*text), store);
}

TEST(KnockRecords, EmptyDocumentsAndEmptyLists) {
    // Absent lists and lists present but empty must give equal stores, and whitespace inside or
    // around the object must not matter.
    for (std::string_view text : {"{}", " \n{ }\t\n", R"({"knocks": [], "codes": [], "arrivals": [],
        "pre_auths": [], "consumed_exchanges": []})"}) {
        auto store = knock_store_parse(text);
        ASSERT_TRUE(store) << text << ": " << store.error();
        EXPECT_EQ(*store, KnockStore{}) << text;
    }
    // Empty lists are not written at all, so the third text above would come back as plain braces
    // after a load and a save.
    EXPECT_EQ(knock_store_render(KnockStore{}), "{}");
}

TEST(KnockRecords, ThePreAuthKeyIsAlsoReadUnderItsLegacyNameButNeverBoth) {
    auto store = knock_store_parse(edited(R"("key_id": "k-1")", R"("knock_id": "k-legacy")"));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->pre_auths.at(0).key_id, "k-legacy");
    // Reading the old name and writing only the new one moves a file over on its next save, with
    // no separate conversion step.
    auto text = knock_store_render(*store);
    EXPECT_NE(text->find(R"("key_id": "k-legacy")"), std::string::npos);
    EXPECT_EQ(text->find("knock_id"), std::string::npos);

    // Both orders are tried, and with equal values, so the refusal cannot depend on which name
    // comes first or on the two disagreeing.
    for (std::string to :
         {R"("key_id": "k-1", "knock_id": "k-1")", R"("knock_id": "k-1", "key_id": "k-1")"}) {
        auto both = knock_store_parse(edited(R"("key_id": "k-1")", to));
        ASSERT_FALSE(both) << to;
        EXPECT_NE(both.error().find("key_id"), std::string::npos) << both.error();
    }
}

TEST(KnockRecords, WhatReadsAndWhatIsRefused) {
    // Each row is a whole document, mostly the minimal one with a single edit, so a refusal has
    // one possible cause. The expected part usually names the path with its index, such as
    // arrivals[0].ts_ms, which checks that the reader blames the right field. 18446744073709551615
    // is the largest time that fits and the next integer is refused; 1e3 is refused too, although
    // its value is a whole number. In the row with the unlisted x, the repeated state inside it is
    // skipped with it and does not clash with the knock's own state.
    struct Case {
        std::string text;
        std::string refusal;  // empty: the document reads; else a part of the reader's message
    } cases[] = {
        // Times are unsigned 64-bit integers and nothing else.
        {edited(R"("ts_ms": 5)", R"("ts_ms": 18446744073709551615)"), ""},
        {edited(R"("ts_ms": 5)", R"("ts_ms": 18446744073709551616)"), "arrivals[0].ts_ms"},
        {edited(R"("ts_ms": 5)", R"("ts_ms": -1)"), "arrivals[0].ts_ms"},
        {edited(R"("ts_ms": 5)", R"("ts_ms": 1.5)"), "arrivals[0].ts_ms"},
        {edited(R"("ts_ms": 5)", R"("ts_ms": 1e3)"), "arrivals[0].ts_ms"},
        {edited(R"("ts_ms": 5)", R"("ts_ms": "5")"), "arrivals[0].ts_ms"},
        // Words are compared exactly, case included.
        {edited(R"("state": "pending")", R"("state": "Pending")"), "knocks[0].state"},
        {edited(R"("tier": "node")", R"("tier": "engine")"), "codes[0].tier"},
        // Null is absence only in the five optional fields.
        {edited(R"("state": "pending")", R"("state": "pending", "answered": null, "target_node": null,
                                           "receipt_ms": null)"),
         ""},
        {edited(R"("tier": "node")", R"("tier": "node", "consumed_by": null, "monic": null)"), ""},
        {edited(R"("state": "pending")", R"("state": "pending", "mutual": null)"), "knocks[0].mutual"},
        {edited(R"("state": "pending")", R"("state": "pending", "answered": true)"), "knocks[0].answered"},
        {edited(R"("state": "pending")", R"("state": "pending", "surfaces": null)"), "knocks[0].surfaces"},
        {edited(R"("tier": "node")", R"("tier": "node", "admit_node": null)"), "codes[0].admit_node"},
        {edited(R"("subject": "")", R"("subject": "", "answerer_node": null)"), "pre_auths[0].answerer_node"},
        {edited(R"("target": "bob", "tier": "endpoint")", R"("target": null, "tier": "endpoint")"),
         "knocks[0].target"},
        {R"({"knocks": null})", "knocks"},
        // Required keys, also the boolean that has no default.
        {edited(R"("reverse_requested": false)", R"("reverse": false)"),
         "consumed_exchanges[0].reverse_requested"},
        {edited(R"("id": "k-1", )", ""), "knocks[0].id"},
        {edited(R"("tier": "node")", R"("tier": "node", "monic": {"owner": "bob"})"), "codes[0].monic.text"},
        // A listed key given twice is an error; an unlisted one may repeat, at every level.
        {edited(R"("state": "pending")", R"("state": "pending", "state": "denied")"),
         "duplicate key \"state\""},
        {edited(R"("node": "n-a")", R"("node": "n-a", "node": "n-b")"), "duplicate key \"node\""},
        {R"({"codes": [], "codes": []})", "duplicate key \"codes\""},
        {edited(R"("state": "pending")", R"("state": "pending", "x": 1, "x": {"state": 1, "state": 2})"), ""},
        {edited(R"("tier": "node")",
                R"("tier": "node", "monic": {"owner": "o", "text": "t", "y": [], "y": 0})"),
         ""},
        // One object and nothing after it.
        {std::string(minimal) + " x", "parse error"},
        {std::string(minimal) + "{}", "parse error"},
        {"", "parse error"},
        {"null", "struct KnockStore"},
        {R"("knocks")", "struct KnockStore"},
        {"[]", "struct KnockStore"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
    };
    // ASSERT guards the refused branch because asking a successful result for its error is not
    // valid; the accepted branch may use EXPECT, as it reads the error only when the check fails.
    for (const auto& c : cases) {
        auto store = knock_store_parse(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(store) << c.text << "\n" << store.error();
        } else {
            ASSERT_FALSE(store) << c.text;
            EXPECT_NE(store.error().find(c.refusal), std::string::npos) << store.error();
        }
    }
    // The table shows only that the largest time is accepted. Here its value is compared, since a
    // detour through double would round it up to 18446744073709551616.
    auto edge = knock_store_parse(edited(R"("ts_ms": 5)", R"("ts_ms": 18446744073709551615)"));
    EXPECT_EQ(edge->arrivals.at(0).ts_ms, 18446744073709551615u);
    EXPECT_NE(knock_store_render(*edge)->find("18446744073709551615"), std::string::npos);
}

TEST(KnockRecords, KeysNoRecordListsAreSkippedEverywhereAndGoneAfterTheNextWrite) {
    // One unlisted key is placed at every level: the document, each kind of record and the nested
    // monic object. Their values vary too, with nested lists, null, false, a number and a string,
    // so skipping must cope with each form.
    const std::string text = R"({"extra": {"deep": [1, {"a": null}]},
      "knocks": [{"id": "k-1", "knocker": "a", "knocker_node": "n", "target": "b", "tier": "endpoint",
                  "created_ms": 1, "expires_ms": 2, "state": "pending", "colour": "red"}],
      "codes": [{"code": "c", "target": "b", "tier": "node", "created_ms": 3, "expires_ms": 4, "q": 1,
                 "monic": {"owner": "o", "text": "t", "w": null}}],
      "arrivals": [{"node": "n", "ts_ms": 5, "z": false}],
      "pre_auths": [{"key_id": "k", "owner": "o", "subject": "", "v": 1}],
      "consumed_exchanges": [{"code": "c", "rec_id": "r", "redeemer": "x", "origin_node": "n",
                              "reverse_requested": true, "u": "u"}]})";
    auto store = knock_store_parse(text);
    ASSERT_TRUE(store) << store.error();
    auto written = knock_store_render(*store);
    // The one-letter keys are searched with their quotes, as a bare letter would also match inside
    // ordinary keys and words.
    for (std::string_view key : {"extra", "colour", "\"q\"", "\"w\"", "\"z\"", "\"v\"", "\"u\""})
        EXPECT_EQ(written->find(key), std::string::npos) << key;
    // Dropping the unlisted keys must leave the store itself unchanged, so the rewritten text
    // reads as the same records.
    EXPECT_EQ(knock_store_parse(*written), store);
}

// Fields are given values other than their defaults, so that optional keys and flags all show up
// in the written text. Only the code's tier is left alone, and it appears as "endpoint". A new
// field in any record belongs here and in the golden text, or its written form goes unchecked.
KnockStore full_store(const std::string& odd_text) {
    KnockStore s;
    Knock k;
    k.id = "k-0123456789ab";
    // The caller's text goes into this one field, so the golden text needs a single placeholder
    // and one invalid string is enough to make the whole store unwritable.
    k.knocker = odd_text;
    k.knocker_node = "n-a";
    k.target = "bob";
    k.tier = TargetTier::Node;
    k.surfaces = {"MSG", "RC_VIEW"};
    k.mutual = k.outbound = k.as_user = true;
    k.target_node = "n-b";
    k.receipt_ms = 5;
    k.created_ms = 1;
    k.expires_ms = 18446744073709551615u;
    k.state = KnockState::Approved;
    k.answered = Directionality::Mutual;
    k.provenance = KnockProvenance::RedeemMutualRequest;
    s.knocks.push_back(k);
    KnockCode c;
    c.code = "0123456789abcdef0123";
    c.target = "bob";
    c.surfaces = {"MSG"};
    c.created_ms = 7;
    c.expires_ms = 8;
    c.consumed_by = "carol";
    c.monic = MonicImprint{"bob", "met at the fair"};
    c.directionality = Directionality::Mutual;
    c.form = CodeForm::Sealed;
    c.admit_node = true;
    s.codes.push_back(c);
    s.arrivals.push_back(ArrivalRow{"n-c", 9});
    MutualPreAuth p;
    p.kind = PreAuthKey::Code;
    // The code is repeated as the pre-auth key and again in the consumed exchange, which puts it
    // in three places of the written file for the later check on error messages.
    p.key_id = c.code;
    p.side = PreAuthSide::RequestsReverse;
    p.owner = "bob";
    p.subject = "carol";
    p.surfaces = {"DIGEST"};
    p.answerer_node = "n-c";
    p.consumed = true;
    s.pre_auths.push_back(p);
    // Values go by position: code, record id, redeemer, origin node, reverse flag. The first four
    // are all strings, so reordering the members would still compile and show only in the golden
    // comparison.
    s.consumed_exchanges.push_back(ConsumedExchange{c.code, "r-1", "carol", "n-c", true});
    return s;
}

TEST(KnockRecords, AFullStoreIsWrittenInOneExactForm) {
    // Only '"', '\' and the characters below U+0020 are escaped; DEL and
    // everything beyond ASCII stand as they are.
    const std::string odd = "say \"hi\"\\ \t\x01 \xC3\xA9 \xE6\x97\xA5 \x7F";
    const std::string odd_written = "say \\\"hi\\\"\\\\ \\t\\u0001 \xC3\xA9 \xE6\x97\xA5 \x7F";
    // Key order, two-space indentation and the lack of a final newline are all part of the
    // comparison, so a change to any of them in the writer breaks this test.
    std::string golden = R"({
  "knocks": [
    {
      "id": "k-0123456789ab",
      "knocker": "@ODD@",
      "knocker_node": "n-a",
      "target": "bob",
      "tier": "node",
      "surfaces": [
        "MSG",
        "RC_VIEW"
      ],
      "mutual": true,
      "outbound": true,
      "target_node": "n-b",
      "receipt_ms": 5,
      "as_user": true,
      "created_ms": 1,
      "expires_ms": 18446744073709551615,
      "state": "approved",
      "answered": "mutual",
      "provenance": "redeem-mutual-request"
    }
  ],
  "codes": [
    {
      "code": "0123456789abcdef0123",
      "target": "bob",
      "tier": "endpoint",
      "surfaces": [
        "MSG"
      ],
      "created_ms": 7,
      "expires_ms": 8,
      "consumed_by": "carol",
      "monic": {
        "owner": "bob",
        "text": "met at the fair"
      },
      "directionality": "mutual",
      "form": "sealed",
      "admit_node": true
    }
  ],
  "arrivals": [
    {
      "node": "n-c",
      "ts_ms": 9
    }
  ],
  "pre_auths": [
    {
      "kind": "code",
      "key_id": "0123456789abcdef0123",
      "side": "requests-reverse",
      "owner": "bob",
      "subject": "carol",
      "surfaces": [
        "DIGEST"
      ],
      "answerer_node": "n-c",
      "consumed": true
    }
  ],
  "consumed_exchanges": [
    {
      "code": "0123456789abcdef0123",
      "rec_id": "r-1",
      "redeemer": "carol",
      "origin_node": "n-c",
      "reverse_requested": true
    }
  ]
})";
    // The odd text is put in afterwards because a raw string cannot hold hex escapes; 5 is the
    // length of the placeholder.
    golden.replace(golden.find("@ODD@"), 5, odd_written);
    const KnockStore store = full_store(odd);
    auto text = knock_store_render(store);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, golden);
    // Reading the golden text back checks the escapes in the other direction, independent of what
    // the writer produced.
    EXPECT_EQ(knock_store_parse(golden), store);

    // A text that is not UTF-8 cannot be written, rather than be written wrongly.
    EXPECT_FALSE(knock_store_render(full_store("\xFF")));
}

// Flips, drops, repeats and inserts bytes of a valid text, the way a torn
// write, a hand edit or a hostile user would.
std::string mangle(std::string text, std::mt19937& rng) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal. Built from a plain pointer, the view would
    // end at the \x00 and lose every character after it. The \xff and \xc3 bytes are there to
    // produce broken UTF-8.
    static constexpr std::string_view alphabet =
        "{}[]\":,0123456789-.e \\\x00\xff\xc3nulltruefalsependingcodekey_idknock_idstate"sv;
    std::uniform_int_distribution<int> edits(1, 4);
    for (int n = edits(rng); n > 0; --n) {
        // An earlier erase can leave nothing, and size() - 1 would then wrap to the largest value
        // and send the edits far outside the string.
        if (text.empty()) text = "{";
        // The range is rebuilt on each round because the previous edit may have changed the
        // length.
        std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        switch (rng() % 4) {
            case 0:
                text[at(rng)] = alphabet[pick(rng)];
                break;
            case 1:
                // One to three bytes go; near the end erase stops at the last byte, so no bounds
                // check is needed.
                text.erase(at(rng), 1 + rng() % 3);
                break;
            case 2:
                text.insert(at(rng), 1, alphabet[pick(rng)]);
                break;
            default: {
                // A piece of 1 to 16 bytes is copied to another place, which can repeat whole keys
                // and so reach the duplicate-key rule. substr returns its own copy, so inserting
                // into the same string is fine.
                const std::size_t from = at(rng);
                text.insert(at(rng), text.substr(from, 1 + rng() % 16));
            }
        }
    }
    return text;
}

TEST(KnockRecordsProperty, EveryTextReadsWholeAndWritesBackToItselfOrIsRefusedWithoutQuotingIt) {
    const std::string valid = *knock_store_render(full_store("x"));
    // The secret appears in the file; no refusal may repeat any part of it.
    const std::string secret_part = "456789abcdef";
    // A fixed seed makes a failure repeatable with the same build. The distributions may yield
    // other numbers under another standard library, so no check below relies on a particular text.
    std::mt19937 rng(20240611);
    int read = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string text = mangle(valid, rng);
        auto store = knock_store_parse(text);
        // A refusal is a fine result for a mangled text, provided that it gives a reason and the
        // reason does not contain the code.
        if (!store) {
            EXPECT_FALSE(store.error().empty()) << text;
            EXPECT_EQ(store.error().find(secret_part), std::string::npos) << store.error();
            continue;
        }
        ++read;
        auto written = knock_store_render(*store);
        // Whatever was read must also be writable. Invalid UTF-8 accepted into a field would
        // surface here, since the writer refuses it.
        ASSERT_TRUE(written) << text;
        EXPECT_EQ(knock_store_parse(*written), store) << text;
    }
    EXPECT_GT(read, 0);  // the mangler leaves some texts readable, or the check shows nothing
}

TEST(KnockRecordsProperty, NestingPastTheBoundIsRefusedBeforeItReachesTheStack) {
    // The brackets sit under an unlisted key, so the bound has to hold while skipping as well.
    // They are never closed: a reader that went down first would spend 100'000 levels before
    // noticing the end of the text, and its message would not name the depth.
    std::string deep = R"({"extra": )";
    for (int i = 0; i < 100'000; ++i)
        deep += '[';
    auto store = knock_store_parse(deep);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("nested deeper than 64"), std::string::npos) << store.error();
}

}  // namespace
}  // namespace vyn::policy::knock
