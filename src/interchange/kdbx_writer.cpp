#include "interchange/kdbx_writer.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <sodium.h>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr std::string_view kKeyAttachment = "id_ed25519";
constexpr std::string_view kKeeAgentSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<EntrySettings xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <AllowUseOfSshKey>true</AllowUseOfSshKey>
  <AddAtDatabaseOpen>true</AddAtDatabaseOpen>
  <RemoveAtDatabaseClose>true</RemoveAtDatabaseClose>
  <UseConfirmConstraintWhenAdding>false</UseConfirmConstraintWhenAdding>
  <UseLifetimeConstraintWhenAdding>false</UseLifetimeConstraintWhenAdding>
  <LifetimeConstraintDuration>600</LifetimeConstraintDuration>
  <Location>
    <SelectedType>attachment</SelectedType>
    <AttachmentName>id_ed25519</AttachmentName>
    <SaveAttachmentToTempFile>false</SaveAttachmentToTempFile>
    <FileName />
  </Location>
</EntrySettings>
)";

// XML text: the five special characters escaped, characters XML 1.0 cannot hold left out.
void escaped(WipedBuffer& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&apos;"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out.push_back(c);
        }
    }
}

std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string time_text(std::int64_t unix_time) {
    const std::uint64_t v = static_cast<std::uint64_t>(kdbx::unix_to_kdbx_seconds(unix_time));
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return base64_encode(b);
}

Result<std::string> new_kdbx_uuid() {
    std::array<std::uint8_t, 16> b{};
    if (auto r = platform::fill_random(b); !r) return std::unexpected(r.error());
    return base64_encode(b);
}

// One KeePass entry: a main entry (login, server or API key) with the authenticator and SSH
// key of the same name beside it.
struct Bundle {
    const Entry* main = nullptr;
    const Entry* totp = nullptr;
    const Entry* key = nullptr;
    const Entry& any() const { return main ? *main : totp ? *totp : *key; }
};

std::vector<Bundle> bundles_of(const std::vector<const Entry*>& entries) {
    std::vector<Bundle> out;
    std::map<std::tuple<std::string, std::string>, std::size_t> by_name;
    for (const Entry* e : entries) {
        const auto name = std::make_tuple(e->title, e->username);
        auto slot = [&](const Entry* Bundle::*member) {
            if (e->kind == EntryKind::ApiKey) return false;
            auto found = by_name.find(name);
            if (found == by_name.end() || out[found->second].*member) return false;
            out[found->second].*member = e;
            return true;
        };
        const Entry* Bundle::*member = e->kind == EntryKind::Totp ? &Bundle::totp : e->kind == EntryKind::SshKey ? &Bundle::key : &Bundle::main;
        if (slot(member)) continue;
        Bundle b;
        b.*member = e;
        by_name[name] = out.size();
        out.push_back(b);
    }
    return out;
}

struct Group {
    std::string name;
    std::map<std::string, std::unique_ptr<Group>> children;
    std::vector<const Entry*> entries;
};

class Writer {
public:
    Writer(const VaultData& vault, std::int64_t now) : vault_(vault), now_(now) {}

    Result<WipedBuffer> inner_payload() {
        std::array<std::uint8_t, 64> stream_key{};
        if (auto r = platform::fill_random(stream_key); !r) return std::unexpected(r.error());
        auto stream = kdbx::ProtectedStream::open(kdbx::InnerStream::ChaCha20, stream_key);
        if (!stream) return std::unexpected(stream.error());
        stream_ = &*stream;

        Group root;
        root.name = "Kelvara";
        std::map<std::string, const Project*> projects;
        for (const auto& p : vault_.projects) projects[p.id] = &p;
        for (const auto& e : vault_.entries) {
            Group* g = &root;
            if (e.project_id) {
                if (auto found = projects.find(*e.project_id); found != projects.end()) {
                    std::string_view path = found->second->name;
                    while (!path.empty()) {
                        const auto cut = path.find(" / ");
                        const std::string part(trim(path.substr(0, cut)));
                        path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 3);
                        auto& child = g->children[part];
                        if (!child) {
                            child = std::make_unique<Group>();
                            child->name = part.empty() ? "Ohne Namen" : part;
                        }
                        g = child.get();
                    }
                }
            }
            g->entries.push_back(&e);
        }

        xml_.append("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n<Meta>"
                    "<Generator>Kelvara</Generator><DatabaseName>Kelvara</DatabaseName>"
                    "<MemoryProtection><ProtectTitle>False</ProtectTitle><ProtectUserName>False</ProtectUserName>"
                    "<ProtectPassword>True</ProtectPassword><ProtectURL>False</ProtectURL><ProtectNotes>False</ProtectNotes>"
                    "</MemoryProtection><RecycleBinEnabled>False</RecycleBinEnabled></Meta>\n<Root>\n");
        if (auto ok = write_group(root); !ok) return std::unexpected(ok.error());
        xml_.append("<DeletedObjects/>\n</Root>\n</KeePassFile>\n");
        stream_ = nullptr;

        WipedBuffer payload(xml_.size() + 1024);
        std::vector<const WipedBuffer*> binaries;
        for (const auto& b : binaries_) binaries.push_back(&b);
        kdbx::write_inner_header(payload, stream_key, binaries);
        sodium_memzero(stream_key.data(), stream_key.size());
        payload.append(xml_.data(), xml_.size());
        return payload;
    }

private:
    Status write_group(const Group& g) {
        auto uuid = new_kdbx_uuid();
        if (!uuid) return std::unexpected(uuid.error());
        xml_.append("<Group><UUID>" + *uuid + "</UUID><Name>");
        escaped(xml_, g.name);
        xml_.append("</Name><IsExpanded>True</IsExpanded>\n");
        for (const auto& b : bundles_of(g.entries))
            if (auto ok = write_entry(b); !ok) return ok;
        for (const auto& [name, child] : g.children)
            if (auto ok = write_group(*child); !ok) return ok;
        xml_.append("</Group>\n");
        return {};
    }

    void string_field(std::string_view key, std::string_view value, bool is_protected) {
        xml_.append("<String><Key>");
        escaped(xml_, key);
        if (!is_protected) {
            xml_.append("</Key><Value>");
            escaped(xml_, value);
            xml_.append("</Value></String>\n");
            return;
        }
        xml_.append("</Key><Value Protected=\"True\">");
        WipedBuffer masked = WipedBuffer::copy_of(value);
        stream_->apply(masked.bytes());
        WipedBuffer encoded;
        encoded.resize(base64_encoded_size(masked.size()));
        base64_encode_to(masked.bytes(), reinterpret_cast<char*>(encoded.data()));
        xml_.append(encoded.view());
        xml_.append("</Value></String>\n");
    }

    Status secret_field(std::string_view key, const ProtectedSecret& value, bool is_protected) {
        auto plain = value.reveal();
        if (!plain) return std::unexpected(plain.error());
        string_field(key, plain->view(), is_protected);
        return {};
    }

    Result<WipedBuffer> otp_link(const Entry& e) {
        auto secret = e.password.reveal();
        if (!secret) return std::unexpected(secret.error());
        WipedBuffer link;
        link.append("otpauth://totp/" + percent_encoded(e.title));
        if (!e.username.empty()) link.append(":" + percent_encoded(e.username));
        link.append("?secret=");
        link.append(secret->view());
        link.append("&period=" + std::to_string(e.totp.period) + "&digits=" + std::to_string(e.totp.digits) + "&issuer=" +
                    percent_encoded(e.title));
        const char* algorithm = e.totp.algorithm == TotpAlgorithm::Sha256 ? "SHA256" : e.totp.algorithm == TotpAlgorithm::Sha512 ? "SHA512" : "SHA1";
        link.append(std::string("&algorithm=") + algorithm);
        return link;
    }

    Status write_entry(const Bundle& b) {
        const Entry& first = b.any();
        auto uuid = new_kdbx_uuid();
        if (!uuid) return std::unexpected(uuid.error());
        std::int64_t created = first.created, updated = first.updated;
        std::vector<std::string> tags;
        for (const Entry* e : {b.main, b.totp, b.key}) {
            if (!e) continue;
            if (e->created > 0) created = created > 0 ? std::min(created, e->created) : e->created;
            updated = std::max(updated, e->updated);
            for (const auto& t : e->tags)
                if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
        }
        if (created <= 0) created = now_;
        if (updated <= 0) updated = created;
        xml_.append("<Entry><UUID>" + *uuid + "</UUID><IconID>0</IconID>");
        if (!tags.empty()) {
            std::string joined;
            for (const auto& t : tags) joined += (joined.empty() ? "" : ";") + t;
            xml_.append("<Tags>");
            escaped(xml_, joined);
            xml_.append("</Tags>");
        }
        xml_.append("<Times><CreationTime>" + time_text(created) + "</CreationTime><LastModificationTime>" +
                    time_text(updated) + "</LastModificationTime><LastAccessTime>" + time_text(updated) +
                    "</LastAccessTime><ExpiryTime>" + time_text(updated) + "</ExpiryTime><Expires>False</Expires>"
                    "<UsageCount>0</UsageCount><LocationChanged>" + time_text(updated) + "</LocationChanged></Times>\n");
        string_field("Title", first.title, false);
        string_field("UserName", first.username, false);
        const Entry* notes_from = b.main ? b.main : b.key ? b.key : b.totp;
        if (b.main) {
            if (auto ok = secret_field("Password", b.main->password, true); !ok) return ok;
            std::string url = b.main->url;
            if (b.main->kind == EntryKind::Server)
                url = "ssh://" + (b.main->host.find(':') != std::string::npos ? "[" + b.main->host + "]" : b.main->host) + ":" +
                      std::to_string(b.main->port == 0 ? 22 : b.main->port);
            string_field("URL", url, false);
            if (b.main->kind == EntryKind::ApiKey) string_field("KelvaraKind", "ApiKey", false);
        } else {
            string_field("Password", "", true);
            string_field("URL", notes_from->url, false);
        }
        if (auto ok = secret_field("Notes", notes_from->notes, false); !ok) return ok;
        if (b.totp) {
            auto link = otp_link(*b.totp);
            if (!link) return std::unexpected(link.error());
            string_field("otp", link->view(), true);
        }
        if (b.key) {
            auto key = b.key->ssh_private_key.reveal();
            if (!key) return std::unexpected(key.error());
            const std::size_t settings_ref = binaries_.size();
            binaries_.push_back(WipedBuffer::copy_of(kKeeAgentSettings));
            binaries_.push_back(std::move(*key));
            xml_.append("<Binary><Key>KeeAgent.settings</Key><Value Ref=\"" + std::to_string(settings_ref) +
                        "\"/></Binary>\n<Binary><Key>" + std::string(kKeyAttachment) + "</Key><Value Ref=\"" +
                        std::to_string(settings_ref + 1) + "\"/></Binary>\n");
        }
        xml_.append("</Entry>\n");
        return {};
    }

    const VaultData& vault_;
    std::int64_t now_;
    WipedBuffer xml_;
    std::vector<WipedBuffer> binaries_;
    kdbx::ProtectedStream* stream_ = nullptr;
};

}  // namespace

Result<std::vector<std::uint8_t>> export_kdbx(const VaultData& vault, std::string_view password,
                                              const WipedBuffer* key_file_key, const KdbxExportOptions& options,
                                              std::int64_t now) {
    if (password.empty() && !key_file_key) return fail("Für den Export ein Passwort oder eine Schlüsseldatei angeben");
    Writer writer(vault, now);
    auto payload = writer.inner_payload();
    if (!payload) return std::unexpected(payload.error());
    auto composite = kdbx::composite_key(password.empty() ? std::nullopt : std::optional(password), key_file_key);
    if (!composite) return std::unexpected(composite.error());
    kdbx::SealOptions seal{options.cipher, options.kdf};
    seal.kdf.salt.clear();
    return kdbx::seal(payload->bytes(), *composite, seal);
}

Status write_kdbx_export(const std::filesystem::path& path, const VaultData& vault, std::string_view password,
                         const std::optional<std::filesystem::path>& key_file, const KdbxExportOptions& options,
                         std::int64_t now, bool replace) {
    std::optional<WipedBuffer> file_key;
    if (key_file) {
        auto key = kdbx::read_key_file(key_file->string());
        if (!key) return std::unexpected(key.error());
        file_key = std::move(*key);
    }
    auto bytes = export_kdbx(vault, password, file_key ? &*file_key : nullptr, options, now);
    if (!bytes) return std::unexpected(bytes.error());
    return platform::write_file_atomically(path, *bytes, replace ? platform::Replace::Yes : platform::Replace::No);
}

}  // namespace kelvara
