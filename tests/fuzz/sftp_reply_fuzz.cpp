// Replies of an SFTP server: the stream is cut into packets and every packet is read as each
// kind of reply. Nothing may be taken from a length that the bytes do not hold.
#include <cstddef>
#include <cstdint>

#include "remote/sftp_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kelvara::parse_sftp_version({data, size});
    kelvara::SftpFramer framer;
    // In two pieces, as a socket may deliver them.
    framer.feed({data, size / 2});
    while (framer.next()) {
    }
    framer.feed({data + size / 2, size - size / 2});
    while (auto reply = framer.next()) {
        (void)kelvara::parse_sftp_status(reply->body);
        (void)kelvara::parse_sftp_handle(reply->body);
        (void)kelvara::parse_sftp_attributes(reply->body);
        if (const auto bytes = kelvara::parse_sftp_data(reply->body); bytes && bytes->size() > reply->body.size())
            __builtin_trap();
        if (const auto names = kelvara::parse_sftp_names(reply->body); names && names->size() > reply->body.size() / 12)
            __builtin_trap();
    }
    return 0;
}
