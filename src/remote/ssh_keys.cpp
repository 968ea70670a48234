#include "remote/ssh_keys.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utf8proc.h>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/thread_name.hpp"
#include "remote/bcrypt_pbkdf.hpp"
#include "remote/ssh_wire.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kArmourLineLength = 70;
constexpr std::uint32_t kGeneratedRounds = 16;
constexpr std::size_t kGeneratedSaltSize = 16;

constexpr const char* kUnreadable = "Die ausgewählte Schlüsseldatei ist nicht lesbar.";
constexpr const char* kNotRegular = "Bitte eine reguläre Schlüsseldatei auswählen.";
constexpr const char* kTooLarge = "Die Schlüsseldatei darf höchstens 1 MiB groß sein.";
constexpr const char* kIncomplete = "Die Schlüsseldatei konnte nicht vollständig gelesen werden.";
constexpr const char* kNotUtf8 = "Die Datei ist kein gültiger OpenSSH-Privatschlüssel.";
constexpr const char* kWrongFormat =
    "Erwartet wird ein privater Ed25519-Schlüssel im OpenSSH-Format; .pub, PuTTY/PPK und PEM/PKCS#8 werden nicht "
    "unterstützt.";
constexpr const char* kInvalid =
    "Der OpenSSH-Privatschlüssel ist ungültig oder verwendet einen nicht unterstützten Schlüsseltyp.";
constexpr const char* kOnlyEd25519 = "Der Import unterstützt derzeit nur Ed25519-Schlüssel.";
constexpr const char* kKdfLimits = "SSH-Schlüssel überschreitet die erlaubten KDF-Grenzen";
constexpr const char* kNeedsPassphrase = "Diese Schlüsseldatei ist verschlüsselt. Bitte ihre Passphrase eingeben.";
constexpr const char* kWrongPassphrase =
    "Die Passphrase ist falsch oder die verschlüsselte Schlüsseldatei ist beschädigt.";
constexpr const char* kNoPublicKey = "Der öffentliche Schlüssel konnte nicht abgeleitet werden.";
constexpr const char* kTooLargeForUse = "SSH-Schlüssel oder Passphrase ist zu groß.";

struct Cipher {
    std::string_view name;
    std::size_t key_size;
    std::size_t block_size;  // also the IV size
    const EVP_CIPHER* (*evp)();
};

// What ssh-keygen writes or has written; "none" pads to 8 bytes like OpenSSH.
const Cipher kCiphers[] = {
    {"none", 0, 8, nullptr},
    {"aes128-ctr", 16, 16, EVP_aes_128_ctr},
    {"aes192-ctr", 24, 16, EVP_aes_192_ctr},
    {"aes256-ctr", 32, 16, EVP_aes_256_ctr},
    {"aes128-cbc", 16, 16, EVP_aes_128_cbc},
    {"aes192-cbc", 24, 16, EVP_aes_192_cbc},
    {"aes256-cbc", 32, 16, EVP_aes_256_cbc},
};

const Cipher* find_cipher(std::string_view name) {
    for (const Cipher& cipher : kCiphers)
        if (cipher.name == name) return &cipher;
    return nullptr;
}

// Key and IV from bcrypt_pbkdf, then the cipher over `in`; padding is the format's own.
bool run_cipher(const Cipher& cipher, std::string_view passphrase, std::span<const std::uint8_t> salt,
                std::uint32_t rounds, std::span<const std::uint8_t> in, std::uint8_t* out, bool encrypt) {
    WipedBuffer key_iv(cipher.key_size + cipher.block_size);
    key_iv.resize(cipher.key_size + cipher.block_size);
    if (!bcrypt_pbkdf(passphrase, salt, rounds, key_iv.bytes())) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int length = 0, final_length = 0;
    const bool ok = EVP_CipherInit_ex(ctx, cipher.evp(), nullptr, key_iv.data(), key_iv.data() + cipher.key_size,
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &length, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + length, &final_length) == 1 &&
                    static_cast<std::size_t>(length + final_length) == in.size();
    EVP_CIPHER_CTX_free(ctx);  // cleanses the key schedule
    return ok;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The bytes between the armour lines. Line breaks may be LF or CRLF; after the end line only
// white space may follow.
Result<WipedBuffer> dearmour(std::string_view text) {
    if (!text.starts_with(kBegin)) return fail(kInvalid);
    std::size_t at = kBegin.size();
    WipedBuffer base64(text.size());
    bool first = true;
    for (;;) {
        const std::size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) return fail(kInvalid);
        std::string_view line = text.substr(at, line_end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        at = line_end + 1;
        if (first) {
            if (!line.empty()) return fail(kInvalid);  // text after the begin line
            first = false;
            continue;
        }
        if (line == kEnd) break;
        if (!std::ranges::all_of(line, is_base64_char)) return fail(kInvalid);
        base64.append(line);
    }
    if (text.substr(at).find_first_not_of(" \t\r\n") != std::string_view::npos) return fail(kInvalid);
    WipedBuffer bytes(base64_max_decoded_size(base64.size()) + 1);
    const auto decoded = base64_decode_into(base64.view(), bytes.data());
    if (!decoded) return fail(kInvalid);
    bytes.set_filled(*decoded);
    return bytes;
}

WipedBuffer armour(std::span<const std::uint8_t> container) {
    WipedBuffer base64(base64_encoded_size(container.size()));
    base64_encode_to(container, reinterpret_cast<char*>(base64.data()));
    base64.set_filled(base64_encoded_size(container.size()));
    WipedBuffer text(kBegin.size() + kEnd.size() + base64.size() + base64.size() / kArmourLineLength + 4);
    text.append(kBegin);
    text.push_back('\n');
    for (std::size_t at = 0; at < base64.size(); at += kArmourLineLength) {
        text.append(base64.view().substr(at, kArmourLineLength));
        text.push_back('\n');
    }
    text.append(kEnd);
    text.push_back('\n');
    return text;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The 32-byte key of an Ed25519 public blob, or nothing.
std::optional<std::span<const std::uint8_t>> ed25519_key_of(std::span<const std::uint8_t> blob) {
    SshReader reader(blob);
    const auto algorithm = reader.text();
    const auto key = reader.string();
    if (!algorithm || *algorithm != kEd25519 || !key || key->size() != 32 || !reader.at_end()) return std::nullopt;
    return key;
}

// The decrypted private section: check integers, one key, comment, padding 1, 2, 3, …
Result<DecryptedSshKey> read_private_section(std::span<const std::uint8_t> plain, std::size_t block_size,
                                             std::span<const std::uint8_t> public_blob) {
    SshReader reader(plain);
    const auto check1 = reader.u32();
    const auto check2 = reader.u32();
    const auto type = reader.text();
    if (!check1 || !check2 || *check1 != *check2 || !type) return fail(kWrongPassphrase);
    SshReader header(public_blob);
    if (header.text() != *type) return fail(kWrongPassphrase);
    DecryptedSshKey key;
    key.type = std::string(*type);
    if (key.type != kEd25519) return key;  // nothing further is read of other kinds

    const auto public_key = reader.string();
    const auto secret = reader.string();
    const auto comment = reader.text();
    if (!public_key || public_key->size() != 32 || !secret || secret->size() != 64 || !comment)
        return fail(kWrongPassphrase);
    const auto rest = reader.rest();
    if (rest.size() >= block_size) return fail(kWrongPassphrase);
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (rest[i] != i + 1) return fail(kWrongPassphrase);
    // The halves must belong together and to the public key readable before decryption.
    const auto header_key = ed25519_key_of(public_blob);
    if (!header_key || !equal_bytes(*header_key, *public_key) || !equal_bytes(secret->subspan(32), *public_key))
        return fail(kWrongPassphrase);
    std::array<std::uint8_t, 32> derived_public;
    WipedBuffer derived_secret(64);
    derived_secret.resize(64);
    crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), secret->data());
    if (!equal_bytes(derived_public, *public_key)) return fail(kWrongPassphrase);

    std::ranges::copy(*public_key, key.public_key.begin());
    key.secret.append(secret->data(), secret->size());
    key.comment = std::string(*comment);
    return key;
}

Result<WipedBuffer> read_key_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(kUnreadable);
    // Links, folders and also pipes or devices, whose reading could block or never end.
    if (!S_ISREG(info.st_mode)) return fail(kNotRegular);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxSshKeyFileSize) return fail(kTooLarge);
    const platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return fail(errno == ELOOP ? kNotRegular : kUnreadable);
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(kNotRegular);
    constexpr std::size_t kLimit = kMaxSshKeyFileSize + 1;
    WipedBuffer buffer(kLimit);
    std::size_t filled = 0;
    while (filled < kLimit) {
        const ssize_t got = ::read(file.get(), buffer.data() + filled, kLimit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(kIncomplete);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxSshKeyFileSize) return fail(kTooLarge);
    buffer.set_filled(filled);
    return WipedBuffer::copy_of(buffer.view());
}

bool keeps_in_file_name(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

ImportedSshKey describe(const DecryptedSshKey& key, WipedBuffer private_text) {
    const auto blob = ed25519_public_blob(key.public_key);
    return {std::move(private_text), public_key_line(blob, key.comment), sha256_fingerprint(blob),
            std::string(kEd25519)};
}

}  // namespace

Result<OpenSshContainer> parse_openssh_private_key(std::string_view text) {
    auto bytes = dearmour(text);
    if (!bytes) return std::unexpected(bytes.error());
    SshReader reader(bytes->bytes());
    const auto magic = reader.bytes(kMagic.size());
    if (!magic || !equal_bytes(*magic, as_bytes(kMagic))) return fail(kInvalid);
    const auto cipher = reader.text();
    const auto kdf = reader.text();
    const auto kdf_options = reader.string();
    const auto key_count = reader.u32();
    if (!cipher || !kdf || !kdf_options || !key_count || *key_count != 1) return fail(kInvalid);
    const auto public_blob = reader.string();
    const auto private_section = reader.string();
    if (!public_blob || !private_section || !reader.at_end() || !find_cipher(*cipher)) return fail(kInvalid);

    OpenSshContainer key;
    key.cipher = std::string(*cipher);
    key.kdf = std::string(*kdf);
    if (key.kdf == "bcrypt") {
        SshReader options(*kdf_options);
        const auto salt = options.string();
        const auto rounds = options.u32();
        if (!salt || !rounds || !options.at_end()) return fail(kInvalid);
        key.salt.assign(salt->begin(), salt->end());
        key.rounds = *rounds;
    } else if (key.kdf == "none" && !kdf_options->empty()) {
        return fail(kInvalid);
    }
    // An unencrypted key names no KDF; an unknown KDF of an encrypted one fails the limits check.
    if (!key.encrypted() && key.kdf != "none") return fail(kInvalid);

    SshReader public_reader(*public_blob);
    const auto algorithm = public_reader.text();
    if (!algorithm) return fail(kInvalid);
    if (*algorithm == kEd25519 && !ed25519_key_of(*public_blob)) return fail(kInvalid);
    key.public_algorithm = std::string(*algorithm);
    key.public_blob.assign(public_blob->begin(), public_blob->end());
    key.private_section.append(private_section->data(), private_section->size());
    return key;
}

Status check_kdf_limits(const OpenSshContainer& key) {
    if (!key.encrypted()) return {};
    const bool within = key.kdf == "bcrypt" && key.rounds >= 1 && key.rounds <= 256 && !key.salt.empty() &&
                        key.salt.size() <= 64;
    if (!within) return fail(kKdfLimits);
    return {};
}

Result<DecryptedSshKey> decrypt_private_key(const OpenSshContainer& key, std::string_view passphrase) {
    if (auto limits = check_kdf_limits(key); !limits) return std::unexpected(limits.error());
    const Cipher* cipher = find_cipher(key.cipher);
    const std::size_t size = key.private_section.size();
    if (!cipher || size < cipher->block_size || size % cipher->block_size != 0) return fail(kWrongPassphrase);
    if (!key.encrypted()) return read_private_section(key.private_section.bytes(), cipher->block_size, key.public_blob);
    WipedBuffer plain(size);
    plain.resize(size);
    if (!run_cipher(*cipher, passphrase, key.salt, key.rounds, key.private_section.bytes(), plain.data(), false))
        return fail(kWrongPassphrase);
    return read_private_section(plain.bytes(), cipher->block_size, key.public_blob);
}

Result<WipedBuffer> encode_private_key(const DecryptedSshKey& key, std::string_view passphrase) {
    if (key.type != kEd25519 || key.secret.size() != 64) return fail(kNoPublicKey);
    const bool encrypt = !passphrase.empty();
    const Cipher& cipher = *find_cipher(encrypt ? "aes256-ctr" : "none");

    std::uint8_t check_bytes[4];
    if (auto random = platform::fill_random(check_bytes); !random) return std::unexpected(random.error());
    const std::uint32_t check = std::uint32_t{check_bytes[0]} << 24 | std::uint32_t{check_bytes[1]} << 16 |
                                std::uint32_t{check_bytes[2]} << 8 | check_bytes[3];
    SshWriter section;
    section.u32(check);
    section.u32(check);
    section.string(kEd25519);
    section.string(key.public_key);
    section.string(key.secret.bytes());
    section.string(key.comment);
    for (std::uint8_t pad = 1; section.buffer().size() % cipher.block_size != 0; ++pad) section.buffer().push_back(static_cast<char>(pad));

    std::vector<std::uint8_t> salt(encrypt ? kGeneratedSaltSize : 0);
    if (encrypt)
        if (auto random = platform::fill_random(salt); !random) return std::unexpected(random.error());
    SshWriter container;
    container.raw(kMagic);
    container.string(cipher.name);
    container.string(encrypt ? "bcrypt" : "none");
    if (encrypt) {
        SshWriter options;
        options.string(salt);
        options.u32(kGeneratedRounds);
        container.string(options.buffer().bytes());
    } else {
        container.string(std::string_view());
    }
    container.u32(1);
    container.string(ed25519_public_blob(key.public_key));
    if (!encrypt) {
        container.string(section.buffer().bytes());
        return armour(container.buffer().bytes());
    }
    WipedBuffer sealed(section.buffer().size());
    sealed.resize(section.buffer().size());
    if (!run_cipher(cipher, passphrase, salt, kGeneratedRounds, section.buffer().bytes(), sealed.data(), true))
        return fail("Der Schlüssel konnte nicht verschlüsselt werden.");
    container.string(sealed.bytes());
    return armour(container.buffer().bytes());
}

std::vector<std::uint8_t> ed25519_public_blob(std::span<const std::uint8_t, 32> public_key) {
    SshWriter blob;
    blob.string(kEd25519);
    blob.string(public_key);
    return {blob.buffer().bytes().begin(), blob.buffer().bytes().end()};
}

std::string public_key_line(std::span<const std::uint8_t> blob, std::string_view comment) {
    SshReader reader(blob);
    std::string line(reader.text().value_or(""));
    line += ' ';
    line += base64_encode(blob);
    if (comment.empty()) return line;
    line += ' ';
    if (!is_valid_utf8(comment)) {
        for (const char c : comment) line += static_cast<unsigned char>(c) >= 0x80 || is_control(static_cast<unsigned char>(c)) ? '?' : c;
        return line;
    }
    for_each_code_point(comment, [&](char32_t c) {
        if (is_control(c))
            line += '?';
        else
            append_utf8(line, c);
    });
    return line;
}

std::string sha256_fingerprint(std::span<const std::uint8_t> blob) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), blob.data(), blob.size());
    std::string text = base64_encode(digest);
    while (text.ends_with('=')) text.pop_back();
    return "SHA256:" + text;
}

std::string public_key_file_name(std::string_view title) {
    std::string name;
    if (is_valid_utf8(title))
        for_each_code_point(title, [&](char32_t c) {
            if (keeps_in_file_name(c))
                append_utf8(name, c);
            else
                name += '_';
        });
    const std::size_t first = name.find_first_not_of('_');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
    return (name.empty() ? "ssh_key" : name) + ".pub";
}

Status write_public_key_file(const std::filesystem::path& path, std::string_view line) {
    const platform::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (file.get() < 0) return fail(platform::os_error_text(errno));
    while (!line.empty()) {
        const ssize_t written = ::write(file.get(), line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(platform::os_error_text(errno));
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<ImportedSshKey> import_key_file(const std::filesystem::path& path, std::string_view passphrase) {
    auto text = read_key_file(path);
    if (!text) return std::unexpected(text.error());
    return import_key_text(std::move(*text), passphrase);
}

Result<ImportedSshKey> import_key_text(WipedBuffer text, std::string_view passphrase) {
    if (text.size() > kMaxSshKeyFileSize) return fail(kTooLargeForUse);
    if (!is_valid_utf8(text.view())) return fail(kNotUtf8);
    if (!text.view().starts_with(kBegin)) return fail(kWrongFormat);
    const auto key = parse_openssh_private_key(text.view());
    if (!key) return fail(kInvalid);
    if (key->public_algorithm != kEd25519) return fail(kOnlyEd25519);
    if (auto limits = check_kdf_limits(*key); !limits) return std::unexpected(limits.error());
    if (key->encrypted() && passphrase.empty()) return fail(kNeedsPassphrase);
    const auto decrypted = decrypt_private_key(*key, passphrase);
    if (!decrypted) return fail(key->encrypted() ? kWrongPassphrase : kInvalid);
    if (decrypted->type != kEd25519) return fail(kNoPublicKey);
    return describe(*decrypted, std::move(text));
}

Result<Receiver<Result<ImportedSshKey>>> start_key_import(std::filesystem::path path, WipedBuffer passphrase) {
    auto [sender, receiver] = make_oneshot<Result<ImportedSshKey>>();
    try {
        std::thread([sender = std::move(sender), path = std::move(path), passphrase = std::move(passphrase)]() mutable {
            platform::set_current_thread_name("klv-ssh-import");
            sender.send(import_key_file(path, passphrase.view()));
        }).detach();
    } catch (const std::system_error&) {
        return fail("Schlüsselimport konnte nicht gestartet werden.");
    }
    return std::move(receiver);
}

Result<ImportedSshKey> generate_key(std::string_view comment, std::string_view passphrase) {
    if (passphrase.size() > kMaxSshPassphraseSize) return fail(kTooLargeForUse);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    if (auto random = platform::fill_random(seed); !random) return std::unexpected(random.error());
    DecryptedSshKey key;
    key.type = std::string(kEd25519);
    key.secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data());
    wipe(seed.data(), seed.size());
    key.comment = std::string(comment);
    auto text = encode_private_key(key, passphrase);
    if (!text) return std::unexpected(text.error());
    return describe(key, std::move(*text));
}

void SshKeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

Result<SshSigningKey> open_private_key(const ProtectedSecret& key_text, std::string_view passphrase) {
    const auto text = key_text.reveal();
    if (!text) return fail("Privater Schlüssel konnte nicht im Speicher geöffnet werden.");
    if (text->size() > kMaxSshKeyFileSize || passphrase.size() > kMaxSshPassphraseSize) return fail(kTooLargeForUse);
    const auto key = parse_openssh_private_key(text->view());
    if (!key) return fail("Ungültiger OpenSSH-Privatschlüssel.");
    const auto decrypted = decrypt_private_key(*key, passphrase);
    if (!decrypted) return fail("SSH-Schlüssel oder Passphrase ungültig; KDF-Grenzen beachten.");
    if (decrypted->type != kEd25519) return fail("Die SSH-Anmeldung unterstützt derzeit Ed25519-Privatschlüssel.");
    auto plain = encode_private_key(*decrypted, {});
    if (!plain) return fail("SSH-Schlüssel konnte nicht geöffnet werden.");
    plain->push_back('\0');  // libssh reads a C string
    ssh_key opened = nullptr;
    if (ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(plain->data()), nullptr, nullptr, nullptr,
                                      &opened) != SSH_OK)
        return fail("SSH-Schlüssel konnte nicht geöffnet werden.");
    return SshSigningKey(opened);
}

}  // namespace kelvara
