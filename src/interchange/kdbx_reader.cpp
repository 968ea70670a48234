#include "interchange/kdbx_reader.hpp"

#include <sodium.h>

#include <array>
#include <ctime>
#include <pugixml.hpp>
#include <unordered_map>

#include "interchange/import_builder.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Groups deeper than this are refused rather than walked on the stack.
constexpr int kMaxGroupDepth = 200;

// The text of an element as the document has it. Parsed in place, it points into the wiped
// buffer that holds the XML.
std::string_view text_of(pugi::xml_node n) {
    if (!n) return {};
    pugi::xml_node t = n.first_child();
    if (t.type() != pugi::node_pcdata && t.type() != pugi::node_cdata) return {};
    return t.value();
}

std::string plain_text(pugi::xml_node n) { return std::string(text_of(n)); }

bool attribute_is(pugi::xml_node n, const char* name, std::string_view value) {
    const pugi::xml_attribute a = n.attribute(name);
    return a && ascii_lower(a.value()) == ascii_lower(value);
}

Result<WipedBuffer> base64_bytes(std::string_view text) {
    WipedBuffer compact(text.size());
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    WipedBuffer out(base64_max_decoded_size(compact.size()));
    out.resize(base64_max_decoded_size(compact.size()));
    auto n = base64_decode_into(compact.view(), out.data());
    if (!n) return fail("Die Datei ist beschädigt: ungültiges Base64 in einem geschützten Wert");
    out.resize(*n);
    return out;
}

std::optional<std::size_t> attachment_index(std::string_view text) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t index = 0;
    for (char c : text) index = index * 10 + static_cast<std::size_t>(c - '0');
    return index;
}

// pugixml parses the XML in place: element and text contents stay in the wiped buffer (the
// library allocates only the tree's links), and entity expansion or DTDs do not exist there.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute | pugi::parse_ws_pcdata_single;

class Reader {
public:
    Reader(kdbx::Decrypted& content, std::int64_t now) : content_(content), builder_(format_name(content.header), now) {}

    Result<ImportedData> run() {
        if (content_.xml.empty()) return fail("Die Datei ist beschädigt: der Inhalt ist kein KeePass-XML");
        const pugi::xml_parse_result parsed =
            doc_.load_buffer_inplace(content_.xml.data(), content_.xml.size(), kParseOptions, pugi::encoding_utf8);
        pugi::xml_node root = doc_.document_element();
        if (!parsed || std::string_view(root.name()) != "KeePassFile")
            return fail("Die Datei ist beschädigt: der Inhalt ist kein KeePass-XML");
        auto stream = kdbx::ProtectedStream::open(content_.stream, content_.stream_key.bytes());
        if (!stream) return std::unexpected(stream.error());
        if (auto ok = unprotect(root, *stream); !ok) return std::unexpected(ok.error());

        if (pugi::xml_node meta = root.child("Meta")) {
            if (auto ok = read_meta(meta); !ok) return std::unexpected(ok.error());
        }
        pugi::xml_node top = root.child("Root").child("Group");
        if (!top) return fail("Die Datei ist beschädigt: die Hauptgruppe fehlt");
        if (auto ok = read_group(top, "", 0); !ok) return std::unexpected(ok.error());
        return builder_.finish();
    }

private:
    static std::string format_name(const kdbx::OuterHeader& h) {
        return "KeePass (KDBX " + std::to_string(h.major) + "." + std::to_string(h.minor) + ")";
    }

    // Protected values are XOR-ed with one key stream in document order, history included. The
    // walk goes through the tree without recursion, so no nesting depth can exhaust the stack.
    Status unprotect(pugi::xml_node root, kdbx::ProtectedStream& stream) {
        for (pugi::xml_node n = root.first_child(); n && n != root;) {
            if (n.type() == pugi::node_element && attribute_is(n, "Protected", "True")) {
                auto bytes = base64_bytes(text_of(n));
                if (!bytes) return std::unexpected(bytes.error());
                stream.apply(bytes->bytes());
                unprotected_.emplace(n.internal_object(), std::move(*bytes));
            }
            if (n.first_child()) {
                n = n.first_child();
                continue;
            }
            while (n != root && !n.next_sibling()) n = n.parent();
            if (n != root) n = n.next_sibling();
        }
        return {};
    }

    WipedBuffer value_of(pugi::xml_node n) {
        if (!n) return {};
        if (auto found = unprotected_.find(n.internal_object()); found != unprotected_.end()) return std::move(found->second);
        return WipedBuffer::copy_of(text_of(n));
    }

    Status read_meta(pugi::xml_node meta) {
        recycle_bin_ = plain_text(meta.child("RecycleBinUUID"));
        if (text_of(meta.child("RecycleBinEnabled")) == "False") recycle_bin_.clear();
        if (content_.header.major != 3) return {};
        // KDBX 3.1 keeps attachments here, Base64 and perhaps gzip-packed.
        for (pugi::xml_node b : meta.child("Binaries").children("Binary")) {
            WipedBuffer data;
            if (auto found = unprotected_.find(b.internal_object()); found != unprotected_.end()) {
                data = std::move(found->second);
            } else {
                auto decoded = base64_bytes(text_of(b));
                if (!decoded) return std::unexpected(decoded.error());
                data = std::move(*decoded);
            }
            if (attribute_is(b, "Compressed", "True")) {
                auto unpacked = kdbx::gunzip(data.bytes());
                if (!unpacked) return std::unexpected(unpacked.error());
                data = std::move(*unpacked);
            }
            auto index = attachment_index(b.attribute("ID").value());
            if (!index || *index >= 100000) return fail("Die Datei ist beschädigt: Anhang ohne gültige Nummer");
            if (content_.binaries.size() <= *index) content_.binaries.resize(*index + 1);
            content_.binaries[*index] = std::move(data);
        }
        return {};
    }

    Status read_group(pugi::xml_node group, const std::string& path, int depth) {
        if (depth > kMaxGroupDepth) return fail("Die Datei ist beschädigt: Gruppen zu tief verschachtelt");
        if (!recycle_bin_.empty() && text_of(group.child("UUID")) == recycle_bin_) {
            skip_recycled(group);
            return {};
        }
        std::optional<std::string> project;
        if (!path.empty()) {
            auto id = builder_.project(path);
            if (!id) return std::unexpected(id.error());
            project = *id;
        }
        for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling()) {
            const std::string_view name = c.name();
            if (name == "Entry") {
                if (auto ok = read_entry(c, project); !ok) return ok;
            } else if (name == "Group") {
                std::string group_name(trim(text_of(c.child("Name"))));
                if (group_name.empty()) group_name = "Ohne Namen";
                if (auto ok = read_group(c, path.empty() ? group_name : path + " / " + group_name, depth + 1); !ok) return ok;
            }
        }
        return {};
    }

    void skip_recycled(pugi::xml_node group) {
        // Without recursion: a deep bin costs no stack.
        for (pugi::xml_node n = group.first_child(); n && n != group;) {
            const std::string_view name = n.name();
            if (name == "Entry") builder_.skip(title_of(n), "im Papierkorb");
            if (name == "Group" && n.first_child()) {
                n = n.first_child();
                continue;
            }
            while (n != group && !n.next_sibling()) n = n.parent();
            if (n != group) n = n.next_sibling();
        }
    }

    std::string title_of(pugi::xml_node entry) {
        for (pugi::xml_node s : entry.children("String"))
            if (text_of(s.child("Key")) == "Title") {
                pugi::xml_node v = s.child("Value");
                if (auto found = unprotected_.find(v.internal_object()); found != unprotected_.end())
                    return std::string(found->second.view());
                return plain_text(v);
            }
        return {};
    }

    static std::int64_t time_of(pugi::xml_node times, const char* name) {
        const std::string text(trim(text_of(times.child(name))));
        if (text.empty()) return 0;
        if (text.find('-') != std::string::npos) {
            std::tm tm{};
            if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
            return static_cast<std::int64_t>(timegm(&tm));
        }
        std::array<std::uint8_t, 9> bytes{};
        if (text.size() != 12) return 0;
        auto n = base64_decode_into(text, bytes.data());
        if (!n || *n != 8) return 0;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
        const std::int64_t unix_time = kdbx::kdbx_seconds_to_unix(static_cast<std::int64_t>(v));
        return unix_time > 0 ? unix_time : 0;
    }

    Status read_entry(pugi::xml_node entry, const std::optional<std::string>& project) {
        ImportRecord r;
        r.project_id = project;
        pugi::xml_node times = entry.child("Times");
        r.created = time_of(times, "CreationTime");
        r.updated = time_of(times, "LastModificationTime");
        if (pugi::xml_node tags = entry.child("Tags")) {
            const std::string_view text = text_of(tags);
            std::size_t start = 0;
            while (start <= text.size()) {
                const std::size_t end = text.find_first_of(";,", start);
                const std::string_view tag = trim(text.substr(start, end - start));
                if (!tag.empty()) r.tags.emplace_back(tag);
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
        }
        std::vector<std::pair<std::string, WipedBuffer>> extra;
        WipedBuffer totp_seed, totp_settings;
        for (pugi::xml_node s : entry.children("String")) {
            const std::string_view key = text_of(s.child("Key"));
            const pugi::xml_node value_node = s.child("Value");
            // The plain fields end up as plain text in our model; unprotected, they need no buffer.
            if ((key == "Title" || key == "UserName" || key == "URL") && !unprotected_.contains(value_node.internal_object())) {
                (key == "Title" ? r.title : key == "UserName" ? r.username : r.url) = text_of(value_node);
                continue;
            }
            WipedBuffer value = value_of(value_node);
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
        for (pugi::xml_node b : entry.children("Binary")) {
            auto index = attachment_index(b.child("Value").attribute("Ref").value());
            if (!index || *index >= content_.binaries.size()) return fail("Die Datei ist beschädigt: ein Anhang verweist ins Leere");
            attachments.emplace_back(plain_text(b.child("Key")), *index);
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
        pugi::xml_document doc;
        if (!doc.load_buffer(settings.data(), settings.size(), kParseOptions)) return {};
        pugi::xml_node location = doc.document_element().child("Location");
        if (text_of(location.child("SelectedType")) != "attachment") return {};
        return plain_text(location.child("AttachmentName"));
    }

    kdbx::Decrypted& content_;
    ImportBuilder builder_;
    pugi::xml_document doc_;
    std::unordered_map<const void*, WipedBuffer> unprotected_;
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
