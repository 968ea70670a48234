/*
 * Turns the command line into an Arguments value or a German error text. parse_arguments picks the
 * command from the first word and hands the rest to one read function per group of commands, which
 * walks it with a Reader and fills in the fields of that command. Each read function checks its
 * input on the way and mandatory parts at the end, so a successful result has what its command
 * needs. Nothing is looked up here: whether an entry exists is not checked.
 */
#include "cli/cli_args.hpp"

#include <array>
#include <utility>

#include "secrets/bridge_protocol.hpp"
#include "util/text.hpp"

namespace kelvara::cli {
namespace {

// Pairs the word typed by the user with the name the bridge uses. The usage text and the error in
// read_list spell out the same words, so a new kind has to be added there too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKinds = {{
    {"login", "Login"},
    {"server", "Server"},
    {"ssh-key", "SSH-Schlüssel"},
    {"api-key", "API-Key"},
    {"totp", "Authenticator"},
}};

std::string unknown_field_text(std::string_view field) {
    return "Unbekanntes Feld „" + std::string(field) + "“ (erlaubt: password, username, url, totp, public-key)";
}

// Walks the arguments after the command name.
class Reader {
public:
    // Holds views and copies no text, so the caller's arguments must outlive the reader.
    explicit Reader(std::span<const std::string_view> args) : args_(args) {}
    bool done() const { return at_ >= args_.size(); }
    // peek and take do no bounds check; done() must be false before either is called.
    std::string_view peek() const { return args_[at_]; }
    std::string_view take() { return args_[at_++]; }
    // The value of an option given as "--name value" or "--name=value".
    std::optional<Result<std::string>> option(std::string_view name) {
        // There are three outcomes: no value if the argument is something else, with nothing
        // consumed; an error if the value is missing; otherwise the text. Callers can therefore
        // try one option after another on the same argument. An argument must be left to read.
        const std::string_view arg = peek();
        if (arg == name) {
            ++at_;
            if (done()) return fail("Option " + std::string(name) + " braucht einen Wert");
            // The next argument is taken as it stands, even if it looks like an option: "--project
            // --json" sets the project to "--json".
            return std::string(take());
        }
        // Requiring the equals sign right after the name keeps "--in" from matching "--input=x".
        // Later equals signs belong to the value, so "--env=A=b" yields "A=b", and "--out=" yields
        // an empty text.
        if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
            ++at_;
            return std::string(arg.substr(name.size() + 1));
        }
        return std::nullopt;
    }
    std::span<const std::string_view> rest() const { return args_.subspan(at_); }
    void skip_all() { at_ = args_.size(); }

private:
    std::span<const std::string_view> args_;
    std::size_t at_ = 0;
};

std::string unexpected_text(std::string_view arg) {
    if (arg.starts_with("-")) return "Unbekannte Option „" + std::string(arg) + "“";
    return "Unerwartetes Argument „" + std::string(arg) + "“";
}

// Shared by show, get and totp; `command` is used just for the error text. Options may stand
// before or after the entry, and exactly one entry is required.
Status read_entry(Reader& reader, Arguments& out, std::string_view command) {
    while (!reader.done()) {
        const std::string_view arg = reader.peek();
        if (arg == "--json") {
            reader.take();
            out.json = true;
            continue;
        }
        // For show and totp this is skipped, so "--field" ends up as an unknown option below.
        if (out.command == Command::Get) {
            if (auto field = reader.option("--field")) {
                // The outer optional says whether the option was there, the inner result whether
                // it had a value; hence the two levels of dereferencing.
                if (!*field) return fail(field->error());
                if (!is_cli_field_name(**field)) return fail(unknown_field_text(**field));
                out.field = std::move(**field);
                continue;
            }
        }
        // Lets an entry begin with a dash: "get -- -x" reads "-x" as the title. At most one
        // argument may follow, and none if the entry was already given.
        if (arg == "--") {
            reader.take();
            // A trailing "--" is accepted; whether an entry is missing is decided after the loop.
            if (reader.done()) break;
            if (!out.entry.empty() || reader.rest().size() > 1) return fail(unexpected_text(reader.rest().back()));
            out.entry = std::string(reader.take());
            continue;
        }
        // A single "-" is not an option and passes as an entry.
        if (arg.starts_with("-") && arg.size() > 1) return fail(unexpected_text(arg));
        if (!out.entry.empty()) return fail(unexpected_text(arg));
        out.entry = std::string(reader.take());
    }
    // Also catches an entry given as an empty argument.
    if (out.entry.empty()) return fail(std::string(command) + " braucht einen Eintrag (ID oder genauer Titel)");
    return {};
}

// Takes options only, in any order; if one is repeated, the last value wins.
Status read_list(Reader& reader, Arguments& out) {
    while (!reader.done()) {
        if (reader.peek() == "--json") {
            reader.take();
            out.json = true;
        } else if (auto project = reader.option("--project")) {
            if (!*project) return fail(project->error());
            out.project = std::move(**project);
        } else if (auto kind = reader.option("--kind")) {
            if (!*kind) return fail(kind->error());
            if (!kind_display_name(**kind))
                return fail("Unbekannte Art „" + **kind + "“ (erlaubt: login, server, ssh-key, api-key, totp)");
            // Keeps the user's spelling, not the display name, so whoever uses it still has to
            // translate it with kind_display_name.
            out.kind = std::move(**kind);
        } else {
            return fail(unexpected_text(reader.peek()));
        }
    }
    return {};
}

// Reads bindings up to "--" and leaves everything after it to the program. Bindings are optional,
// the program is not.
Status read_run(Reader& reader, Arguments& out) {
    while (!reader.done()) {
        if (reader.peek() == "--") {
            reader.take();
            // Copied unchanged, including options and any further "--", because these arguments
            // belong to the started program.
            for (const auto arg : reader.rest()) out.program.emplace_back(arg);
            reader.skip_all();
            break;
        }
        auto env = reader.option("--env");
        if (!env) return fail(unexpected_text(reader.peek()) + " – der Befehl folgt nach „--“");
        if (!*env) return fail(env->error());
        const std::string& text = **env;
        // Splits at the first equals sign, since a variable name cannot contain one but a title
        // can: "A=x=y" binds A to the entry "x=y".
        const auto equals = text.find('=');
        if (equals == std::string::npos)
            return fail("--env erwartet NAME=EINTRAG[:feld], nicht „" + text + "“");
        // "DB=Prod:username" becomes name DB, entry Prod and field username; "DB=Prod" falls back
        // to the field password.
        EnvBinding binding{text.substr(0, equals), split_field_reference(std::string_view(text).substr(equals + 1), "password")};
        if (!is_environment_name(binding.name))
            return fail("Ungültiger Name einer Umgebungsvariablen: „" + binding.name + "“");
        if (binding.value.entry.empty()) return fail("--env " + binding.name + " nennt keinen Eintrag");
        // Names are compared exactly, so "Db" and "DB" count as two variables. A repeated name is
        // an error instead of one value silently replacing the other.
        for (const auto& earlier : out.env)
            if (earlier.name == binding.name) return fail("Umgebungsvariable " + binding.name + " ist doppelt angegeben");
        out.env.push_back(std::move(binding));
    }
    if (out.program.empty()) return fail("run braucht einen Befehl nach „--“");
    // Counts bindings, so two fields of the same entry count as two values.
    if (out.env.size() > kRevealFieldLimit)
        return fail("Höchstens " + std::to_string(kRevealFieldLimit) + " Werte in einem Aufruf");
    return {};
}

Status read_inject(Reader& reader, Arguments& out) {
    while (!reader.done()) {
        if (auto in = reader.option("--in")) {
            if (!*in) return fail(in->error());
            out.template_in = std::move(**in);
        } else if (auto file = reader.option("--out")) {
            if (!*file) return fail(file->error());
            // Stays unset without "--out", so callers can tell a missing option from an empty
            // path.
            out.out = std::move(**file);
        } else {
            return fail(unexpected_text(reader.peek()));
        }
    }
    // Treats "--in=" like a missing option, since both leave the path empty.
    if (out.template_in.empty()) return fail("inject braucht --in VORLAGE");
    return {};
}

}  // namespace

std::string_view usage_text() {
    return "Aufruf: kelvara-cli BEFEHL [OPTIONEN]\n"
           "\n"
           "  list [--project P] [--kind K] [--json]   Einträge auflisten (nur Metadaten)\n"
           "  show EINTRAG [--json]                    Metadaten eines Eintrags\n"
           "  get EINTRAG [--field F] [--json]         einen Wert ausgeben (nach Freigabe im Fenster)\n"
           "  totp EINTRAG [--json]                    aktuellen Einmalcode ausgeben (nach Freigabe)\n"
           "  run [--env NAME=EINTRAG[:feld]]... -- BEFEHL [ARGUMENTE...]\n"
           "                                           Befehl mit Geheimnissen in seiner Umgebung starten\n"
           "  inject --in VORLAGE [--out DATEI]        {{ kelvara:EINTRAG:feld }} in einer Vorlage ersetzen\n"
           "  git-credential get|store|erase           Hilfsprogramm für git (credential.helper)\n"
           "\n"
           "EINTRAG ist eine ID oder ein genauer Titel. Felder: password, username, url, totp, public-key.\n"
           "Art (--kind): login, server, ssh-key, api-key, totp.\n";
}

bool is_environment_name(std::string_view name) {
    // The test for empty comes first because name[0] needs at least one character. "1A" is
    // rejected here, "_1" is fine.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    // Explicit ranges keep the result independent of the locale, and bytes of non-ASCII letters
    // are rejected.
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

FieldReference split_field_reference(std::string_view text, std::string_view default_field) {
    const auto colon = text.rfind(':');
    // Colons in titles survive unless the last part is a field name: "a:b:url" gives entry "a:b"
    // and field url, while "host:8080" stays whole with the default field. A title that itself
    // ends in ":url" needs an explicit field, as in "Mail:url:password".
    if (colon != std::string_view::npos && is_cli_field_name(text.substr(colon + 1)))
        return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    return {std::string(text), std::string(default_field)};
}

// Accepts either column of the table and ignores ASCII case, so "LOGIN" and "ssh-schlüssel" both
// match. The returned view points into the constant table and stays valid.
std::optional<std::string_view> kind_display_name(std::string_view word) {
    const std::string lower = ascii_lower(word);
    for (const auto& [name, display] : kKinds)
        if (lower == name || lower == ascii_lower(display)) return display;
    return std::nullopt;
}

Result<Arguments> parse_arguments(std::span<const std::string_view> args) {
    Arguments out;
    // Has to come before subspan(1) and args[0], which both need at least one argument.
    if (args.empty()) return fail("Kein Befehl angegeben");
    Reader reader(args.subspan(1));
    const std::string_view name = args[0];
    // Starts as success, so commands without a read function, such as help, pass the check at the
    // end.
    Status read;
    if (name == "--help" || name == "-h" || name == "help") {
        out.command = Command::Help;
    } else if (name == "list") {
        out.command = Command::List;
        read = read_list(reader, out);
    } else if (name == "show" || name == "get" || name == "totp") {
        out.command = name == "show" ? Command::Show : name == "get" ? Command::Get : Command::Totp;
        // Set before reading; read_entry accepts no "--field" for totp, so the value stays.
        if (out.command == Command::Totp) out.field = "totp";
        read = read_entry(reader, out, name);
    } else if (name == "run") {
        out.command = Command::Run;
        read = read_run(reader, out);
    } else if (name == "inject") {
        out.command = Command::Inject;
        read = read_inject(reader, out);
    } else if (name == "git-credential") {
        out.command = Command::GitCredential;
        if (reader.done()) return fail("git-credential braucht get, store oder erase");
        out.git_action = std::string(reader.take());
        if (out.git_action != "get" && out.git_action != "store" && out.git_action != "erase")
            return fail("git-credential kennt nur get, store und erase, nicht „" + out.git_action + "“");
        // git may add arguments of later protocol versions; they are ignored.
    } else {
        return fail("Unbekannter Befehl „" + std::string(name) + "“");
    }
    if (!read) return fail(read.error());
    return out;
}

}  // namespace kelvara::cli
