// The in-world HUD over the 3D view: the chat log and its input line, the status line (online
// count and layer), the party panel while in a party, the invitation panel, and the touch
// controls. It listens to the session's events itself and sends chat and party answers
// through it. The world scene owns it, calls frame() and build_gui(), and joins
// touch_controls.look / zoom to the local avatar.
//
// State and handlers are plain methods that tests call without a window; build_gui() only
// draws the state and turns clicks into the same handlers. Panel rectangles come from
// layout(), so touches can be tested against them without a GUI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/events/signal.h"
#include "engine/gui/gui_types.h"
#include "engine/gui/rich_log.h"
#include "engine/loop/frame_loop.h"
#include "ui/touch_controls.h"

namespace talvor {

class InputChain;
class InputMap;
class ClientSession;
struct ScreenContext;
class Window;

class Hud {
public:
    static constexpr double INVITE_SHOW_SECONDS = 30.0;
    static constexpr const char* SYSTEM_COLOR = "#f0c060";
    static constexpr float PARTY_BUTTON_HEIGHT = 44.0f;
    static constexpr float INVITE_BUTTON_HEIGHT = 56.0f;
    static constexpr float CHAT_INPUT_HEIGHT = 44.0f;

    static constexpr const char* TOUCH_HELP =
        "Sol: hareket · Sağ: kamera · İki parmak: yakınlaştır · Sohbet için kutuya dokun";
    static constexpr const char* TOUCH_PLACEHOLDER = "Sohbet için dokun...";
    static constexpr const char* DESKTOP_HELP =
        "WASD / oklar: hareket · Boşluk: zıpla · Sağ tık: kamera · Tekerlek: yakınlaştır · Enter: sohbet";
    static constexpr const char* DESKTOP_PLACEHOLDER = "Sohbet için Enter'a bas...";
    static constexpr const char* STATUS_BEFORE_REPORT = "Çevrimiçi: …";

    // What the HUD is handed by the world scene.
    struct Parts {
        ClientSession& session;
        FrameLoop& loop;       // the invitation timer
        InputMap& input;       // pressed by the touch controls
        InputChain& input_chain;
        bool touch_controls = false;  // Config::use_touch_controls()
        Window* window = nullptr;     // when given, its focus loss and pause reset the touch controls
    };
    // What a screen's context holds for the HUD.
    static Parts parts_of(ScreenContext& context);

    explicit Hud(Parts parts);
    ~Hud();
    Hud(const Hud&) = delete;
    Hud& operator=(const Hud&) = delete;

    TouchControls touch_controls;

    void set_online_count(int64_t count);
    void add_system_message(const std::string& text);

    // Per frame (nothing to do yet beyond the GUI; kept for the world scene's call order).
    void frame(double delta);
    // Places the panels for a screen of this size; build_gui() calls it with the GUI's size.
    void layout(Vec2f screen);
    void build_gui();

    // --- handlers --------------------------------------------------------------------------
    // An input event that the GUI and the touch controls left; true when consumed.
    bool handle_input(const InputEvent& event);
    // Enter in the chat field: sends the trimmed text, if any; empties the field and leaves it.
    void submit_chat();
    // "Kabul et" (true) or "Reddet" (false).
    void answer_invite(bool accept);
    // "Partiden ayrıl".
    void leave_party();
    void focus_chat();
    void unfocus_chat();

    // --- state -----------------------------------------------------------------------------
    const RichLog& chat_log() const { return _chat_log; }
    TextField& chat_input() { return _chat_input; }
    bool chat_focused() const { return _chat_focused; }
    const std::string& status_text() const { return _status_text; }
    const std::string& help_text() const { return _help_text; }
    int64_t online_count() const { return _online_count; }
    int64_t layer() const { return _layer; }
    int64_t layer_population() const { return _layer_population; }
    bool party_panel_visible() const { return _party_area.visible; }
    const std::string& party_title() const { return _party_title; }
    const std::string& party_members() const { return _party_members; }
    bool invite_panel_visible() const { return _invite_area.visible; }
    const std::string& invite_text() const { return _invite_text; }
    bool invite_timer_running() const { return _invite_timer != 0; }
    const TouchControls::ControlArea& chat_panel() const { return _chat_area; }
    const TouchControls::ControlArea& party_panel() const { return _party_area; }
    const TouchControls::ControlArea& invite_panel() const { return _invite_area; }

private:
    void _on_chat_received(const std::string& from_name, const std::string& text);
    void _on_layer_changed(int64_t layer, int64_t population);
    void _on_party_changed(const std::string& leader_name, const std::vector<std::string>& members);
    void _on_party_invited(const std::string& from_name);
    void _update_status();
    void _cancel_invite_timer();
    void _build_chat_panel(bool follow_gui_focus);
    void _build_status();
    void _build_party_panel();
    void _build_invite_panel();

    ClientSession& _session;
    FrameLoop& _loop;
    bool _touch;
    ConnectionSet _connections;

    RichLog _chat_log;
    TextField _chat_input;
    bool _chat_focused = false;
    bool _focus_request = false;  // the GUI is to give the field the keyboard
    int _focus_wait_frames = 0;
    bool _blur_request = false;   // the GUI is to take the keyboard from it
    std::string _status_text = STATUS_BEFORE_REPORT;
    std::string _help_text = DESKTOP_HELP;

    int64_t _online_count = 1;
    int64_t _layer = 0;
    int64_t _layer_population = 0;

    std::string _party_title;
    std::string _party_members;
    size_t _party_size = 0;
    std::string _invite_text;
    FrameLoop::TimerId _invite_timer = 0;
    uint64_t _invite_serial = 0;  // names the current invitation timer

    // The HUD itself is the parent of its panels, as their visibility goes.
    TouchControls::ControlArea _root_area;
    TouchControls::ControlArea _chat_area;
    TouchControls::ControlArea _party_area;
    TouchControls::ControlArea _invite_area;
    Rect _status_rect;
    // Heights that the panels' content needed when last drawn (0: not drawn yet).
    float _invite_fit_height = 0;
    float _party_fit_height = 0;
    float _status_fit_height = 0;
};

}  // namespace talvor
