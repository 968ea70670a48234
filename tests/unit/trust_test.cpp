// Server identities pinned in the vault: host normalisation, lookups over damaged or
// contradicting records, the handshake's decision, confirming and resetting with rollback.
#include <gtest/gtest.h>

#include "remote/ssh_keys.hpp"
#include "remote/trust.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace kelvara {
namespace {

// Generates a fresh key pair on each call and keeps only the public blob, so two calls give two
// different identities.
KeyBlob host_key() {
    auto key = generate_key("host", "");
    EXPECT_TRUE(key);
    const auto line = key->public_key;
    // Skips the 12 characters of "ssh-ed25519 " and takes the text up to the next space, which
    // leaves the Base64 field without the key's trailing comment.
    const auto base64 = line.substr(12, line.find(' ', 12) - 12);
    return *base64_decode(base64);
}

TEST(Trust, NormalizesHostsToOneIdentity) {
    const std::pair<std::string, std::string> same[] = {
        {"Server.Example", "server.example"}, {" server.example ", "server.example"},
        {"[2001:db8::1]", "2001:db8::1"},     {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"[::1]", "::1"},                     {"::0001", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},           {"10.0.0.1", "10.0.0.1"},
        {"my_host-1", "my_host-1"},
    };
    // A refused host shows up as "?" in the comparison, so the loop goes on and the message names
    // the host that failed.
    for (const auto& [host, normalized] : same) EXPECT_EQ(normalize_host(host, 22).value_or("?"), normalized) << host;
    for (const std::string& bad : std::vector<std::string>{"-host", "a b", "", "[]", "a@b", "a/b", "host\\x", "ümlaut.de",
                                                            std::string(254, 'a')})
        EXPECT_EQ(normalize_host(bad, 22).error(), "Ungültiger SSH-Server oder Port") << bad;
    EXPECT_FALSE(normalize_host("server", 0));
}

TEST(Trust, LookupFindsOneKeyOrSaysWhatIsWrong) {
    const KeyBlob key = host_key(), other = host_key();
    VaultData vault;
    EXPECT_EQ(lookup_trusted_key(vault, "server", 22).value(), std::nullopt);
    // The same host appears on two ports with different keys, so the port has to be part of the
    // identity. The first and third records are equal.
    vault.trusted_hosts = {{"server", 22, base64_encode(key)}, {"server", 2222, base64_encode(other)},
                           {"server", 22, base64_encode(key)}};
    EXPECT_EQ(lookup_trusted_key(vault, "SERVER", 22).value(), key);  // equal duplicates are fine
    EXPECT_EQ(lookup_trusted_key(vault, "server", 2222).value(), other);

    const std::pair<TrustedHost, std::string> broken[] = {
        {{"server", 22, base64_encode(other)}, "Widersprüchliche gespeicherte SSH-Serveridentitäten"},
        {{"server", 22, "kein base64"}, "Gespeicherte SSH-Serveridentität ist beschädigt"},
        {{"server", 22, base64_encode(std::vector<std::uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'})},
         "Ungültige SSH-Serveridentität"},
    };
    // Each broken record goes behind the good ones for the same host and port, so a lookup that
    // stopped at the first match would miss it. Working on a copy keeps one fault from hiding the
    // next.
    for (const auto& [record, message] : broken) {
        VaultData damaged = vault;
        damaged.trusted_hosts.push_back(record);
        EXPECT_EQ(lookup_trusted_key(damaged, "server", 22).error(), message);
    }
}

TEST(Trust, HandshakeAcceptsOnlyThePinnedKey) {
    const KeyBlob key = host_key(), other = host_key();
    EXPECT_EQ(decide_server_key(key, key, false), KeyDecision::Accept);
    EXPECT_EQ(decide_server_key(key, other, false), KeyDecision::RejectChanged);
    EXPECT_EQ(decide_server_key(std::nullopt, key, false), KeyDecision::AskUser);
    // The certificate flag outranks the comparison: even a key equal to the pinned one is refused.
    EXPECT_EQ(decide_server_key(key, key, true), KeyDecision::RejectCertificate);
    EXPECT_EQ(decide_server_key(std::nullopt, key, true), KeyDecision::RejectCertificate);
}

class TrustStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Built from dir, so dir has to stay declared before it.
    UnlockedVault vault = *create_vault(dir / "vault.klv", "richtig-lang", test::kFastKdf);
    const KeyBlob key = host_key();

    // Reopens the file at its original path, so it shows what was really saved and not what memory
    // holds, even after break_saving().
    std::vector<TrustedHost> stored() {
        auto reopened = open_vault(dir / "vault.klv", "richtig-lang", std::nullopt, std::nullopt);
        EXPECT_TRUE(reopened);
        return reopened ? reopened->data.trusted_hosts : std::vector<TrustedHost>{};
    }
    // No folder can be created under /proc, not even by root, so saving fails until the path is
    // set back.
    void break_saving() { vault.path = "/proc/kelvara-kein-ordner/vault.klv"; }
};

TEST_F(TrustStoreTest, ConfirmStoresOnceAndRefusesAnotherKey) {
    ASSERT_TRUE(confirm_new_identity(vault, " Server.Example ", "22", key));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].host, "server.example");
    EXPECT_EQ(stored()[0].key, base64_encode(key));
    ASSERT_TRUE(confirm_new_identity(vault, "server.example", "22", key));  // the same key: nothing new
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(confirm_new_identity(vault, "server.example", "22", host_key()).error(),
              "SSH-Serveridentität hat sich geändert. Verbindung abgelehnt.");
    EXPECT_EQ(confirm_new_identity(vault, "server.example", "0", key).error(), "Ungültiger SSH-Server oder Port");
    // Port 23 has no record yet, so the answer concerns the malformed blob and not a changed key.
    EXPECT_EQ(confirm_new_identity(vault, "server.example", "23", KeyBlob{1, 2, 3}).error(),
              "Ungültige SSH-Serveridentität");
}

TEST_F(TrustStoreTest, TheLimitAndAFailedSaveLeaveTheListAsItWas) {
    break_saving();
    EXPECT_FALSE(confirm_new_identity(vault, "server", "22", key));
    // The new record must be taken back when the save fails, or memory would trust a key that the
    // file does not know.
    EXPECT_TRUE(vault.data.trusted_hosts.empty());

    // Fills the list in memory only. Saving is still broken, yet the error names the limit, so the
    // limit is tested before any save.
    vault.data.trusted_hosts.assign(kMaxTrustedHosts, {"other", 22, base64_encode(key)});
    EXPECT_EQ(confirm_new_identity(vault, "server", "22", key).error(), "Zu viele gespeicherte SSH-Serveridentitäten");
    EXPECT_EQ(vault.data.trusted_hosts.size(), kMaxTrustedHosts);
}

TEST_F(TrustStoreTest, ResetRemovesEveryRecordOfHostAndPort) {
    vault.data.trusted_hosts = {{"server", 22, base64_encode(key)}, {"server", 22, base64_encode(key)},
                                {"server", 2222, base64_encode(key)}};
    ASSERT_TRUE(save_vault(vault));
    break_saving();
    EXPECT_FALSE(reset_identity(vault, "SERVER", "22"));
    EXPECT_EQ(vault.data.trusted_hosts.size(), 3u);  // put back
    // Succeeds although saving is still broken, which shows that the file is not written when no
    // record matches.
    EXPECT_TRUE(reset_identity(vault, "nobody", "22"));  // nothing to remove: no save needed
    vault.path = dir / "vault.klv";
    ASSERT_TRUE(reset_identity(vault, "SERVER", "22"));
    // Both records on port 22 are gone, the duplicate included; the one on port 2222 stays.
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].port, 2222);
    EXPECT_EQ(reset_identity(vault, "server", "x").error(), "Ungültiger Port");
}

}  // namespace
}  // namespace kelvara
