#pragma once
// Configuration templates for "kelvara-cli inject": literal text with references
// {{ kelvara:ENTRY:field }}; every other "{{" stays as it is.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_args.hpp"
#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara::cli {

inline constexpr std::size_t kTemplateLimit = 1'048'576;

struct ParsedTemplate {
    std::vector<std::string> literals;         // one more than references
    std::vector<FieldReference> references;
};

// Fails on the first broken reference (no closing braces, no entry, unknown or missing field),
// naming its line.
Result<ParsedTemplate> parse_template(std::string_view text);

// The literals with `values[i]` in place of reference i.
WipedBuffer render_template(const ParsedTemplate& parsed, const std::vector<WipedBuffer>& values);

}  // namespace kelvara::cli
