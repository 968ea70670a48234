/*
 * Turns a parsed command line into bridge requests, output on the given streams and an exit
 * status. run_command picks the handler, and handlers reach the bridge through call, which gives a
 * bridge error its exit code. Commands that need fields of named entries use reveal: it lists the
 * entries, resolves the names to ids and then asks for the values in one request. Secret values
 * stay in WipedBuffer from the bridge's answer to the point of output. Failures end in report,
 * which writes the message to the error stream and returns the code.
 */
#include "cli/cli_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "secrets/bridge_protocol.hpp"
#include "bridge_client/fd_io.hpp"
#include "cli/git_credential.hpp"
#include "cli/secret_values.hpp"
#include "cli/template.hpp"
#include "platform/process.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "util/text.hpp"

namespace kelvara::cli {
namespace {

using client::BridgeCall;

const ResultFormat kCompact{};

// The result lands in a WipedBuffer because the same path carries plain listings and revealed
// secrets. An error text is classified here, so callers can pass the CliError on unchanged.
CliResult<WipedBuffer> call(const BridgeCall& bridge, std::string_view method, const json& params) {
    WipedBuffer result;
    if (auto done = client::bridge_result_into(bridge, method, params, kCompact, "Antwort ist zu groß", result); !done)
        return std::unexpected(classify_bridge_error(std::move(done.error())));
    return result;
}

// Checks the shape once, so later code can read id and title as strings without testing again;
// reveal relies on this when it calls get on the id. An empty array is a valid answer, while one
// malformed entry rejects the whole list.
CliResult<json> list_entries(const BridgeCall& bridge) {
    auto result = call(bridge, "list_entries", json::object());
    if (!result) return std::unexpected(result.error());
    auto parsed = parse_json(result->view());
    if (!parsed || !parsed->is_array()) return cli_fail(kExitBadAnswer, "Unerwartete Antwort von Kelvara: keine Liste");
    for (const auto& entry : *parsed) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() || !entry.contains("title") ||
            !entry["title"].is_string())
            return cli_fail(kExitBadAnswer, "Unerwartete Antwort von Kelvara: Eintrag ohne id oder Titel");
    }
    return std::move(*parsed);
}

// A missing or null field reads as empty text, which callers treat as "not set". Strings come back
// without quotes, and other types as their JSON text, so a numeric port 22 becomes "22".
std::string text_of(const json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Control characters from the vault are shown as "?", so a title cannot rewrite the terminal.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Works by index because printable swaps one byte for one byte, so position i means the same
// character in both strings.
void say(const Streams& streams, std::string_view text) {
    std::string shown = printable(text);
    // Line breaks of our own messages stay (the parts from the vault were made printable).
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') shown[i] = '\n';
    client::write_all(streams.err, "kelvara-cli: " + shown + "\n");
}

// Lets a handler print and leave in one statement; the returned code becomes the exit status of
// the program run.
int report(const Streams& streams, const CliError& error) {
    say(streams, error.text);
    return error.code;
}

// Fetches the values of `references` after one click, resolved against one listing.
CliResult<std::vector<WipedBuffer>> reveal(const BridgeCall& bridge, const std::vector<FieldReference>& references) {
    auto entries = list_entries(bridge);
    if (!entries) return std::unexpected(entries.error());
    // The same value asked for twice is asked for once.
    json fields = json::array();
    // Maps the position of a reference to its place in the request. For A:password, B:username,
    // A:password the request holds two fields and slot_of becomes 0, 1, 0.
    std::vector<std::size_t> slot_of;
    std::map<std::pair<std::string, std::string>, std::size_t> slots;
    for (const auto& reference : references) {
        // Names are resolved before anything is revealed, so an unknown or ambiguous entry ends
        // the command without a request to the user.
        auto index = resolve_entry(*entries, reference.entry);
        if (!index) return std::unexpected(index.error());
        const std::string id = (*entries)[*index]["id"].get<std::string>();
        // fields.size() is read before the push below, so it is the index the new field is about
        // to get. The key uses the resolved id, so one entry named once by title and once by id
        // still shares a slot.
        auto [at, added] = slots.try_emplace({id, reference.field}, fields.size());
        if (added) fields.push_back({{"id", id}, {"field", reference.field}});
        slot_of.push_back(at->second);
    }
    auto result = call(bridge, kRevealFieldsMethod, {{"fields", fields}});
    if (!result) return std::unexpected(result.error());
    // The count must match exactly: the values carry no names and are assigned by position alone,
    // and the slot lookup below indexes without a check of its own.
    auto values = read_secret_values(result->view(), fields.size());
    // The raw answer still holds the secrets in JSON form, so it is emptied as soon as the values
    // have been copied out, before the error check can return.
    result->clear();
    if (!values) return cli_fail(kExitBadAnswer, "Unerwartete Antwort von Kelvara: " + values.error());
    std::vector<WipedBuffer> ordered;
    // Copies instead of moving, since two references may point at the same slot and both need the
    // value. The result has one value per reference, in the order of the references.
    for (const std::size_t slot : slot_of) ordered.push_back(WipedBuffer::copy_of((*values)[slot].view()));
    return ordered;
}

// Has two ways to the output: an unfiltered JSON listing is passed through unparsed, while a
// filter or the text form needs the checked and parsed list.
int command_list(const Arguments& args, const BridgeCall& bridge, const Streams& streams) {
    if (args.json && !args.project && !args.kind) {
        // The bridge's compact list as it came: nothing to parse or filter.
        auto result = call(bridge, "list_entries", json::object());
        if (!result) return report(streams, result.error());
        result->push_back('\n');
        client::write_all(streams.out, result->view());
        return kExitOk;
    }
    auto entries = list_entries(bridge);
    if (!entries) return report(streams, entries.error());
    // The bridge names kinds by their display name, so the argument is translated once before the
    // loop and compared as text.
    const std::optional<std::string_view> kind = args.kind ? kind_display_name(*args.kind) : std::nullopt;
    json shown = json::array();
    for (auto& entry : *entries) {
        if (args.project && text_of(entry, "project") != *args.project) continue;
        if (kind && text_of(entry, "kind") != *kind) continue;
        // Moving empties the element in entries, which is fine here because the list is not read
        // again after the loop.
        shown.push_back(std::move(entry));
    }
    std::string out;
    if (args.json) {
        // The replace handler puts a substitute character in place of invalid UTF-8; the default
        // handler would throw. The indent of -1 keeps the output on one line.
        out = shown.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    } else {
        for (const auto& entry : shown) {
            // Five tab-separated columns: id, kind, title, username, project. A missing field
            // leaves an empty column, and printable turns a tab inside a value into "?", so the
            // column count stays the same for scripts that split on tabs.
            out += printable(text_of(entry, "id")) + '\t' + printable(text_of(entry, "kind")) + '\t' +
                   printable(text_of(entry, "title")) + '\t' + printable(text_of(entry, "username")) + '\t' +
                   printable(text_of(entry, "project")) + '\n';
        }
    }
    client::write_all(streams.out, out);
    return kExitOk;
}

// Works from the listing alone and reveals nothing. The JSON form prints the entry as the bridge
// listed it; the text form picks known fields and leaves out empty ones.
int command_show(const Arguments& args, const BridgeCall& bridge, const Streams& streams) {
    auto entries = list_entries(bridge);
    if (!entries) return report(streams, entries.error());
    auto index = resolve_entry(*entries, args.entry);
    if (!index) return report(streams, index.error());
    const json& entry = (*entries)[*index];
    if (args.json) {
        client::write_all(streams.out, entry.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        return kExitOk;
    }
    // The order here is the order of the output lines. Tags and stored secrets are added
    // separately below because they are not plain text fields.
    static constexpr std::pair<const char*, const char*> kRows[] = {
        {"id", "ID"},        {"title", "Titel"},
        {"kind", "Art"},     {"username", "Benutzer"},
        {"host", "Host"},    {"port", "Port"},
        {"project", "Projekt"}, {"password_strength", "Passwortstärke"},
        {"ssh_key_type", "SSH-Schlüsseltyp"}, {"ssh_fingerprint", "Fingerabdruck"},
    };
    std::string out;
    for (const auto& [key, label] : kRows) {
        std::string value = text_of(entry, key);
        // A port of 0 counts as not set. The comparison is with text because text_of has already
        // turned the number into "0".
        if (value.empty() || (std::string_view(key) == "port" && value == "0")) continue;
        out += std::string(label) + ": " + printable(value) + "\n";
    }
    if (const auto tags = entry.find("tags"); tags != entry.end() && tags->is_array() && !tags->empty()) {
        std::string joined;
        for (const auto& tag : *tags)
            if (tag.is_string()) joined += (joined.empty() ? "" : ", ") + tag.get<std::string>();
        out += "Tags: " + printable(joined) + "\n";
    }
    std::string stored;
    for (const auto& [key, label] : {std::pair{"has_password", "Passwort"}, std::pair{"has_api_key", "API-Schlüssel"},
                                     std::pair{"has_authenticator", "Einmalcode-Schlüssel"}}) {
        // Counts a flag only when it is a real JSON true; a missing key, null or the string "true"
        // leaves the label out. The line says which secrets exist, not what they are.
        if (const auto it = entry.find(key); it != entry.end() && it->is_boolean() && it->get<bool>())
            stored += (stored.empty() ? "" : ", ") + std::string(label);
    }
    if (!stored.empty()) out += "Hinterlegt: " + stored + "\n";
    client::write_all(streams.out, out);
    return kExitOk;
}

// Serves both get and totp, so args.field must already name the field to fetch. One reference goes
// in, and reveal then gives back exactly one value, which makes the index 0 valid.
int command_get(const Arguments& args, const BridgeCall& bridge, const Streams& streams) {
    auto values = reveal(bridge, {{args.entry, args.field}});
    if (!values) return report(streams, values.error());
    WipedBuffer out;
    // The JSON is put together by hand in a WipedBuffer, since building a json object would leave
    // the secret in ordinary strings that are not wiped. Key names are fixed text; the entry,
    // field and value are escaped.
    if (args.json) {
        out.append(R"({"entry":)");
        append_json_string(out, args.entry);
        out.append(R"(,"field":)");
        append_json_string(out, args.field);
        out.append(R"(,"value":)");
        append_json_string(out, (*values)[0].view());
        out.append("}\n");
    } else {
        out.append((*values)[0].view());
        out.push_back('\n');
    }
    client::write_all(streams.out, out.view());
    return kExitOk;
}

// Resolves the bindings, builds the child's environment and hands back the status of the
// foreground run. Without bindings the bridge is not contacted, so the program can start even when
// Kelvara is not running.
int command_run(const Arguments& args, const BridgeCall& bridge, const Streams& streams, char* const* environment) {
    std::vector<FieldReference> references;
    for (const auto& binding : args.env) references.push_back(binding.value);
    std::vector<WipedBuffer> assignments;
    if (!references.empty()) {
        auto values = reveal(bridge, references);
        if (!values) return report(streams, values.error());
        for (std::size_t i = 0; i < args.env.size(); ++i) {
            const std::string_view value = (*values)[i].view();
            // Environment entries are C strings that end at the first null byte, so such a value
            // would reach the child cut short. The command stops before starting anything, and the
            // message names the variable, not the value.
            if (value.find('\0') != std::string_view::npos)
                return report(streams, {kExitFailure, "Der Wert für " + args.env[i].name + " enthält ein Nullbyte"});
            // The extra 2 bytes are for "=" and the closing null byte: name TOKEN with a value of
            // 10 bytes needs 5 + 10 + 2 = 17. The exact size up front spares the buffer from
            // growing while it holds a secret.
            WipedBuffer assignment(args.env[i].name.size() + value.size() + 2);
            assignment.append(args.env[i].name);
            assignment.push_back('=');
            assignment.append(value);
            assignment.push_back('\0');
            assignments.push_back(std::move(assignment));
        }
    }
    // The child's environment is built here and never becomes ours: our own stays as it was.
    std::vector<char*> child_environment;
    for (char* const* variable = environment; variable && *variable; ++variable) {
        const std::string_view text = *variable;
        // Without a "=", find gives npos and the whole text counts as the name.
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& binding : args.env) replaced |= binding.name == name;
        // An inherited variable with the same name as a binding is left out, because two entries
        // of one name would leave it to the child which of them it reads. The others are passed on
        // by pointer, not copied.
        if (!replaced) child_environment.push_back(*variable);
    }
    // The pointers are taken after the last assignment has been stored, so the vector no longer
    // moves its elements. assignments must outlive the run below, as child_environment merely
    // points into it.
    for (auto& assignment : assignments) child_environment.push_back(reinterpret_cast<char*>(assignment.data()));
    // The list has no length of its own; the null pointer marks its end.
    child_environment.push_back(nullptr);
    const auto end = platform::run_in_foreground(args.program, child_environment.data());
    if (!end.started) say(streams, "Befehl „" + args.program[0] + "“ konnte nicht gestartet werden: " + end.error);
    return end.status;
}

CliResult<std::string> read_template_file(const std::string& path) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a named pipe, and O_CLOEXEC
    // keeps the descriptor out of started programs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return cli_fail(kExitFailure, "Vorlage „" + path + "“ nicht lesbar: " + platform::os_error_text(errno));
    std::string text;
    char chunk[65'536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // errno is saved first because close may overwrite it before the message is built.
            const int error = errno;
            ::close(fd);
            return cli_fail(kExitFailure, "Vorlage „" + path + "“ nicht lesbar: " + platform::os_error_text(error));
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // Stops after the first chunk that passes the limit, so a huge or endless file does not
        // fill memory. The text returned is then longer than kTemplateLimit, and parse_template
        // rejects it for that; it is not cut to fit.
        if (text.size() > kTemplateLimit) break;
    }
    ::close(fd);
    return text;
}

// The template is parsed in full before any value is requested, so a broken reference fails
// without asking the user. A template without references is rendered without contacting the
// bridge.
int command_inject(const Arguments& args, const BridgeCall& bridge, const Streams& streams) {
    auto text = read_template_file(args.template_in);
    if (!text) return report(streams, text.error());
    auto parsed = parse_template(*text);
    if (!parsed) return report(streams, {kExitUsage, parsed.error()});
    std::vector<WipedBuffer> values;
    if (!parsed->references.empty()) {
        auto revealed = reveal(bridge, parsed->references);
        if (!revealed) return report(streams, revealed.error());
        values = std::move(*revealed);
    }
    const WipedBuffer rendered = render_template(*parsed, values);
    if (!args.out) {
        client::write_all(streams.out, rendered.view());
        return kExitOk;
    }
    // Runs once the whole text is rendered, so a failed lookup or refusal leaves an existing
    // target file as it was.
    if (auto written = platform::write_file_atomically(*args.out, rendered.bytes(), platform::Replace::Yes); !written)
        return report(streams, {kExitFailure, "„" + *args.out + "“ konnte nicht geschrieben werden: " + written.error()});
    return kExitOk;
}

// Everything git sends, up to the limit, into a wiped buffer.
WipedBuffer read_input(int fd, std::size_t limit) {
    WipedBuffer input(4096);
    for (;;) {
        if (input.size() == input.capacity()) input.reserve(input.capacity() * 2);
        // Allows one byte more than the limit, so the parser can tell input that is too long from
        // input that fits exactly. With a limit of 65,536 and that many bytes read, the room is
        // 65,537 - 65,536 = 1; once that byte arrives the room is 0 and the loop ends.
        const std::size_t room = std::min(input.capacity(), limit + 1) - input.size();
        if (room == 0) break;
        const ssize_t got = ::read(fd, input.data() + input.size(), room);
        if (got < 0 && errno == EINTR) continue;
        // End of input and a read error both end the loop, and what has arrived so far is
        // returned.
        if (got <= 0) break;
        input.set_filled(input.size() + static_cast<std::size_t>(got));
    }
    return input;
}

int command_git_credential(const Arguments& args, const BridgeCall& bridge, const Streams& streams) {
    // The input is read before the action is looked at, so git can finish writing its request for
    // store and erase as well.
    WipedBuffer input = read_input(streams.in, kGitInputLimit);
    if (args.git_action != "get") {
        say(streams, "git-credential " + args.git_action +
                         ": Kelvara speichert und löscht nichts für git; Zugangsdaten bitte im Fenster pflegen.");
        return kExitOk;
    }
    auto request = parse_git_credential_input(input.view());
    // The raw input may contain a password line, which the parsed request does not keep, so the
    // buffer is emptied before the error check.
    input.clear();
    if (!request) return report(streams, {kExitUsage, request.error()});
    // The comparison is exact, so "http" ends here before the bridge is asked for a login.
    if (request->protocol != "https")
        return report(streams, {kExitNoEntry, "git-credential: nur für HTTPS, nicht für „" + request->protocol + "“"});
    json params = {{"protocol", request->protocol}, {"host", request->host}};
    // An empty user name is left out of the request instead of being sent as an empty string.
    if (!request->username.empty()) params["username"] = request->username;
    auto result = call(bridge, kGitCredentialMethod, params);
    if (!result) return report(streams, result.error());
    // The answer must hold exactly two strings, the user name first and the password second; the
    // calls below depend on that order.
    auto values = read_secret_values(result->view(), 2);
    result->clear();
    if (!values) return report(streams, {kExitBadAnswer, "Unerwartete Antwort von Kelvara: " + values.error()});
    auto answer = git_credential_answer((*values)[0].view(), (*values)[1].view());
    if (!answer) return report(streams, {kExitFailure, answer.error()});
    client::write_all(streams.out, answer->view());
    return kExitOk;
}

}  // namespace

CliResult<std::size_t> resolve_entry(const json& entries, std::string_view reference) {
    std::vector<std::size_t> titled;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An id match wins at once, even over titles collected earlier: with the title "mail" at
        // index 0 and the id "mail" at index 3, the result is 3. Titles are therefore judged after
        // the whole list has been searched.
        if (text_of(entries[i], "id") == reference) return i;
        if (text_of(entries[i], "title") == reference) titled.push_back(i);
    }
    if (titled.size() == 1) return titled[0];
    if (titled.empty())
        return cli_fail(kExitNoEntry, std::string(kNoSuchEntryText) + ": „" + printable(reference) + "“");
    std::string text = "Der Titel „" + printable(reference) + "“ passt auf " + std::to_string(titled.size()) +
                       " Einträge; bitte die ID angeben:";
    // One indented line per match, with user and project where set, so the user can pick the id.
    // The vault's texts are made printable here because say keeps line breaks.
    for (const std::size_t i : titled) {
        const json& entry = entries[i];
        text += "\n  " + printable(text_of(entry, "id")) + "  " + printable(text_of(entry, "kind"));
        if (const std::string user = text_of(entry, "username"); !user.empty()) text += "  " + printable(user);
        if (const std::string project = text_of(entry, "project"); !project.empty())
            text += "  (" + printable(project) + ")";
    }
    return cli_fail(kExitAmbiguous, text);
}

// Passes the handler's exit status through unchanged. Help answers without touching the bridge,
// and the return after the switch covers a command value that matches no case.
int run_command(const Arguments& args, const client::BridgeCall& bridge, const Streams& streams,
                char* const* environment) {
    switch (args.command) {
        case Command::Help: client::write_all(streams.out, usage_text()); return kExitOk;
        case Command::List: return command_list(args, bridge, streams);
        case Command::Show: return command_show(args, bridge, streams);
        case Command::Get:
        case Command::Totp: return command_get(args, bridge, streams);
        case Command::Run: return command_run(args, bridge, streams, environment);
        case Command::Inject: return command_inject(args, bridge, streams);
        case Command::GitCredential: return command_git_credential(args, bridge, streams);
    }
    return kExitUsage;
}

}  // namespace kelvara::cli
