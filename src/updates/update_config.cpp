/*
 * Fills an UpdateConfig from build-time settings and the system's folders. A setting the build
 * leaves out becomes an empty string, and an empty server address or key text makes configured()
 * false.
 */
#include "updates/update_config.hpp"

#include <system_error>

#include "platform/paths.hpp"

// Set by the build (see the update settings in CMakeLists.txt).
#ifndef KELVARA_UPDATE_BASE_URL
#define KELVARA_UPDATE_BASE_URL ""
#endif
#ifndef KELVARA_UPDATE_CA_FILE
#define KELVARA_UPDATE_CA_FILE ""
#endif
#ifdef KELVARA_UPDATE_HAS_TRUST_KEYS
extern "C" const unsigned char kelvara_update_trust_keys[];
extern "C" const unsigned long kelvara_update_trust_keys_size;
#endif

namespace kelvara {

std::string UpdateConfig::host() const {
    std::string_view rest(base_url);
    // With a scheme in front of "host:8443/x", this leaves "host:8443/x", the next step
    // "host:8443" and the last "host". A missing slash or colon gives npos, which keeps the whole
    // rest.
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    return std::string(rest.substr(0, rest.find(':')));
}

UpdateConfig build_update_config() {
    UpdateConfig config;
    config.base_url = KELVARA_UPDATE_BASE_URL;
    config.ca_file = KELVARA_UPDATE_CA_FILE;
#ifdef KELVARA_UPDATE_HAS_TRUST_KEYS
    // The explicit size is needed because the linked array need not end in a zero byte.
    config.trust_keys_text.assign(reinterpret_cast<const char*>(kelvara_update_trust_keys), kelvara_update_trust_keys_size);
#endif
    config.state_folder = platform::state_folder();
    std::error_code ec;
    config.temp_folder = std::filesystem::temp_directory_path(ec);
    if (ec) config.temp_folder = "/tmp";
    return config;
}

}  // namespace kelvara
