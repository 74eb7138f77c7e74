// docs/protocol.md is read as data: its call table against the catalogue, its constants
// against the code's, its game-data tables against GameData, its texts against the server's
// sources in both directions, and its worked session replayed byte for byte, as an outside
// client, against a GameServer over the in-memory transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <variant>

#include "engine/net/ws_transport.h"
#include "server/movement_rules.h"
#include "server/visibility_rules.h"
#include "server_harness.h"
#include "shared/chat_commands.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;

// Cuts the guide into table rows, code spans and quoted pieces and compares them with values taken
// from the code, so that a change on either side fails until the other follows. guide() holds the
// text that table() searches through lines_of() and cells(), while code_spans() and
// quoted_pieces() pick out what is compared. The session test works differently: session_lines()
// turns a fenced block into sends, expected frames and actions, and one loop plays them in order
// against the harness. An unreadable file gives empty text, which shows up as missing rows or
// lines.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& guide() {
    // Read once, at the first call, and shared by all tests. The path starts from the source
    // directory, so the working directory does not matter.
    static const std::string text = read_file(fs::path(TALVOR_TEST_SOURCE_DIR) / "docs" / "protocol.md");
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    // getline() drops the newline, and a final newline adds no empty line at the end. Empty text
    // gives an empty list.
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    // For a blank string the search gives npos, and substr() would throw on it.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The cells of a table row; empty for any other line and for the header's rule.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    // A row has to begin with its bar in the first column; an indented table is not seen.
    if (line.size() < 2 || line[0] != '|') return out;
    std::string cell;
    bool in_code = false;
    for (size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        // The backtick switches the state but also stays in the cell, because code_spans() needs
        // it later.
        if (c == '`') in_code = !in_code;
        // A bar inside a code span is text: "| a | `b|c` |" gives the two cells "a" and "`b|c`". A
        // cell is stored when its closing bar comes, so anything after the last bar is dropped.
        if (c == '|' && !in_code) {
            out.push_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The rule under a header is known by the dashes that open its first cell.
    if (!out.empty() && out[0].find("---") == 0) return {};
    return out;
}

// Every `code span` of a text, without its backticks.
std::vector<std::string> code_spans(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    // Backticks are paired from left to right: the first opens a span, the second closes it, and
    // the search resumes behind that.
    while ((i = s.find('`', i)) != std::string::npos) {
        const size_t j = s.find('`', i + 1);
        // An unpaired backtick at the end opens nothing, so the spans found so far are the result.
        if (j == std::string::npos) break;
        out.push_back(s.substr(i + 1, j - i - 1));
        i = j + 1;
    }
    return out;
}

// The "quoted" pieces inside the code spans of a text.
std::vector<std::string> quoted_pieces(const std::string& s) {
    std::vector<std::string> out;
    // The quotes must enclose the whole span. The minimum of two characters keeps a lone quote,
    // both first and last, from making the length size() - 2 wrap around.
    for (const std::string& span : code_spans(s))
        if (span.size() >= 2 && span.front() == '"' && span.back() == '"') out.push_back(span.substr(1, span.size() - 2));
    return out;
}

// The rows of the table whose header's first cell is `first_header`.
std::vector<std::vector<std::string>> table(const std::string& first_header) {
    // Rows of several tables with the same first header end up in one list, in the guide's order;
    // the number tables rely on this.
    std::vector<std::vector<std::string>> rows;
    const auto lines = lines_of(guide());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto head = cells(lines[i]);
        if (head.empty() || head[0] != first_header) continue;
        // i + 2 steps over the header and the rule below it. The table ends at the first line that
        // is empty or does not begin with a bar.
        for (size_t j = i + 2; j < lines.size() && !lines[j].empty() && lines[j][0] == '|'; ++j) {
            auto row = cells(lines[j]);
            if (!row.empty()) rows.push_back(row);
        }
        i += rows.size();
    }
    return rows;
}

// Placeholders as the guide writes them (%s, %d) and as the code does ({}) compare equal.
std::string normalized(std::string s) {
    for (const char* p : {"%s", "%d"}) {
        // The loop ends because the replacement holds no percent sign and so cannot form a new
        // match. "Parti dolu (%d/%d)." becomes "Parti dolu ({}/{}).".
        for (size_t at; (at = s.find(p)) != std::string::npos;) s.replace(at, 2, "{}");
    }
    return s;
}

// ---------------------------------------------------------------------------------------
// The call list

size_t size_of_type(const std::string& type) {
    // These are the encoded sizes of default values, to match the frames that
    // default_argument_sizes() builds. An integer and a text together take 8 + 2 = 10 bytes.
    if (type == "integer" || type == "real" || type == "yaw") return 8;
    if (type == "boolean") return 1;
    if (type == "position") return 12;
    if (type == "text" || type == "bytes" || type.starts_with("list of")) return 2;  // an empty one
    // A type word not listed above makes the sum far too large to match a real frame, so a
    // misspelt type fails the size check.
    return 1000;
}

// The list argument serves for deducing the call types. The sizes come out in catalogue order, so
// a position in the result is also the call's index.
template <class... Calls>
std::vector<size_t> default_argument_sizes(rpc::CallList<Calls...>) {
    std::vector<size_t> out;
    // The null pointer just carries the type into the lambda and is not dereferenced; the value
    // that gets encoded is a fresh Call{}.
    auto one = [&]<class Call>(Call*) {
        std::vector<uint8_t> f;
        EXPECT_TRUE(rpc::encode(Call{}, f)) << Call::spec.name;
        // The frame's first byte is the call's index, which the guide's argument column does not
        // list, so it is taken off.
        out.push_back(f.size() - 1);
    };
    (one(static_cast<Calls*>(nullptr)), ...);
    return out;
}

TEST(ProtocolGuide, CallTableIsTheCatalogue) {
    const auto rows = table("index");
    // Fatal, because the loop uses the row number to index the sizes as well as the catalogue.
    ASSERT_EQ(rows.size(), rpc::Catalogue::size);
    const auto sizes = default_argument_sizes(rpc::Catalogue{});
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        ASSERT_GE(r.size(), 5u);
        const rpc::CallSpec* spec = rpc::call_spec(static_cast<uint8_t>(i));
        ASSERT_TRUE(spec);
        EXPECT_EQ(r[0], std::to_string(i));
        EXPECT_EQ(r[1], "`" + std::string(spec->name) + "`");
        EXPECT_EQ(r[2], spec->direction == rpc::Direction::to_server ? "C→S" : "S→C") << spec->name;
        EXPECT_EQ(r[3], std::to_string(spec->channel)) << spec->name;
        // The table has a channel column but none for delivery. That is enough as long as the
        // reliable channel and reliable delivery go together, which this line holds the catalogue
        // to.
        EXPECT_EQ(spec->delivery == Delivery::reliable, spec->channel == CHANNEL_RELIABLE) << spec->name;
        // The arguments' types, summed as empty values, give the size of the call's frame.
        size_t expected = 0;
        std::stringstream args(r[4]);
        for (std::string arg; std::getline(args, arg, ';');) {
            // Arguments are written "name: type", parted by semicolons. A call without any has an
            // empty cell, which leaves the sum at 0.
            const size_t colon = arg.find(':');
            ASSERT_NE(colon, std::string::npos) << spec->name << ": " << arg;
            std::string type = trim(arg.substr(colon + 1));
            // A note in parentheses after the type is cut off: "integer (0-3)" counts as
            // "integer". Without a parenthesis find() gives npos and the type stays whole.
            type = trim(type.substr(0, type.find('(')));
            expected += size_of_type(type);
        }
        EXPECT_EQ(expected, sizes[i]) << spec->name << ": " << r[4];
    }
}

// ---------------------------------------------------------------------------------------
// The command table

TEST(ProtocolGuide, CommandTableIsTheServers) {
    const auto rows = table("Command words");
    const auto commands = chat_commands();
    ASSERT_EQ(rows.size(), commands.size() + 1) << "one row per command, and one for anything else";
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::string> words;
        // A command's word list may hold empty entries, which are not words and must not be
        // expected in the guide.
        for (std::string_view w : commands[i].words)
            if (!w.empty()) words.emplace_back(w);
        // Whole lists are compared, so the guide must give the words in the server's order, and
        // the rows must follow the order of the commands.
        EXPECT_EQ(quoted_pieces(rows[i][0]), words) << rows[i][0];
    }
    const auto& other = rows.back();
    ASSERT_GE(other.size(), 2u);
    EXPECT_TRUE(other[0].starts_with("anything else")) << other[0];
    // The last row quotes the help line in one piece, exactly as chat_command_help() builds it.
    EXPECT_EQ(quoted_pieces(other[1]), std::vector<std::string>{chat_command_help()});
}

// ---------------------------------------------------------------------------------------
// Constants

using ConstValue = std::variant<double, std::string>;

// The keys are spelled as the guide spells them. Numbers are turned into double so that one
// comparison serves for integers and reals, and texts stay strings. An entry added here must also
// get a row in the guide, since ConstantsTableMatchesTheCode looks for every key.
std::map<std::string, ConstValue> code_constants() {
    using C = GameConstants;
    using G = GameServer;
    // Built with its defaults just to read them. The count() calls below give bare numbers in each
    // duration's own unit, which the guide's figure must share.
    const WsKeepAlive keep_alive;
    return {
        {"GameConstants::PROTOCOL_VERSION", double(C::PROTOCOL_VERSION)},
        {"GameConstants::DEFAULT_PORT", double(C::DEFAULT_PORT)},
        {"GameConstants::DEFAULT_WS_PORT", double(C::DEFAULT_WS_PORT)},
        {"GameConstants::MAX_PLAYERS", double(C::MAX_PLAYERS)},
        {"GameConstants::SERVER_TICK_RATE", double(C::SERVER_TICK_RATE)},
        {"GameConstants::CLIENT_SEND_RATE", double(C::CLIENT_SEND_RATE)},
        {"GameConstants::MOVE_SPEED", C::MOVE_SPEED},
        {"GameConstants::LOGIN_TIMEOUT", C::LOGIN_TIMEOUT},
        {"GameConstants::LOBBY_TIMEOUT", C::LOBBY_TIMEOUT},
        {"GameConstants::USERNAME_MIN_LENGTH", double(C::USERNAME_MIN_LENGTH)},
        {"GameConstants::USERNAME_MAX_LENGTH", double(C::USERNAME_MAX_LENGTH)},
        {"GameConstants::PASSWORD_MIN_LENGTH", double(C::PASSWORD_MIN_LENGTH)},
        {"GameConstants::PASSWORD_MAX_LENGTH", double(C::PASSWORD_MAX_LENGTH)},
        {"GameConstants::MAX_CHARACTERS", double(C::MAX_CHARACTERS)},
        {"GameConstants::MAX_FAILED_LOGINS", double(C::MAX_FAILED_LOGINS)},
        {"GameConstants::LOGIN_LOCKOUT_SECONDS", C::LOGIN_LOCKOUT_SECONDS},
        {"GameConstants::PINNED_CERT_NAME", std::string(C::PINNED_CERT_NAME)},
        {"GameConstants::NAME_MIN_LENGTH", double(C::NAME_MIN_LENGTH)},
        {"GameConstants::NAME_MAX_LENGTH", double(C::NAME_MAX_LENGTH)},
        {"GameConstants::CHAT_MAX_LENGTH", double(C::CHAT_MAX_LENGTH)},
        {"GameConstants::CHAT_COOLDOWN", C::CHAT_COOLDOWN},
        {"GameConstants::AOI_CELL_SIZE", C::AOI_CELL_SIZE},
        {"GameConstants::AOI_ENTER_RADIUS", C::AOI_ENTER_RADIUS},
        {"GameConstants::AOI_LEAVE_RADIUS", C::AOI_LEAVE_RADIUS},
        {"GameConstants::AOI_MAX_VISIBLE", double(C::AOI_MAX_VISIBLE)},
        {"GameConstants::SNAPSHOT_KEYFRAME_INTERVAL", C::SNAPSHOT_KEYFRAME_INTERVAL},
        {"GameConstants::LAYER_CAPACITY", double(C::LAYER_CAPACITY)},
        {"GameConstants::LAYER_SOLO_CAP", double(C::LAYER_SOLO_CAP)},
        {"GameConstants::PARTY_MAX_SIZE", double(C::PARTY_MAX_SIZE)},
        {"GameServer::PARTY_INVITE_TIMEOUT_MS", double(G::PARTY_INVITE_TIMEOUT_MS)},
        {"GameServer::PARTY_REQUEST_COOLDOWN_MS", double(G::PARTY_REQUEST_COOLDOWN_MS)},
        {"GameServer::LOBBY_ACTION_COOLDOWN_MS", double(G::LOBBY_ACTION_COOLDOWN_MS)},
        {"GameServer::MAX_AUTH_ATTEMPTS_PER_PEER", double(G::MAX_AUTH_ATTEMPTS_PER_PEER)},
        {"GameServer::VISIBILITY_EVERY_N_TICKS", double(G::VISIBILITY_EVERY_N_TICKS)},
        {"movement::REFILL_PER_SECOND", movement::REFILL_PER_SECOND},
        {"movement::BUDGET_CAP", movement::BUDGET_CAP},
        {"movement::SLACK", movement::SLACK},
        {"movement::LOWEST_Y", movement::LOWEST_Y},
        {"visibility::KEEP_FACTOR", visibility::KEEP_FACTOR},
        {"visibility::REACH_CELLS", double(visibility::REACH_CELLS)},
        {"SnapshotCodec::ENTRY_SIZE", double(SnapshotCodec::ENTRY_SIZE)},
        {"SnapshotCodec::POS_SCALE", double(SnapshotCodec::POS_SCALE)},
        {"SnapshotCodec::POS_LIMIT", double(SnapshotCodec::POS_LIMIT)},
        {"rpc::TEXT_MAX_BYTES", double(rpc::TEXT_MAX_BYTES)},
        {"rpc::BYTES_MAX", double(rpc::BYTES_MAX)},
        {"rpc::CHARACTER_LIST_MAX", double(rpc::CHARACTER_LIST_MAX)},
        {"rpc::NAME_LIST_MAX", double(rpc::NAME_LIST_MAX)},
        {"rpc::SNAPSHOT_HEADER_SIZE", double(rpc::SNAPSHOT_HEADER_SIZE)},
        {"wire::MAX_FRAME_SIZE", double(wire::MAX_FRAME_SIZE)},
        {"wire::CONTROL_KIND", double(wire::CONTROL_KIND)},
        {"wire::HANDSHAKE_VERSION", double(wire::HANDSHAKE_VERSION)},
        {"wire::HANDSHAKE_SIZE", double(wire::HANDSHAKE_SIZE)},
        {"SERVER_PEER_ID", double(SERVER_PEER_ID)},
        {"CHANNEL_RELIABLE", double(CHANNEL_RELIABLE)},
        {"CHANNEL_STATE", double(CHANNEL_STATE)},
        {"WsKeepAlive::ping_after", double(keep_alive.ping_after.count())},
        {"WsKeepAlive::close_after", double(keep_alive.close_after.count())},
        {"WS_CLOSE_GRACE", double(WS_CLOSE_GRACE.count())},
        {"WS_IDLE_CLOSE_CODE", double(WS_IDLE_CLOSE_CODE)},
        {"WS_IDLE_CLOSE_REASON", std::string(WS_IDLE_CLOSE_REASON)},
        {"WS_KICK_CLOSE_CODE", double(WS_KICK_CLOSE_CODE)},
        {"WS_SERVER_NAME", std::string(WS_SERVER_NAME)},
    };
}

TEST(ProtocolGuide, ConstantsTableMatchesTheCode) {
    const auto code = code_constants();
    std::set<std::string> seen;
    for (const auto& r : table("Constant")) {
        ASSERT_GE(r.size(), 2u);
        const auto spans = code_spans(r[0]);
        if (spans.size() != 1) continue;  // a value with no constant of its own
        const std::string& name = spans[0];
        auto it = code.find(name);
        // Fatal, because the iterator is dereferenced further down.
        ASSERT_NE(it, code.end()) << "the guide names an unknown constant: " << name;
        seen.insert(name);
        const std::string value = r[1];
        if (const std::string* text = std::get_if<std::string>(&it->second)) {
            // A text constant stands in the guide as a code span with its quotes, so both belong
            // to the expected cell.
            EXPECT_EQ(value, "`\"" + *text + "\"`") << name;
        } else {
            // The guide groups digits with a space or with U+202F, whose three UTF-8 bytes are
            // dropped one by one. "30 000 ms" becomes "30000ms", and strtod() reads 30000 and
            // stops at the unit.
            std::string digits;
            for (char c : value)
                if (c != ' ' && c != '\xe2' && c != '\x80' && c != '\xaf') digits += c;  // also U+202F
            EXPECT_DOUBLE_EQ(std::strtod(digits.c_str(), nullptr), std::get<double>(it->second)) << name << ": " << value;
        }
    }
    // The other direction: the loop above finds wrong or unknown names, this one finds constants
    // that have no row.
    for (const auto& [name, value] : code) EXPECT_TRUE(seen.count(name)) << "the guide's constants lack " << name;
}

// ---------------------------------------------------------------------------------------
// Game data

TEST(ProtocolGuide, RacesClassesAndGendersAreTheCatalogues) {
    int races = 0, classes = 0, genders = 0;
    // Races, classes and genders share this header, so the prefix of the code name in the second
    // column decides which catalogue a row is checked against.
    for (const auto& r : table("Number")) {
        ASSERT_GE(r.size(), 3u);
        const int n = std::stoi(r[0]);
        const auto pieces = quoted_pieces(r[2]);
        // Fatal, as pieces[0] is read in whichever branch follows.
        ASSERT_EQ(pieces.size(), 1u) << r[2];
        const std::string kind = code_spans(r[1]).at(0);
        if (kind.starts_with("RACE_")) {
            ++races;
            EXPECT_EQ(pieces[0], GameData::race_name(n));
            const Vec3f s = GameData::spawn_point(n);
            char spawn[64];
            // %g leaves out trailing zeros, so the guide writes whole coordinates without
            // decimals: 0, 1 and -60 give "(0, 1, -60)".
            std::snprintf(spawn, sizeof spawn, "(%g, %g, %g)", s.x, s.y, s.z);
            ASSERT_GE(r.size(), 4u);
            EXPECT_EQ(r[3], spawn) << pieces[0];
        } else if (kind.starts_with("CLASS_")) {
            ++classes;
            EXPECT_EQ(pieces[0], GameData::class_name_of(n));
        } else if (kind.starts_with("GENDER_")) {
            ++genders;
            EXPECT_EQ(pieces[0], GameData::gender_name(n));
        }
    }
    // The loop can judge just the rows that are there; the totals show when one is absent.
    EXPECT_EQ(races, GameData::race_count());
    EXPECT_EQ(classes, GameData::class_count());
    EXPECT_EQ(genders, GameData::gender_count());
}

// ---------------------------------------------------------------------------------------
// Texts

// The string literals of the game server's sources, adjacent ones joined; includes, comments
// and wide literals left out.
std::vector<std::string> server_literals() {
    std::vector<std::string> out;
    const fs::path dir = fs::path(TALVOR_TEST_SOURCE_DIR) / "src" / "server";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("game_server") || entry.path().extension() != ".cpp") continue;
        std::string code;
        for (const std::string& line : lines_of(read_file(entry.path()))) {
            if (trim(line).starts_with("#")) continue;
            // The newline is put back so that literals on neighbouring lines stay parted by white
            // space, which the pattern below accepts between adjacent pieces.
            code += line.substr(0, line.find("//")) + "\n";
        }
        // Group 1 is the wide prefix, group 2 the first literal's body, and group 3 any literals
        // that follow with nothing but white space between. An escaped quote does not end a body.
        // Escapes stay as the source spells them.
        static const std::regex literal(R"re((L?)"((?:[^"\\\n]|\\.)*)"((?:\s*"(?:[^"\\\n]|\\.)*")*))re");
        for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) {
            if ((*it)[1].length() > 0) continue;
            std::string text = (*it)[2];
            const std::string rest = (*it)[3];
            static const std::regex piece(R"re("((?:[^"\\\n]|\\.)*)")re");
            // Joins what the compiler would join: "Parti " followed by "dolu." is collected as the
            // single text "Parti dolu.".
            for (std::sregex_iterator p(rest.begin(), rest.end(), piece); p != end; ++p) text += (*p)[1];
            out.push_back(text);
        }
    }
    return out;
}

// Literals of the server's sources that are not texts sent to anybody.
bool is_not_a_text(const std::string& s) {
    // Compared as whole strings, so a sentence that merely contains "name" still counts as a text.
    // A new literal that is not sent to anybody has to be covered here, or the guide will be
    // expected to quote it.
    static const std::set<std::string> keys = {"", ", ", "name", "race", "class", "gender", "x", "y", "z", "rot",
                                               "character patterns need 32-bit wchar_t"};
    // Used with regex_match(), which must cover the entire literal; a sentence that mentions such
    // a name is not left out.
    static const std::regex code_name(R"(\w+::\w+)");  // "GameServer::update" in a thread check
    static const std::regex setting(R"(TLV_[A-Z_]+)");   // an environment variable's name
    return keys.count(s) > 0 || s.starts_with("[") || std::regex_match(s, code_name) ||  // "[Sunucu] …": log lines
           std::regex_match(s, setting);
}

TEST(ProtocolGuide, EveryTextTheServerSendsIsInTheGuideAndNoOther) {
    // The help line is made of the command table's pieces: it counts whole, they do not.
    std::set<std::string> help_pieces = {"Komutlar: "};
    // The pieces have to be taken out of the collected literals, or each would be demanded of the
    // guide by itself.
    for (const ChatCommand& c : chat_commands()) help_pieces.insert(std::string(c.help));
    // Begins with the assembled help line, which appears in the sources in pieces and so would not
    // be found as a literal.
    std::set<std::string> code = {chat_command_help()};
    for (const std::string& s : server_literals())
        if (!is_not_a_text(s) && !help_pieces.count(s)) code.insert(normalized(s));
    ASSERT_GT(code.size(), 40u) << "the server's sources were not found";

    // Forward: every piece of the texts table is a literal of the server.
    const auto rows = table("Text");
    ASSERT_GT(rows.size(), 40u);
    std::set<std::string> in_table;
    for (const auto& r : rows) {
        // One row may quote several pieces, for a message put together from more than one literal;
        // each must be found in the code.
        const auto pieces = quoted_pieces(r[0]);
        EXPECT_FALSE(pieces.empty()) << r[0];
        for (const std::string& p : pieces) {
            in_table.insert(normalized(p));
            EXPECT_TRUE(code.count(normalized(p))) << "not in the server's code: \"" << p << "\"";
        }
    }
    // Backward: every literal the server has is quoted somewhere in the guide (texts in the
    // table, command words and party actions in their own sections).
    std::set<std::string> anywhere;
    // Searched line by line, so a quoted piece has to stand on one line of the guide to be found.
    for (const std::string& line : lines_of(guide()))
        for (const std::string& p : quoted_pieces(line)) anywhere.insert(normalized(p));
    for (const std::string& s : code) EXPECT_TRUE(anywhere.count(s)) << "missing from the guide: \"" << s << "\"";
}

// ---------------------------------------------------------------------------------------
// The worked session

// An outside client: a bare transport of the in-memory network, no multiplayer layer, so
// that every byte it sends and receives is the test's own.
struct RawClient final : TransportListener {
    // A client hands out no ids; its own comes from the server in the handshake frame.
    PeerId allocate_peer_id() override { return 0; }
    void peer_opened(PeerId) override {}
    void peer_closed(PeerId) override {}
    void link_up() override { up = true; }
    void link_failed() override {}
    void link_lost() override { lost = true; }
    void frame_received(PeerId from, int channel, std::span<const uint8_t> frame) override {
        EXPECT_EQ(from, SERVER_PEER_ID);
        // Copied, because the span does not own its bytes and the frames are compared later.
        frames.emplace_back(frame.begin(), frame.end());
    }
    std::unique_ptr<Transport> transport;
    // Arrival order is what the session checks: it takes frames from the front, and whatever
    // remains at the end is an error.
    std::deque<std::vector<uint8_t>> frames;
    bool up = false, lost = false;
};

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    // Two digits, a space and the terminating zero fill the four characters exactly.
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02X ", x);
        out += b;
    }
    return out;
}

// The kind decides which other member counts: an action uses text, the two directions use bytes,
// which hold one whole frame beginning with the call's index.
struct SessionLine {
    enum Kind { to_server, to_client, action } kind;
    std::vector<uint8_t> bytes;  // with the placeholders filled in
    std::string text;            // an action's words
};

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The lines of the ```session block: "C→S" and "S→C" lines with hex bytes (continued on
// indented lines), "@" lines with what happens meanwhile, "#" comments. {A} and {B} stand for
// the two players' peer ids, 4 bytes each.
std::vector<SessionLine> session_lines(PeerId a, PeerId b) {
    std::vector<SessionLine> out;
    bool inside = false;
    for (const std::string& raw : lines_of(guide())) {
        // Any fence flips the state. Other blocks are passed over, as neither their opening nor
        // their closing line equals the session's opening, and the session's closing fence ends
        // the search.
        if (raw.starts_with("```")) {
            if (inside) break;
            inside = raw == "```session";
            continue;
        }
        if (!inside) continue;
        // " -- " starts a remark for the reader; without one the whole line is kept.
        std::string line = raw.substr(0, raw.find(" -- "));
        std::string rest;
        if (line.starts_with("C→S") || line.starts_with("S→C")) {
            out.push_back({line.starts_with("C→S") ? SessionLine::to_server : SessionLine::to_client, {}, ""});
            // The arrow takes three bytes in UTF-8, so the length is measured, not counted by eye.
            // Both markers are equally long, and one size serves for either direction.
            rest = line.substr(std::string("C→S").size());
        } else if (line.starts_with("@")) {
            out.push_back({SessionLine::action, {}, trim(line.substr(1))});
            // An indented line continues the frame above it. After an action there is no frame to
            // continue, so such a line is passed over.
            continue;
        } else if (!line.empty() && line[0] == ' ' && !out.empty() && out.back().kind != SessionLine::action) {
            rest = line;
        } else {
            continue;
        }
        std::stringstream words(rest);
        // Each word is one byte in hex, except a placeholder, which adds four: "05 {A}" makes five
        // bytes. stoi() throws on a word that does not begin with a hex digit, so stray prose in
        // the block fails the test.
        for (std::string w; words >> w;) {
            if (w == "{A}") append_u32(out.back().bytes, static_cast<uint32_t>(a));
            else if (w == "{B}") append_u32(out.back().bytes, static_cast<uint32_t>(b));
            else out.back().bytes.push_back(static_cast<uint8_t>(std::stoi(w, nullptr, 16)));
        }
    }
    return out;
}

TEST(ProtocolGuide, WorkedSessionReplaysByteForByte) {
    testing::ServerHarness h;
    // Bora is in the world before the session begins.
    testing::Client& bora = h.enter("bora", "Bora");
    RawClient ayse;
    ayse.transport = h.net.make_client();
    ayse.transport->start(ayse);
    h.pump();
    ASSERT_TRUE(ayse.up);
    ASSERT_EQ(ayse.frames.size(), 1u);
    // The handshake is read but left in the queue, so the session block has to show it as the
    // first frame the client receives. The id must be known before the block is parsed, as it
    // replaces {A}.
    const PeerId a = wire::decode_handshake(ayse.frames.front());
    ASSERT_GE(a, 2);

    const auto lines = session_lines(a, bora.id());
    ASSERT_GT(lines.size(), 10u) << "no session block in the guide";
    size_t received = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const SessionLine& l = lines[i];
        if (l.kind == SessionLine::to_server) {
            ASSERT_FALSE(l.bytes.empty()) << "line " << i;
            const rpc::CallSpec* spec = rpc::call_spec(l.bytes[0]);
            // A first byte that names no call is still sent, on the reliable channel, so the guide
            // can also show a frame the server does not know.
            const int channel = spec ? spec->channel : CHANNEL_RELIABLE;
            ayse.transport->send(SERVER_PEER_ID, channel, spec ? spec->delivery : Delivery::reliable, l.bytes);
            // Pumped after every send, so the answers are queued before the next expected line is
            // read.
            h.pump();
        } else if (l.kind == SessionLine::action) {
            // Matched by its opening words; the rest of the line is free for explanation. A new
            // kind of step needs a branch here.
            if (l.text.starts_with("50 ms later")) {
                h.advance(0.05);
                h.pump();
            } else if (l.text.starts_with("Bora reports")) {
                // The snapshot bytes in the guide follow from this position and yaw, a quarter
                // turn in radians, so the two must change together.
                h.send(bora, rpc::SubmitState{{1.5f, 1.0f, -60.0f}, 1.5707963267948966});
                h.pump();
            } else {
                ADD_FAILURE() << "unknown step: " << l.text;
            }
        } else {
            // Fatal, because front() and pop_front() on an empty queue are undefined.
            ASSERT_FALSE(ayse.frames.empty()) << "line " << i << ": nothing arrived; expected " << hex(l.bytes);
            // Compared as text so that a failure shows both frames in hex. It is not fatal, and
            // the frame is taken off either way, which keeps the later lines in step.
            EXPECT_EQ(hex(ayse.frames.front()), hex(l.bytes)) << "line " << i << ", frame " << received;
            ayse.frames.pop_front();
            ++received;
        }
    }
    // The guide must list every frame that arrives; leaving one out at the end fails here.
    for (const auto& extra : ayse.frames) ADD_FAILURE() << "more arrived than the guide shows: " << hex(extra);
    // The other side of the story, for the prose: Bora heard Ayşe's line too.
    EXPECT_EQ(bora.last<rpc::ReceiveChat>().from_name, "Ayşe");
}

}  // namespace
}  // namespace talvor
