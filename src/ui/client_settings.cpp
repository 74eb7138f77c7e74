/*
 * Turns a sectioned key/value text into nested maps and back, and reads or changes single entries
 * of the file that holds it. Nothing is cached: each get and each set reads and parses the file
 * again, so a get sees whatever was last saved. Escaping and unescaping of values are a pair that
 * must stay in step, because a set rewrites the entries it has just parsed.
 */
#include "ui/client_settings.h"

#include <string_view>

#include "engine/io/data_dir.h"
#include "engine/io/files.h"
#include "engine/text/text.h"

namespace talvor {

namespace {

std::string quote(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // Line breaks have to be escaped because parse() cuts the text at every raw newline
            // before it looks at quotes.
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The text between the quotes, or nothing when the value is not one quoted text.
bool unquote(std::string_view raw, std::string& out) {
    if (raw.size() < 2 || raw.front() != '"') return false;
    out.clear();
    for (size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        // An unescaped quote must be the last character: "ab" gives ab, while "ab"c is rejected,
        // as is a value with no closing quote.
        if (c == '"') return i + 1 == raw.size();
        if (c == '\\') {
            if (++i >= raw.size()) return false;
            const char e = raw[i];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else {
            out += c;
        }
    }
    return false;
}

}  // namespace

std::filesystem::path ClientSettings::default_path() { return io::user_data_dir() / FILE_NAME; }

ClientSettings::ClientSettings(std::filesystem::path path) : _path(std::move(path)) {}

ClientSettings::Sections ClientSettings::parse(const std::string& text) {
    Sections sections;
    std::string section;
    // A byte-order mark, as some editors write, would hide the first section header.
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // The bound is inclusive, so a text ending in a newline yields one last empty line, which is
    // skipped; without a final newline, start ends at size + 1 and the loop stops.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view raw = std::string_view(text).substr(start, end - start);
        start = end + 1;
        // A damaged line is skipped on its own, so that a save keeps the rest of the file.
        if (!text::is_valid_utf8(raw)) continue;
        const std::string line = text::trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() == ']') section = text::trim(std::string_view(line).substr(1, line.size() - 2));
            else section.clear();
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them but a key may not.
        const size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) continue;
        const std::string key = text::trim(std::string_view(line).substr(0, eq));
        std::string value;
        if (key.empty() || !unquote(text::trim(std::string_view(line).substr(eq + 1)), value)) continue;
        sections[section][key] = value;
    }
    return sections;
}

std::string ClientSettings::format(const Sections& sections) {
    std::string out;
    for (const auto& [name, keys] : sections) {
        // The maps are ordered, so equal settings always give the same text, with an empty line
        // between sections.
        if (!out.empty()) out += '\n';
        out += "[" + name + "]\n";
        for (const auto& [key, value] : keys) out += key + " = " + quote(value) + "\n";
    }
    return out;
}

ClientSettings::Sections ClientSettings::_load() const {
    auto text = io::read_file(_path);
    if (!text) return {};
    return parse(*text);
}

std::string ClientSettings::get(const std::string& section, const std::string& key) const {
    const Sections sections = _load();
    auto s = sections.find(section);
    if (s == sections.end()) return "";
    auto k = s->second.find(key);
    return k == s->second.end() ? "" : k->second;
}

bool ClientSettings::set(const std::string& section, const std::string& key, const std::string& value) const {
    Sections sections = _load();
    // Adds the section and the key when they are new; an existing value is replaced.
    sections[section][key] = value;
    if (_path.has_parent_path() && !io::make_dirs(_path.parent_path())) return false;
    return io::write_file_atomic(_path, format(sections));
}

}  // namespace talvor
