/*
 * Splits a template into literal text and references to vault fields, and later joins the literals
 * with the fetched values. The two halves meet by position: value i belongs between literal i and
 * literal i + 1, so values must come in the order of the references. Parsing needs no bridge,
 * which lets a caller report mistakes before any secret is requested.
 */
#include "cli/template.hpp"

#include <algorithm>

#include "secrets/bridge_protocol.hpp"
#include "util/text.hpp"

namespace kelvara::cli {
namespace {

constexpr std::string_view kPrefix = "kelvara:";

// Line breaks do not count as blanks, so "{{" at the end of a line does not join with text on the
// next one.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t line_of(std::string_view text, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

}  // namespace

Result<ParsedTemplate> parse_template(std::string_view text) {
    if (text.size() > kTemplateLimit) return fail("Vorlage ist größer als 1 MiB");
    if (!is_valid_utf8(text)) return fail("Vorlage ist kein gültiges UTF-8");
    ParsedTemplate parsed;
    std::string literal;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find("{{", at);
        if (open == std::string_view::npos) break;
        std::size_t inner = open + 2;
        while (inner < text.size() && is_blank(text[inner])) ++inner;
        if (text.substr(inner, kPrefix.size()) != kPrefix) {
            // Other braces stay as literal text. The search goes on right behind them, so a
            // reference later on the same line is still found.
            literal.append(text.substr(at, open + 2 - at));
            at = open + 2;
            continue;
        }
        const auto broken = [&](std::string_view why) {
            return fail("Vorlage Zeile " + std::to_string(line_of(text, open)) + ": " + std::string(why));
        };
        const std::size_t close = text.find("}}", inner);
        const std::size_t line_end = text.find('\n', inner);
        // A reference must close on its own line; otherwise a forgotten "}}" would swallow text up
        // to the next one.
        if (close == std::string_view::npos || (line_end != std::string_view::npos && line_end < close))
            return broken("Verweis ohne schließendes „}}“");
        const std::string_view body = trim(text.substr(inner + kPrefix.size(), close - inner - kPrefix.size()));
        // The last colon separates the field, so entry titles may contain colons: "Server:
        // web:password" gives the entry "Server: web" and the field "password".
        const auto colon = body.rfind(':');
        if (colon == std::string_view::npos) return broken("Verweis ohne Feld (erwartet {{ kelvara:EINTRAG:feld }})");
        const std::string_view entry = trim(body.substr(0, colon));
        const std::string_view field = trim(body.substr(colon + 1));
        if (entry.empty()) return broken("Verweis ohne Eintrag");
        if (!is_cli_field_name(field)) return broken("unbekanntes Feld „" + std::string(field) + "“");
        literal.append(text.substr(at, open - at));
        parsed.literals.push_back(std::move(literal));
        // A moved-from string has no defined content, so it is cleared before it collects the next
        // literal.
        literal.clear();
        parsed.references.push_back({std::string(entry), std::string(field)});
        at = close + 2;
    }
    literal.append(text.substr(at));
    // Adds the text after the last reference, even when it is empty, which keeps one literal more
    // than references. "a={{ kelvara:DB:password }}" gives the literals "a=" and "" around one
    // reference.
    parsed.literals.push_back(std::move(literal));
    return parsed;
}

WipedBuffer render_template(const ParsedTemplate& parsed, const std::vector<WipedBuffer>& values) {
    // The full size is summed first, so the buffer need not grow, and copy its contents, while
    // secrets are being added.
    std::size_t size = 0;
    for (const auto& literal : parsed.literals) size += literal.size();
    for (const auto& value : values) size += value.size();
    WipedBuffer out(size);
    for (std::size_t i = 0; i < parsed.literals.size(); ++i) {
        out.append(parsed.literals[i]);
        // The last literal has no reference after it, so the index is checked before a value is
        // added.
        if (i < parsed.references.size() && i < values.size()) out.append(values[i].view());
    }
    return out;
}

}  // namespace kelvara::cli
