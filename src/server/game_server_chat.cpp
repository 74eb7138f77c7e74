// Chat and commands.
//
// A line reaches every player of the sender's race, in every layer, the sender included. A
// line that begins with "/" is a command: nobody else sees it, and its answer is a system
// message to the sender alone. Every line that passes the cool-down starts it again, empty
// lines and commands included.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <string_view>

#include "engine/text/text.h"
#include "server/game_server.h"
#include "shared/chat_commands.h"
#include "shared/game_constants.h"
#include "shared/game_data.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {

constexpr int64_t CHAT_COOLDOWN_MS = static_cast<int64_t>(GameConstants::CHAT_COOLDOWN * 1000.0);

}  // namespace

void GameServer::handle_chat(PeerId id, const std::string& text) {
    ServerPlayer* p = _player(id);
    if (!p) return;
    const int64_t now = _now_ms();
    if (now - p->last_chat_ms < CHAT_COOLDOWN_MS) return;
    p->last_chat_ms = now;

    const std::string line = text::left(text::trim(text), static_cast<size_t>(GameConstants::CHAT_MAX_LENGTH));
    if (line.empty()) return;
    if (line.front() == '/') return _handle_command(*p, line);

    for (auto& [oid, o] : _players)
        if (o->race == p->race) rpc::send(_layer, oid, rpc::ReceiveChat{p->name, line});
    _realm_chat(*p, line);
}

void GameServer::_handle_command(ServerPlayer& p, const std::string& text) {
    const size_t first_space = text.find(' ');
    const std::string word = text::lower_key(std::string_view(text).substr(0, first_space));
    std::string argument;
    if (first_space != std::string::npos) {
        const std::string_view rest = std::string_view(text).substr(first_space + 1);
        argument = std::string(rest.substr(0, rest.find(' ')));
    }
    const ChatCommand* command = find_chat_command(word);
    if (!command) return _tell(p, chat_command_help());
    // Party commands go through handle_party and all of its rules.
    switch (command->id) {
        case ChatCommandId::who: return _command_who(p);
        case ChatCommandId::pos: return _command_pos(p);
        case ChatCommandId::layer: return _command_layer(p);
        case ChatCommandId::invite: return handle_party(p.id, "invite", argument);
        case ChatCommandId::accept: return handle_party(p.id, "accept", "");
        case ChatCommandId::decline: return handle_party(p.id, "decline", "");
        case ChatCommandId::leave: return handle_party(p.id, "leave", "");
        case ChatCommandId::kick: return handle_party(p.id, "kick", argument);
    }
}

void GameServer::_command_who(ServerPlayer& p) {
    std::vector<std::string> entries;
    entries.reserve(static_cast<size_t>(online_count()));
    for (auto& [id, o] : _players)
        entries.push_back(fmt::format("{} ({}) [K{}]", o->name, GameData::race_name(o->race), o->layer));
    _realm_who(entries);
    // A crowded server's list can outgrow what one call may carry; it then continues on
    // further lines instead of being lost.
    std::string answer = fmt::format("Çevrimiçi ({}): ", entries.size());
    size_t on_line = 0;
    for (const std::string& e : entries) {
        if (on_line > 0 && answer.size() + 2 + e.size() > rpc::TEXT_MAX_BYTES) {
            _tell(p, answer);
            answer.clear();
            on_line = 0;
        }
        if (on_line > 0) answer += ", ";
        answer += e;
        ++on_line;
    }
    _tell(p, answer);
}

void GameServer::_command_pos(ServerPlayer& p) {
    // A coordinate just below zero rounds to "-0.0"; the player reads 0.0.
    auto shown = [](float v) {
        const double rounded = std::round(static_cast<double>(v) * 10.0) / 10.0;
        return rounded == 0.0 ? 0.0 : static_cast<double>(v);
    };
    char line[512];  // room for any float
    const Vec3f pos = p.pos();
    std::snprintf(line, sizeof line, "Konum: %.1f, %.1f, %.1f", shown(pos.x), shown(pos.y), shown(pos.z));
    _tell(p, line);
}

void GameServer::_command_layer(ServerPlayer& p) {
    const int* population = _layer_counts.find(p.layer);
    _tell(p, fmt::format("Katman {}: {}/{} kişi. Toplam {} katman.", p.layer, population ? *population : 0,
                         GameConstants::LAYER_CAPACITY, _layer_counts.size()));
}

}  // namespace talvor
