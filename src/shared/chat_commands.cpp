/*
 * Keeps the chat commands in one constant table that both the lookup and the help text read, so a
 * new row is recognised and listed at once. Lookup returns a pointer into that table, valid for
 * the whole run.
 */
#include "shared/chat_commands.h"

namespace talvor {

namespace {

constexpr ChatCommand COMMANDS[] = {
    {ChatCommandId::who, {"/who", "/kim"}, "/who", true},
    {ChatCommandId::pos, {"/pos", ""}, "/pos", false},
    {ChatCommandId::layer, {"/katman", "/layer"}, "/katman", true},
    {ChatCommandId::invite, {"/davet", "/invite"}, "/davet <isim>", true},
    {ChatCommandId::accept, {"/kabul", ""}, "/kabul", false},
    {ChatCommandId::decline, {"/ret", ""}, "/ret", false},
    {ChatCommandId::leave, {"/ayril", "/ayrıl"}, "/ayrıl", true},
    {ChatCommandId::kick, {"/at", "/kick"}, "/at <isim>", false},
};

std::string help_line(bool welcome_only) {
    std::string line = "Komutlar: ";
    bool first = true;
    for (const ChatCommand& c : COMMANDS) {
        if (welcome_only && !c.in_welcome) continue;
        // Tracks the first entry written, not the first row, because the filter may skip rows.
        if (!first) line += ", ";
        line += c.help;
        first = false;
    }
    return line;
}

}  // namespace

std::span<const ChatCommand> chat_commands() { return COMMANDS; }

const ChatCommand* find_chat_command(std::string_view word) {
    // Without the emptiness check, an empty `word` would match "/pos", whose second word is empty.
    for (const ChatCommand& c : COMMANDS)
        if (word == c.words[0] || (!c.words[1].empty() && word == c.words[1])) return &c;
    return nullptr;
}

std::string chat_command_help() { return help_line(false); }

std::string chat_welcome_commands() { return help_line(true); }

}  // namespace talvor
