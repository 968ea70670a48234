// What kelvara-cli reads from outside: configuration templates, git's credential lines and the
// values of a bridge answer. The first byte picks the reader.
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/git_credential.hpp"
#include "cli/secret_values.hpp"
#include "cli/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto parsed = cli::parse_template(text);
            if (!parsed) return 0;
            if (parsed->literals.size() != parsed->references.size() + 1) __builtin_trap();
            // Every reference replaced by nothing leaves exactly the literal text.
            std::vector<WipedBuffer> empty(parsed->references.size());
            std::size_t literal_size = 0;
            for (const auto& literal : parsed->literals) literal_size += literal.size();
            if (cli::render_template(*parsed, empty).size() != literal_size) __builtin_trap();
            break;
        }
        case 1: {
            auto request = cli::parse_git_credential_input(text);
            if (request && (request->protocol.empty() || request->host.empty())) __builtin_trap();
            break;
        }
        default: {
            auto values = cli::read_secret_values(text, 2);
            if (values && values->size() != 2) __builtin_trap();
            break;
        }
    }
    return 0;
}
