#include "interchange/onepux_import.hpp"

#include <sodium.h>
#include <zip.h>

#include <cstring>
#include <memory>

#include "interchange/import_builder.hpp"
#include "remote/ssh_keys.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "vault/json_cursor.hpp"

namespace kelvara {
namespace {

// A field of an item's sections: its title (or id) and its value as text.
struct Field {
    std::string id, title;
    std::string kind;  // the value's type: "string", "concealed", "totp", "sshKey", …
    WipedBuffer value;
};

struct Item {
    std::string title, url, state, category;
    bool trashed = false;
    std::vector<std::string> urls, tags;
    std::int64_t created = 0, updated = 0;
    WipedBuffer notes, password;
    std::vector<Field> login_fields;  // id holds the designation ("username", "password")
    std::vector<Field> fields;
};

struct Vault {
    std::string name;
    std::vector<Item> items;
};

bool text(JsonCursor& r, std::string& out) { return r.null_next() || r.string(out); }
bool secret_text(JsonCursor& r, WipedBuffer& out) { return r.null_next() || r.string(out); }
bool boolean(JsonCursor& r, bool& out) {
    if (r.null_next()) return out = false, true;
    if (r.peek_is('t')) return out = true, r.consume_literal("true");
    return out = false, r.consume_literal("false");
}
bool number(JsonCursor& r, std::int64_t& out) { return r.null_next() || r.integer(out); }

// A number, string or object member as text: dates and months as their digits, an e-mail
// object by its address, an address by its parts.
bool value_text(JsonCursor& r, WipedBuffer& out) {
    if (r.null_next()) return true;
    if (r.peek_is('"')) return r.string(out);
    if (r.peek_is('t') || r.peek_is('f')) {
        bool b = false;
        if (!boolean(r, b)) return false;
        out.append(b ? "ja" : "nein");
        return true;
    }
    if (r.peek_is('{')) {
        return r.object([&](std::string_view) {
            WipedBuffer part;
            if (!value_text(r, part)) return false;
            if (!part.empty()) {
                if (!out.empty()) out.append(", ");
                out.append(part.view());
            }
            return true;
        });
    }
    if (r.peek_is('[')) return r.skip_value();
    std::int64_t n = 0;
    if (!r.integer(n)) return false;
    out.append(std::to_string(n));
    return true;
}

bool read_field_value(JsonCursor& r, Field& f) {
    if (r.null_next()) return true;
    return r.object([&](std::string_view kind) {
        f.kind = std::string(kind);
        if (kind == "sshKey") {
            if (r.null_next()) return true;
            return r.object([&](std::string_view k) {
                if (k == "privateKey") return secret_text(r, f.value);
                return r.skip_value();
            });
        }
        if (kind == "file") return r.skip_value();
        return value_text(r, f.value);
    });
}

bool read_details(JsonCursor& r, Item& item) {
    if (r.null_next()) return true;
    return r.object([&](std::string_view key) {
        if (key == "notesPlain") return secret_text(r, item.notes);
        if (key == "password") return secret_text(r, item.password);
        if (key == "loginFields") {
            if (r.null_next()) return true;
            return r.array([&] {
                Field f;
                const bool ok = r.object([&](std::string_view k) {
                    if (k == "value") return secret_text(r, f.value);
                    if (k == "name") return text(r, f.title);
                    if (k == "designation") return text(r, f.id);
                    if (k == "fieldType") return text(r, f.kind);
                    return r.skip_value();
                });
                if (ok) item.login_fields.push_back(std::move(f));
                return ok;
            });
        }
        if (key == "sections") {
            if (r.null_next()) return true;
            return r.array([&] {
                return r.object([&](std::string_view k) {
                    if (k != "fields") return r.skip_value();
                    if (r.null_next()) return true;
                    return r.array([&] {
                        Field f;
                        const bool ok = r.object([&](std::string_view fk) {
                            if (fk == "title") return text(r, f.title);
                            if (fk == "id") return text(r, f.id);
                            if (fk == "value") return read_field_value(r, f);
                            return r.skip_value();
                        });
                        if (ok) item.fields.push_back(std::move(f));
                        return ok;
                    });
                });
            });
        }
        return r.skip_value();
    });
}

bool read_overview(JsonCursor& r, Item& item) {
    if (r.null_next()) return true;
    return r.object([&](std::string_view key) {
        if (key == "title") return text(r, item.title);
        if (key == "url") return text(r, item.url);
        if (key == "tags") {
            if (r.null_next()) return true;
            return r.array([&] {
                std::string tag;
                if (!text(r, tag)) return false;
                if (!trim(tag).empty()) item.tags.emplace_back(trim(tag));
                return true;
            });
        }
        if (key == "urls") {
            if (r.null_next()) return true;
            return r.array([&] {
                return r.object([&](std::string_view k) {
                    if (k != "url") return r.skip_value();
                    std::string url;
                    if (!text(r, url)) return false;
                    if (!trim(url).empty()) item.urls.emplace_back(trim(url));
                    return true;
                });
            });
        }
        return r.skip_value();
    });
}

bool read_item(JsonCursor& r, Item& item) {
    return r.object([&](std::string_view key) {
        if (key == "createdAt") return number(r, item.created);
        if (key == "updatedAt") return number(r, item.updated);
        if (key == "state") return text(r, item.state);
        if (key == "trashed") return boolean(r, item.trashed);
        if (key == "categoryUuid") return text(r, item.category);
        if (key == "details") return read_details(r, item);
        if (key == "overview") return read_overview(r, item);
        return r.skip_value();
    });
}

bool read_vault(JsonCursor& r, Vault& vault) {
    return r.object([&](std::string_view key) {
        if (key == "attrs") {
            if (r.null_next()) return true;
            return r.object([&](std::string_view k) {
                if (k == "name") return text(r, vault.name);
                return r.skip_value();
            });
        }
        if (key == "items") {
            if (r.null_next()) return true;
            return r.array([&] {
                vault.items.emplace_back();
                return read_item(r, vault.items.back());
            });
        }
        return r.skip_value();
    });
}

Result<std::vector<Vault>> read_export_data(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("1Password-Export: export.data ist kein gültiges UTF-8");
    JsonCursor r(text);
    std::vector<Vault> vaults;
    bool has_accounts = false;
    const bool ok = r.object([&](std::string_view key) {
        if (key != "accounts") return r.skip_value();
        has_accounts = true;
        if (r.null_next()) return true;
        return r.array([&] {
            return r.object([&](std::string_view k) {
                if (k != "vaults") return r.skip_value();
                if (r.null_next()) return true;
                return r.array([&] {
                    vaults.emplace_back();
                    return read_vault(r, vaults.back());
                });
            });
        });
    });
    if (!ok || !r.at_end()) return fail("1Password-Export: " + r.error_text());
    if (!has_accounts) return fail("1Password-Export: die Liste „accounts“ fehlt");
    return vaults;
}

std::string_view category_name(std::string_view uuid) {
    if (uuid == "002") return "Kreditkarten";
    if (uuid == "004") return "Identitäten";
    if (uuid == "006") return "Dokumente";
    if (uuid == "100") return "Softwarelizenzen";
    if (uuid == "101") return "Bankkonten";
    if (uuid == "102") return "Datenbanken";
    if (uuid == "103") return "Führerscheine";
    if (uuid == "104") return "Jagd- und Angelscheine";
    if (uuid == "105") return "Mitgliedschaften";
    if (uuid == "106") return "Reisepässe";
    if (uuid == "107") return "Bonusprogramme";
    if (uuid == "108") return "Sozialversicherungsnummern";
    if (uuid == "109") return "WLAN-Router";
    if (uuid == "111") return "E-Mail-Konten";
    if (uuid == "113") return "Krankenakten";
    if (uuid == "115") return "Krypto-Wallets";
    return {};
}

// "ssh://user@host:22", "host:22", "https://host/…" or "host": the host, its port and a user.
void server_address(std::string_view url, ImportRecord& r) {
    url = trim(url);
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        if (r.username.empty()) r.username = std::string(url.substr(0, at));
        url.remove_prefix(at + 1);
    }
    r.port = 22;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        r.host = std::string(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        if (close != std::string_view::npos && url.substr(close + 1).starts_with(':'))
            if (auto p = parse_port_number(url.substr(close + 2))) r.port = *p;
        return;
    }
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && url.find(':', colon + 1) == std::string_view::npos) {
        if (auto p = parse_port_number(url.substr(colon + 1))) r.port = *p;
        url = url.substr(0, colon);
    }
    r.host = std::string(url);
}

// 1Password hands out Ed25519 keys as PKCS#8 ("BEGIN PRIVATE KEY"); our SSH keys are OpenSSH
// texts, so the seed is taken out of its fixed DER frame and written as one. Anything else
// stays as it is and the key import names what it is not.
void openssh_from_pkcs8(WipedBuffer& key) {
    constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----", kEnd = "-----END PRIVATE KEY-----";
    constexpr std::array<std::uint8_t, 16> kEd25519Prefix{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    const std::string_view text = trim(key.view());
    if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return;
    WipedBuffer body;
    for (char c : text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
    WipedBuffer der;
    der.resize(base64_max_decoded_size(body.size()));
    auto n = base64_decode_into(body.view(), der.data());
    if (!n || *n != kEd25519Prefix.size() + 32 || std::memcmp(der.data(), kEd25519Prefix.data(), kEd25519Prefix.size()) != 0)
        return;
    DecryptedSshKey decrypted;
    decrypted.type = std::string(kEd25519);
    decrypted.secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(decrypted.public_key.data(), decrypted.secret.data(), der.data() + kEd25519Prefix.size());
    auto encoded = encode_private_key(decrypted, {});
    if (encoded) key = std::move(*encoded);
}

Status add_item(ImportBuilder& builder, Item& item, const std::optional<std::string>& project) {
    if (item.trashed || item.state == "trashed" || item.state == "deleted") {
        builder.skip(item.title, "im Papierkorb");
        return {};
    }
    const std::string_view category = item.category;
    const bool login = category == "001", password = category == "005", api = category == "112",
               server = category == "110", ssh = category == "114", note = category == "003";
    if (!login && !password && !api && !server && !ssh && !note) {
        const std::string_view name = category_name(category);
        builder.skip(item.title, name.empty() ? "Unbekannte 1Password-Kategorie (" + item.category + ")"
                                              : std::string(name) + " werden nicht übernommen");
        return {};
    }
    ImportRecord r;
    r.title = item.title;
    r.project_id = project;
    r.tags = item.tags;
    r.created = item.created;
    r.updated = item.updated;
    r.notes = std::move(item.notes);
    r.password = std::move(item.password);
    r.url = item.url.empty() && !item.urls.empty() ? item.urls.front() : item.url;
    if (api) r.kind = EntryKind::ApiKey;
    if (server) r.kind = EntryKind::Server;

    bool first = true;
    for (auto& f : item.login_fields) {
        if (f.id == "username" && r.username.empty()) {
            r.username = f.value.view();
        } else if (f.id == "password" && r.password.empty()) {
            r.password = std::move(f.value);
        } else if (!f.value.empty()) {
            append_note_field(r.notes, first, f.title.empty() ? "Feld" : f.title, f.value.view());
        }
    }
    std::string server_url;
    for (auto& f : item.fields) {
        if (f.value.empty()) continue;
        if (f.kind == "totp" && r.totp.empty()) {
            r.totp = std::move(f.value);
        } else if (f.kind == "sshKey" && r.ssh_private_key.empty()) {
            r.ssh_private_key = std::move(f.value);
            openssh_from_pkcs8(r.ssh_private_key);
        } else if ((api || server) && f.id == "username" && r.username.empty()) {
            r.username = f.value.view();
        } else if (api && f.id == "credential" && r.password.empty()) {
            r.password = std::move(f.value);
        } else if (api && f.id == "hostname" && r.url.empty()) {
            r.url = f.value.view();
        } else if (server && f.id == "password" && r.password.empty()) {
            r.password = std::move(f.value);
        } else if (server && f.id == "url" && server_url.empty()) {
            server_url = f.value.view();
        } else {
            append_note_field(r.notes, first, f.title.empty() ? (f.id.empty() ? "Feld" : f.id) : f.title, f.value.view());
        }
    }
    for (const auto& url : item.urls)
        if (url != r.url) append_note_field(r.notes, first, "URL", url);
    if (server) {
        server_address(server_url.empty() ? r.url : server_url, r);
        if (r.host.empty()) r.kind.reset();  // no address: a login keeps what there is
        r.url.clear();
    }
    return builder.add(r);
}

struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// export.data out of the zip, with limits against bombs: the number of files, the size the
// directory declares, and no more bytes read than that.
Result<WipedBuffer> read_export_file(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return fail("1Password-Export: die ZIP-Datei ist nicht lesbar");
    }
    std::unique_ptr<zip_t, ZipClose> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return fail("1Password-Export: die ZIP-Datei ist beschädigt");
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > kMax1puxEntries)
        return fail("1Password-Export: die ZIP-Datei enthält zu viele Dateien");
    const zip_int64_t index = zip_name_locate(archive.get(), "export.data", 0);
    if (index < 0) return fail("Die ZIP-Datei ist kein 1Password-Export: export.data fehlt");
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return fail("1Password-Export: export.data ist beschädigt");
    if (stat.size > kMax1puxExportData)
        return fail("1Password-Export: export.data ist zu groß (höchstens " + std::to_string(kMax1puxExportData >> 20) + " MiB)");
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) return fail("1Password-Export: export.data ist verschlüsselt oder nicht lesbar");
    WipedBuffer out(static_cast<std::size_t>(stat.size) + 1);
    const zip_int64_t read = zip_fread(file.get(), out.data(), stat.size);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) return fail("1Password-Export: export.data ist beschädigt");
    out.set_filled(static_cast<std::size_t>(read));
    // One byte more than declared would mean the directory lies about the size.
    std::uint8_t extra = 0;
    if (zip_fread(file.get(), &extra, 1) != 0) return fail("1Password-Export: export.data ist beschädigt");
    return out;
}

}  // namespace

bool is_zip_file(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4;
}

Result<ImportedData> import_1pux_export_data(std::string_view text, std::int64_t now) {
    auto vaults = read_export_data(text);
    if (!vaults) return std::unexpected(vaults.error());
    ImportBuilder builder("1Password (1PUX)", now);
    for (auto& vault : *vaults) {
        std::optional<std::string> project;
        if (!trim(vault.name).empty()) {
            auto id = builder.project(vault.name);
            if (!id) return std::unexpected(id.error());
            project = *id;
        }
        for (auto& item : vault.items)
            if (auto added = add_item(builder, item, project); !added) return std::unexpected(added.error());
    }
    return builder.finish();
}

Result<ImportedData> import_1pux(std::span<const std::uint8_t> zip, std::int64_t now) {
    if (!is_zip_file(zip)) return fail("Die Datei ist kein 1Password-Export (.1pux): keine ZIP-Datei");
    auto data = read_export_file(zip);
    if (!data) return std::unexpected(data.error());
    return import_1pux_export_data(data->view(), now);
}

}  // namespace kelvara
