#include "interchange/kdbx_reader.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <pugixml.hpp>

#include "interchange/import_builder.hpp"
#include "platform/private_stack_thread.hpp"
#include "util/base64.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Groups deeper than this are refused rather than walked on the stack.
constexpr int kMaxGroupDepth = 200;

// The text of an element as the document has it: kept in the element itself (parsed with
// parse_embed_pcdata), else in its first child. Parsed in place, it points into the wiped
// buffer that holds the XML.
std::string_view text_of(pugi::xml_node n) {
    if (!n) return {};
    if (const char* embedded = n.value(); *embedded) return embedded;
    pugi::xml_node t = n.first_child();
    if (t.type() != pugi::node_pcdata && t.type() != pugi::node_cdata) return {};
    return t.value();
}

std::string plain_text(pugi::xml_node n) { return std::string(text_of(n)); }

// Compared without regard to ASCII case, as KeePass writes "True" and others "true".
bool attribute_is(pugi::xml_node n, const char* name, std::string_view value) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return false;
    const std::string_view text = a.value();
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return text.size() == value.size() &&
           std::equal(text.begin(), text.end(), value.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_protected(pugi::xml_node value) { return value.first_attribute() && attribute_is(value, "Protected", "True"); }

// Decodes a protected value's Base64 (white space allowed) onto the end of `out`; the number
// of bytes added.
Result<std::size_t> append_base64(std::string_view text, WipedBuffer& out) {
    const std::size_t at = out.size();
    out.reserve(at + base64_max_decoded_size(text.size()));
    Result<std::size_t> n;
    if (text.find_first_of(" \t\r\n\f\v") == std::string_view::npos) {
        n = base64_decode_into(text, out.data() + at);
    } else {
        WipedBuffer compact(text.size());
        for (char c : text)
            if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
        n = base64_decode_into(compact.view(), out.data() + at);
    }
    if (!n) return fail("Die Datei ist beschädigt: ungültiges Base64 in einem geschützten Wert");
    out.set_filled(at + *n);
    return *n;
}

Status decode_base64(std::string_view text, WipedBuffer& out) {
    out.set_filled(0);
    auto n = append_base64(text, out);
    if (!n) return std::unexpected(n.error());
    return {};
}

std::optional<std::size_t> attachment_index(std::string_view text) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t index = 0;
    for (char c : text) index = index * 10 + static_cast<std::size_t>(c - '0');
    return index;
}

// Element names compared as C strings: no length to count first, on the hottest path.
bool is(const char* name, const char* expected) { return name[0] == expected[0] && std::strcmp(name, expected) == 0; }

// The child of `n` with the name, by one pass over the children.
pugi::xml_node child_named(pugi::xml_node n, const char* name) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (is(c.name(), name)) return c;
    return {};
}

// pugixml parses the XML in place: element and text contents stay in the wiped buffer (the
// library allocates only the tree's links), and entity expansion or DTDs do not exist there.
// Texts kept in their elements spare the tree a node for nearly every second element.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute |
                                   pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;

// A part of an entry as the walk finds it: a field, or an attachment's reference. A protected
// value is deciphered into the drafts' own wiped buffer; others stay views into the XML.
struct Part {
    enum class Role : std::uint8_t { Field, Attachment };
    Role role = Role::Field;
    bool deciphered = false;
    std::string_view key;   // the field's or the attachment's name
    std::string_view text;  // the value; an attachment's reference number
    std::size_t at = 0, size = 0;  // a deciphered value's place in Drafts::values
};

// What the walk takes from one entry, for the entry to be made of it elsewhere: its parts in
// document order, from `first_part` to where the next draft's begin.
struct Draft {
    const std::string* project = nullptr;
    bool recycled = false;  // only its title is kept, for the list of what is left out
    std::string_view created, updated, tags;
    std::size_t first_part = 0;
};

// Drafts, their parts and their deciphered values side by side, so a few hundred entries cost
// three allocations.
struct Drafts {
    std::vector<Draft> drafts;
    std::vector<Part> parts;
    WipedBuffer values;
    std::size_t complete = 0;  // drafts whose walk has ended

    Draft& begin_draft() {
        Draft& d = drafts.emplace_back();
        d.first_part = parts.size();
        return d;
    }
    std::span<const Part> parts_of(std::size_t draft) const {
        const std::size_t end = draft + 1 < drafts.size() ? drafts[draft + 1].first_part : parts.size();
        return std::span(parts).subspan(drafts[draft].first_part, end - drafts[draft].first_part);
    }
    std::string_view value(const Part& p) const { return p.deciphered ? values.view().substr(p.at, p.size) : p.text; }
    // A walk that failed in the middle of a draft leaves it out.
    void drop_incomplete() {
        if (complete == drafts.size()) return;
        parts.resize(drafts[complete].first_part);
        drafts.resize(complete);
    }
};

// Entries made from the drafts (ids, protected copies of each secret) on a second thread while
// the reader walks the XML, which leaves the other core idle otherwise. Drafts keep their order
// through one queue, and the first failure stops the making, as it would in one pass. Small
// files, or no thread to be had, go inline.
class EntryMaker {
public:
    EntryMaker(std::string format, std::int64_t now, const std::vector<WipedBuffer>& binaries)
        : builder_(std::move(format), now), binaries_(binaries) {}
    EntryMaker(const EntryMaker&) = delete;
    EntryMaker& operator=(const EntryMaker&) = delete;
    ~EntryMaker() { stop(); }

    // Before the first draft: about this many entries will come.
    void start(std::size_t entries) {
        builder_.reserve(entries);
        if (entries < kThreadFrom) return;
        auto [sender, receiver] = make_channel<Drafts>(std::numeric_limits<std::size_t>::max());
        queue_.emplace(std::move(receiver));
        // On a stack of its own: the secrets pass through it on their way into protection.
        if (thread_.start("kdbx-entries", [this] { work(*queue_); })) sender_.emplace(std::move(sender));
        reserve_batch();
    }

    // Where the walk writes its drafts; those written so far are made once it calls `drafted`.
    Drafts& drafts() { return batch_; }
    void drafted() {
        batch_.complete = batch_.drafts.size();
        if (!sender_) {
            make(batch_);
            batch_.drafts.clear();
            batch_.parts.clear();
            batch_.values.set_filled(0);
            batch_.complete = 0;
        } else if (batch_.drafts.size() >= kBatch) {
            flush();
        }
    }

    // The entries made; a failure of the walk counts only when the drafts before it made none.
    Result<ImportedData> finish(Status walked) {
        batch_.drop_incomplete();
        if (sender_) {
            flush();
        } else {
            make(batch_);
        }
        stop();
        if (!status_) return std::unexpected(status_.error());
        if (!walked) return std::unexpected(walked.error());
        return builder_.finish();
    }

private:
    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kThreadFrom = 1000;

    void reserve_batch() {
        batch_.drafts.reserve(kBatch);
        batch_.parts.reserve(kBatch * 8);
    }

    void flush() {
        if (!sender_ || batch_.drafts.empty()) return;
        (void)sender_->try_send(std::exchange(batch_, {}));
        reserve_batch();
    }

    void stop() {
        sender_.reset();
        thread_.join();
    }

    void work(Receiver<Drafts>& queue) {
        while (!queue.disconnected()) {
            auto batch = queue.receive_for(std::chrono::seconds(1));
            if (batch) make(*batch);
        }
    }

    void make(const Drafts& batch) {
        for (std::size_t i = 0; i < batch.drafts.size(); ++i) {
            if (!status_) return;  // after a failure the rest only drains
            const auto parts = batch.parts_of(i);
            if (batch.drafts[i].recycled) {
                builder_.skip(parts.empty() ? std::string() : std::string(batch.value(parts.front())), "im Papierkorb");
            } else {
                status_ = make_entry(batch, batch.drafts[i], parts);
            }
        }
    }

    static std::int64_t time_of(std::string_view raw) {
        const std::string text(trim(raw));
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

    Status make_entry(const Drafts& batch, const Draft& draft, std::span<const Part> parts) {
        ImportRecord r;
        if (draft.project) r.project_id = *draft.project;
        r.created = time_of(draft.created);
        r.updated = time_of(draft.updated);
        for (std::size_t start = 0; start <= draft.tags.size();) {
            const std::size_t end = draft.tags.find_first_of(";,", start);
            const std::string_view tag = trim(draft.tags.substr(start, end - start));
            if (!tag.empty()) r.tags.emplace_back(tag);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        std::vector<std::pair<std::string_view, std::string_view>> extra;
        std::string_view totp_seed, totp_settings;
        std::vector<std::pair<std::string_view, std::size_t>> attachments;
        for (const Part& part : parts) {
            if (part.role == Part::Role::Attachment) {
                auto index = attachment_index(part.text);
                if (!index || *index >= binaries_.size()) return fail("Die Datei ist beschädigt: ein Anhang verweist ins Leere");
                attachments.emplace_back(part.key, *index);
                continue;
            }
            const std::string_view key = part.key, value = batch.value(part);
            if (key == "Title") {
                r.title = value;
            } else if (key == "UserName") {
                r.username = value;
            } else if (key == "URL") {
                r.url = value;
            } else if (key == "Password") {
                r.password = WipedBuffer::copy_of(value);
            } else if (key == "Notes") {
                r.notes = WipedBuffer::copy_of(value);
            } else if (key == "otp") {
                r.totp = WipedBuffer::copy_of(value);
            } else if (key == "TOTP Seed") {
                totp_seed = value;
            } else if (key == "TOTP Settings") {
                totp_settings = value;
            } else if (key == "KelvaraKind") {
                r.kind = value == "ApiKey" ? std::optional(EntryKind::ApiKey) : std::nullopt;
            } else if (!value.empty()) {
                extra.emplace_back(key, value);
            }
        }
        if (r.totp.empty() && !totp_seed.empty()) {
            // The older KeePassXC form: "period;digits", digits "S" for Steam's own codes.
            const std::string settings(totp_settings);
            const auto semi = settings.find(';');
            const std::string period = settings.substr(0, semi), digits = semi == std::string::npos ? "6" : settings.substr(semi + 1);
            if (digits.starts_with("S")) {
                builder_.skip(r.title, "Steam-Einmalcodes werden nicht unterstützt");
            } else {
                r.totp = WipedBuffer::copy_of(totp_seed);
                if (!period.empty() && period.find_first_not_of("0123456789") == std::string::npos && period.size() < 6)
                    r.totp_settings.period = std::stoul(period);
                const std::string d = digits.substr(0, digits.find(';'));
                if (d.size() == 1 && d[0] >= '1' && d[0] <= '9') r.totp_settings.digits = static_cast<std::uint8_t>(d[0] - '0');
            }
        }
        bool first_field = true;
        for (const auto& [name, value] : extra) append_note_field(r.notes, first_field, name, value);

        // Attachments: a KeeAgent key becomes an SSH key entry, others are left out.
        std::string key_attachment;
        for (const auto& [name, index] : attachments)
            if (name == "KeeAgent.settings") key_attachment = keeagent_attachment(binaries_[index]);
        for (const auto& [name, index] : attachments) {
            if (name == "KeeAgent.settings") continue;
            if (name == key_attachment) {
                r.ssh_private_key.append(binaries_[index].data(), binaries_[index].size());
                continue;
            }
            builder_.skip(r.title.empty() ? std::string(name) : r.title, "Anhang „" + std::string(name) + "“ wird nicht übernommen");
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

    ImportBuilder builder_;  // the worker's alone while it runs
    const std::vector<WipedBuffer>& binaries_;
    Status status_;
    Drafts batch_;
    std::optional<Sender<Drafts>> sender_;
    std::optional<Receiver<Drafts>> queue_;
    platform::PrivateStackThread thread_;  // last: joined before the rest goes
};

class Reader {
public:
    Reader(kdbx::Decrypted& content, std::int64_t now)
        : content_(content),
          projects_(format_name(content.header), now),
          entries_(format_name(content.header), now, content.binaries) {}

    Result<ImportedData> run() {
        if (content_.xml.size() <= content_.xml_at) return fail("Die Datei ist beschädigt: der Inhalt ist kein KeePass-XML");
        const pugi::xml_parse_result parsed = doc_.load_buffer_inplace(
            content_.xml.data() + content_.xml_at, content_.xml.size() - content_.xml_at, kParseOptions, pugi::encoding_utf8);
        pugi::xml_node root = doc_.document_element();
        if (!parsed || std::string_view(root.name()) != "KeePassFile")
            return fail("Die Datei ist beschädigt: der Inhalt ist kein KeePass-XML");
        auto stream = kdbx::ProtectedStream::open(content_.stream, content_.stream_key.bytes());
        if (!stream) return std::unexpected(stream.error());
        stream_ = &*stream;

        pugi::xml_node meta, top_group;
        bool have_root = false, meta_first = true;
        for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
            const std::string_view name = c.name();
            if (name == "Meta" && !meta) {
                meta = c;
            } else if (name == "Root" && !have_root) {
                have_root = true;
                top_group = child_named(c, "Group");
                meta_first = static_cast<bool>(meta);
            }
        }
        if (!top_group) return fail("Die Datei ist beschädigt: die Hauptgruppe fehlt");
        if (meta) {
            recycle_bin_ = plain_text(child_named(meta, "RecycleBinUUID"));
            if (text_of(child_named(meta, "RecycleBinEnabled")) == "False") recycle_bin_.clear();
        }
        // Protected values share one key stream in document order. Programs write Meta first;
        // where a file does not, its attachments come after the stream of all entries.
        if (meta && !meta_first) {
            if (auto ok = pass_values(top_group.parent()); !ok) return std::unexpected(ok.error());
        }
        if (meta) {
            if (auto ok = read_meta(meta); !ok) return std::unexpected(ok.error());
        }
        if (meta && !meta_first) stream_->seek(0);
        // A hint only, so a file of many empty entries reserves no more than this.
        entries_.start(std::min<std::size_t>(count_entries(top_group), 100000));
        auto data = entries_.finish(read_group(top_group, "", 0));
        if (!data) return std::unexpected(data.error());
        data->projects = projects_.finish().projects;
        return data;
    }

private:
    static std::string format_name(const kdbx::OuterHeader& h) {
        return "KeePass (KDBX " + std::to_string(h.major) + "." + std::to_string(h.minor) + ")";
    }

    // Entries in all groups, counted without looking into them.
    static std::size_t count_entries(pugi::xml_node top) {
        std::size_t count = 0;
        for (pugi::xml_node n = top.first_child(); n && n != top;) {
            const char* name = n.name();
            count += is(name, "Entry");
            if (is(name, "Group") && n.first_child()) {
                n = n.first_child();
                continue;
            }
            while (n != top && !n.next_sibling()) n = n.parent();
            if (n != top) n = n.next_sibling();
        }
        return count;
    }

    // Protected values, as KeePass programs read them: string values and attachments of entries
    // (their history included) and the attachments in Meta, XOR-ed with one key stream in
    // document order. A value taken is deciphered into the drafts' buffer; one passed only moves
    // the stream.
    Result<Part> take(pugi::xml_node value, std::string_view key) {
        Part part{Part::Role::Field, false, key, text_of(value)};
        if (!is_protected(value)) return part;
        WipedBuffer& values = entries_.drafts().values;
        auto size = append_base64(part.text, values);
        if (!size) return std::unexpected(size.error());
        part.deciphered = true;
        part.at = values.size() - *size;
        part.size = *size;
        stream_->apply(values.bytes().subspan(part.at));
        return part;
    }

    Status pass(pugi::xml_node value) {
        if (!is_protected(value)) return {};
        // Decoded all the same: a damaged value is refused wherever it is.
        if (auto ok = decode_base64(text_of(value), scratch_); !ok) return ok;
        stream_->skip(scratch_.size());
        return {};
    }

    // Every protected value below `top` that is not imported: entries in the recycle bin or in
    // history, whole groups. Without recursion, so no nesting depth can exhaust the stack. With
    // `recycled`, each entry met outside history becomes a draft that keeps its first title, for
    // the list of what is left out.
    Status pass_values(pugi::xml_node top, bool recycled = false) {
        bool title_wanted = false;  // the current entry's first title is still to come
        for (pugi::xml_node n = top.first_child(); n && n != top;) {
            const char* name = n.name();
            bool descend = false;
            if ((is(name, "String") || is(name, "Binary")) && is(n.parent().name(), "Entry")) {
                pugi::xml_node value = child_named(n, "Value");
                if (title_wanted && is(name, "String") && !is(n.parent().parent().name(), "History") &&
                    text_of(child_named(n, "Key")) == "Title") {
                    auto title = take(value, "Title");
                    if (!title) return std::unexpected(title.error());
                    Drafts& out = entries_.drafts();
                    out.parts.push_back(*title);
                    entries_.drafted();
                    title_wanted = false;
                } else if (auto ok = pass(value); !ok) {
                    return ok;
                }
            } else if (is(name, "Entry") || is(name, "Group") || is(name, "History") || is(name, "Root")) {
                if (recycled && is(name, "Entry") && !is(n.parent().name(), "History")) {
                    if (title_wanted) entries_.drafted();  // the last one had no title
                    entries_.drafts().begin_draft().recycled = true;
                    title_wanted = true;
                }
                descend = static_cast<bool>(n.first_child());
            }
            if (descend) {
                n = n.first_child();
                continue;
            }
            while (n != top && !n.next_sibling()) n = n.parent();
            if (n != top) n = n.next_sibling();
        }
        if (title_wanted) entries_.drafted();
        return {};
    }

    Status read_meta(pugi::xml_node meta) {
        // KDBX 3.1 keeps attachments here, Base64 and perhaps gzip-packed.
        for (pugi::xml_node b : child_named(meta, "Binaries").children("Binary")) {
            if (content_.header.major != 3) {
                if (auto ok = pass(b); !ok) return ok;
                continue;
            }
            WipedBuffer data;
            if (auto ok = decode_base64(text_of(b), data); !ok) return ok;
            if (is_protected(b)) stream_->apply(data.bytes());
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
        if (!recycle_bin_.empty() && text_of(child_named(group, "UUID")) == recycle_bin_) return pass_values(group, true);
        const std::string* project = nullptr;
        if (!path.empty()) {
            auto id = projects_.project(path);
            if (!id) return std::unexpected(id.error());
            project = &project_ids_.emplace_back(std::move(*id));
        }
        for (pugi::xml_node c = group.first_child(); c; c = c.next_sibling()) {
            const char* name = c.name();
            if (is(name, "Entry")) {
                if (auto ok = read_entry(c, project); !ok) return ok;
            } else if (is(name, "Group")) {
                std::string group_name(trim(text_of(child_named(c, "Name"))));
                if (group_name.empty()) group_name = "Ohne Namen";
                if (auto ok = read_group(c, path.empty() ? group_name : path + " / " + group_name, depth + 1); !ok) return ok;
            }
        }
        return {};
    }

    // One pass over the entry's children, in document order as the key stream needs it.
    Status read_entry(pugi::xml_node entry, const std::string* project) {
        Drafts& out = entries_.drafts();
        Draft& d = out.begin_draft();
        d.project = project;
        bool have_times = false, have_tags = false;
        for (pugi::xml_node c = entry.first_child(); c; c = c.next_sibling()) {
            const char* name = c.name();
            if (is(name, "String")) {
                pugi::xml_node key_node, value_node;
                for (pugi::xml_node part = c.first_child(); part; part = part.next_sibling()) {
                    const char* part_name = part.name();
                    if (is(part_name, "Key") && !key_node) key_node = part;
                    if (is(part_name, "Value") && !value_node) value_node = part;
                }
                auto part = take(value_node, text_of(key_node));
                if (!part) return std::unexpected(part.error());
                out.parts.push_back(*part);
            } else if (is(name, "Binary")) {
                pugi::xml_node value = child_named(c, "Value");
                if (auto ok = pass(value); !ok) return ok;
                out.parts.push_back({Part::Role::Attachment, false, text_of(child_named(c, "Key")), value.attribute("Ref").value()});
            } else if (is(name, "History")) {
                if (auto ok = pass_values(c); !ok) return ok;
            } else if (is(name, "Times") && !have_times) {
                have_times = true;
                bool have_created = false, have_updated = false;
                for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
                    const char* time_name = t.name();
                    if (is(time_name, "CreationTime") && !have_created) d.created = text_of(t), have_created = true;
                    if (is(time_name, "LastModificationTime") && !have_updated) d.updated = text_of(t), have_updated = true;
                }
            } else if (is(name, "Tags") && !have_tags) {
                have_tags = true;
                d.tags = text_of(c);
            }
        }
        entries_.drafted();
        return {};
    }

    kdbx::Decrypted& content_;
    ImportBuilder projects_;               // only the groups' projects, on this thread
    std::deque<std::string> project_ids_;  // stay where they are while drafts point to them
    EntryMaker entries_;
    pugi::xml_document doc_;
    kdbx::ProtectedStream* stream_ = nullptr;
    WipedBuffer scratch_;  // protected values passed over, still enciphered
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
