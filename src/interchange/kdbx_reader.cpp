#include "interchange/kdbx_reader.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sodium.h>

#include <ctime>
#include <memory>
#include <unordered_map>

#include "interchange/import_builder.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

bool is(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

xmlNode* child(const xmlNode* n, const char* name) {
    for (xmlNode* c = n->children; c; c = c->next)
        if (is(c, name)) return c;
    return nullptr;
}

// The element's text, straight from libxml2's nodes into a wiped buffer.
WipedBuffer text_of(const xmlNode* n) {
    WipedBuffer out;
    if (!n) return out;
    for (const xmlNode* c = n->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out.append(reinterpret_cast<const char*>(c->content), static_cast<std::size_t>(xmlStrlen(c->content)));
    return out;
}

std::string plain_text(const xmlNode* n) { return std::string(text_of(n).view()); }

bool attribute_is(const xmlNode* n, const char* name, const char* value) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    const bool yes = v && xmlStrcasecmp(v, BAD_CAST value) == 0;
    xmlFree(v);
    return yes;
}

Result<WipedBuffer> base64_bytes(std::string_view text) {
    WipedBuffer compact;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    WipedBuffer out;
    out.resize(base64_max_decoded_size(compact.size()));
    auto n = base64_decode_into(compact.view(), out.data());
    if (!n) return fail("Die Datei ist beschädigt: ungültiges Base64 in einem geschützten Wert");
    out.resize(*n);
    return out;
}

class Reader {
public:
    Reader(kdbx::Decrypted& content, std::int64_t now) : content_(content), builder_(format_name(content.header), now) {}

    Result<ImportedData> run() {
        if (content_.xml.size() > static_cast<std::size_t>(INT32_MAX)) return fail("Die Datenbank ist zu groß");
        Doc doc(xmlReadMemory(reinterpret_cast<const char*>(content_.xml.data()), static_cast<int>(content_.xml.size()),
                              nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT),
                &xmlFreeDoc);
        xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (!root || !is(root, "KeePassFile")) return fail("Die Datei ist beschädigt: der Inhalt ist kein KeePass-XML");
        auto stream = kdbx::ProtectedStream::open(content_.stream, content_.stream_key.bytes());
        if (!stream) return std::unexpected(stream.error());
        if (auto ok = unprotect(root->children, *stream); !ok) return std::unexpected(ok.error());

        if (xmlNode* meta = child(root, "Meta")) {
            if (auto ok = read_meta(meta); !ok) return std::unexpected(ok.error());
        }
        xmlNode* tree = child(root, "Root");
        xmlNode* top = tree ? child(tree, "Group") : nullptr;
        if (!top) return fail("Die Datei ist beschädigt: die Hauptgruppe fehlt");
        if (auto ok = read_group(top, ""); !ok) return std::unexpected(ok.error());
        return builder_.finish();
    }

private:
    static std::string format_name(const kdbx::OuterHeader& h) {
        return "KeePass (KDBX " + std::to_string(h.major) + "." + std::to_string(h.minor) + ")";
    }

    // Protected values are XOR-ed with one key stream in document order, history included.
    Status unprotect(xmlNode* n, kdbx::ProtectedStream& stream) {
        for (xmlNode* c = n; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (attribute_is(c, "Protected", "True")) {
                WipedBuffer text = text_of(c);
                auto bytes = base64_bytes(text.view());
                if (!bytes) return std::unexpected(bytes.error());
                stream.apply(bytes->bytes());
                unprotected_.emplace(c, std::move(*bytes));
            }
            if (c->children) {
                if (auto ok = unprotect(c->children, stream); !ok) return ok;
            }
        }
        return {};
    }

    WipedBuffer value_of(const xmlNode* n) {
        if (!n) return {};
        if (auto found = unprotected_.find(n); found != unprotected_.end()) return std::move(found->second);
        return text_of(n);
    }

    Status read_meta(xmlNode* meta) {
        if (xmlNode* bin = child(meta, "RecycleBinUUID")) recycle_bin_ = plain_text(bin);
        if (xmlNode* enabled = child(meta, "RecycleBinEnabled"); enabled && plain_text(enabled) == "False") recycle_bin_.clear();
        if (content_.header.major == 3) {
            if (xmlNode* binaries = child(meta, "Binaries")) {
                for (xmlNode* b = binaries->children; b; b = b->next) {
                    if (!is(b, "Binary")) continue;
                    xmlChar* id_text = xmlGetProp(b, BAD_CAST "ID");
                    const std::string id = id_text ? reinterpret_cast<const char*>(id_text) : "";
                    xmlFree(id_text);
                    WipedBuffer data;
                    if (auto found = unprotected_.find(b); found != unprotected_.end()) {
                        data = std::move(found->second);
                    } else {
                        WipedBuffer text = text_of(b);
                        auto decoded = base64_bytes(text.view());
                        if (!decoded) return std::unexpected(decoded.error());
                        data = std::move(*decoded);
                    }
                    if (attribute_is(b, "Compressed", "True")) {
                        auto unpacked = kdbx::gunzip(data.bytes());
                        if (!unpacked) return std::unexpected(unpacked.error());
                        data = std::move(*unpacked);
                    }
                    std::size_t index = 0;
                    if (id.empty() || id.size() > 6 || id.find_first_not_of("0123456789") != std::string::npos)
                        return fail("Die Datei ist beschädigt: Anhang ohne gültige Nummer");
                    index = std::stoul(id);
                    if (index >= 100000) return fail("Die Datei ist beschädigt: Anhang ohne gültige Nummer");
                    if (content_.binaries.size() <= index) content_.binaries.resize(index + 1);
                    content_.binaries[index] = std::move(data);
                }
            }
        }
        return {};
    }

    Status read_group(xmlNode* group, const std::string& path) {
        const bool in_bin = !recycle_bin_.empty() && plain_text(child(group, "UUID")) == recycle_bin_;
        if (in_bin) {
            skip_recycled(group);
            return {};
        }
        std::optional<std::string> project;
        if (!path.empty()) {
            auto id = builder_.project(path);
            if (!id) return std::unexpected(id.error());
            project = *id;
        }
        for (xmlNode* c = group->children; c; c = c->next) {
            if (is(c, "Entry")) {
                if (auto ok = read_entry(c, project); !ok) return ok;
            } else if (is(c, "Group")) {
                std::string name(trim(plain_text(child(c, "Name"))));
                if (name.empty()) name = "Ohne Namen";
                if (auto ok = read_group(c, path.empty() ? name : path + " / " + name); !ok) return ok;
            }
        }
        return {};
    }

    void skip_recycled(xmlNode* group) {
        for (xmlNode* c = group->children; c; c = c->next) {
            if (is(c, "Entry")) builder_.skip(title_of(c), "im Papierkorb");
            if (is(c, "Group")) skip_recycled(c);
        }
    }

    std::string title_of(xmlNode* entry) {
        for (xmlNode* s = entry->children; s; s = s->next)
            if (is(s, "String") && plain_text(child(s, "Key")) == "Title") {
                xmlNode* v = child(s, "Value");
                if (auto found = unprotected_.find(v); found != unprotected_.end()) return std::string(found->second.view());
                return plain_text(v);
            }
        return {};
    }

    std::int64_t time_of(xmlNode* times, const char* name) {
        xmlNode* t = times ? child(times, name) : nullptr;
        if (!t) return 0;
        const std::string text(trim(plain_text(t)));
        if (text.find('-') != std::string::npos) {
            std::tm tm{};
            if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
            return static_cast<std::int64_t>(timegm(&tm));
        }
        auto bytes = base64_decode(text);
        if (!bytes || bytes->size() != 8) return 0;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | (*bytes)[static_cast<std::size_t>(i)];
        const std::int64_t unix_time = kdbx::kdbx_seconds_to_unix(static_cast<std::int64_t>(v));
        return unix_time > 0 ? unix_time : 0;
    }

    Status read_entry(xmlNode* entry, const std::optional<std::string>& project) {
        ImportRecord r;
        r.project_id = project;
        xmlNode* times = child(entry, "Times");
        r.created = time_of(times, "CreationTime");
        r.updated = time_of(times, "LastModificationTime");
        if (xmlNode* tags = child(entry, "Tags")) {
            const std::string text = plain_text(tags);
            std::size_t start = 0;
            while (start <= text.size()) {
                const std::size_t end = text.find_first_of(";,", start);
                const std::string_view tag = trim(std::string_view(text).substr(start, end - start));
                if (!tag.empty()) r.tags.emplace_back(tag);
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        std::vector<std::pair<std::string, WipedBuffer>> extra;
        WipedBuffer totp_seed, totp_settings;
        for (xmlNode* s = entry->children; s; s = s->next) {
            if (!is(s, "String")) continue;
            const std::string key = plain_text(child(s, "Key"));
            WipedBuffer value = value_of(child(s, "Value"));
            if (key == "Title")
                r.title = value.view();
            else if (key == "UserName")
                r.username = value.view();
            else if (key == "URL")
                r.url = value.view();
            else if (key == "Password")
                r.password = std::move(value);
            else if (key == "Notes")
                r.notes = std::move(value);
            else if (key == "otp")
                r.totp = std::move(value);
            else if (key == "TOTP Seed")
                totp_seed = std::move(value);
            else if (key == "TOTP Settings")
                totp_settings = std::move(value);
            else if (key == "KelvaraKind")
                r.kind = value.view() == "ApiKey" ? std::optional(EntryKind::ApiKey) : std::nullopt;
            else if (!value.empty())
                extra.emplace_back(key, std::move(value));
        }
        if (r.totp.empty() && !totp_seed.empty()) {
            // The older KeePassXC form: "period;digits", digits "S" for Steam's own codes.
            const std::string settings(totp_settings.view());
            const auto semi = settings.find(';');
            const std::string period = settings.substr(0, semi), digits = semi == std::string::npos ? "6" : settings.substr(semi + 1);
            if (digits.starts_with("S")) {
                builder_.skip(r.title, "Steam-Einmalcodes werden nicht unterstützt");
            } else {
                r.totp = std::move(totp_seed);
                if (!period.empty() && period.find_first_not_of("0123456789") == std::string::npos && period.size() < 6)
                    r.totp_settings.period = std::stoul(period);
                const std::string d = digits.substr(0, digits.find(';'));
                if (d.size() == 1 && d[0] >= '1' && d[0] <= '9') r.totp_settings.digits = static_cast<std::uint8_t>(d[0] - '0');
            }
        }
        bool first_field = true;
        for (auto& [name, value] : extra) append_note_field(r.notes, first_field, name, value.view());

        // Attachments: a KeeAgent key becomes an SSH key entry, others are left out.
        std::vector<std::pair<std::string, std::size_t>> attachments;
        for (xmlNode* b = entry->children; b; b = b->next) {
            if (!is(b, "Binary")) continue;
            xmlNode* v = child(b, "Value");
            xmlChar* ref = v ? xmlGetProp(v, BAD_CAST "Ref") : nullptr;
            const std::string ref_text = ref ? reinterpret_cast<const char*>(ref) : "";
            xmlFree(ref);
            if (ref_text.empty() || ref_text.size() > 6 || ref_text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(ref_text) >= content_.binaries.size())
                return fail("Die Datei ist beschädigt: ein Anhang verweist ins Leere");
            attachments.emplace_back(plain_text(child(b, "Key")), std::stoul(ref_text));
        }
        std::string key_attachment;
        for (const auto& [name, index] : attachments)
            if (name == "KeeAgent.settings") key_attachment = keeagent_attachment(content_.binaries[index]);
        for (const auto& [name, index] : attachments) {
            if (name == "KeeAgent.settings") continue;
            if (name == key_attachment) {
                r.ssh_private_key.append(content_.binaries[index].data(), content_.binaries[index].size());
                continue;
            }
            builder_.skip(r.title.empty() ? name : r.title, "Anhang „" + name + "“ wird nicht übernommen");
        }
        return builder_.add(r);
    }

    // The attachment KeeAgent's settings name as the key file.
    static std::string keeagent_attachment(const WipedBuffer& settings) {
        if (settings.size() > (1u << 20)) return {};
        Doc doc(xmlReadMemory(reinterpret_cast<const char*>(settings.data()), static_cast<int>(settings.size()), nullptr,
                              nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                &xmlFreeDoc);
        xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        xmlNode* location = root ? child(root, "Location") : nullptr;
        if (!location || plain_text(child(location, "SelectedType")) != "attachment") return {};
        return plain_text(child(location, "AttachmentName"));
    }

    kdbx::Decrypted& content_;
    ImportBuilder builder_;
    std::unordered_map<const xmlNode*, WipedBuffer> unprotected_;
    std::string recycle_bin_;
};

}  // namespace

Result<ImportedData> read_kdbx_content(kdbx::Decrypted& content, std::int64_t now) {
    return Reader(content, now).run();
}

Result<ImportedData> import_kdbx(std::span<const std::uint8_t> file, std::string_view password,
                                 const std::optional<std::filesystem::path>& key_file, std::int64_t now) {
    if (file.size() > kdbx::kMaxFileSize) return fail("Die Datei ist zu groß (höchstens 256 MiB)");
    std::optional<WipedBuffer> file_key;
    if (key_file) {
        auto key = kdbx::read_key_file(key_file->string());
        if (!key) return std::unexpected(key.error());
        file_key = std::move(*key);
    }
    const std::optional<std::string_view> used_password =
        !password.empty() || !key_file ? std::optional(password) : std::nullopt;
    auto composite = kdbx::composite_key(used_password, file_key ? &*file_key : nullptr);
    if (!composite) return std::unexpected(composite.error());
    auto content = kdbx::decrypt(file, *composite);
    if (!content) return std::unexpected(content.error());
    return read_kdbx_content(*content, now);
}

}  // namespace kelvara
