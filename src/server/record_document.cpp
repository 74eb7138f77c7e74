/*
 * Holds each record as text already indented for its place in the document. apply() has
 * _member_text() serialise the changed records and replace() store them, while assemble() only
 * joins the stored texts. Both maps share the `_bytes` total, which every insertion, replacement
 * and removal must keep exact.
 */
#include "server/record_document.h"

#include "server/account_database.h"

namespace talvor {

using json = nlohmann::json;

namespace {

// The document is written with one tab per level; records sit two levels deep.
constexpr std::string_view RECORD_INDENT = "\t\t";

// The old size comes off before the new text is moved in: replacing 100 bytes by 120 raises the
// total by 20.
void replace(std::map<std::string, std::string>& map, size_t& bytes, const std::string& key, std::string text) {
    auto [it, inserted] = map.try_emplace(key);
    if (!inserted) bytes -= it->second.size();
    bytes += text.size();
    it->second = std::move(text);
}

void append_object(std::string& out, const std::map<std::string, std::string>& members) {
    if (members.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, text] : members) {
        if (!first) out += ",\n";
        first = false;
        out += text;
    }
    out += "\n\t}";
}

}  // namespace

std::string RecordDocument::_member_text(const std::string& key, const json& record) {
    // Raw line breaks in a dump are the layout's alone (texts escape theirs), so indenting the
    // record's own dump gives the nested form.
    const std::string flat = AccountDatabase::record_file_text(record);
    std::string out;
    out.reserve(flat.size() + key.size() + 16 + flat.size() / 8);
    out += RECORD_INDENT;
    // Dumping the key as JSON quotes and escapes it; invalid UTF-8 is substituted instead of
    // throwing.
    out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ": ";
    for (char c : flat) {
        out += c;
        // The first line got its indent with the key, so only the lines after a break need one.
        if (c == '\n') out += RECORD_INDENT;
    }
    return out;
}

void RecordDocument::apply(const RecordChanges& changes) {
    for (const CharacterRecord& c : changes.characters) {
        const std::string key = std::to_string(c.id);
        replace(_characters, _bytes, key, _member_text(key, c.to_json()));
    }
    // Deletions follow the changed characters, so an id in both lists ends up absent.
    for (int64_t id : changes.deleted_characters) {
        auto it = _characters.find(std::to_string(id));
        if (it == _characters.end()) continue;
        _bytes -= it->second.size();
        _characters.erase(it);
    }
    for (const auto& [key, record] : changes.accounts) replace(_accounts, _bytes, key, _member_text(key, record));
    _next_char_id = changes.next_char_id;
}

void RecordDocument::clear() {
    _accounts.clear();
    _characters.clear();
    _next_char_id = 1;
    _bytes = 0;
}

std::string RecordDocument::assemble() const {
    std::string out;
    // Two more bytes per member cover its comma and line break; 128 covers the fixed text and
    // numbers.
    out.reserve(_bytes + 2 * (_accounts.size() + _characters.size()) + 128);
    out += "{\n\t\"accounts\": ";
    append_object(out, _accounts);
    out += ",\n\t\"characters\": ";
    append_object(out, _characters);
    // The top-level keys are written in text order, as nlohmann's sorted objects dump them.
    out += ",\n\t\"next_char_id\": ";
    out += std::to_string(_next_char_id);
    out += ",\n\t\"version\": ";
    out += std::to_string(AccountDatabase::FORMAT_VERSION);
    out += "\n}";
    return out;
}

}  // namespace talvor
