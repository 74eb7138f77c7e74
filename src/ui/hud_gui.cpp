// The HUD's drawing: the state of hud.cpp shown in panels, clicks turned into its handlers.
#include <algorithm>

#include "engine/gui/gui.h"
#include "engine/gui/widgets.h"
#include "ui/hud.h"

namespace talvor {

namespace {

const gui::PanelStyle PANEL_STYLE{};
constexpr int FOCUS_WAIT_FRAMES = 6;
const Color PARTY_TITLE_COLOR = Color::rgb(0x9fd4ff);
const Color STATUS_COLOR = Color::rgb(0xffffff);
const Color HELP_COLOR = Color::rgb(0xe4e8f0);

// The height a panel's content needs, read after its last widget: the panel follows its
// content from the next frame on (wrapped text, member count) without a scroll bar.
float fitted_height(const Rect& rect) { return rect.h - gui::available().y + 2.0f; }

}  // namespace

void Hud::build_gui() {
    const Vec2f screen = gui::screen_size();
    layout(screen);
    // The GUI's typing state lags a frame behind, so the frame that drops the focus keeps the
    // HUD's own state.
    const bool blurring = _blur_request;
    if (blurring) gui::clear_focus();
    _blur_request = false;
    _build_chat_panel(!blurring);
    _build_status();
    if (_party_area.visible) _build_party_panel();
    if (_invite_area.visible) _build_invite_panel();
    touch_controls.build_gui();
}

void Hud::_build_chat_panel(bool follow_gui_focus) {
    const Rect r = _chat_area.rect;
    if (gui::begin_panel("ChatPanel", r, &PANEL_STYLE)) {
        const float log_h = std::max(0.0f, gui::available().y - CHAT_INPUT_HEIGHT - 8.0f);
        if (gui::begin_scroll_area("ChatLog", {0, log_h})) gui::rich_log(_chat_log);
        gui::end_scroll_area();
        if (_focus_request && _focus_wait_frames == 0) gui::focus_next();
        const FieldEvent event = gui::text_field("##ChatInput", _chat_input, 0, CHAT_INPUT_HEIGHT);
        // The GUI reports the keyboard a frame late, and the chat field is the HUD's only field.
        const bool typing = gui::typing();
        if (_focus_request) {
            if (typing) _focus_request = false;
            else if (++_focus_wait_frames > FOCUS_WAIT_FRAMES) _focus_request = _chat_focused = false;
        } else if (follow_gui_focus) {
            _chat_focused = typing;
        }
        if (event == FieldEvent::SUBMITTED) submit_chat();
    }
    gui::end_panel();
}

void Hud::_build_status() {
    // Text over the 3D view that never takes the pointer.
    // A light shade keeps the text readable over sky and trees.
    gui::PanelStyle shade;
    shade.background = Color::rgb(0x101420, 0.55f);
    shade.border = Color::rgb(0x000000, 0.0f);
    shade.padding = 6.0f;
    if (gui::begin_panel("StatusPanel", _status_rect, &shade, false)) {
        gui::label(_status_text, &STATUS_COLOR, FontStyle::BOLD);
        gui::wrapped_label(_help_text, &HELP_COLOR);
        _status_fit_height = fitted_height(_status_rect);
    }
    gui::end_panel();
}

void Hud::_build_party_panel() {
    if (gui::begin_panel("PartyPanel", _party_area.rect, &PANEL_STYLE)) {
        gui::label(_party_title, &PARTY_TITLE_COLOR, FontStyle::BOLD);
        gui::label(_party_members);
        gui::spacing(4.0f);
        const bool leave = gui::button("Partiden ayrıl", {-1.0f, PARTY_BUTTON_HEIGHT});
        _party_fit_height = fitted_height(_party_area.rect);
        if (leave) leave_party();
    }
    gui::end_panel();
}

void Hud::_build_invite_panel() {
    if (gui::begin_panel("InvitePanel", _invite_area.rect, &PANEL_STYLE)) {
        const float width = gui::available().x;
        gui::centered_label(_invite_text, width);
        gui::spacing(4.0f);
        const float button_w = (width - 8.0f) * 0.5f;
        const bool accept = gui::button("Kabul et", {button_w, INVITE_BUTTON_HEIGHT});
        gui::same_row(8.0f);
        const bool decline = gui::button("Reddet", {button_w, INVITE_BUTTON_HEIGHT});
        _invite_fit_height = fitted_height(_invite_area.rect);
        if (accept) answer_invite(true);
        else if (decline) answer_invite(false);
    }
    gui::end_panel();
}

}  // namespace talvor
