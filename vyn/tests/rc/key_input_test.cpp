// The rc client's key path: the terminal's bytes read back as events, each key
// encoded as an xterm sends it, the detach prefix over pipes and key events,
// and what the console reader forwards of mice and pastes.
#include <gtest/gtest.h>

#include "vyn/cli/rc/console_events.hpp"
#include "vyn/cli/rc/key_input.hpp"

namespace vyn::cli::rc {
namespace {

constexpr KeyMods shift{.shift = true};
constexpr KeyMods alt{.alt = true};
constexpr KeyMods ctrl{.control = true};
constexpr KeyMods ctrl_alt{.alt = true, .control = true};

TEST(RcKeyEncoding, EachKeyAsAnXtermSendsIt) {
    struct Case {
        KeyEvent key;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {key_of(KeyCode::Backspace), "\x7f"},
        {key_of(KeyCode::Backspace, ctrl), "\x08"},
        {key_of(KeyCode::Enter, shift), "\r"},
        {key_of(KeyCode::Up), "\x1b[A"},
        {key_of(KeyCode::Up, ctrl), "\x1b[1;5A"},
        {key_of(KeyCode::Left, KeyMods{.shift = true, .alt = true}), "\x1b[1;4D"},
        {key_of(KeyCode::Home), "\x1b[H"},
        {key_of(KeyCode::End, shift), "\x1b[1;2F"},
        {key_of(KeyCode::PageUp), "\x1b[5~"},
        {key_of(KeyCode::PageDown, ctrl), "\x1b[6;5~"},
        {key_of(KeyCode::Delete, shift), "\x1b[3;2~"},
        {key_of(KeyCode::Insert), "\x1b[2~"},
        {key_of(KeyCode::Tab, ctrl), "\t"},
        {key_of(KeyCode::BackTab, shift), "\x1b[Z"},
        {key_f(1), "\x1bOP"},
        {key_f(3, alt), "\x1b[1;3R"},
        {key_f(5), "\x1b[15~"},
        {key_f(12), "\x1b[24~"},
        {key_f(0), ""},
        {key_f(13), ""},
        {key_char(U'c', ctrl_alt), "\x1b\x03"},
        {key_char(U'C', ctrl), "\x03"},
        {key_char(U'1', ctrl), "1"},
        {key_char(U'x', alt), "\x1bx"},
        {key_char(U'\u00e9'), "\xc3\xa9"},
        {key_char(U'\u6f22', alt), "\x1b\xe6\xbc\xa2"},
        {key_of(KeyCode::Esc), "\x1b"},
        {key_of(KeyCode::Null, ctrl), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(rc_encode_key(c.key), c.bytes);
    }
}

TEST(RcDetachFilter, PrefixAcrossChunksAndItsEscapes) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<DetachFiltered> out;
    };
    const std::vector<Case> cases{
        // The bytes before the detach still go; the rest of the chunk never does.
        {{"ab\x02" "dcd"}, {{"ab", true}}},
        {{"\x02\x02"}, {{"\x02", false}}},
        {{"\x02x"}, {{"\x02x", false}}},
        {{"a\x02", "d"}, {{"a", false}, {"", true}}},
        {{"\x02", "D"}, {{"", false}, {"\x02" "D", false}}},
    };
    for (const auto& c : cases) {
        PrefixState prefix;
        std::vector<DetachFiltered> got;
        for (const auto& chunk : c.chunks)
            got.push_back(rc_detach_filter(prefix, chunk));
        EXPECT_EQ(got, c.out);
    }
}

TEST(RcTranslateKey, CtrlBThenDDetachesOnlyWithoutModifiers) {
    using K = Translated::Kind;
    PrefixState prefix;
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'b', ctrl_alt)), (Translated{K::Nothing, {}}));
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'D', shift)), (Translated{K::Send, "\x02" "D"}));
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'b', ctrl)), (Translated{K::Nothing, {}}));
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'b', ctrl)), (Translated{K::Send, "\x02"}));
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'b', ctrl)), (Translated{K::Nothing, {}}));
    EXPECT_EQ(rc_translate_key(prefix, key_of(KeyCode::Up)), (Translated{K::Send, "\x02\x1b[A"}));
    EXPECT_EQ(rc_translate_key(prefix, key_of(KeyCode::Null)), (Translated{K::Nothing, {}}));
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'b', ctrl)), (Translated{K::Nothing, {}}));
    EXPECT_EQ(rc_translate_key(prefix, key_char(U'd')), (Translated{K::Detach, {}}));
}

TEST(RcConsoleDecoder, TerminalBytesReadBackAsEvents) {
    struct Case {
        std::string bytes;
        std::vector<ConsoleEvent> events;
    };
    const std::vector<Case> cases{
        {"a\xc3\xa9\r\t\x7f\x08", {key_char(U'a'), key_char(U'\u00e9'), key_of(KeyCode::Enter), key_of(KeyCode::Tab),
                                   key_of(KeyCode::Backspace), key_of(KeyCode::Backspace, ctrl)}},
        // Control letters are Ctrl+letter; the rest keep their byte.
        {std::string("\x02\x03\x0a\x1c\x00x", 6),
         {key_char(U'b', ctrl), key_char(U'c', ctrl), key_char(U'j', ctrl), key_char(U'\x1c'), key_char(U'\0'),
          key_char(U'x')}},
        {"\x1b[A\x1bOB\x1b[1;5C\x1b[3~\x1b[5;2~\x1b[Z\x1bOP\x1b[15~\x1b[24;3~\x1b[1~\x1b[4~",
         {key_of(KeyCode::Up), key_of(KeyCode::Down), key_of(KeyCode::Right, ctrl), key_of(KeyCode::Delete),
          key_of(KeyCode::PageUp, shift), key_of(KeyCode::BackTab), key_f(1), key_f(5), key_f(12, alt),
          key_of(KeyCode::Home), key_of(KeyCode::End)}},
        {"\x1bx\x1b\x02", {key_char(U'x', alt), key_char(U'b', ctrl_alt)}},
        {"\x1b[<64;10;5M\x1b[<2;1;1M\x1b[<0;3;4m",
         {MouseEvent{MouseKind::ScrollUp, MouseButton::None, 9, 4, {}},
          MouseEvent{MouseKind::Down, MouseButton::Right, 0, 0, {}},
          MouseEvent{MouseKind::Up, MouseButton::Left, 2, 3, {}}}},
        {"\x1b[M\x61\x25\x26", {MouseEvent{MouseKind::ScrollDown, MouseButton::None, 4, 5, {}}}},
        {"\x1b[200~a\x1b[Ab\r\x1b[201~z", {PasteEvent{"a\x1b[Ab\r"}, key_char(U'z')}},
        {"\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        // Sequences nobody maps are dropped whole; what follows still counts.
        {"\x1b[?1;2c\x1b[99xq", {key_char(U'q')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ConsoleDecoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.events);
        EXPECT_FALSE(decoder.pending());
    }
}

TEST(RcConsoleDecoder, CutSequencesWaitAndALoneEscIsTheEscKey) {
    ConsoleDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.feed("[1;5"), std::vector<ConsoleEvent>{});
    EXPECT_EQ(decoder.feed("A"), std::vector<ConsoleEvent>{key_of(KeyCode::Up, ctrl)});
    EXPECT_TRUE(decoder.feed("\xe6\xbc").empty());
    EXPECT_EQ(decoder.feed("\xa2"), std::vector<ConsoleEvent>{key_char(U'\u6f22')});

    // Quiet after ESC: the Esc key; after ESC [: Alt+[.
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_EQ(decoder.flush(), std::vector<ConsoleEvent>{key_of(KeyCode::Esc)});
    EXPECT_TRUE(decoder.feed("\x1b[").empty());
    EXPECT_EQ(decoder.flush(), std::vector<ConsoleEvent>{key_char(U'[', alt)});

    // A paste cut anywhere, its end marker too, comes out whole.
    EXPECT_TRUE(decoder.feed("\x1b[20").empty());
    EXPECT_TRUE(decoder.feed("0~line1\nli").empty());
    EXPECT_TRUE(decoder.in_paste());
    EXPECT_TRUE(decoder.feed("ne2\x1b[2").empty());
    EXPECT_EQ(decoder.feed("01~"), std::vector<ConsoleEvent>{PasteEvent{"line1\nline2"}});
    // One whose end never came is handed over when the input goes quiet.
    EXPECT_TRUE(decoder.feed("\x1b[200~half").empty());
    EXPECT_EQ(decoder.flush(), std::vector<ConsoleEvent>{PasteEvent{"half"}});
    EXPECT_FALSE(decoder.pending());
}

TEST(RcConsoleDecoder, ALongPasteGoesInPiecesCutBetweenCharacters) {
    // The hold fills up one byte into a three-byte character, or two into a four-byte one.
    for (const std::string ch : {"\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "\xc3\xa9"}) {
        SCOPED_TRACE(ch.size());
        ConsoleDecoder decoder;
        const std::string before(console_paste_hold_max - 1 - (ch.size() == 4 ? 1 : 0), 'a');
        const std::size_t held = console_paste_hold_max - before.size();
        auto first = decoder.feed("\x1b[200~" + before + ch.substr(0, held));
        ASSERT_EQ(first.size(), 1u);
        const auto& piece = std::get<PasteEvent>(first[0]).text;
        EXPECT_EQ(piece, before);
        auto rest = decoder.feed(ch.substr(held) + "z\x1b[201~");
        EXPECT_EQ(rest, std::vector<ConsoleEvent>{PasteEvent{ch + "z"}});
    }
}

TEST(RcConsoleEvent, MiceAndPastesAsTheConsoleReaderForwardsThem) {
    MouseModes modes;
    PrefixState prefix;
    int reads = 0;
    std::optional<std::string> clipboard;
    const auto paste = [&] {
        ++reads;
        return clipboard;
    };
    const ConsoleEvent wheel = MouseEvent{MouseKind::ScrollDown, MouseButton::None, 9, 4, {}};
    const ConsoleEvent right = MouseEvent{MouseKind::Down, MouseButton::Right, 0, 0, {}};

    // Tracking on but SGR off: the wheel sends nothing.
    modes.tracking = true;
    EXPECT_FALSE(rc_console_event(prefix, wheel, modes, paste).item);
    modes.sgr = true;
    EXPECT_EQ(rc_console_event(prefix, wheel, modes, paste).item, InputItem::of("\x1b[<65;10;5M"));
    EXPECT_EQ(rc_wheel_sequence(WheelDirection::Up, 65535, 3), "\x1b[<64;65535;4M");

    // An empty clipboard, or none, sends nothing; text goes as one paste,
    // which the loop brackets as the remote program asked.
    EXPECT_FALSE(rc_console_event(prefix, right, modes, paste).item);
    clipboard = "";
    EXPECT_FALSE(rc_console_event(prefix, right, modes, paste).item);
    clipboard = "two\nlines";
    EXPECT_EQ(rc_console_event(prefix, right, modes, paste).item, InputItem::pasted("two\nlines"));
    EXPECT_EQ(reads, 3);

    // The terminal's own paste is a paste too.
    EXPECT_EQ(rc_console_event(prefix, PasteEvent{"a\x1b[201~b"}, modes, paste).item,
              InputItem::pasted("a\x1b[201~b"));
    EXPECT_FALSE(rc_console_event(prefix, PasteEvent{""}, modes, paste).item);
    EXPECT_FALSE(rc_console_event(prefix, FocusEvent{true}, modes, paste).item);
    KeyEvent released = key_char(U'x');
    released.kind = KeyKind::Release;
    EXPECT_FALSE(rc_console_event(prefix, released, modes, paste).item);

    EXPECT_FALSE(rc_console_event(prefix, key_char(U'b', ctrl), modes, paste).item);
    const auto detach = rc_console_event(prefix, key_char(U'd'), modes, paste);
    EXPECT_EQ(detach.item, InputItem::detach_signal());
    EXPECT_TRUE(detach.end);
}

TEST(RcKeysDebugLine, BytesInHex) {
    EXPECT_EQ(rc_keys_debug_line("\x02" "d"), "RC_KEYS n=2 bytes=[02 64]");
    EXPECT_EQ(rc_keys_debug_line(""), "RC_KEYS n=0 bytes=[]");
}

}  // namespace
}  // namespace vyn::cli::rc
