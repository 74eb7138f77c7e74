/*
 * Keeps the state of the in-game overlay: the chat log and its input focus, the status line, the
 * party panel and the invitation panel. Session signals update texts and visibility, while player
 * actions go back out through the session. Focus changes are only recorded as requests, and
 * layout() turns the screen size and the party size into rectangles. The invitation also runs a
 * timer on the loop, which has to be cancelled before the object goes away.
 */
#include "ui/hud.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/bbcode.h"
#include "engine/input/input_chain.h"
#include "engine/text/text.h"
#include "engine/window/window.h"
#include "shared/chat_commands.h"
#include "ui/screen.h"

namespace talvor {

namespace {

// Escape in the physical key numbering the input actions use (USB HID, SDL's scancodes).
constexpr int CANCEL_SCANCODE = 41;

bool is_chat_key(int scancode) {
    for (const Config::KeyBinding& b : Config::INPUT_BINDINGS)
        if (b.action == "chat" && b.scancode == scancode) return true;
    return false;
}

// Layout, in pixels.
constexpr float MARGIN = 12.0f;
constexpr float PADDING = 12.0f;
constexpr float LINE = 24.0f;       // one line of 18 px text with its spacing
constexpr float CHAT_MAX_WIDTH = 420.0f;
constexpr float CHAT_HEIGHT = 250.0f;
constexpr float INVITE_MAX_WIDTH = 420.0f;
constexpr float PARTY_MAX_WIDTH = 260.0f;

}  // namespace

// Areas point to other members, the touch controls keep pointers to the areas, and the handlers
// capture this, so the object must stay at its address for its whole life.
Hud::Hud(Parts parts)
    : touch_controls(parts.input, parts.touch_controls),
      _session(parts.session),
      _loop(parts.loop),
      _touch(parts.touch_controls) {
    _chat_area.parent = &_root_area;
    _party_area.parent = &_root_area;
    _invite_area.parent = &_root_area;
    _chat_input.placeholder = DESKTOP_PLACEHOLDER;
    _chat_input.max_length = Config::CHAT_MAX_LENGTH;

    _connections += _session.chat_received.connect(
        [this](const std::string& from, const std::string& text) { _on_chat_received(from, text); });
    touch_controls.blocking_controls.push_back(&_chat_area);
    _connections += _session.online_count_changed.connect([this](int64_t count) { set_online_count(count); });
    _connections += _session.layer_changed.connect(
        [this](int64_t layer, int64_t population) { _on_layer_changed(layer, population); });
    _connections += _session.party_changed.connect(
        [this](const std::string& leader, const std::vector<std::string>& members) {
            _on_party_changed(leader, members);
        });
    _connections += _session.party_invited.connect([this](const std::string& from) { _on_party_invited(from); });
    _party_area.visible = false;
    touch_controls.blocking_controls.push_back(&_party_area);
    _invite_area.visible = false;
    touch_controls.blocking_controls.push_back(&_invite_area);
    if (_touch) {
        _help_text = TOUCH_HELP;
        _chat_input.placeholder = TOUCH_PLACEHOLDER;
    }
    // The commands it names come from the server's own table.
    add_system_message(fmt::format("Hoş geldin, {}! {}", _session.local_name, chat_welcome_commands()));

    touch_controls.attach(parts.input_chain);
    _connections += parts.input_chain.add(InputStage::HUD, [this](const InputEvent& e) { return handle_input(e); });
    // The window is optional. When there is one, losing focus or pausing resets the touch
    // controls, since the release of a held finger may not be delivered afterwards.
    if (parts.window) {
        _connections += parts.window->focus_lost.connect([this] { touch_controls.reset(); });
        _connections += parts.window->paused.connect([this] { touch_controls.reset(); });
    }
    // Gives every area a usable rectangle before the first real screen size is passed in.
    layout({1280.0f, 720.0f});
}

// The timer's callback captures this, so it must not fire after destruction.
Hud::~Hud() { _cancel_invite_timer(); }

Hud::Parts Hud::parts_of(ScreenContext& context) {
    return Parts{context.session, context.loop, context.input, context.input_chain, context.touch_controls,
                 &context.window};
}

// --- chat -----------------------------------------------------------------------------------

void Hud::add_system_message(const std::string& text) {
    // The text is escaped before it is wrapped, so brackets inside a message show as text and
    // cannot open tags of their own.
    _chat_log.append(fmt::format("[color={}]{}[/color]\n", SYSTEM_COLOR, escape_bbcode(text)));
}

void Hud::_on_chat_received(const std::string& from_name, const std::string& text) {
    // An empty sender marks a message from the system, which gets the system colour and no name.
    if (from_name.empty()) {
        add_system_message(text);
        return;
    }
    _chat_log.append(fmt::format("[b]{}[/b]: {}\n", escape_bbcode(from_name), escape_bbcode(text)));
}

// Returns true only for the key press that opens the chat; held-key repeats do not count. While
// the chat is focused, the cancel key or a mouse press that reaches this handler closes it but
// still returns false, so the same event is not claimed here.
bool Hud::handle_input(const InputEvent& e) {
    if (!_chat_focused) {
        if (e.type == InputEvent::Type::KEY && e.down && !e.repeat && is_chat_key(e.scancode)) {
            focus_chat();
            return true;
        }
        return false;
    }
    if ((e.type == InputEvent::Type::KEY && e.down && e.scancode == CANCEL_SCANCODE) ||
        (e.type == InputEvent::Type::MOUSE_BUTTON && e.down)) {
        unfocus_chat();
    }
    return false;
}

// Each of the two focus calls clears the other's request, so when both happen before the requests
// are handled, the later one wins.
void Hud::focus_chat() {
    _chat_focused = true;
    _focus_request = true;
    _focus_wait_frames = 0;
    _blur_request = false;
}

void Hud::unfocus_chat() {
    _chat_focused = false;
    _focus_request = false;
    _blur_request = true;
}

void Hud::submit_chat() {
    const std::string text = text::trim(_chat_input.text);
    // Blank input sends nothing, but the field is still cleared and the focus released.
    if (!text.empty()) _session.send_chat(text);
    _chat_input.text.clear();
    unfocus_chat();
}

// --- status ---------------------------------------------------------------------------------

void Hud::set_online_count(int64_t count) {
    _online_count = count;
    _update_status();
}

void Hud::_on_layer_changed(int64_t layer, int64_t population) {
    // Layer 0 means none has been reported yet. Going from 0 to 2 is silent, 2 to 3 is announced,
    // and a new report for 3 only refreshes the numbers.
    if (_layer != 0 && layer != _layer) add_system_message(fmt::format("Katman {}'e geçtin.", layer));
    _layer = layer;
    _layer_population = population;
    _update_status();
}

void Hud::_update_status() {
    if (_layer == 0) {
        _status_text = fmt::format("Çevrimiçi: {}", _online_count);
    } else {
        _status_text = fmt::format("Katman {} ({}/{}) · Çevrimiçi: {}", _layer, _layer_population,
                                   Config::LAYER_CAPACITY, _online_count);
    }
}

// --- party ----------------------------------------------------------------------------------

void Hud::_on_party_changed(const std::string& leader_name, const std::vector<std::string>& members) {
    // No leader means no party. The old title and member list stay behind the hidden panel and are
    // replaced before it is shown again.
    if (leader_name.empty()) {
        _party_area.visible = false;
        return;
    }
    _party_title = fmt::format("Parti ({}/{})", members.size(), Config::PARTY_MAX_SIZE);
    _party_members.clear();
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) _party_members += "\n";
        _party_members += (members[i] == leader_name ? "★ " : "• ") + members[i];
    }
    _party_size = members.size();
    _party_area.visible = true;
}

void Hud::leave_party() { _session.send_party("leave"); }

void Hud::_on_party_invited(const std::string& from_name) {
    _invite_text = fmt::format("{} seni partiye davet etti.\nKabul edersen onun katmanına geçersin.", from_name);
    _invite_area.visible = true;
    add_system_message(fmt::format("{} seni partiye davet etti (/kabul veya /ret).", from_name));
    // Only the current invitation's timer may close the panel. A superseded timer is also
    // cancelled, so that none can outlive the HUD.
    _cancel_invite_timer();
    // The cancel above has already raised the serial, and this raises it once more. With the
    // serial at 4, a new invitation ends up holding 6, so a callback that captured 4 no longer
    // matches and returns early.
    const uint64_t serial = ++_invite_serial;
    _invite_timer = _loop.after(INVITE_SHOW_SECONDS, [this, serial] {
        if (serial != _invite_serial) return;
        // This timer has fired, so its id is forgotten; a later cancel must not pass it to the
        // loop.
        _invite_timer = 0;
        _invite_area.visible = false;
    });
}

// Closes the panel at once, without waiting for the server's reply to the answer.
void Hud::answer_invite(bool accept) {
    _invite_area.visible = false;
    _cancel_invite_timer();
    _session.send_party(accept ? "accept" : "decline");
}

void Hud::_cancel_invite_timer() {
    if (_invite_timer != 0) _loop.cancel(_invite_timer);
    _invite_timer = 0;
    // Raised even when no timer is running, so any callback created earlier is stale from here on.
    ++_invite_serial;
}

// --- frame and layout -----------------------------------------------------------------------

void Hud::frame(double) {}

void Hud::layout(Vec2f screen) {
    touch_controls.set_size(screen);
    // Three columns at the top: chat on the left, the invitation in the middle, the party on
    // the right; narrow screens shrink them before they could overlap. Upright (a phone held
    // tall), thirds would be too narrow for the status line: the chat and the party share the
    // top and the invitation goes under the status.
    const bool tall = screen.y > screen.x;
    // The four margins are the two screen edges and the two gaps between columns. At 800 wide,
    // each column gets (800 - 48) / 3, about 250 pixels.
    const float column = std::max(0.0f, (screen.x - 4.0f * MARGIN) / 3.0f);
    // Upright, the chat takes what a full-width party panel leaves, but never less than a third.
    // At 720 wide that is 720 - 36 - 260 = 424, capped to 420; at 400 wide only 104 would remain,
    // so the column width of about 117 is used.
    const float chat_w =
        std::min(CHAT_MAX_WIDTH, tall ? std::max(column, screen.x - 3.0f * MARGIN - PARTY_MAX_WIDTH) : column);
    const float chat_h = std::min(CHAT_HEIGHT, std::max(120.0f, screen.y * 0.36f));
    _chat_area.rect = {MARGIN, MARGIN, chat_w, chat_h};
    // A positive fit height replaces the estimate, here four lines; the invitation and party
    // panels below follow the same rule.
    _status_rect = {MARGIN, MARGIN + chat_h + 6.0f, chat_w, _status_fit_height > 0 ? _status_fit_height : LINE * 4.0f};

    const float invite_w = std::min(INVITE_MAX_WIDTH, tall ? screen.x - 2.0f * MARGIN : column);
    const float invite_h =
        _invite_fit_height > 0 ? _invite_fit_height : 2.0f * PADDING + 3.0f * LINE + 10.0f + INVITE_BUTTON_HEIGHT;
    // Depends on the status rectangle set above, so the chat and status have to be placed first.
    const float invite_y = tall ? _status_rect.y + _status_rect.h + MARGIN : MARGIN;
    _invite_area.rect = {(screen.x - invite_w) * 0.5f, invite_y, invite_w, invite_h};

    // Upright, the party gets what the chat left: at 400 wide, 400 - 36 - 117 gives about 247, and
    // the two panels with their three margins fill the width exactly.
    const float party_w = std::min(PARTY_MAX_WIDTH, tall ? std::max(column, screen.x - 3.0f * MARGIN - chat_w) : column);
    // Counts at least one member, so the estimate holds a title and one row even before any party
    // is known. Three members give 24 + 24 * 4 + 10 = 130 pixels plus the button.
    const float members = static_cast<float>(std::max<size_t>(1, _party_size));
    const float party_h =
        _party_fit_height > 0 ? _party_fit_height : 2.0f * PADDING + LINE * (1.0f + members) + 10.0f + PARTY_BUTTON_HEIGHT;
    _party_area.rect = {screen.x - MARGIN - party_w, MARGIN, party_w, party_h};
}

}  // namespace talvor
