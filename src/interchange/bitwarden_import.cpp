/*
 * Turns a Bitwarden JSON export into the import model in two stages: a parse into an Export, then
 * a mapping of its items through ImportBuilder. A password-protected export is parsed twice. The
 * outer object supplies the salt, the key derivation settings and two encrypted strings; once the
 * keys are derived, the validation string is opened to test the password, then the data string,
 * whose plaintext goes through the same parser. The parsing callbacks share one cursor, so a
 * callback has to consume the value of the key it is given.
 */
#include "interchange/bitwarden_import.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <ctime>
#include <cstring>
#include <map>

#include "interchange/import_builder.hpp"
#include "interchange/kdbx_format.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "vault/json_cursor.hpp"

namespace kelvara {
namespace {

struct Field {
    std::string name;
    WipedBuffer value;
};

// One list element as the file gives it, with dates still as text and secrets in wiped buffers.
// Without a type in the file, type stays 0, which build matches to no known type and reports as
// skipped with "(0)".
struct Item {
    int type = 0;
    std::string folder;
    std::string name, username;
    std::vector<std::string> uris;
    WipedBuffer notes, password, totp, ssh_private_key;
    std::vector<Field> fields;
    std::string created, updated;
};

// Serves both layers of an export: the outer object of a protected one fills the salt, KDF
// settings and encrypted strings, while a plain or decrypted one fills folders (id to name) and
// items.
struct Export {
    bool encrypted = false, password_protected = false;
    std::string salt, validation, data;
    int kdf_type = 0;
    std::uint32_t iterations = 0, memory = 0, parallelism = 0;
    std::map<std::string, std::string> folders;
    std::vector<Item> items;
    bool has_items = false;
};

// A null succeeds and leaves the target untouched, so a null and an absent key look the same to
// build: both leave the member's default.
bool text(JsonCursor& r, std::string& out) { return r.null_next() || r.string(out); }
bool secret_text(JsonCursor& r, WipedBuffer& out) { return r.null_next() || r.string(out); }
// Whatever does not begin with t must be the literal false; null gets no allowance here, unlike in
// text and number.
bool boolean(JsonCursor& r, bool& out) {
    if (r.peek_is('t')) return out = true, r.consume_literal("true");
    return out = false, r.consume_literal("false");
}
template <class Int>
bool number(JsonCursor& r, Int& out) {
    return r.null_next() || r.integer(out);
}

// Fills the item in place as keys arrive, in whatever order the file has them. Returning false
// from a callback reports a failed read, and unknown keys are skipped so that newer exports still
// load.
bool read_item(JsonCursor& r, Item& item) {
    return r.object([&](std::string_view key) {
        if (key == "type") return number(r, item.type);
        if (key == "folderId") return text(r, item.folder);
        if (key == "name") return text(r, item.name);
        if (key == "notes") return secret_text(r, item.notes);
        if (key == "creationDate") return text(r, item.created);
        if (key == "revisionDate") return text(r, item.updated);
        if (key == "fields") {
            if (r.null_next()) return true;
            return r.array([&] {
                Field f;
                bool ok = r.object([&](std::string_view k) {
                    if (k == "name") return text(r, f.name);
                    if (k == "value") return secret_text(r, f.value);
                    return r.skip_value();
                });
                // A field enters the list only once its whole object was read.
                if (ok) item.fields.push_back(std::move(f));
                return ok;
            });
        }
        if (key == "login") {
            if (r.null_next()) return true;
            return r.object([&](std::string_view k) {
                if (k == "username") return text(r, item.username);
                if (k == "password") return secret_text(r, item.password);
                if (k == "totp") return secret_text(r, item.totp);
                if (k == "uris") {
                    if (r.null_next()) return true;
                    return r.array([&] {
                        return r.object([&](std::string_view u) {
                            if (u != "uri") return r.skip_value();
                            std::string uri;
                            if (!text(r, uri)) return false;
                            // Dropping empty addresses here lets build take the front of the list
                            // as the main URL.
                            if (!uri.empty()) item.uris.push_back(std::move(uri));
                            return true;
                        });
                    });
                }
                return r.skip_value();
            });
        }
        if (key == "sshKey") {
            if (r.null_next()) return true;
            return r.object([&](std::string_view k) {
                if (k == "privateKey") return secret_text(r, item.ssh_private_key);
                return r.skip_value();
            });
        }
        return r.skip_value();
    });
}

Result<Export> read_export(std::string_view json) {
    // Runs for the decrypted inner text too, since that passes through this function as well.
    if (!is_valid_utf8(json)) return fail("Bitwarden-Export: die Datei ist kein gültiges UTF-8");
    JsonCursor r(json);
    Export e;
    const bool ok = r.object([&](std::string_view key) {
        if (key == "encrypted") return boolean(r, e.encrypted);
        if (key == "passwordProtected") return boolean(r, e.password_protected);
        if (key == "salt") return text(r, e.salt);
        if (key == "kdfType") return number(r, e.kdf_type);
        if (key == "kdfIterations") return number(r, e.iterations);
        if (key == "kdfMemory") return number(r, e.memory);
        if (key == "kdfParallelism") return number(r, e.parallelism);
        if (key == "encKeyValidation_DO_NOT_EDIT") return text(r, e.validation);
        if (key == "data") return text(r, e.data);
        if (key == "folders") {
            if (r.null_next()) return true;
            return r.array([&] {
                std::string id, name;
                bool done = r.object([&](std::string_view k) {
                    if (k == "id") return text(r, id);
                    if (k == "name") return text(r, name);
                    return r.skip_value();
                });
                // Folders with a null id land under the empty key, which build does not look up
                // because it skips items with an empty folder. A repeated id keeps the last name.
                e.folders[id] = name;
                return done;
            });
        }
        if (key == "items") {
            // Set before the null check, so "items": null counts as an empty list; a plain export
            // lacking the key altogether is refused by import_bitwarden_json.
            e.has_items = true;
            if (r.null_next()) return true;
            return r.array([&] {
                // The item is created in the list first and then filled there. A failed read can
                // leave it half filled, but read_export then returns an error and the whole Export
                // is dropped.
                e.items.emplace_back();
                return read_item(r, e.items.back());
            });
        }
        return r.skip_value();
    });
    // Text after the closing brace is an error as well, so two documents in one file are not half
    // imported.
    if (!ok || !r.at_end()) return fail("Bitwarden-Export: " + r.error_text());
    return e;
}

// Reads the first 19 characters as UTC and ignores the rest: "1970-01-02T00:00:00.000Z" gives
// 86400. Short or unreadable text gives 0, which ImportBuilder::base_entry takes as "no time
// known".
std::int64_t iso_time(const std::string& text) {
    std::tm tm{};
    if (text.size() < 19 || !strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

// The export key: PBKDF2-SHA256 over the salt's text, or Argon2id over its SHA-256; then
// HKDF-Expand into an encryption and a MAC key.
struct Keys {
    WipedBuffer enc, mac;
};

Result<Keys> derive_keys(const Export& e, std::string_view password) {
    WipedBuffer master;
    master.resize(32);
    if (e.kdf_type == 0) {
        // The count comes from the file, so it is bounded before any work is done; the upper limit
        // also keeps the cast to int below exact.
        if (e.iterations < 5000 || e.iterations > 2000000) return fail("Bitwarden-Export: ungültige PBKDF2-Rundenzahl");
        if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(e.salt.data()), static_cast<int>(e.salt.size()),
                              static_cast<int>(e.iterations), EVP_sha256(), 32, master.data()) != 1)
            return fail("PBKDF2 fehlgeschlagen");
    } else if (e.kdf_type == 1) {
        // Memory is counted in MiB here, while Argon2 takes KiB: 64 becomes 65536 below. The limit
        // of 1024 means at most 1 GiB is requested, and the product fits 32 bits.
        if (e.iterations < 1 || e.iterations > 10 || e.memory < 15 || e.memory > 1024 || e.parallelism < 1 || e.parallelism > 16)
            return fail("Bitwarden-Export: ungültige Argon2id-Parameter");
        // Hashing gives Argon2 a salt of 32 bytes whatever the length of the text; the library
        // refuses salts under 8 bytes.
        std::array<std::uint8_t, 32> salt{};
        crypto_hash_sha256(salt.data(), reinterpret_cast<const std::uint8_t*>(e.salt.data()), e.salt.size());
        const int rc = argon2id_hash_raw(e.iterations, e.memory * 1024, e.parallelism, password.data(), password.size(),
                                         salt.data(), salt.size(), master.data(), 32);
        if (rc != ARGON2_OK) return fail(std::string("Argon2 fehlgeschlagen: ") + argon2_error_message(rc));
    } else {
        return fail("Bitwarden-Export: unbekanntes Schlüsselableitungsverfahren " + std::to_string(e.kdf_type));
    }
    // One HMAC over the label and the byte 1 is the first HKDF-Expand block. Its 32 bytes are
    // exactly the key length wanted, so no further block is needed. The differing labels make the
    // two keys differ.
    auto expand = [&](const char* info) {
        WipedBuffer out;
        out.resize(32);
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, master.data(), master.size());
        crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(info), std::strlen(info));
        const std::uint8_t one = 1;
        crypto_auth_hmacsha256_update(&st, &one, 1);
        crypto_auth_hmacsha256_final(&st, out.data());
        // The state was set up from the master key, so it is wiped before the stack space is
        // reused.
        sodium_memzero(&st, sizeof st);
        return out;
    };
    return Keys{expand("enc"), expand("mac")};
}

// "2.<iv>|<ciphertext>|<mac>": AES-256-CBC, HMAC-SHA256 over IV and ciphertext.
Result<WipedBuffer> open_enc_string(std::string_view text, const Keys& keys, bool& mac_failed) {
    mac_failed = false;
    if (!text.starts_with("2.")) return fail("Bitwarden-Export: unbekannte Verschlüsselung der Daten");
    text.remove_prefix(2);
    // For "2.AA|BB|CC" the prefix is gone by now, so the bars are at 2 and 5: the IV is "AA", the
    // ciphertext starts at 3 with length 2, and the MAC starts at 6.
    const auto bar1 = text.find('|'), bar2 = text.find('|', bar1 == std::string_view::npos ? 0 : bar1 + 1);
    if (bar1 == std::string_view::npos || bar2 == std::string_view::npos) return fail("Bitwarden-Export: Daten sind beschädigt");
    auto iv = base64_decode(text.substr(0, bar1));
    auto ct = base64_decode(text.substr(bar1 + 1, bar2 - bar1 - 1));
    auto mac = base64_decode(text.substr(bar2 + 1));
    // The comparison below reads 32 bytes from the decoded MAC, so its length has to be settled
    // first; 16 is the AES block size the IV must have.
    if (!iv || !ct || !mac || iv->size() != 16 || mac->size() != 32) return fail("Bitwarden-Export: Daten sind beschädigt");
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, keys.mac.data(), keys.mac.size());
    crypto_auth_hmacsha256_update(&st, iv->data(), iv->size());
    crypto_auth_hmacsha256_update(&st, ct->data(), ct->size());
    std::array<std::uint8_t, 32> expected{};
    crypto_auth_hmacsha256_final(&st, expected.data());
    // The MAC is checked before decryption, in constant time. A wrong password gives a different
    // MAC key and so ends here, which is why the message speaks of the password.
    if (sodium_memcmp(expected.data(), mac->data(), 32) != 0) {
        mac_failed = true;
        return fail("Falsches Passwort für den Bitwarden-Export");
    }
    auto plain = kdbx::aes256_cbc(keys.enc.bytes(), *iv, *ct, false);
    if (!plain) return fail("Bitwarden-Export: Daten sind beschädigt");
    return plain;
}

// The record's kind is left unset, so ImportBuilder::add decides from the content what entries
// come out. Unsupported types are listed with a reason and do not stop the import.
Result<ImportedData> build(const Export& e, std::int64_t now) {
    ImportBuilder builder("Bitwarden (JSON)", now);
    for (const auto& item : e.items) {
        if (item.type == 3 || item.type == 4) {
            builder.skip(item.name, item.type == 3 ? "Zahlungskarten werden nicht übernommen" : "Identitäten werden nicht übernommen");
            continue;
        }
        if (item.type != 1 && item.type != 2 && item.type != 5) {
            builder.skip(item.name, "Unbekannte Art von Eintrag (" + std::to_string(item.type) + ")");
            continue;
        }
        ImportRecord r;
        r.title = item.name;
        r.username = item.username;
        if (!item.uris.empty()) r.url = item.uris.front();
        r.password.append(item.password.view());
        r.notes.append(item.notes.view());
        r.totp.append(item.totp.view());
        r.ssh_private_key.append(item.ssh_private_key.view());
        r.created = iso_time(item.created);
        r.updated = iso_time(item.updated);
        // Shared by the extra addresses and the custom fields, so the blank line after the notes
        // appears once. With three addresses the first is the URL and the others become "URL 2"
        // and "URL 3".
        bool first = true;
        for (std::size_t i = 1; i < item.uris.size(); ++i) append_note_field(r.notes, first, "URL " + std::to_string(i + 1), item.uris[i]);
        for (const auto& f : item.fields)
            if (!f.value.empty()) append_note_field(r.notes, first, f.name.empty() ? "Feld" : f.name, f.value.view());
        if (!item.folder.empty()) {
            auto found = e.folders.find(item.folder);
            // An item pointing to a folder the file does not list is still imported, just without
            // a project.
            if (found != e.folders.end()) {
                // Nested folders are named "Eltern/Kind".
                std::string path;
                std::string_view rest = found->second;
                // Empty parts vanish: "Arbeit/ /Server/" gives "Arbeit", a blank that is dropped,
                // then "Server", so the path is "Arbeit / Server". Without a further slash, the
                // part is the whole remainder.
                while (!rest.empty()) {
                    const auto slash = rest.find('/');
                    const std::string_view part = trim(rest.substr(0, slash));
                    if (!part.empty()) path += (path.empty() ? "" : " / ") + std::string(part);
                    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
                }
                if (!path.empty()) {
                    auto id = builder.project(path);
                    if (!id) return std::unexpected(id.error());
                    r.project_id = *id;
                }
            }
        }
        // A bad key or code only reaches the skipped list inside add; an error returned here ends
        // the whole import.
        if (auto added = builder.add(r); !added) return std::unexpected(added.error());
    }
    return builder.finish();
}

}  // namespace

// A cheap look at the first 4096 bytes without parsing; a file whose telling keys both come later
// is not recognized.
bool is_bitwarden_json(std::string_view text) {
    const std::string_view head = text.substr(0, 4096);
    return trim(head).starts_with("{") && (head.find("\"encrypted\"") != std::string_view::npos || head.find("\"items\"") != std::string_view::npos);
}

// Parses the complete file. Text that fails to parse and exports tied to the account key both
// answer false, so the import itself reports the reason without a password being asked for.
bool bitwarden_needs_password(std::string_view text) {
    auto e = read_export(text);
    return e && e->encrypted && e->password_protected;
}

Result<ImportedData> import_bitwarden_json(std::string_view text, std::string_view password, std::int64_t now) {
    auto e = read_export(text);
    if (!e) return std::unexpected(e.error());
    if (!e->encrypted) {
        if (!e->has_items) return fail("Bitwarden-Export: die Liste „items“ fehlt");
        return build(*e, now);
    }
    if (!e->password_protected)
        return fail("Dieser Bitwarden-Export ist mit dem Kontoschlüssel verschlüsselt und außerhalb von Bitwarden nicht "
                    "lesbar: bitte als „.json (Passwortgeschützt)“ oder unverschlüsselt exportieren");
    if (password.empty()) return fail("Bitte das Passwort des Bitwarden-Exports eingeben");
    auto keys = derive_keys(*e, password);
    if (!keys) return std::unexpected(keys.error());
    bool mac_failed = false;
    // Opened just for its MAC check; the plaintext is not used. A wrong password is thus reported
    // before the much larger data string is decoded.
    if (auto check = open_enc_string(e->validation, *keys, mac_failed); !check) return std::unexpected(check.error());
    auto plain = open_enc_string(e->data, *keys, mac_failed);
    if (!plain) return std::unexpected(plain.error());
    auto inner = read_export(plain->view());
    if (!inner) return std::unexpected(inner.error());
    // One layer of encryption is handled, so the inner object has to be plain.
    if (inner->encrypted) return fail("Bitwarden-Export: verschachtelte Verschlüsselung wird nicht unterstützt");
    return build(*inner, now);
}

}  // namespace kelvara
