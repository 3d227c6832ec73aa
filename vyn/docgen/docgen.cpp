// Builds the docs bundle the daemon's docs server serves: the hand-written
// guide pages (a small Markdown subset) turned into HTML, the command
// reference rendered from the command table itself, and the adapter manifest
// reference rendered from the manifest schema. The two references are never
// written by hand, so they cannot drift from the binary they ship with.
//
//   vyn-docgen <guide-dir> <out-dir>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vyn/cli/core/docs_bundle.hpp"
#include "vyn/cli/core/help.hpp"
#include "vyn/cli/program/dispatch.hpp"
#include "vyn/proto/version.hpp"
#include "vyn/runtime/manifest/schema.hpp"

namespace {

namespace fs = std::filesystem;
using vyn::cli::docs_bundle::html_escape;
using vyn::cli::docs_bundle::inline_to_html;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

constexpr std::string_view style = R"(body{font-family:system-ui,sans-serif;max-width:56rem;margin:2rem auto;padding:0 1rem;line-height:1.5}
pre{background:#f4f4f4;padding:.75rem;overflow-x:auto}code{background:#f4f4f4;padding:0 .2rem}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.25rem .5rem;vertical-align:top;text-align:left}
nav a{margin-right:1rem})";

std::string page(std::string_view title, const std::string& body) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{} — vyn {}</title>"
        "<style>{}</style></head><body>\n<nav><a href=\"index.html\">Guide</a><a href=\"commands.html\">Commands</a>"
        "<a href=\"manifest.html\">Adapter manifest</a></nav>\n{}</body></html>\n",
        html_escape(title), vyn::proto::product_version, style, body);
}

// ---- the command reference --------------------------------------------------

void command_sections(const vyn::cli::CommandPath& path, std::string& toc, std::string& body) {
    const auto& command = *path.back();
    if (path.size() > 1) {
        const auto name = vyn::cli::docs_bundle::command_path_name(path);
        const auto anchor = vyn::cli::docs_bundle::command_anchor(path);
        toc += fmt::format("<li><a href=\"#{}\">{}</a> — {}</li>\n", anchor, html_escape(name),
                           html_escape(command.about_text));
        body += fmt::format("<h2 id=\"{}\">{}</h2>\n<pre>{}</pre>\n", anchor, html_escape(name),
                            html_escape(vyn::cli::render_help(path, true)));
    }
    for (const auto& sub : command.subcommands) {
        if (!vyn::cli::docs_bundle::documented(sub)) continue;
        auto next = path;
        next.push_back(&sub);
        command_sections(next, toc, body);
    }
}

std::string commands_page() {
    const auto root = vyn::cli::prepared_cli_command();
    std::string toc, body;
    command_sections({&root}, toc, body);
    return page("Commands",
                "<h1>Commands</h1>\n<p>Every command of this build, with the help it prints itself "
                "(<code>vyn &lt;command&gt; --help</code>).</p>\n<ul>\n" +
                    toc + "</ul>\n" + body);
}

// ---- the manifest reference -------------------------------------------------

using Json = vyn::runtime::manifest::SchemaJson;

std::string type_text(const Json& node) {
    if (node.contains("$ref")) {
        const auto ref = node["$ref"].get<std::string>();
        const auto name = ref.substr(ref.rfind('/') + 1);
        return fmt::format("<a href=\"#{}\">{}</a>", name, name);
    }
    if (node.contains("anyOf")) {
        std::vector<std::string> parts;
        for (const auto& alt : node["anyOf"])
            if (!(alt.contains("type") && alt["type"] == "null")) parts.push_back(type_text(alt));
        return fmt::format("{} (optional)", fmt::join(parts, " or "));
    }
    if (node.contains("type")) {
        const auto& type = node["type"];
        std::string word = type.is_string() ? type.get<std::string>() : type.dump();
        if (type.is_array()) {
            std::vector<std::string> words;
            for (const auto& t : type)
                if (t != "null") words.push_back(t.get<std::string>());
            word = fmt::format("{}", fmt::join(words, " or "));
            if (words.size() + 1 == type.size()) word += " (optional)";
        }
        if (word == "array" && node.contains("items")) return "list of " + type_text(node["items"]);
        if (word == "object" && node.contains("additionalProperties") && node["additionalProperties"].is_object())
            return "table of " + type_text(node["additionalProperties"]);
        if (word == "object") return "table";
        return word;
    }
    return "any";
}

// The TOML spelling of where a record's keys are written.
std::string definition_section(const std::string& name) {
    if (name == "Manifest") return "the whole <code>manifest.toml</code>";
    return fmt::format("<code>{}</code>", html_escape(std::string(vyn::cli::docs_bundle::manifest_table_of(name))));
}

std::string manifest_page() {
    const Json schema = vyn::runtime::manifest::manifest_schema();
    std::string body =
        "<h1>Adapter manifest reference</h1>\n<p>An adapter is a folder whose <code>manifest.toml</code> tells vyn "
        "how to launch and drive one program. This page is generated from the manifest schema of this build: every "
        "record, its keys in the order they are written, their types, defaults and meaning. Keys a record does "
        "not declare are ignored when read and reported as warnings by <code>vyn adapter add</code>.</p>\n";
    std::vector<std::pair<std::string, const Json*>> defs;
    defs.emplace_back("Manifest", &schema);
    if (schema.contains("$defs"))
        for (auto it = schema["$defs"].begin(); it != schema["$defs"].end(); ++it)
            defs.emplace_back(it.key(), &it.value());
    for (const auto& [name, def] : defs) {
        body += fmt::format("<h2 id=\"{}\">{}</h2>\n", name, name);
        body += fmt::format("<p>Written as {}.</p>\n", definition_section(name));
        if (def->contains("description"))
            body += fmt::format("<p>{}</p>\n", inline_to_html((*def)["description"].get<std::string>()));
        if (def->contains("enum")) {
            std::vector<std::string> words;
            for (const auto& w : (*def)["enum"]) words.push_back(fmt::format("<code>{}</code>", html_escape(w.get<std::string>())));
            body += fmt::format("<p>One of the words {}.</p>\n", fmt::join(words, ", "));
        }
        if (def->contains("oneOf")) {
            body += "<ul>\n";
            for (const auto& alt : (*def)["oneOf"]) {
                std::string word = alt.contains("const")  ? alt["const"].get<std::string>()
                                   : alt.contains("enum") ? alt["enum"][0].get<std::string>()
                                                          : alt.dump();
                body += fmt::format("<li><code>{}</code>{}</li>\n", html_escape(word),
                                    alt.contains("description")
                                        ? " — " + html_escape(alt["description"].get<std::string>())
                                        : std::string());
            }
            body += "</ul>\n";
        }
        if (!def->contains("properties")) continue;
        std::vector<std::string> required;
        if (def->contains("required"))
            for (const auto& r : (*def)["required"]) required.push_back(r.get<std::string>());
        body += "<table><tr><th>key</th><th>type</th><th>when absent</th><th>meaning</th></tr>\n";
        for (auto it = (*def)["properties"].begin(); it != (*def)["properties"].end(); ++it) {
            const auto& prop = it.value();
            std::string absent = std::ranges::find(required, it.key()) != required.end() ? "required"
                                 : prop.contains("default") ? "<code>" + html_escape(prop["default"].dump()) + "</code>"
                                                            : "—";
            body += fmt::format("<tr><td id=\"{}.{}\"><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                                name, html_escape(it.key()), html_escape(it.key()), type_text(prop), absent,
                                prop.contains("description") ? inline_to_html(prop["description"].get<std::string>())
                                                             : std::string());
        }
        body += "</table>\n";
    }
    return page("Adapter manifest", body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vyn-docgen <guide-dir> <out-dir>\n";
        return 2;
    }
    const fs::path guide = argv[1], out = argv[2];
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        std::cerr << "vyn-docgen: create " << out << ": " << ec.message() << "\n";
        return 1;
    }
    bool ok = true;
    for (const auto& entry : fs::directory_iterator(guide)) {
        if (entry.path().extension() != ".md") continue;
        const auto markdown = read_text(entry.path());
        const auto html = vyn::cli::docs_bundle::markdown_to_html(markdown);
        const auto title = vyn::cli::docs_bundle::first_heading(markdown);
        ok &= write_text(out / entry.path().stem().replace_extension(".html"), page(title, html));
    }
    ok &= write_text(out / "commands.html", commands_page());
    ok &= write_text(out / "manifest.html", manifest_page());
    if (!ok) {
        std::cerr << "vyn-docgen: could not write the bundle under " << out << "\n";
        return 1;
    }
    return 0;
}
