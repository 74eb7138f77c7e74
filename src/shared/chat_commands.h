// The chat commands both roles know: the words that call each one, its entry in the help line
// and whether the client's welcome line names it. The server acts on them (a switch over
// ChatCommandId, so a new row without its action does not compile); the client only names them.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace talvor {

enum class ChatCommandId { who, pos, layer, invite, accept, decline, leave, kick };

struct ChatCommand {
    ChatCommandId id;
    std::array<std::string_view, 2> words;  // lower-case; the second empty when there is one
    std::string_view help;                  // its entry in the help line: "/davet <isim>"
    bool in_welcome = false;
};

// One row per command, in the order of the help line and of the guide's command table.
std::span<const ChatCommand> chat_commands();
// The row whose words hold `word` (already lower-cased); null for anything else.
const ChatCommand* find_chat_command(std::string_view word);
// "Komutlar: /who, …": the answer to an unknown command.
std::string chat_command_help();
// "Komutlar: /who, …" with only the commands the welcome line names.
std::string chat_welcome_commands();

}  // namespace talvor
