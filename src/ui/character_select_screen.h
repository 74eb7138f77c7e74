// The character selection screen: the account's characters as cards, the details of the
// selected one (enter the world, delete after typing its name), and the creation form (race,
// class, gender, name). Every request leaves through the session and every answer comes back
// as characters_changed with a message for the status line.
//
// The screen keeps no copy of the list: it reads session.characters. Every change of state
// goes through _refresh(), which stands for rebuilding the widgets: it decides what a fresh
// build starts with (the form's name field keeps its text only while the form stays open;
// "Oyuna gir" is disabled when built while waiting). build_gui() draws that state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/events/signal.h"
#include "engine/gui/gui_types.h"
#include "shared/character_summary.h"
#include "ui/screen.h"

namespace talvor {

struct ScreenContext;

class CharacterSelectScreen : public Screen {
public:
    static constexpr float CARD_HEIGHT = 92.0f;
    static constexpr float ADD_BUTTON_HEIGHT = 0.7f * CARD_HEIGHT;
    static constexpr float BIG_BUTTON = 56.0f;
    static inline const Vec2f CHOICE_BUTTON = {130.0f, 56.0f};
    static inline const Vec2f LOGOUT_BUTTON = {120.0f, 44.0f};
    static inline const Vec2f CANCEL_BUTTON = {140.0f, 56.0f};
    static inline const Vec2f DELETE_BUTTON = {100.0f, 44.0f};
    static constexpr float FIELD_HEIGHT = 44.0f;
    static constexpr float NAME_FIELD_HEIGHT = 48.0f;
    static constexpr float LIST_WIDTH = 400.0f;  // at least 380

    explicit CharacterSelectScreen(ScreenContext& context);
    ~CharacterSelectScreen() override;

    void start() override;
    void build_gui() override;

    // --- handlers ---------------------------------------------------------------------------
    void on_card_pressed(int64_t id);
    void on_add_pressed();
    void on_race_chosen(int race);
    void on_class_chosen(int cls);
    void on_gender_chosen(int gender);
    void on_create_pressed();
    void on_cancel_pressed();  // "Vazgeç"
    void on_enter_pressed();   // "Oyuna gir"
    void on_delete_pressed();  // "Sil"
    void on_logout_pressed();  // "Çıkış"

    // --- state ------------------------------------------------------------------------------
    int64_t selected_id() const { return _selected_id; }
    bool creating() const { return _creating; }
    bool waiting() const { return _waiting; }
    int new_race() const { return _new_race; }
    int new_class() const { return _new_class; }
    int new_gender() const { return _new_gender; }
    const std::string& status() const { return _status; }
    TextField& name_field() { return _name_field; }
    TextField& delete_field() { return _delete_field; }
    // As the last refresh built them.
    bool add_button_shown() const;
    bool cancel_button_shown() const;
    bool enter_button_enabled() const { return _enter_enabled; }
    uint64_t refreshes() const { return _refreshes; }
    // Whether the automatic login gave up after a refusal of its own request.
    bool autologin_stopped() const { return _auto_stopped; }

    // --- texts --------------------------------------------------------------------------------
    std::string title() const;
    static std::string card_text(const CharacterSummary& c);
    std::string add_button_text() const;
    static std::string details_line(const CharacterSummary& c);
    static Color race_color(int64_t race);

    // The automatic login's race and class for a name (string hash, fixed in every build).
    static int autologin_race(const std::string& name);
    static int autologin_class(const std::string& name);

private:
    void _refresh();
    void _on_characters_changed(const std::vector<CharacterSummary>& list, const std::string& message);
    void _autologin_step();
    void _autologin_later();
    const CharacterSummary* _selected() const;
    const std::vector<CharacterSummary>& _list() const;

    void _build_list();
    void _build_details();
    void _build_form();

    ScreenContext& _context;
    int64_t _selected_id = -1;
    bool _creating = false;
    bool _waiting = false;
    int _new_race = 0;
    int _new_class = 0;
    int _new_gender = 0;
    TextField _name_field;
    TextField _delete_field;
    std::string _status;

    // What the last refresh built.
    bool _form_built = false;
    bool _enter_enabled = true;
    uint64_t _refreshes = 0;

    // The automatic step asks once per answer; a refusal of its own request ends it.
    bool _auto_pending = false;
    bool _auto_stopped = false;

    Connection _changed;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvor
