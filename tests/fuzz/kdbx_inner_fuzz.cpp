// The decrypted inside of a KDBX 4 database: the inner header, then the XML with its protected
// values and attachments, mapped to entries and projects.
#include <cstdint>

#include "interchange/kdbx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto inner = kelvara::kdbx::parse_inner_header({data, size});
    if (!inner) return 0;
    if (inner->size > size) __builtin_trap();
    kelvara::kdbx::Decrypted content;
    content.header.major = 4;
    content.stream = inner->stream;
    content.stream_key = std::move(inner->stream_key);
    content.binaries = std::move(inner->binaries);
    content.xml.append(data + inner->size, size - inner->size);
    auto read = kelvara::read_kdbx_content(content, 1800000000);
    if (read) {
        for (const auto& e : read->entries)
            if (e.title.empty()) __builtin_trap();
    }
    return 0;
}
