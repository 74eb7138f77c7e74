/*
 * Turns the JSON parser's events into whole records, keeping only the one being built. Handler
 * tracks where the parser stands: _depth in the document and its two maps, _stack in the tree
 * under construction, _skip in a value nobody wants. Value events go through _scalar, _open or
 * _close, which test _skip first, then _stack, then _depth; a finished record leaves through
 * _deliver. A false from a handler method ends the parse.
 */
#include "server/realm_document_reader.h"

#include <vector>

namespace talvor {

using json = nlohmann::json;

namespace {

// SAX events → records. Depth 1 is the document's members; depth 2 the members of the two maps.
// A value that is wanted (a record, the counter) is built as a tree; anything else is skipped.
class Handler {
public:
    Handler(const RealmDocumentVisitor& visitor, RealmDocumentRead& out) : _visitor(visitor), _out(out) {}

    bool null() { return _scalar(json(nullptr)); }
    bool boolean(bool v) { return _scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return _scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return _scalar(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return _scalar(json(v)); }
    bool string(json::string_t& v) { return _scalar(json(std::move(v))); }
    bool binary(json::binary_t& v) { return _scalar(json(json::binary_t(std::move(v)))); }

    bool start_object(std::size_t) { return _open(json::object()); }
    bool start_array(std::size_t) { return _open(json::array()); }
    bool end_object() { return _close(); }
    bool end_array() { return _close(); }

    // Names inside a tree go to _key, names at depth 2 to _record_key. They are kept apart because
    // inner names would overwrite the record's own: in {"accounts":{"a":{"x":1}}} the "a" must
    // last until the object holding "x" closes.
    bool key(json::string_t& k) {
        if (_skip > 0 || !_stack.empty()) {
            _key = std::move(k);
            return true;
        }
        if (_depth == 1) {
            _member = k == "accounts" ? Member::accounts : k == "characters" ? Member::characters
                      : k == "next_char_id"                                 ? Member::counter
                                                                            : Member::other;
        } else {
            _record_key = std::move(k);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Member { other, accounts, characters, counter };

    // Where the next value lands: inside a tree being built, or at a depth of the document.
    bool _scalar(json v) {
        if (_skip > 0) return true;
        if (!_stack.empty()) {
            _add(std::move(v));
            return true;
        }
        if (_depth == 0) return false;  // not an object
        if (_depth == 1) {
            if (_member == Member::counter) _out.next_char_id = std::move(v);
            // Parsing goes on, but has_maps will end up false: {"accounts": 5} is valid JSON, yet
            // no document.
            if (_member == Member::accounts || _member == Member::characters) _bad_map = true;
            return true;
        }
        return _deliver(std::move(v));
    }

    bool _open(json container) {
        // Counts nesting so that the matching end is found: for an unwanted [[1],{}] _skip goes 1,
        // 2, 1, 2, 1, 0.
        if (_skip > 0) {
            ++_skip;
            return true;
        }
        if (!_stack.empty()) {
            // The pointer stays valid because a container gets no new element while its child is
            // open, so its storage cannot move.
            _stack.push_back(&_add(std::move(container)));
            return true;
        }
        if (_depth == 0) {
            if (!container.is_object()) return false;
            _depth = 1;
            return true;
        }
        if (_depth == 1) {
            const bool map = _member == Member::accounts || _member == Member::characters;
            if (map && container.is_object()) {
                (_member == Member::accounts ? _accounts_seen : _characters_seen) = true;
                _map = _member;
                _depth = 2;
                return true;
            }
            if (map) _bad_map = true;
            if (_member == Member::counter) {
                _tree = std::move(container);
                _stack.push_back(&_tree);
                _tree_is_counter = true;
                return true;
            }
            _skip = 1;
            return true;
        }
        _tree = std::move(container);
        _stack.push_back(&_tree);
        _tree_is_counter = false;
        return true;
    }

    bool _close() {
        if (_skip > 0) {
            --_skip;
            return true;
        }
        if (!_stack.empty()) {
            _stack.pop_back();
            if (!_stack.empty()) return true;
            // The outermost container has just closed, so _tree is complete and is either the
            // counter or a record.
            if (_tree_is_counter) {
                _out.next_char_id = std::move(_tree);
                return true;
            }
            return _deliver(std::move(_tree));
        }
        if (_depth == 2) {
            _depth = 1;
            return true;
        }
        _depth = 0;  // the document's end
        // _bad_map is never cleared, so an "accounts" that appears twice, once as an object and
        // once as a number, still gives false.
        _out.has_maps = _accounts_seen && _characters_seen && !_bad_map;
        return true;
    }

    // Into the container on top of the stack; later members of one name replace earlier ones,
    // as a parse into a tree keeps them.
    json& _add(json v) {
        json& top = *_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return top.back();
        }
        json& slot = top[_key];
        slot = std::move(v);
        return slot;
    }

    // Picks the callback by _map, the map being read; with no callback set, the record is dropped
    // and reading goes on. A false return makes sax_parse fail, so after a stop `parsed` is false
    // too, and `stopped` tells this from bad text.
    bool _deliver(json record) {
        const auto& visit = _map == Member::accounts ? _visitor.account : _visitor.character;
        if (visit && !visit(std::move(_record_key), std::move(record))) {
            _out.stopped = true;
            return false;
        }
        return true;
    }

    const RealmDocumentVisitor& _visitor;
    RealmDocumentRead& _out;
    int _depth = 0;
    int _skip = 0;  // depth inside a value that nobody wants
    Member _member = Member::other;
    Member _map = Member::other;
    bool _accounts_seen = false;
    bool _characters_seen = false;
    bool _bad_map = false;
    std::string _key;
    std::string _record_key;
    json _tree;
    bool _tree_is_counter = false;
    // The open containers of _tree, innermost last; empty when no tree is being built.
    std::vector<json*> _stack;
};

}  // namespace

RealmDocumentRead read_realm_document(std::istream& in, const RealmDocumentVisitor& visitor) {
    RealmDocumentRead out;
    Handler handler(visitor, out);
    // The `true` asks for strict reading: anything but whitespace after the object is an error.
    // Such an error comes after _close has set has_maps, so the next line clears it.
    out.parsed = json::sax_parse(in, &handler, json::input_format_t::json, true, false);
    if (!out.parsed) out.has_maps = false;
    return out;
}

}  // namespace talvor
