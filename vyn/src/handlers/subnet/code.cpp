// The subnet's joining material and the prompts around it (see code.hpp).
#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/core/json_view.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "vyn/cli/core/entry.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/shared_library.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

constexpr std::string_view code_issuer = "vyn";

std::string trim_ascii(std::string_view text) {
    auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); });
    if (first == text.end()) return {};
    return std::string(first, last.base());
}

SeedMaterial material_of_record(const store::SubnetRecord& record) {
    SeedMaterial m;
    auto seed = store::subnet_record_seed(record);
    if (!seed) {
        m.kind = SeedMaterial::Kind::Unusable;
        m.detail = record.name;
        return m;
    }
    m.kind = SeedMaterial::Kind::Ready;
    m.name = record.name;
    m.seed = *seed;
    return m;
}

std::optional<CodeOutcome> render_refusal(const SeedMaterial& m) {
    using K = SeedMaterial::Kind;
    switch (m.kind) {
        case K::Ambiguous: {
            std::string joined;
            for (const auto& n : m.names)
                joined += (joined.empty() ? "" : ", ") + n;
            return CodeOutcome{fmt::format("AMBIGUOUS_SUBNET: this node holds {} subnets ({}) — name one: "
                                           "`vyn subnet show-code <name>`",
                                           m.names.size(), joined),
                               std::nullopt, 2, false};
        }
        case K::NoSubnets:
            return CodeOutcome{
                "NO_SUBNETS: this node belongs to no subnet — mint one with `vyn subnet create <name>`",
                std::nullopt, 2, false};
        case K::NotFound:
            return CodeOutcome{fmt::format("NO_SUCH_SUBNET:{}", m.name), std::nullopt, 2, false};
        case K::AlreadyExists:
            return CodeOutcome{fmt::format("SUBNET_EXISTS:{0} — already a member; `vyn subnet show-code {0}` "
                                           "shows its code",
                                           m.name),
                               std::nullopt, 2, false};
        case K::Unusable:
            // A mint the store refused keeps the store's own words.
            if (m.store_refused) return CodeOutcome{m.detail, std::nullopt, 1, false};
            return CodeOutcome{
                fmt::format("CORRUPT_SEED:{} — stored seed is unreadable; re-pair to re-provision", m.detail),
                std::nullopt, 1, false};
        case K::Ready:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string code_and_uri(const SeedMaterial& m, std::uint64_t now) {
    std::string text = fmt::format("{}\n{}\n", net::totp_code_at(m.seed, now),
                                   net::totp_provisioning_uri(m.seed, code_issuer, m.name));
    if (auto qr = qr_text(net::totp_provisioning_uri(m.seed, code_issuer, m.name))) text += *qr + "\n";
    return text;
}

void write_out_flushed(std::string_view text) {
    print_stdout(text);
    std::cout.flush();
}

// ESC[2J ESC[3J ESC[H: the admin key and its QR leave the screen and the scroll-back.
void clear_screen() {
    (void)sys::write_std(sys::StdStream::Out, "\x1b[2J\x1b[3J\x1b[H");
}

}  // namespace

RawAnswer raw_prompt_line(const sys::RawStdin& raw, std::string_view prompt) {
    (void)sys::write_std(sys::StdStream::Err, prompt);
    std::string line;
    for (;;) {
        auto key = raw.read_byte();
        if (!key)
            return {RawLine::Failed, fmt::format("reading the terminal failed: {}", key.error().message())};
        if (!*key) return {RawLine::Failed, "the terminal closed"};
        const unsigned char c = **key;
        if (c == 0x1b) {
            (void)sys::write_std(sys::StdStream::Err, "\n");
            return {RawLine::Cancelled, {}};
        }
        if (c == '\r' || c == '\n') {
            (void)sys::write_std(sys::StdStream::Err, "\n");
            return {RawLine::Text, line};
        }
        if (c == 0x7f || c == 0x08) {
            if (!line.empty()) {
                line.pop_back();
                (void)sys::write_std(sys::StdStream::Err, "\b \b");
            }
            continue;
        }
        if (c >= 0x20 && line.size() < 64) {
            line.push_back(static_cast<char>(c));
            (void)sys::write_std(sys::StdStream::Err, std::string_view(&line.back(), 1));
        }
    }
}

SeedMaterial subnet_seed_material(store::SubnetStore& subnets, std::optional<std::string_view> name,
                                  const std::optional<SubnetMint>& mint) {
    SeedMaterial m;
    if (mint) {
        auto made = store::subnet_store_create(subnets, mint->name, mint->mode);
        if (!made) {
            if (made.error().kind == store::SubnetStoreError::Kind::AlreadyExists) {
                m.kind = SeedMaterial::Kind::AlreadyExists;
                m.name = mint->name;
            } else {
                m.kind = SeedMaterial::Kind::Unusable;
                m.detail = made.error().text();
                m.store_refused = true;
            }
            return m;
        }
        m = material_of_record(*made);
        auto admin = store::subnet_record_admin_seed(*made);
        if (m.kind == SeedMaterial::Kind::Ready && !admin) {
            m.kind = SeedMaterial::Kind::Unusable;
            m.detail = made->name;
            return m;
        }
        m.created = true;
        m.admin_seed = admin;
        return m;
    }
    if (name) {
        if (const auto* record = store::subnet_store_find(subnets, *name)) return material_of_record(*record);
        m.kind = SeedMaterial::Kind::NotFound;
        m.name = std::string(*name);
        return m;
    }
    if (subnets.subnets.empty()) return m;  // NoSubnets
    if (subnets.subnets.size() == 1) return material_of_record(subnets.subnets.front());
    m.kind = SeedMaterial::Kind::Ambiguous;
    for (const auto& r : subnets.subnets)
        m.names.push_back(r.name);
    return m;
}

std::string code_expiry_clock(std::uint64_t now_secs) {
    const std::uint64_t instant = (now_secs / net::TOTP_PERIOD_SECS + 2) * net::TOTP_PERIOD_SECS;
    const auto t = static_cast<std::time_t>(instant);
    std::tm local{};
    if (static_cast<std::uint64_t>(t) != instant || !::localtime_r(&t, &local)) return "??:??";
    return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

namespace {

// libqrencode, opened by the first code shown: only this command draws one,
// and every other start of vyn would map it.
struct QrencodeApi {
    decltype(&QRcode_encodeString) encode_string = nullptr;
    decltype(&QRcode_free) free = nullptr;
};

const QrencodeApi* qrencode_api() {
    static const std::optional<QrencodeApi> loaded = []() -> std::optional<QrencodeApi> {
        auto lib = sys::shared_library_open("libqrencode.so.4");
        if (!lib) return std::nullopt;
        QrencodeApi api;
        api.encode_string = reinterpret_cast<decltype(api.encode_string)>(lib->symbol("QRcode_encodeString"));
        api.free = reinterpret_cast<decltype(api.free)>(lib->symbol("QRcode_free"));
        if (!api.encode_string || !api.free) return std::nullopt;
        return api;
    }();
    return loaded ? &*loaded : nullptr;
}

}  // namespace

// Nothing when the code cannot be drawn (no libqrencode here, or too long a
// text): the code is still shown as digits.
std::optional<std::string> qr_text(std::string_view text) {
    const QrencodeApi* qr = qrencode_api();
    if (!qr) return std::nullopt;
    const std::string input(text);
    QRcode* code = qr->encode_string(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return std::nullopt;
    const int width = code->width;
    const int margin = 4;
    const int full = width + 2 * margin;
    auto dark = [&](int x, int y) {
        x -= margin;
        y -= margin;
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    std::string out;
    // Two module rows per text line: upper half, lower half, both or neither.
    for (int y = 0; y < full; y += 2) {
        for (int x = 0; x < full; ++x) {
            const bool top = dark(x, y);
            const bool bottom = y + 1 < full && dark(x, y + 1);
            out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
        }
        if (y + 2 < full) out += '\n';
    }
    qr->free(code);
    return out;
}

CodeOutcome render_show_code(const SeedMaterial& m, std::uint64_t now, bool elevated) {
    if (auto refusal = render_refusal(m)) return *refusal;
    if (!elevated)
        return {show_code_elevation_text(m.name), std::nullopt, 3, false};
    std::string body = code_and_uri(m, now);
    body += fmt::format(
        "Code expires at {}. Codes rotate every {}s — re-run for the next one, or scan the QR into your auth "
        "app.\n",
        code_expiry_clock(now), net::TOTP_PERIOD_SECS);
    return {fmt::format("TOTP:{} (elevated)", m.name), std::move(body), 0, m.created};
}

CodeOutcome render_subnet_created(const SeedMaterial& m, std::uint64_t now, bool elevated) {
    if (m.kind != SeedMaterial::Kind::Ready) return render_show_code(m, now, elevated);
    if (!elevated)
        return {fmt::format("ELEVATION_REQUIRED: creating subnet '{}' reveals its joining secret — re-run "
                            "elevated (run as administrator / root)",
                            m.name),
                std::nullopt, 3, false};
    std::string body = "--- MEMBER KEY ---\n" + code_and_uri(m, now);
    body += fmt::format(
        "\nWhat this key is for:\n- join new nodes to this subnet from anywhere\n- share with others whose "
        "node(s) need to join the subnet\n- view the key again using `vyn subnet show-code [{0}]`\n- scan "
        "the "
        "QR above with your auth app to pair again later\n\nRun `vyn subnet join {0}` on other machines to "
        "have them join.\nCode expires at {1}.\n",
        m.name, code_expiry_clock(now));
    body +=
        "This node captured that mode as its own enforced fallback, exactly as a joining node does. A subnet "
        "minted by an older build captured nothing — heal one by running `vyn api access-refresh <subnet>` "
        "from that node's engine room.\n";
    return {fmt::format("SUBNET CREATED: {} (this node is the sole seed-holder)", m.name), std::move(body), 0,
            m.created};
}

bool subnet_name_is_safe_segment(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (store::is_reserved_device_name(name)) return false;
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; });
}

std::string unsafe_subnet_name_text(std::string_view name) {
    return fmt::format(
        "INVALID_SUBNET_NAME: '{}' is not a single safe name (no '/', '\\', control characters, "
        "'.', '..' or device names); nothing was done",
        name);
}

std::string rerun_elevated_text(std::string_view text, std::string_view manual_command) {
    return fmt::format("{}\nre-run elevated:\n  {}", text, manual_command);
}

bool admin_code_matches(const store::SubnetSeed& admin_seed, std::string_view typed, std::uint64_t now_secs) {
    return net::totp_matches(admin_seed, typed, now_secs);
}

std::string admin_key_text(std::string_view name, const store::SubnetSeed& admin_seed,
                           std::string_view ceremony) {
    const std::string uri =
        net::totp_provisioning_uri(admin_seed, code_issuer, fmt::format("{} (admin)", name));
    std::string text = fmt::format("--- ADMIN KEY ({}) ---\n{}\n", ceremony, uri);
    if (auto qr = qr_text(uri)) text += *qr + "\n";
    text +=
        "Shown once, here, and never again. Scan it into your authenticator NOW. There is no command that "
        "shows "
        "it again — not on this node, not on any member node. Losing it loses subnet administration "
        "permanently.\n";
    text += fmt::format(
        "\nWhat this key is for:\n- access any `vyn endpoint engine-room` linked to subnet {}, then tell "
        "`engine-room` (a limited VYN agent) how you want access modified:\n  1. update the node's security "
        "mode (open/closed)\n  2. manage access rules for the node and its endpoints\n  3. optionally "
        "collaborate with other agents to grant the access rules they need\n- admin key doubles as a member "
        "key - join new nodes to this subnet\n\n",
        name);
    text +=
        "To prove the capture, type the CURRENT 6-digit code your authenticator shows for this new entry.\n";
    return text;
}

std::optional<std::string> admin_key_capture_proof(std::string_view name, const store::SubnetSeed& admin_seed,
                                                   std::string_view ceremony) {
    // The key is shown only where a person is looking at it: a copy in a pipe or
    // a file would outlive the screen it is cleared from.
    if (!sys::std_is_terminal(sys::StdStream::Out) || !sys::stdin_is_terminal())
        return fmt::format(
            "CAPTURE_PROOF_REQUIRES_TERMINAL: the {} ceremony proves the admin key was captured "
            "by an authenticator, which needs an interactive terminal. Nothing was changed.",
            ceremony);
    write_out_flushed(admin_key_text(name, admin_seed, ceremony));
    auto raw = sys::RawStdin::enter();
    if (!raw) {
        clear_screen();
        return fmt::format(
            "CAPTURE_PROOF_UNAVAILABLE: raw terminal mode is unavailable: {}. Nothing was changed.",
            raw.error().message());
    }
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto answer = raw_prompt_line(*raw, "current admin code (Esc cancels): ");
        if (answer.kind == RawLine::Failed) {
            clear_screen();
            return fmt::format("CAPTURE_PROOF_UNAVAILABLE: {}. Nothing was changed.", answer.text);
        }
        if (answer.kind == RawLine::Cancelled) {
            clear_screen();
            return fmt::format(
                "CAPTURE_CANCELLED: the admin key was not proven captured; the {} did not "
                "complete and nothing was changed.",
                ceremony);
        }
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        if (admin_code_matches(admin_seed, answer.text, now)) {
            clear_screen();
            return std::nullopt;
        }
        (void)proto::emit_line(fmt::format(
            "wrong code (attempt {}/3) — read the CURRENT code from the newly added authenticator entry",
            attempt));
    }
    clear_screen();
    return fmt::format(
        "CAPTURE_PROOF_FAILED: three wrong codes; the {} did not complete and nothing was changed. "
        "Re-run it when the authenticator entry is in place.",
        ceremony);
}

std::optional<std::string> prompt_line(std::string_view prompt) {
    if (!sys::stdin_is_terminal()) return std::nullopt;
    (void)sys::write_std(sys::StdStream::Err, prompt);
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    std::string trimmed = trim_ascii(line);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<store::AccessMode> prompt_control_surface_mode(std::string_view name) {
    (void)proto::emit_block(
        fmt::format("Control-surface mode for subnet '{}' — the default posture for subjects no access rule "
                    "names:\n  open    "
                    "— allowed (today's fleet behavior)\n  closed  — blocked unless an explicit rule "
                    "allows\nThis is captured "
                    "by each node as it joins, and there is no default: type one.\n",
                    name));
    for (int i = 0; i < 3; ++i) {
        auto answer = prompt_line("open or closed? ");
        if (!answer) return std::nullopt;
        std::string word = *answer;
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (word == "open") return store::AccessMode::Open;
        if (word == "closed") return store::AccessMode::Closed;
        (void)proto::emit_line("Type `open` or `closed`.");
    }
    return std::nullopt;
}

int subnet_show_code_in(const std::filesystem::path& home, std::optional<std::string_view> name, bool json,
                        bool elevated, std::uint64_t now_secs, const RerunElevated& rerun) {
    auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const SeedMaterial material = subnet_seed_material(subnets, name, std::nullopt);
    CodeOutcome outcome = render_show_code(material, now_secs, elevated);
    if (outcome.code == 3) {
        if (rerun)
            if (auto copy = rerun(); copy.handled) return copy.exit_code;
        (void)proto::emit_block(rerun_elevated_text(outcome.headline, manual_rerun_command(home.string())) +
                                "\n");
        return 3;
    }
    if (json && outcome.code == 0) {
        const std::string& body = *outcome.body;
        const auto first_end = body.find('\n');
        const auto second_end = body.find('\n', first_end + 1);
        nlohmann::ordered_json view;
        view["subnet"] = material.name;
        view["code"] = body.substr(0, first_end);
        view["otpauth_uri"] = body.substr(first_end + 1, second_end - first_end - 1);
        return print_json_document(view);
    }
    if (outcome.body) write_out_flushed(*outcome.body);
    (void)proto::emit_line(outcome.headline);
    if (outcome.code == 0) pause_if_elevated();
    return outcome.code;
}

}  // namespace vyn::cli
