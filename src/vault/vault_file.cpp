/*
 * Reads and writes the encrypted vault, a JSON envelope holding the Argon2id parameters, salt and
 * nonce around a Base64 XChaCha20-Poly1305 ciphertext. Opening parses and checks the envelope,
 * derives the key from the password and, in format 2, a key file, then decodes, decrypts and
 * validates the content inside the buffer the file was read into. Opening by password overlaps the
 * derivation with the file read; another version of the file can be opened with the key already
 * held or with a new password. Sealing runs the same path backwards, so field spelling, tag
 * position and size limits have to agree on both sides.
 */
#include "vault/vault_file.hpp"

#include <argon2.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/random.hpp"
#include "platform/local_files.hpp"
#include "platform/memory.hpp"
#include "platform/private_stack_thread.hpp"
#include "util/base64.hpp"
#include "vault/json_cursor.hpp"
#include "vault/paired_opening.hpp"
#include "vault/vault_plaintext.hpp"
#include "util/text.hpp"

namespace kelvara {

// Only some kinds append `detail`; the others are fixed texts, so a detail given with them is not
// shown. The return after the switch catches a value outside the listed kinds.
std::string VaultError::text() const {
    switch (kind) {
        case VaultErrorKind::ArgonParams: return "Argon2-Parameter ungültig: " + detail;
        case VaultErrorKind::KeyDerivation: return "Schlüsselableitung fehlgeschlagen: " + detail;
        // A failed authentication tag cannot tell a wrong password from a wrong key file or a
        // damaged vault, so the text names all three.
        case VaultErrorKind::Decrypt:
            return "Entschlüsselung fehlgeschlagen. Prüfe Master-Passwort, Schlüsseldatei und Tresordatei.";
        case VaultErrorKind::Encrypt: return "Verschlüsselung fehlgeschlagen";
        case VaultErrorKind::KeyFileRequired: return "Dieser Tresor benötigt seine separate Schlüsseldatei (.klkey).";
        case VaultErrorKind::InvalidKeyFile: return "Die ausgewählte Datei ist keine gültige Kelvara-Schlüsseldatei.";
        case VaultErrorKind::WrongPassword: return "Das aktuelle Master-Passwort ist falsch.";
        case VaultErrorKind::BackupNeedsSecondFactor:
            return "Dieses Tresor-Backup benötigt zusätzlich einen Authenticator- oder Wiederherstellungscode.";
        case VaultErrorKind::Io: return "E/A-Fehler: " + detail;
        case VaultErrorKind::Format: return "Format-Fehler: " + detail;
        case VaultErrorKind::KeyChanged:
            return "Die Tresordatei wurde auf einem anderen Gerät mit einem anderen Master-Passwort gespeichert. "
                   "Gib dieses Passwort ein, damit Kelvara die Änderungen zusammenführen kann.";
    }
    return detail;
}

namespace {

// Exactly 8 bytes including the newline; with the 32 key bytes this makes the 40 that the key file
// functions count on.
constexpr std::string_view kKeyFileHeader = "KLKEY01\n";
// Upper bounds on what a file may demand of the key derivation. Argon2 counts memory in KiB, so
// 262144 means 256 MiB.
constexpr std::uint32_t kMaxMCost = 262144, kMaxTCost = 10, kMaxPCost = 8;

// Computes the key with libargon2, which handles any number of lanes and the optional secret
// input. The const_casts are there because the C struct takes mutable pointers; the default flags
// do not ask the library to clear password or secret, so the caller's buffers stay usable.
VaultResult<LockedKey> derive_with_libargon2(std::string_view password, std::span<const std::uint8_t> salt,
                                             const KdfParams& params, const LockedKey* key_file_key) {
    std::array<std::uint8_t, 32> out{};
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    // The key file's key enters as Argon2's secret input rather than being joined to the password,
    // so the same password with and without it gives unrelated keys.
    if (key_file_key) {
        ctx.secret = const_cast<std::uint8_t*>(key_file_key->bytes().data());
        ctx.secretlen = LockedKey::kSize;
    }
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost;
    ctx.lanes = params.p_cost;
    // Lanes change the resulting key, while threads only decide how many of them are computed at
    // once.
    ctx.threads = params.p_cost;
    // Has to stay the version libsodium's ARGON2ID13 stands for, or the two paths of derive_key
    // would produce different keys for the same vault.
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        wipe(out.data(), out.size());
        const std::string text = argon2_error_message(rc);
        const bool resources = rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_SALT_TOO_SHORT ||
                               rc == ARGON2_THREAD_FAIL || rc == ARGON2_OUTPUT_PTR_NULL;
        return std::unexpected(VaultError{resources ? VaultErrorKind::KeyDerivation : VaultErrorKind::ArgonParams, text});
    }
    return LockedKey::lock(out);
}

// libsodium's Argon2id is the same function for one lane without a secret input, and about
// twice as fast; parameters it would refuse go to libargon2 for its precise error.
bool sodium_can_derive(std::span<const std::uint8_t> salt, const KdfParams& params, const LockedKey* key_file_key) {
    // libsodium's call has no parameter for lanes or a secret and takes a salt of one fixed size.
    // One pass and 8 KiB are its own minimum for Argon2id.
    return !key_file_key && params.p_cost == 1 && params.t_cost >= 1 && params.m_cost >= 8 &&
           salt.size() == crypto_pwhash_SALTBYTES;
}

}  // namespace

namespace detail {
// Goes through libargon2 whatever the parameters, so for inputs that derive_key hands to libsodium
// it yields the same key from the other implementation.
VaultResult<LockedKey> derive_key_reference(std::string_view password, std::span<const std::uint8_t> salt,
                                            const KdfParams& params, const LockedKey* key_file_key) {
    return derive_with_libargon2(password, salt, params, key_file_key);
}
}  // namespace detail

VaultResult<LockedKey> derive_key(std::string_view password, std::span<const std::uint8_t> salt, const KdfParams& params,
                                  const LockedKey* key_file_key) {
    // Runs once, on the first call, and later calls reuse the result. sodium_init returns 1 when
    // the library was already initialised, hence the test for >= 0; after a failure each
    // derivation goes to libargon2.
    static const bool sodium_ready = sodium_init() >= 0;
    if (!sodium_ready || !sodium_can_derive(salt, params, key_file_key))
        return derive_with_libargon2(password, salt, params, key_file_key);
    std::array<std::uint8_t, 32> out{};
    // libsodium wants bytes where the parameters hold KiB: 65536 becomes 67108864. The cast comes
    // before the multiplication because in 32 bits 4194304 * 1024 would wrap to 0.
    if (crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt.data(), params.t_cost,
                      static_cast<std::size_t>(params.m_cost) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        wipe(out.data(), out.size());
        return std::unexpected(VaultError{VaultErrorKind::KeyDerivation, "Speicher für Argon2 nicht verfügbar"});
    }
    return LockedKey::lock(out);
}

// Builds the exact layout parse_key_file accepts: 8 header bytes, then the raw 32-byte key, with
// no encoding or checksum.
WipedBuffer key_file_bytes(std::span<const std::uint8_t, 32> key) {
    WipedBuffer bytes(40);
    bytes.append(kKeyFileHeader);
    bytes.append(key.data(), key.size());
    return bytes;
}

// The limit of 40 bytes is the exact size of a key file, so a larger file is reported as an
// invalid key file and not as an I/O error. A shorter one is read and then refused by
// parse_key_file.
VaultResult<LockedKey> read_key_file(const std::filesystem::path& path) {
    auto content = read_secret_file(path, 40);
    if (!content) {
        if (content.error().too_large) return std::unexpected(VaultError::of(VaultErrorKind::InvalidKeyFile));
        return std::unexpected(VaultError::io(content.error().text));
    }
    return parse_key_file(content->view());
}

VaultResult<LockedKey> parse_key_file(std::string_view content) {
    // The size is tested first, which is what makes the copy of 32 bytes from offset 8 stay within
    // the content.
    if (content.size() != 40 || content.substr(0, 8) != kKeyFileHeader)
        return std::unexpected(VaultError::of(VaultErrorKind::InvalidKeyFile));
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), content.data() + 8, 32);
    return LockedKey::lock(key);
}

// Every key is required, unknown keys are ignored. Read with the cursor rather than a document
// tree: the ciphertext string is most of the file.
Result<VaultEnvelope> parse_vault_envelope(std::string_view text) {
    JsonCursor r(text);
    VaultEnvelope env;
    std::string wrong;
    // Sets `wrong` only when the value is not a string at all. A string that starts properly but
    // is malformed leaves it empty, so the cursor's own error text is reported instead.
    auto text_field = [&](std::string& out, const char* key) {
        if (r.peek_is('"')) return r.string(out);
        wrong = key;
        return false;
    };
    // Here a failed read of any sort blames the field, including a number that does not fit 32
    // bits.
    auto u32_field = [&](std::uint32_t& out, const char* key) {
        if (r.integer(out)) return true;
        wrong = key;
        return false;
    };
    // The case numbers below are positions in this list, so the list and the switch must be
    // changed together. -1 stands for an unknown key; the default branch refuses a key that occurs
    // twice.
    KeySet kdf_keys{"algo", "m_cost", "t_cost", "p_cost", "salt"};
    auto read_kdf = [&] {
        return r.object([&](std::string_view key) {
            switch (kdf_keys.mark(key)) {
                case 0: return text_field(env.algo, "algo");
                case 1: return u32_field(env.params.m_cost, "m_cost");
                case 2: return u32_field(env.params.t_cost, "t_cost");
                case 3: return u32_field(env.params.p_cost, "p_cost");
                case 4: return text_field(env.salt, "salt");
                case -1: return r.skip_value();
                default: wrong = key; return false;
            }
        });
    };
    KeySet keys{"magic", "format", "kdf", "nonce", "ciphertext"};
    const bool ok = r.object([&](std::string_view key) {
        switch (keys.mark(key)) {
            case 0: return text_field(env.magic, "magic");
            case 1: return u32_field(env.format, "format");
            case 2:
                if (read_kdf()) return true;
                // Reached with nothing blamed and the cursor not failed when the value of `kdf` is
                // not an object; a more precise inner field name is kept.
                if (wrong.empty() && !r.failed()) wrong = "kdf";
                return false;
            case 3: return text_field(env.nonce, "nonce");
            case 4:
                // Normally yields a view into `text` without copying; the storage string is filled
                // only when the ciphertext contains escapes. The envelope must therefore not
                // outlive the text it was parsed from.
                if (r.peek_is('"')) return r.checked_later_string(env.ciphertext, env.ciphertext_storage);
                wrong = "ciphertext";
                return false;
            case -1: return r.skip_value();
            default: wrong = key; return false;
        }
    }) && r.at_end();
    if (!ok) {
        if (!wrong.empty()) return fail("JSON: Feld \"" + wrong + "\" ist ungültig oder doppelt");
        return fail(r.error_text());
    }
    // The ciphertext, most of the file, is base64, whose decoder refuses every other byte: the
    // text around it is what must be UTF-8.
    const bool inside = env.ciphertext.data() >= text.data() &&
                        env.ciphertext.data() + env.ciphertext.size() <= text.data() + text.size();
    // With 1000 bytes of text and a ciphertext of 690 bytes at offset 300, only bytes 0 to 299 and
    // 990 to 999 are checked. An unescaped copy lies outside the text and gives no such offsets,
    // so then the whole text is checked.
    const bool valid = inside ? is_valid_utf8(text.substr(0, static_cast<std::size_t>(env.ciphertext.data() - text.data()))) &&
                                    is_valid_utf8(text.substr(static_cast<std::size_t>(env.ciphertext.data() - text.data()) +
                                                              env.ciphertext.size()))
                              : is_valid_utf8(text);
    if (!valid) return fail("JSON: Datei ist kein gültiges UTF-8");
    // Checked after parsing because the fields may come in any order; the error names the first
    // missing one in the order listed here.
    for (const char* key : {"magic", "format", "kdf", "nonce", "ciphertext"})
        if (!keys.has(key)) return fail(std::string("JSON: Feld \"") + key + "\" fehlt");
    for (const char* key : {"algo", "m_cost", "t_cost", "p_cost", "salt"})
        if (!kdf_keys.has(key)) return fail(std::string("JSON: Feld \"kdf.") + key + "\" fehlt");
    return env;
}

namespace {

// The file read and its envelope checked, before any key is at hand.
struct ReadFile {
    // The envelope's ciphertext is usually a view into these bytes, so they have to stay in place
    // until it has been decoded.
    WipedBuffer bytes;
    VaultEnvelope env;
    std::vector<std::uint8_t> salt, nonce;
    // Empty when the stamp could not be taken, which does not make the read fail.
    std::optional<platform::FileStamp> stamp;
};

// A vault of a format and parameters this version reads, with its salt and nonce decoded.
VaultResult<void> check_fields(const VaultEnvelope& env, std::vector<std::uint8_t>& salt_out,
                               std::vector<std::uint8_t>& nonce_out) {
    if (env.magic != "KLVAULT") return std::unexpected(VaultError::format("Keine gültige Tresordatei"));
    if (env.format != 1 && env.format != 2)
        return std::unexpected(VaultError::format("Dateiformat " + std::to_string(env.format) +
                                                  " wird von dieser Version nicht unterstützt"));
    // Only the upper bounds are enforced here. Too small a value, such as an m_cost of 0, passes
    // and is refused by libargon2 during the derivation.
    if (env.algo != "argon2id" || env.params.m_cost > kMaxMCost || env.params.t_cost > kMaxTCost ||
        env.params.p_cost > kMaxPCost)
        return std::unexpected(VaultError::format("Nicht unterstützte Argon2id-Parameter"));
    auto salt = base64_decode(env.salt);
    if (!salt) return std::unexpected(VaultError::format(salt.error()));
    auto nonce = base64_decode(env.nonce);
    if (!nonce) return std::unexpected(VaultError::format(nonce.error()));
    // Later code copies kSaltSize bytes and takes a fixed-size nonce from these vectors without
    // asking again, so the exact sizes must be settled here.
    if (salt->size() != kSaltSize || nonce->size() != kNonceSize)
        return std::unexpected(VaultError::format("Ungültiger Salt oder ungültige Nonce"));
    salt_out = std::move(*salt);
    nonce_out = std::move(*nonce);
    return {};
}

// Needs no key. The ciphertext is still Base64 text in the returned buffer; decode_ciphertext has
// to run before decryption.
VaultResult<ReadFile> read_vault_envelope(const std::filesystem::path& path) {
    ReadFile read;
    // Taken before reading: a file replaced in between shows up as a changed stamp later, and
    // the nonce then tells that it is the version read here.
    if (auto stamp = platform::file_stamp(path)) read.stamp = *stamp;
    auto file = read_secret_file(path, kMaxVaultFileSize);
    if (!file) {
        if (file.error().too_large) return std::unexpected(VaultError::format("Datei ist zu groß (max. 32 MiB)"));
        return std::unexpected(VaultError::io(file.error().text));
    }
    read.bytes = std::move(*file);
    auto parsed = parse_vault_envelope(read.bytes.view());
    if (!parsed) return std::unexpected(VaultError::format(parsed.error()));
    read.env = std::move(*parsed);
    if (auto checked = check_fields(read.env, read.salt, read.nonce); !checked) return std::unexpected(checked.error());
    return read;
}

// What the key derivation needs of the file.
struct KeyInputs {
    std::uint32_t format = 0;
    KdfParams params;
    std::vector<std::uint8_t> salt;
    // Lets open_vault tell whether a key derived from the early guess also fits the file that was
    // finally read.
    bool operator==(const KeyInputs&) const = default;
};

KeyInputs key_inputs_of(const ReadFile& read) { return {read.env.format, read.env.params, read.salt}; }

// The key inputs from the file's first bytes, where this program writes them before the
// ciphertext, so that the derivation can start while the whole file is read beside it. Only a
// guess: the whole file decides, and a file laid out otherwise is read whole first.
std::optional<KeyInputs> early_key_inputs(const std::filesystem::path& path) {
    auto file = platform::LocalFile::open_for_reading(path);
    if (!file) return std::nullopt;
    std::array<std::uint8_t, 4096> start{};
    auto got = file->read_at(start, 0);
    if (!got) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(start.data()), *got);
    constexpr std::string_view kCiphertext = "\"ciphertext\": \"";
    // The search is for the exact spelling and spacing seal_vault writes. Another layout, or a
    // head longer than the 4096 bytes read, only loses the head start, because open_vault then
    // reads the whole file first.
    const auto at = text.find(kCiphertext);
    if (at == std::string_view::npos) return std::nullopt;
    // The envelope up to its ciphertext, closed after an empty one.
    auto env = parse_vault_envelope(std::string(text.substr(0, at + kCiphertext.size())) + "\"}");
    if (!env) return std::nullopt;
    // Takes only values the envelope owns; its ciphertext may be a view into the temporary text
    // above, which is gone by now.
    KeyInputs inputs{env->format, env->params, {}};
    std::vector<std::uint8_t> nonce;
    if (!check_fields(*env, inputs.salt, nonce)) return std::nullopt;
    return inputs;
}

// Decodes the ciphertext in place: its bytes go to the front of the file's own wiped buffer,
// behind the text still to be read, and turn into the plaintext there later. Nothing of it is
// secret before the decryption.
Result<std::size_t> decode_ciphertext(ReadFile& read) {
    // An escaped ciphertext was unescaped into the envelope's own string, which moved with it.
    if (!read.env.ciphertext_storage.empty()) read.env.ciphertext = read.env.ciphertext_storage;
    try {
        // Works in place because four characters become three bytes, so writing at the front
        // cannot overtake reading. Afterwards the envelope text in the buffer is overwritten,
        // which is why salt and nonce were decoded into vectors before.
        return base64_decode_into(read.env.ciphertext, read.bytes.data());
    } catch (...) {
        return fail("Tresor konnte nicht sicher eingelesen werden.");
    }
}

struct Decrypted {
    VaultData data;
    std::vector<std::string> renamed_projects;
};

// Decrypts the decoded ciphertext and checks the content, on stacks of their own: the decrypted
// vault passes through them. A large vault takes two threads: the second checks the tag, the
// first then decrypts, and each reads a part of the entries.
VaultResult<Decrypted> decrypt_vault_data(WipedBuffer& sealed, std::span<const std::uint8_t> nonce,
                                          const LockedKey& key) {
    constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // The subtraction below is unsigned and would wrap for input shorter than the tag. With the
    // 16-byte tag, 116 sealed bytes leave a plaintext of 100.
    if (sealed.size() < kTag || nonce.size() != kNonceSize) return std::unexpected(VaultError::of(VaultErrorKind::Decrypt));
    const std::size_t length = sealed.size() - kTag;
    // The tag follows the ciphertext directly and the additional data is empty; both must match
    // what seal_vault encrypts.
    PairedOpening opening({sealed.data(), length}, std::span<const std::uint8_t, kTag>(sealed.data() + length, kTag), {},
                          nonce.first<kNonceSize>(), key.bytes());
    VaultDataReading reading(std::string_view(reinterpret_cast<const char*>(sealed.data()), length));
    std::optional<VaultResult<VaultData>> outcome;
    std::vector<std::string> renamed_projects;
    auto decrypt = [&] {
        try {
            platform::PrivateStackThread second;
            const bool paired = reading.splits() && second.start("vault-read", [&] {
                if (opening.authenticate()) reading.read_back_half();
            });
            // No content is read unless opening succeeded. The back half has the same guard on its
            // own thread, where it waits for a valid tag.
            if (!(paired ? opening.decrypt() : opening.open_on_one_thread())) {
                outcome = std::unexpected(VaultError::of(VaultErrorKind::Decrypt));
                return;
            }
            // The content is large enough to split, but the second thread did not start, so the
            // reading has to be told not to count on it.
            if (reading.splits() && !paired) reading.without_back_half();
            auto data = reading.read();
            // The second thread is past the plaintext once read returned; it may still be
            // dropping what is left of its entries.
            sealed.clear();
            if (!data) {
                outcome = std::unexpected(VaultError::format(data.error()));
                return;
            }
            // May rename projects and drop dangling references in the data, so it runs before the
            // data is handed out and its list of renamings is kept beside it.
            auto valid = validate_after_read(*data);
            if (!valid) {
                outcome = std::unexpected(VaultError::format(valid.error()));
                return;
            }
            renamed_projects = std::move(*valid);
            outcome = std::move(*data);
        } catch (...) {
            // Exceptions end here instead of leaving the thread function. The empty outcome is
            // turned into a format error after the join.
            outcome.reset();
        }
    };
    platform::PrivateStackThread thread;
    if (!thread.start("vault-decrypt", decrypt))
        return std::unexpected(VaultError::io("Entschlüsselungs-Thread konnte nicht starten"));
    thread.join();
    // Covers the early returns above that leave before the buffer is cleared inside the thread.
    sealed.clear();
    if (!outcome) return std::unexpected(VaultError::format("Tresor konnte nicht sicher eingelesen werden."));
    if (!*outcome) return std::unexpected(outcome->error());
    return Decrypted{std::move(**outcome), std::move(renamed_projects)};
}

}  // namespace

VaultResult<UnlockedVault> open_vault(const std::filesystem::path& path, std::string_view password,
                                      const std::optional<std::filesystem::path>& key_file,
                                      std::optional<platform::FileLock> lock) {
    // The heap prepared beside the key derivation stays for the entries.
    platform::keep_freed_heap();
    // A failure closes the lock handle with `lock` going out of scope.
    std::optional<VaultResult<ReadFile>> read;
    // Without usable early inputs the file is read whole right away, and the comparison further
    // down then finds nothing changed.
    std::optional<KeyInputs> inputs = early_key_inputs(path);
    if (!inputs) {
        read = read_vault_envelope(path);
        if (!*read) return std::unexpected(read->error());
        inputs = key_inputs_of(**read);
    }
    // Beside the key derivation: the ciphers loaded, the whole file read, unless it was already,
    // its ciphertext decoded, and the heap the entries will take faulted in (about twice the
    // plaintext), which costs more than reading them where page faults are dear.
    Result<std::size_t> decoded = 0;
    auto beside = [&] {
        PairedOpening::prepare();
        if (!read) read = read_vault_envelope(path);
        if (*read) decoded = decode_ciphertext(**read);
        if (decoded) platform::prepare_heap(2 * *decoded);
    };
    std::optional<std::jthread> reader;
    try {
        reader.emplace(beside);
    } catch (const std::system_error&) {
        beside();  // no second thread: one after the other
    }
    // Format 1 gives an empty optional, meaning no key file takes part, even if the caller passed
    // a path. Format 2 cannot be opened without one.
    auto key_file_for = [&](std::uint32_t format) -> VaultResult<std::optional<LockedKey>> {
        if (format != 2) return std::nullopt;
        if (!key_file) return std::unexpected(VaultError::of(VaultErrorKind::KeyFileRequired));
        return read_key_file(*key_file);
    };
    // A key file error is passed through before Argon2 runs, so a missing key file does not cost a
    // derivation.
    auto derive = [&](const VaultResult<std::optional<LockedKey>>& file_key) -> VaultResult<LockedKey> {
        if (!file_key) return std::unexpected(file_key.error());
        return derive_key(password, inputs->salt, inputs->params, *file_key ? &**file_key : nullptr);
    };
    auto key_file_key = key_file_for(inputs->format);
    auto key = derive(key_file_key);
    // Destroying the jthread joins it. `read` and `decoded` are written by that thread and must
    // not be touched before this point.
    reader.reset();
    // In the order of the file's own checks: the file, the key file, the ciphertext, the key.
    if (!*read) return std::unexpected(read->error());
    // The format may have changed along with the salt or parameters, so the key file is decided
    // anew too and not just the key derived again.
    if (KeyInputs whole = key_inputs_of(**read); whole != *inputs) {
        inputs = std::move(whole);  // replaced after its first bytes were read
        key_file_key = key_file_for(inputs->format);
        key = derive(key_file_key);
    }
    if (!key_file_key) return std::unexpected(key_file_key.error());
    if (!decoded) return std::unexpected(VaultError::format(decoded.error()));
    if (!key) return std::unexpected(key.error());
    ReadFile& file = **read;
    file.bytes.set_filled(*decoded);
    // The view points into bytes that decoding has overwritten; it and any unescaped copy are
    // dropped before decryption.
    file.env.ciphertext = {};
    std::string().swap(file.env.ciphertext_storage);

    auto decrypted = decrypt_vault_data(file.bytes, file.nonce, *key);
    if (!decrypted) return std::unexpected(decrypted.error());

    UnlockedVault vault{std::move(*key), std::move(lock), std::move(decrypted->data), std::move(*key_file_key),
                        path, {}, file.env.params, std::move(decrypted->renamed_projects)};
    std::memcpy(vault.salt.data(), file.salt.data(), kSaltSize);
    // Taken from the data as validated, so renamings made while opening are part of the base and
    // do not count as later changes.
    vault.base = MergeBase::of(vault.data);
    // The stamp gives a cheap first sign of a changed file; the nonce, drawn anew by each
    // seal_vault, identifies the version itself.
    vault.seen = SeenFile{file.stamp, file.env.nonce};
    return vault;
}

// Reads another version of an open vault's file without running Argon2 again. Projects renamed
// during validation are not reported to the caller here.
VaultResult<VaultVersion> open_version_with_key(const std::filesystem::path& path, const UnlockedVault& vault) {
    auto read = read_vault_envelope(path);
    if (!read) return std::unexpected(read.error());
    // The key depends on exactly these values besides password and key file. If one differs, the
    // held key cannot fit, and KeyChanged tells the caller to ask for a password instead of
    // reporting damage.
    if (read->env.format != vault.format() || read->env.params != vault.params ||
        std::memcmp(read->salt.data(), vault.salt.data(), kSaltSize) != 0)
        return std::unexpected(VaultError::of(VaultErrorKind::KeyChanged));
    auto decoded = decode_ciphertext(*read);
    if (!decoded) return std::unexpected(VaultError::format(decoded.error()));
    read->bytes.set_filled(*decoded);
    auto decrypted = decrypt_vault_data(read->bytes, read->nonce, vault.key);
    if (!decrypted) return std::unexpected(decrypted.error());
    return VaultVersion{std::move(decrypted->data), SeenFile{read->stamp, read->env.nonce}};
}

// Derives the key from the file's own salt and parameters and returns both with it, so the caller
// can go on using that key. The steps run one after another, and the key file comes as a key
// already read.
VaultResult<RekeyedVersion> open_vault_rekeyed(const std::filesystem::path& path, std::string_view password,
                                               const LockedKey* key_file_key) {
    auto read = read_vault_envelope(path);
    if (!read) return std::unexpected(read.error());
    if (read->env.format == 2 && !key_file_key) return std::unexpected(VaultError::of(VaultErrorKind::KeyFileRequired));
    auto key = derive_key(password, read->salt, read->env.params, read->env.format == 2 ? key_file_key : nullptr);
    if (!key) return std::unexpected(key.error());
    auto decoded = decode_ciphertext(*read);
    if (!decoded) return std::unexpected(VaultError::format(decoded.error()));
    read->bytes.set_filled(*decoded);
    auto decrypted = decrypt_vault_data(read->bytes, read->nonce, *key);
    if (!decrypted) return std::unexpected(decrypted.error());
    RekeyedVersion opened{VaultVersion{std::move(decrypted->data), SeenFile{read->stamp, read->env.nonce}},
                          std::move(*key), {}, read->env.params};
    std::memcpy(opened.salt.data(), read->salt.data(), kSaltSize);
    return opened;
}

// Reads and checks the whole envelope but needs no key. The result is the Base64 text, the same
// form SeenFile holds, so the two compare directly.
VaultResult<std::string> read_vault_nonce(const std::filesystem::path& path) {
    auto read = read_vault_envelope(path);
    if (!read) return std::unexpected(read.error());
    return read->env.nonce;
}

// Returns the complete file text and writes nothing to disk. The caller must pass the salt,
// parameters and format the key was derived with, because they are stored as given and the next
// opening derives from them.
VaultResult<std::string> seal_vault(const VaultData& data, const LockedKey& key, const Salt& salt,
                                    const KdfParams& params, std::uint32_t format) {
    if (auto valid = validate_for_save(data); !valid) return std::unexpected(VaultError::format(valid.error()));
    auto plain = serialize_vault_data(data);
    if (!plain) return std::unexpected(plain.error());
    if (plain->size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(VaultError::of(VaultErrorKind::Encrypt));

    std::array<std::uint8_t, kNonceSize> nonce{};
    if (auto ok = platform::fill_random(nonce); !ok) return std::unexpected(VaultError::of(VaultErrorKind::Encrypt));
    const std::size_t length = plain->size();
    // Makes room for the tag behind the text. The length is taken before, since size() includes
    // the tag from here on, and the pointers are fetched after, since growing may move the buffer.
    plain->resize(length + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // Encrypts in place, so the serialized plaintext is overwritten by its ciphertext and no
    // second buffer is needed.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(plain->data(), plain->data() + length, nullptr,
                                                             plain->data(), length, nullptr, 0, nullptr, nonce.data(),
                                                             key.bytes().data()) != 0)
        return std::unexpected(VaultError::of(VaultErrorKind::Encrypt));

    const std::string head = "{\n  \"magic\": \"KLVAULT\",\n  \"format\": " + std::to_string(format) +
                             ",\n  \"kdf\": {\n    \"algo\": \"argon2id\",\n    \"m_cost\": " +
                             std::to_string(params.m_cost) + ",\n    \"t_cost\": " + std::to_string(params.t_cost) +
                             ",\n    \"p_cost\": " + std::to_string(params.p_cost) + ",\n    \"salt\": \"" +
                             base64_encode(salt) + "\"\n  },\n  \"nonce\": \"" + base64_encode(nonce) +
                             "\",\n  \"ciphertext\": \"";
    constexpr std::string_view tail = "\"\n}";
    // The same limit read_vault_envelope applies, so a file that could not be opened again is
    // refused before it is built. Base64 adds a third: 32 MiB of file hold a little under 24 MiB
    // of content.
    const std::size_t encoded = base64_encoded_size(plain->size());
    if (head.size() + encoded + tail.size() > kMaxVaultFileSize)
        return std::unexpected(VaultError::format("Tresordatei wäre zu groß (max. 32 MiB)"));
    std::string file;
    file.reserve(head.size() + encoded + tail.size());
    file += head;
    // Opens a gap of the exact encoded size so that the Base64 text is written straight into the
    // file string.
    file.resize(head.size() + encoded);
    base64_encode_to(plain->bytes(), file.data() + head.size());
    file += tail;
    return file;
}

// Derives the key again at full Argon2 cost with the key file's key from the open vault, so only
// the password is put to the test. A failed derivation keeps its own error and is not reported as
// a wrong password.
VaultResult<void> verify_master_password(const UnlockedVault& vault, std::string_view password) {
    auto key = derive_key(password, vault.salt, vault.params, vault.key_file_key ? &*vault.key_file_key : nullptr);
    if (!key) return std::unexpected(key.error());
    // Compares in constant time, so the duration does not depend on how many leading bytes match.
    if (sodium_memcmp(key->bytes().data(), vault.key.bytes().data(), LockedKey::kSize) != 0)
        return std::unexpected(VaultError::of(VaultErrorKind::WrongPassword));
    return {};
}

}  // namespace kelvara
