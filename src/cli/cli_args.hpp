#pragma once
// kelvara-cli's command line: which command, its entry references and options.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kelvara::cli {

enum class Command { Help, List, Show, Get, Totp, Run, Inject, GitCredential };

// A reference to one value of an entry: its id or exact title, and a field name.
struct FieldReference {
    std::string entry;
    std::string field;
    bool operator==(const FieldReference&) const = default;
};

struct EnvBinding {
    std::string name;
    FieldReference value;
    bool operator==(const EnvBinding&) const = default;
};

struct Arguments {
    Command command = Command::Help;
    bool json = false;
    std::optional<std::string> project;  // list
    std::optional<std::string> kind;     // list
    std::string entry;                   // show, get, totp
    std::string field = "password";      // get
    std::vector<EnvBinding> env;         // run
    std::vector<std::string> program;    // run: the command and its arguments
    std::string template_in;             // inject
    std::optional<std::string> out;      // inject
    std::string git_action;              // git-credential: get, store, erase
};

// The usage text printed by "kelvara-cli --help" and after every argument error.
std::string_view usage_text();

// Errors are German and name the argument at fault.
Result<Arguments> parse_arguments(std::span<const std::string_view> args);

// "ENTRY" or "ENTRY:field": the part after the last colon is the field when it names one,
// otherwise the whole text is the entry and the field is `default_field`.
FieldReference split_field_reference(std::string_view text, std::string_view default_field);

// A–Z, a–z, digits and underscore, not starting with a digit.
bool is_environment_name(std::string_view name);

// The user's word for an entry kind ("login", "ssh-key", …) as the bridge names it ("Login",
// "SSH-Schlüssel", …); nothing for an unknown word.
std::optional<std::string_view> kind_display_name(std::string_view word);

}  // namespace kelvara::cli
