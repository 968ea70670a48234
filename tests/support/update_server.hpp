/*
 * Makes a CA and a server certificate with openssl, then starts the server script on a folder that
 * tests fill with files. Control and results pass through that folder too: behaviors.json goes in
 * and requests.log is read back. publish() signs a release and places it there, and config()
 * builds the matching client settings. Check running() first, since the base URL is set only when
 * each step of the start has worked.
 */
#pragma once
// A local HTTPS update server (tests/peers/update_server.py) with a certificate from a CA
// made for this test, and a release key to sign what it serves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"
#include "update_signing.hpp"
#include "updates/update_config.hpp"
#include "util/json.hpp"

namespace kelvara::test {

// A program that cannot start and one that outlasts the minute both give -1, so comparing with 0
// covers every failure.
inline int run_quietly(const std::vector<std::string>& argv) {
    auto child = ChildProcess::spawn(argv);
    if (!child) return -1;
    return child->wait_for(std::chrono::seconds(60)).value_or(-1);
}

class UpdateServer {
public:
    UpdateServer() {
        const auto d = dir_.path();
        std::filesystem::create_directories(d / "www" / "kelvara");
        const std::string ca = (d / "ca.pem").string(), ca_key = (d / "ca.key").string();
        const std::string cert = (d / "server.pem").string(), key = (d / "server.key").string();
        // The CA has to exist before the second command, which signs the server certificate with
        // it. The alternative names matter because clients compare the host in the URL with them;
        // base_url_ uses localhost.
        ok_ = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Kelvara Test CA",
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign"}) == 0 &&
              run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=DNS:localhost,IP:127.0.0.1", "-CA", ca, "-CAkey", ca_key}) == 0;
        if (!ok_) return;
        server_ = ChildProcess::spawn({"python3", KELVARA_TEST_PEERS "/update_server.py", (d / "www").string(), cert, key},
                                      {.out = true});
        if (!server_) return;
        // The script's first line is its port. Waiting for it also waits for the script to come
        // up.
        auto port = read_line(server_->out_fd(), std::chrono::seconds(20));
        if (!port) return;
        base_url_ = "https://localhost:" + *port;
    }

    bool running() const { return !base_url_.empty(); }
    const std::string& base_url() const { return base_url_; }
    std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
    std::filesystem::path www() const { return dir_.path() / "www"; }

    void put(const std::string& path, const std::string& content) const {
        // `path` starts with a slash, as in a URL. It is cut off because joining an absolute path
        // would replace the www folder: "/kelvara/stable.json" becomes www/kelvara/stable.json.
        const auto target = www() / path.substr(1);
        std::filesystem::create_directories(target.parent_path());
        write_file(target, content);
    }
    void behave(const json& behaviors) const { write_file(www() / "behaviors.json", behaviors.dump()); }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        // Without a log file yet, the text is empty and so is the list.
        const std::string log = read_file(www() / "requests.log");
        std::size_t start = 0;
        while (start < log.size()) {
            const auto end = log.find('\n', start);
            out.push_back(log.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // Publishes a release: the installer bytes under its version and the signed channel metadata.
    std::string publish(const ReleaseKey& key, const std::string& version, std::uint64_t revision,
                        const std::string& installer, std::int64_t now) const {
        // The hash and size are taken from the same bytes that are served below, so the metadata
        // matches the download.
        auto m = manifest_json(base_url_, version, revision,
                               sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(installer.data()),
                                                    installer.size())),
                               installer.size());
        // Valid from a minute ago until a day ahead: with `now` at 1700000000, from 1699999940 to
        // 1700086400. Both fields must be set before signing, as the signature covers the finished
        // manifest.
        m["published_at"] = now - 60;
        m["expires_at"] = now + 86400;
        const std::string envelope = sign_manifest(key, m);
        // The installer goes first, so a client that already sees the new metadata also finds the
        // file it names.
        put("/kelvara/" + version + "/setup", installer);
        put("/kelvara/stable.json", envelope);
        return envelope;
    }

    // Settings of a client of this server, with its state and downloads in `folder`.
    UpdateConfig config(const ReleaseKey& key, const std::filesystem::path& folder) const {
        UpdateConfig c;
        c.base_url = base_url_;
        c.trust_keys_text = key.key_file();
        c.ca_file = ca_file();
        c.state_folder = folder / "state";
        c.temp_folder = folder / "tmp";
        // Only the temporary folder is created here; the state folder is just named.
        std::filesystem::create_directories(c.temp_folder);
        return c;
    }

private:
    // Declared before server_, so the server's handle is destroyed before the folder it serves is
    // removed.
    TempDir dir_;
    bool ok_ = false;
    std::optional<ChildProcess> server_;
    std::string base_url_;
};

}  // namespace kelvara::test
