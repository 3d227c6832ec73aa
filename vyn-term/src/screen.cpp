#include "vyn/term/screen.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sys/mman.h>
#include <vterm.h>

#include "vyn/term/rest_scan.hpp"

namespace vyn::term {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool same_color(const VTermColor& a, const VTermColor& b) {
    if (a.type != b.type) return false;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool same_attrs(const VTermScreenCellAttrs& a, const VTermScreenCellAttrs& b) {
    return a.bold == b.bold && a.underline == b.underline && a.italic == b.italic && a.blink == b.blink &&
           a.reverse == b.reverse && a.strike == b.strike && a.font == b.font;
}

bool same_pen(const VTermScreenCell& a, const VTermScreenCell& b) {
    return same_attrs(a.attrs, b.attrs) && same_color(a.fg, b.fg) && same_color(a.bg, b.bg);
}

// Colour as SGR parameters; nothing for the default (the reset gives it).
void append_color(std::string& sgr, const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        unsigned idx = c.indexed.idx;
        if (idx < 8) {
            sgr += fmt::format(";{}", (foreground ? 30 : 40) + idx);
        } else if (idx < 16) {
            sgr += fmt::format(";{}", (foreground ? 90 : 100) + idx - 8);
        } else {
            sgr += fmt::format(";{};5;{}", foreground ? 38 : 48, idx);
        }
    } else {
        sgr += fmt::format(";{};2;{};{};{}", foreground ? 38 : 48, c.rgb.red, c.rgb.green, c.rgb.blue);
    }
}

// A full SGR that sets the cell's pen from a reset, so the repaint never
// depends on what the viewer's terminal had set before.
std::string pen_sgr(const VTermScreenCell& cell) {
    std::string sgr = "\x1b[0";
    const auto& a = cell.attrs;
    if (a.bold) sgr += ";1";
    if (a.italic) sgr += ";3";
    if (a.underline == VTERM_UNDERLINE_SINGLE) sgr += ";4";
    if (a.underline == VTERM_UNDERLINE_DOUBLE) sgr += ";21";
    if (a.underline == VTERM_UNDERLINE_CURLY) sgr += ";4:3";
    if (a.blink) sgr += ";5";
    if (a.reverse) sgr += ";7";
    if (a.strike) sgr += ";9";
    if (a.font != 0) sgr += fmt::format(";{}", 10 + a.font);
    append_color(sgr, cell.fg, true);
    append_color(sgr, cell.bg, false);
    sgr += "m";
    return sgr;
}

bool is_blank(const VTermScreenCell& cell, const VTermScreenCell& reset) {
    return (cell.chars[0] == 0 || cell.chars[0] == ' ') && cell.chars[1] == 0 && same_pen(cell, reset);
}

// The emulator's memory. Its screen of cells (about 70 KB for 80 by 24) is
// mapped on its own, so that putting a resting screen's emulator away gives
// its pages back at once instead of leaving them free in the heap.
constexpr std::size_t mapped_from = 16 * 1024;
struct alignas(std::max_align_t) BlockHead {
    std::size_t size;  // 0: from the heap
};

void* emulator_alloc(std::size_t size, void*) {
    const std::size_t whole = size + sizeof(BlockHead);
    void* block = nullptr;
    if (size >= mapped_from) {
        block = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        static_cast<BlockHead*>(block)->size = whole;
    } else {
        // Zeroed, as the emulator counts on.
        block = std::calloc(1, whole);
        if (!block) return nullptr;
        static_cast<BlockHead*>(block)->size = 0;
    }
    return static_cast<BlockHead*>(block) + 1;
}

void emulator_free(void* ptr, void*) {
    if (!ptr) return;
    auto* head = static_cast<BlockHead*>(ptr) - 1;
    if (head->size == 0)
        std::free(head);
    else
        munmap(head, head->size);
}

VTermAllocatorFunctions emulator_memory{&emulator_alloc, &emulator_free};

// The pen the program writes with now, as a cell's, for its SGR.
VTermScreenCell current_pen(VTermState* state) {
    VTermScreenCell pen{};
    VTermValue v{};
    auto flag = [&](VTermAttr attr) { return vterm_state_get_penattr(state, attr, &v) && v.boolean; };
    pen.attrs.bold = flag(VTERM_ATTR_BOLD) ? 1 : 0;
    pen.attrs.italic = flag(VTERM_ATTR_ITALIC) ? 1 : 0;
    pen.attrs.blink = flag(VTERM_ATTR_BLINK) ? 1 : 0;
    pen.attrs.reverse = flag(VTERM_ATTR_REVERSE) ? 1 : 0;
    pen.attrs.strike = flag(VTERM_ATTR_STRIKE) ? 1 : 0;
    if (vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v)) pen.attrs.underline = v.number & 3;
    if (vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v)) pen.attrs.font = v.number & 15;
    if (vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v)) pen.fg = v.color;
    if (vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v)) pen.bg = v.color;
    return pen;
}

}  // namespace

// The emulator is made at the first output (or the first look at the cells),
// and its second buffer at the first private mode the program sets: a session
// that is quiet, or never leaves the main screen, holds no cells it never uses
// (a thousand hosted `cat` would otherwise hold two full screens each).
//
// A screen that rests (see `rest`) keeps only the bytes that draw it again and
// its cursor; the emulator is made anew from them when it is next needed.
struct Screen::Impl {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    int rows = 1;
    int cols = 1;
    bool alt_ready = false;
    bool cursor_visible = true;
    bool alt_screen = false;
    // libvterm (0.1) applies only the first mode of a DEC private mode
    // sequence that names several ("ESC [ ? 1000 ; 2004 h"), so the input
    // modes are read off the output beside it.
    InputModeScan modes;
    RestScan rest_scan;
    struct Rested {
        std::string redraw;
        CursorPos cursor;
    };
    std::optional<Rested> rested;

    VTerm* term() {
        if (vt) return vt;
        vt = vterm_new_with_allocator(rows, cols, &emulator_memory, nullptr);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, &Impl::discard_output, nullptr);
        screen = vterm_obtain_screen(vt);
        vterm_screen_set_callbacks(screen, &Impl::callbacks, this);
        vterm_screen_reset(screen, 1);
        if (rested) {
            const auto redraw = std::move(rested->redraw);
            rested.reset();
            vterm_input_write(vt, redraw.data(), redraw.size());
        }
        return vt;
    }

    void put_away() {
        vterm_free(vt);
        vt = nullptr;
        screen = nullptr;
        alt_ready = false;
    }

    // Before bytes that may switch to the alternate screen: a private mode
    // sequence that names one of its modes (47, 1047, 1049), or the start of
    // one cut at the end of the bytes. Other private modes leave it unmade: a
    // shell's line editor sets bracketed paste at every prompt, and a second
    // buffer would double what each hosted shell holds.
    void alt_before(std::string_view bytes) {
        if (alt_ready) return;
        if (!bytes.ends_with('\x1b') && !bytes.ends_with("\x1b[") && !names_alt_screen(bytes)) return;
        vterm_screen_enable_altscreen(screen, 1);
        alt_ready = true;
    }

    static bool names_alt_screen(std::string_view bytes) {
        for (auto at = bytes.find("\x1b[?"); at != std::string_view::npos; at = bytes.find("\x1b[?", at + 1)) {
            std::size_t i = at + 3;
            unsigned mode = 0;
            bool digits = false;
            for (;; ++i) {
                // Cut before its end: the rest may name it.
                if (i == bytes.size()) return true;
                const char c = bytes[i];
                if (c >= '0' && c <= '9') {
                    mode = std::min(mode * 10 + static_cast<unsigned>(c - '0'), 100000u);
                    digits = true;
                    continue;
                }
                if (digits && (mode == 47 || mode == 1047 || mode == 1049)) return true;
                if (c != ';') break;
                mode = 0;
                digits = false;
            }
        }
        return false;
    }

    static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
        if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen = value->boolean != 0;
        return 1;
    }

    static void discard_output(const char*, size_t, void*) {}

    static constexpr VTermScreenCallbacks callbacks = {
        .damage = nullptr,
        .moverect = nullptr,
        .movecursor = nullptr,
        .settermprop = &on_termprop,
        .bell = nullptr,
        .resize = nullptr,
        .sb_pushline = nullptr,
        .sb_popline = nullptr,
    };

    VTermScreenCell cell_at(int row, int col) {
        term();
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
        return cell;
    }

    // The pen of a cell that has never been written: default colours, no
    // attributes. Taken from the emulator so that its colour encoding is used.
    VTermScreenCell reset_pen() {
        VTermScreenCell cell{};
        VTermState* state = vterm_obtain_state(term());
        vterm_state_get_default_colors(state, &cell.fg, &cell.bg);
        return cell;
    }
};

Screen::Screen(std::uint16_t rows, std::uint16_t cols) : impl_(std::make_unique<Impl>()) {
    impl_->rows = rows == 0 ? 1 : rows;
    impl_->cols = cols == 0 ? 1 : cols;
}

Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

Screen::~Screen() {
    if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

void Screen::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    impl_->term();
    impl_->alt_before(bytes);
    vterm_input_write(impl_->vt, bytes.data(), bytes.size());
    (void)impl_->modes.feed(bytes);
    impl_->rest_scan.feed(bytes);
}

bool Screen::rest() {
    auto& impl = *impl_;
    if (!impl.vt) return impl.rested.has_value();
    if (impl.alt_screen || !impl.rest_scan.restorable()) return false;
    const auto at = cursor();
    // At the last column the next character may wrap first, which the
    // emulator keeps to itself.
    if (at.col + 1 >= impl.cols) return false;
    std::string redraw = render();
    // The main screen's switch in the redraw restores a saved cursor, which
    // shows it again in the emulator: a hidden one is hidden after it.
    if (!impl.cursor_visible) redraw += "\x1b[?25l";
    redraw += pen_sgr(current_pen(vterm_obtain_state(impl.vt)));
    impl.put_away();
    impl.rested = Impl::Rested{std::move(redraw), at};
    return true;
}

bool Screen::resting() const {
    return impl_->rested.has_value();
}

CursorPos Screen::cursor() const {
    if (impl_->rested) return impl_->rested->cursor;
    if (!impl_->vt) return CursorPos{0, 0};
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
    return CursorPos{static_cast<std::uint16_t>(pos.row), static_cast<std::uint16_t>(pos.col)};
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
    // A resting screen is drawn again at the size it was drawn for first, so
    // that the emulator's own resize rules apply.
    if (impl_->rested) impl_->term();
    impl_->rows = rows == 0 ? 1 : rows;
    impl_->cols = cols == 0 ? 1 : cols;
    if (impl_->vt) vterm_set_size(impl_->vt, impl_->rows, impl_->cols);
}

std::uint16_t Screen::rows() const {
    return static_cast<std::uint16_t>(impl_->rows);
}

std::uint16_t Screen::cols() const {
    return static_cast<std::uint16_t>(impl_->cols);
}

bool Screen::cursor_visible() const {
    return impl_->cursor_visible;
}
bool Screen::alt_screen() const {
    return impl_->alt_screen;
}
bool Screen::bracketed_paste() const {
    return impl_->modes.modes().bracketed_paste;
}
const InputModes& Screen::input_modes() const {
    return impl_->modes.modes();
}
const std::string& Screen::mode_tail() const {
    return impl_->modes.tail();
}

std::string Screen::render() const {
    // A resting screen's repaint is made from its emulator, made for it and
    // put away again after: nothing in between changes what the redraw holds.
    if (impl_->rested) {
        auto kept = *impl_->rested;
        impl_->term();
        auto out = render();
        impl_->put_away();
        impl_->rested = std::move(kept);
        return out;
    }
    const int rows = this->rows();
    const int cols = this->cols();
    const VTermScreenCell reset = impl_->reset_pen();
    std::string out;
    out.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) + 64);
    // Hide the cursor while drawing; pick the screen buffer the session is on;
    // reset the pen, then clear to default colours.
    out += "\x1b[?25l";
    out += impl_->alt_screen ? "\x1b[?1049h" : "\x1b[?1049l";
    out += "\x1b[0m\x1b[H\x1b[2J";
    for (int row = 0; row < rows; ++row) {
        // Cells past the last non-blank one are already blank after the clear.
        int end = cols;
        while (end > 0 && is_blank(impl_->cell_at(row, end - 1), reset))
            --end;
        if (end == 0) continue;
        out += fmt::format("\x1b[{};1H", row + 1);
        VTermScreenCell pen = reset;
        for (int col = 0; col < end;) {
            VTermScreenCell cell = impl_->cell_at(row, col);
            if (!same_pen(cell, pen)) {
                out += pen_sgr(cell);
                pen = cell;
            }
            if (cell.chars[0] == 0) {
                out.push_back(' ');
            } else {
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                    append_utf8(out, cell.chars[i]);
                }
            }
            col += cell.width > 0 ? cell.width : 1;
        }
        out += "\x1b[0m";
    }
    auto pos = cursor();
    out += fmt::format("\x1b[{};{}H", pos.row + 1, pos.col + 1);
    if (impl_->cursor_visible) out += "\x1b[?25h";
    out += impl_->modes.modes().bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
    return out;
}

std::string Screen::row_text(std::uint16_t row) const {
    std::string out;
    const int cols = this->cols();
    for (int col = 0; col < cols;) {
        VTermScreenCell cell = impl_->cell_at(row, col);
        if (cell.chars[0] == 0) {
            out.push_back(' ');
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
                append_utf8(out, cell.chars[i]);
        }
        col += cell.width > 0 ? cell.width : 1;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::uint16_t Screen::row_cells(std::uint16_t row) const {
    int used = 0;
    const int cols = this->cols();
    for (int col = 0; col < cols;) {
        VTermScreenCell cell = impl_->cell_at(row, col);
        const int width = cell.width > 0 ? cell.width : 1;
        if (cell.chars[0] != 0 && cell.chars[0] != ' ') used = col + width;
        col += width;
    }
    return static_cast<std::uint16_t>(used);
}

bool Screen::same_visible_screen(const Screen& other) const {
    if (rows() != other.rows() || cols() != other.cols()) return false;
    if (cursor() != other.cursor() || cursor_visible() != other.cursor_visible()) return false;
    for (int row = 0; row < rows(); ++row) {
        for (int col = 0; col < cols(); ++col) {
            VTermScreenCell a = impl_->cell_at(row, col);
            VTermScreenCell b = other.impl_->cell_at(row, col);
            auto blank = [](const VTermScreenCell& c) { return c.chars[0] == 0 || c.chars[0] == ' '; };
            bool chars_equal = (blank(a) && blank(b)) || std::memcmp(a.chars, b.chars, sizeof a.chars) == 0;
            if (!chars_equal || a.width != b.width || !same_pen(a, b)) return false;
        }
    }
    return true;
}

}  // namespace vyn::term
