// EVENT elements: rendering is byte-exact and one line; parsing takes back
// what rendering wrote, and refuses texts that only look like elements.
#include "vyn/proto/event_markup.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyn::proto;
using Emitter = EmitterKind::Kind;

TEST(EventMarkup, RenderIsOneExactLine) {
    // The type comes first and the attributes follow in the order given, so a reordering would
    // break the byte-exact comparison. The two msg helpers below must yield this same text, with
    // from placed ahead of the extra attributes.
    EXPECT_EQ(render_event("msg", {{"from", "a1"}, {"msg-id", "k7"}}, "hi"),
              "<EVENT type=\"msg\" from=\"a1\" msg-id=\"k7\">hi</EVENT>");
    EXPECT_EQ(render_msg_event("a1", {{"msg-id", "k7"}}, "hi"),
              "<EVENT type=\"msg\" from=\"a1\" msg-id=\"k7\">hi</EVENT>");
    EXPECT_EQ(render_msg_event("a1", "hi"), "<EVENT type=\"msg\" from=\"a1\">hi</EVENT>");
    EXPECT_EQ(render_user_msg_event("a1", "hi"), "<EVENT type=\"user-msg\" from=\"a1\">hi</EVENT>");
    // Attribute values and bodies are escaped differently. In the value a line feed becomes a
    // numeric entity, while in the body CR LF becomes one break tag, so neither leaves a raw
    // newline in the line.
    EXPECT_EQ(render_event("notify", {{"note", "x\"y\nz"}}, "a\r\nb & c"),
              "<EVENT type=\"notify\" note=\"x&quot;y&#10;z\">a<br>b &amp; c</EVENT>");
}

TEST(EventMarkup, RoundTrip) {
    // Only line ends change on the round trip: the lone CR in from comes back as LF, and so does
    // the CR LF in the body. The typed break tag must stay text, so decoding entities first and
    // break tags second would wrongly turn it into a newline.
    const std::string el =
        render_event("reply", {{"from", "a\rb"}, {"to", "<&>"}}, "line1\r\nline2 & </EVENT> <br>");
    EXPECT_EQ(el.find('\n'), std::string::npos);
    auto ev = parse_event(el);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, "reply");
    // The type is reported twice, as kind and as the first entry of attrs.
    EXPECT_EQ(ev->attrs, (std::vector<EventAttr>{{"type", "reply"}, {"from", "a\nb"}, {"to", "<&>"}}));
    EXPECT_EQ(ev->body, "line1\nline2 & </EVENT> <br>");
}

TEST(EventMarkup, ParseAcceptsAndRefuses) {
    const std::string el = "<EVENT type=\"msg\">hi</EVENT>";
    EXPECT_TRUE(parse_event(" \n\t" + el + "\r\n ").has_value());
    EXPECT_FALSE(parse_event(el + " trailing").has_value());
    // This text starts with the same letters and ends with the same close tag, so a bare prefix
    // test would let it through.
    EXPECT_FALSE(parse_event("<EVENT-PART seq=\"1/2\" id=\"00000000\">hi</EVENT>").has_value());
    EXPECT_FALSE(parse_event("<EVENT type=\"msg\" hi</EVENT").has_value());
    EXPECT_FALSE(parse_event("<EVEN>x</EVENT>").has_value());
    EXPECT_FALSE(parse_event("plain text").has_value());

    // A missing type is no parse error: kind is then nullopt, not an empty string.
    auto bare = parse_event("<EVENT>body</EVENT>");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->attrs.empty());
    EXPECT_FALSE(bare->kind.has_value());
    EXPECT_EQ(bare->body, "body");

    // no blank is demanded after the tag name; the body may hold the close tag
    auto tight = parse_event("<EVENTtype=\"x\">a</EVENT></EVENT>");
    ASSERT_TRUE(tight.has_value());
    EXPECT_EQ(tight->kind, "x");
    // The close tag is taken from the very end of the text, so the earlier one stays in the body.
    EXPECT_EQ(tight->body, "a</EVENT>");
}

TEST(EventMarkup, AttributeScan) {
    struct Case {
        std::string head;
        std::vector<EventAttr> attrs;
    };
    // Attributes are found by the two characters equals and quote, and the word directly before
    // them is the name. Repeats are kept in order. Unlike in a body, a break tag inside a value
    // stays as it is, and only the numeric entity becomes a newline.
    const Case cases[] = {
        {" type=\"msg\" from=\"a\" from=\"b\"", {{"type", "msg"}, {"from", "a"}, {"from", "b"}}},
        {" a= \"1\" b=\"2\"", {{"b", "2"}}},           // "= \"" is not the marker: a is unseen
        {" a =\"1\" b=\"2\"", {{"b", "2"}}},           // blank before "=" empties the name
        {" junk b=\"2\" flag c=\"3", {{"b", "2"}}},    // unterminated value ends the scan
        {"\tx=\"&amp;lt;\"", {{"x", "&lt;"}}},         // one level of unescaping
        {" mixed words name=\"v\"", {{"name", "v"}}},  // only the word before "=" names it
        {" p=\"a<br>b\" q=\"a&#10;b\"", {{"p", "a<br>b"}, {"q", "a\nb"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_event_attrs(c.head), c.attrs) << c.head;

    auto ev = parse_event("<EVENT type=\"msg\" from=\"a\" from=\"b\">x</EVENT>");
    ASSERT_TRUE(ev.has_value());
    // Both from entries are in attrs, and the lookup returns the first.
    EXPECT_EQ(event_from_attr(*ev), "a");
    EXPECT_EQ(event_attr(*ev, "missing"), std::nullopt);
}

TEST(EventMarkup, Predicates) {
    // This check is stricter than parse_event, which accepts both the element without a type and
    // the one with leading blanks refused here.
    EXPECT_TRUE(is_event_markup("<EVENT type=\"m\">x</EVENT>"));
    EXPECT_FALSE(is_event_markup("<EVENT>x</EVENT>"));
    EXPECT_FALSE(is_event_markup(" <EVENT type=\"m\">x</EVENT>"));
    EXPECT_TRUE(is_reply_or_notify_kind("reply"));
    EXPECT_TRUE(is_reply_or_notify_kind("notify"));
    EXPECT_FALSE(is_reply_or_notify_kind("Reply"));
    EXPECT_FALSE(is_reply_or_notify_kind("msg"));
    EXPECT_TRUE(is_event_attr_name("msg-id_2"));
    EXPECT_FALSE(is_event_attr_name(""));
    EXPECT_FALSE(is_event_attr_name("a.b"));
    EXPECT_FALSE(is_event_attr_name("\xc3\xa9"));
}

TEST(EventMarkup, StripAdvisoryAttrs) {
    // The result nullopt means there was nothing to strip. The advisory name counts only as an
    // attribute, not as a word in the body.
    EXPECT_EQ(strip_event_advisory_attrs("<EVENT type=\"reply\" from=\"a\">mind the trust-warning</EVENT>"),
              std::nullopt);
    EXPECT_EQ(strip_event_advisory_attrs("<EVENT type=\"reply\">x</EVENT> "), std::nullopt);
    // The attributes that stay keep their order, so type is not moved to the front. The element is
    // rendered anew, which turns the raw CR LF of the body into a break tag.
    EXPECT_EQ(strip_event_advisory_attrs("<EVENT from=\"a\" trust-warning=\"unverified\" type=\"reply\" "
                                         "mnemonics-json=\"[1]\" msg-id=\"k\">a\r\nb</EVENT>"),
              "<EVENT from=\"a\" type=\"reply\" msg-id=\"k\">a<br>b</EVENT>");
    // odd attribute names are dropped with the advisory ones
    EXPECT_EQ(strip_event_advisory_attrs("<EVENT type=\"r\" x:y=\"1\" trust-warning=\"w\">b</EVENT>"),
              "<EVENT type=\"r\">b</EVENT>");
}

TEST(EmitterKindWords, ParseAndKindWord) {
    // The second member carries the text the kind alone cannot: the name after the shell prefix,
    // or the whole word when it is unknown.
    EXPECT_EQ(parse_emitter_kind("ready_agent"), (EmitterKind{Emitter::ReadyAgent, ""}));
    EXPECT_EQ(parse_emitter_kind("presence_channel"), (EmitterKind{Emitter::PresenceChannel, ""}));
    EXPECT_EQ(parse_emitter_kind("shell:"), (EmitterKind{Emitter::HostedShell, ""}));
    EXPECT_EQ(parse_emitter_kind("shell:build-1"), (EmitterKind{Emitter::HostedShell, "build-1"}));
    EXPECT_EQ(parse_emitter_kind("Worker"), (EmitterKind{Emitter::Other, "Worker"}));
    // Unknown words, the empty one included, must come back unchanged, which is why Other keeps
    // its text.
    for (std::string_view w : {"worker", "vyn_node", "shell:x", "gateway", ""}) {
        EXPECT_EQ(emitter_kind_word(parse_emitter_kind(w)), w);
    }

    // The word user-msg needs the flag set and either no emitter or the gateway. "Gateway" with a
    // capital is a different emitter, so it gives msg.
    EXPECT_EQ(event_kind_word(true, std::nullopt), "user-msg");
    EXPECT_EQ(event_kind_word(true, parse_emitter_kind("gateway")), "user-msg");
    EXPECT_EQ(event_kind_word(true, parse_emitter_kind("ready_agent")), "msg");
    EXPECT_EQ(event_kind_word(true, parse_emitter_kind("Gateway")), "msg");
    EXPECT_EQ(event_kind_word(false, std::nullopt), "msg");
    EXPECT_EQ(event_kind_word(false, parse_emitter_kind("gateway")), "msg");
}

}  // namespace
