/*
 * Draws the account's characters beside the details of the selected one or the form for a new one,
 * and turns presses into requests to the session. The requests leave the list alone: it belongs to
 * the session, whose characters_changed event brings the result, and the handler then settles
 * selection, form and status text. start() must run first, since it subscribes to that event and
 * picks the opening view. With an automatic login name configured, the same event drives deferred
 * steps that create a character if there is none and enter the world with the first.
 */
#include "ui/character_select_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/widgets.h"
#include "engine/loop/frame_loop.h"
#include "engine/text/string_hash.h"
#include "engine/text/text.h"
#include "shared/game_data.h"

namespace talvor {

namespace {

// A message with this ending is the only sign here that a creation succeeded. If the wording
// changes where the message is made, the new character is no longer selected and the automatic
// login stops after creating one.
constexpr const char* CREATED_SUFFIX = "oluşturuldu.";

// The member pointer names the field to read, so one range check serves them all; an unknown race
// yields "?" instead of an index outside the table.
std::string_view race_field(int64_t race, std::string_view GameData::Race::*field) {
    return GameData::is_valid_race(race) ? GameData::RACES[static_cast<size_t>(race)].*field : std::string_view("?");
}

std::string_view class_field(int64_t cls, std::string_view GameData::ClassInfo::*field) {
    return GameData::is_valid_class(cls) ? GameData::CLASSES[static_cast<size_t>(cls)].*field : std::string_view("?");
}

const Color TEXT_COLOR = Color::rgb(0xe8ecf4);
const Color MUTED_COLOR = Color::rgb(0x9aa6bd);
const Color STATUS_COLOR = Color::rgb(0xf2d27a);

}  // namespace

CharacterSelectScreen::CharacterSelectScreen(ScreenContext& context) : _context(context) {
    _name_field.placeholder = "Karakter adı (3-16)";
    _name_field.max_length = Config::NAME_MAX_LENGTH;
    _delete_field.placeholder = "Silmek için adını yaz";
    _delete_field.max_length = 64;
}

// Tells automatic login steps still waiting in the loop that the screen is gone.
CharacterSelectScreen::~CharacterSelectScreen() { *_alive = false; }

const std::vector<CharacterSummary>& CharacterSelectScreen::_list() const { return _context.session.characters; }

// Searches by id each time, so a deleted character simply yields null. The pointer leads into the
// session's own vector and must not be kept across a change of the list.
const CharacterSummary* CharacterSelectScreen::_selected() const {
    for (const CharacterSummary& c : _list())
        if (c.id == _selected_id) return &c;
    return nullptr;
}

void CharacterSelectScreen::start() {
    _changed = _context.session.characters_changed.connect(
        [this](const std::vector<CharacterSummary>& list, const std::string& message) {
            _on_characters_changed(list, message);
        });
    // An account without characters opens on the form, as there is nothing to select.
    if (_list().empty()) _creating = true;
    else _selected_id = _list().front().id;
    _refresh();
    if (!_context.config.autologin_name.empty()) _autologin_later();
}

void CharacterSelectScreen::_refresh() {
    // A form that was not shown before starts with an empty name field.
    if (_creating && !_form_built) _name_field.text.clear();
    // Remembering the last view lets the name survive a change of race, class or gender, which
    // refreshes with the form still open, while closing and reopening the form clears it.
    _form_built = _creating;
    _enter_enabled = !_waiting;
    // A name typed to confirm one deletion must not linger for the next character selected.
    _delete_field.text.clear();
    ++_refreshes;
}

bool CharacterSelectScreen::add_button_shown() const {
    return _list().size() < static_cast<size_t>(Config::MAX_CHARACTERS);
}

// With an empty list there is no other view to go back to, so the form cannot be cancelled.
bool CharacterSelectScreen::cancel_button_shown() const { return _creating && !_list().empty(); }

void CharacterSelectScreen::on_card_pressed(int64_t id) {
    _creating = false;
    _selected_id = id;
    _refresh();
}

void CharacterSelectScreen::on_add_pressed() {
    // Checked here as well as when drawing, so that a direct call keeps to the limit too.
    if (!add_button_shown()) return;
    _creating = true;
    _refresh();
}

void CharacterSelectScreen::on_race_chosen(int race) {
    // _build_form indexes the race table with _new_race unchecked, so a bad number has to be
    // stopped here.
    if (!GameData::is_valid_race(race)) return;
    _new_race = race;
    _refresh();
}

void CharacterSelectScreen::on_class_chosen(int cls) {
    // The same holds for _new_class and the class table.
    if (!GameData::is_valid_class(cls)) return;
    _new_class = cls;
    _refresh();
}

void CharacterSelectScreen::on_gender_chosen(int gender) {
    if (!GameData::is_valid_gender(gender)) return;
    _new_gender = gender;
    _refresh();
}

void CharacterSelectScreen::on_create_pressed() {
    // Trimmed before it is measured, so spaces do not count: "  ab  " has length 2 and is refused
    // under the minimum of 3 that the placeholder gives.
    const std::string name = text::trim(_name_field.text);
    if (text::length(name) < static_cast<size_t>(Config::NAME_MIN_LENGTH)) {
        _status = fmt::format("Karakter adı en az {} karakter olmalı.", Config::NAME_MIN_LENGTH);
        return;
    }
    // Set before the request, so that the message of the answer replaces this text and not the
    // other way round. The form stays open until the answer reports success.
    _status = "Oluşturuluyor...";
    _context.session.create_character(name, _new_race, _new_class, _new_gender);
}

void CharacterSelectScreen::on_cancel_pressed() {
    _creating = false;
    _refresh();
}

void CharacterSelectScreen::on_enter_pressed() {
    const CharacterSummary* c = _selected();
    if (!c) return;
    // Cleared by the next characters_changed, which also puts its message in place of the status
    // below.
    _waiting = true;
    _status = "Dünyaya giriliyor...";
    _context.session.enter_world(c->id);
}

void CharacterSelectScreen::on_delete_pressed() {
    const CharacterSummary* c = _selected();
    if (!c) return;
    // The typed text goes to the session as it is; no comparison with the name takes place on this
    // screen.
    _context.session.delete_character(c->id, _delete_field.text);
}

void CharacterSelectScreen::on_logout_pressed() {
    ClientSession& session = _context.session;
    // The session is closed before the others hear of it. The emit stays the last statement and
    // goes through the local reference, so nothing here reads a member after the screen has been
    // replaced.
    session.close();
    // The flow replaces (and later releases) this screen inside the event.
    session.disconnected.emit("");
}

void CharacterSelectScreen::_on_characters_changed(const std::vector<CharacterSummary>& list,
                                                   const std::string& message) {
    _waiting = false;
    _status = message;
    const bool created = message.ends_with(CREATED_SUFFIX);
    if (created && !list.empty()) {
        _creating = false;
        // Relies on a new character being the last of the list.
        _selected_id = list.back().id;
        _name_field.text.clear();
    } else if (!_selected() && !_creating) {
        // Reached when the form is closed and the selected id is no longer in the list, as after a
        // deletion: the first remaining character takes over, or the form opens if none is left.
        if (list.empty()) _creating = true;
        else _selected_id = list.front().id;
    }
    // Only after the view is settled, because the refresh compares _creating with the view shown
    // before.
    _refresh();
    if (!_context.config.autologin_name.empty()) {
        // A refusal of the step's own request would be asked again forever (a name the server
        // never accepts): the automatic login stops there and leaves the refusal on screen.
        if (_auto_pending && !created) _auto_stopped = true;
        // For an empty account the first step asks for a creation; the answer ends in
        // CREATED_SUFFIX, so nothing stops and the next step enters the world. An answer without
        // that ending while a request is pending stops the chain.
        _auto_pending = false;
        if (!_auto_stopped) _autologin_later();
    }
}

void CharacterSelectScreen::_autologin_later() {
    // The weak pointer lets the queued step find out whether the screen still exists before it
    // touches any member. Deferring also keeps the request out of the event that is still being
    // handled.
    std::weak_ptr<bool> alive = _alive;
    _context.loop.defer([this, alive] {
        if (auto a = alive.lock(); a && *a) _autologin_step();
    });
}

// The hash is unsigned, so its absolute value is the hash itself.
int CharacterSelectScreen::autologin_race(const std::string& name) {
    // The same name gives the same race at each run; a hash of 10 with 3 races would give 1.
    return static_cast<int>(text::string_hash(name) % static_cast<uint32_t>(GameData::race_count()));
}

int CharacterSelectScreen::autologin_class(const std::string& name) {
    // The added letter gives a hash of its own. With the plain one and equal counts, the class
    // would always have the race's number.
    return static_cast<int>(text::string_hash(name + "s") % static_cast<uint32_t>(GameData::class_count()));
}

void CharacterSelectScreen::_autologin_step() {
    const std::string& name = _context.config.autologin_name;
    // Asked again here, since a step may have been queued before the login was stopped.
    if (name.empty() || _auto_stopped) return;
    // Marked before the request, so that the answer is recognised as belonging to this step.
    _auto_pending = true;
    if (_list().empty()) {
        _context.session.create_character(name, autologin_race(name), autologin_class(name), 0);
    } else {
        _context.session.enter_world(_list().front().id);
    }
}

// --- texts -------------------------------------------------------------------------------

std::string CharacterSelectScreen::title() const {
    return fmt::format("Karakterlerin  ·  {}", _context.session.account_name);
}

std::string CharacterSelectScreen::card_text(const CharacterSummary& c) {
    return fmt::format("{}   ·   Seviye {}\n{} {}  ({})", c.name, c.level, GameData::race_name(c.race),
                       GameData::class_name_of(c.cls), GameData::gender_name(c.gender));
}

std::string CharacterSelectScreen::add_button_text() const {
    return fmt::format("+ Yeni karakter  ({}/{})", _list().size(), Config::MAX_CHARACTERS);
}

std::string CharacterSelectScreen::details_line(const CharacterSummary& c) {
    return fmt::format("Seviye {}  ·  {} {}  ·  {}", c.level, GameData::race_name(c.race),
                       GameData::class_name_of(c.cls), GameData::gender_name(c.gender));
}

Color CharacterSelectScreen::race_color(int64_t race) {
    // Unknown races fall back to the text colour, so a card or heading still gets a usable one.
    if (!GameData::is_valid_race(race)) return TEXT_COLOR;
    return GameData::RACES[static_cast<size_t>(race)].color;
}

// --- drawing -----------------------------------------------------------------------------

void CharacterSelectScreen::build_gui() {
    // Read on each call, so the layout follows a resized window or a turned phone.
    const Vec2f screen = gui::screen_size();
    const float margin = 12.0f;
    const float top_h = 68.0f;
    const float status_h = 48.0f;
    gui::PanelStyle style;

    if (gui::begin_panel("Baslik", {margin, margin, screen.x - 2 * margin, top_h}, &style)) {
        gui::label(title(), nullptr, FontStyle::BOLD, true);
        // Pushes the logout button to the right edge: the gap is the panel's inner width less the
        // button and the title. A long title leaves a gap of 16 at least.
        gui::same_row(std::max(16.0f, screen.x - 2 * margin - 2 * style.padding - LOGOUT_BUTTON.x -
                                          gui::text_width(title(), 28.0f, FontStyle::BOLD)));
        // The rest of the frame is still drawn from this object after a press, so whoever handles
        // the logout must not destroy the screen within the call.
        if (gui::button("Çıkış##LogoutButton", LOGOUT_BUTTON)) on_logout_pressed();
    }
    // The end call stands outside the if: it is made whatever begin_panel returned, and the same
    // pairing holds for the scroll area and the grid below.
    gui::end_panel();

    const float body_y = margin * 2 + top_h;
    // At a height of 720, body_y is 92 and the body gets 720 - 92 - 48 - 24 = 556, which ends one
    // margin above the status panel. Below a height of 364 the minimum of 200 applies and the body
    // runs into that margin.
    const float body_h = std::max(200.0f, screen.y - body_y - status_h - margin * 2);
    // On a tall, narrow screen (a phone upright) the list sits above the details instead of
    // beside them, so that the form keeps its width.
    Rect list_rect, right_rect;
    if (screen.y > screen.x) {
        // A body of 1000 gives the list 350 and the details 1000 - 350 - 12 = 638.
        const float list_h = std::floor(body_h * 0.35f);
        list_rect = {margin, body_y, screen.x - 2 * margin, list_h};
        right_rect = {margin, body_y + list_h + margin, screen.x - 2 * margin, body_h - list_h - margin};
    } else {
        // At a width of 1280 the share is floor(1244 * 0.36) = 447, unless LIST_WIDTH is more; the
        // right panel then starts at 471 and is 797 wide, ending one margin before the edge.
        const float list_w = std::max(LIST_WIDTH, std::floor((screen.x - 3 * margin) * 0.36f));
        list_rect = {margin, body_y, list_w, body_h};
        right_rect = {margin * 2 + list_w, body_y, screen.x - 3 * margin - list_w, body_h};
    }
    if (gui::begin_panel("Liste", list_rect, &style)) _build_list();
    gui::end_panel();

    if (gui::begin_panel("Sag", right_rect, &style)) {
        if (gui::begin_scroll_area("##RightScroll")) {
            // Read after the list was drawn, so a press on a card or on the add button switches
            // this panel in the same frame.
            if (_creating) _build_form();
            else _build_details();
        }
        gui::end_scroll_area();
    }
    gui::end_panel();

    if (gui::begin_panel("Durum", {margin, screen.y - status_h - margin, screen.x - 2 * margin, status_h}, &style)) {
        // Drawn last, so a status set by a press in this frame already shows.
        gui::centered_label(_status, screen.x - 2 * margin - 2 * style.padding, &STATUS_COLOR);
    }
    gui::end_panel();
}

void CharacterSelectScreen::_build_list() {
    // Copies: a press may change the list's owner's state while the loop runs.
    const std::vector<CharacterSummary> list = _list();
    for (const CharacterSummary& c : list) {
        const ButtonColors colors = ButtonColors::all(race_color(c.race));
        // The id after "##" keeps the labels of two cards with equal text apart.
        const std::string text = card_text(c) + "##card" + std::to_string(c.id);
        // No card is marked while the form is open; the add button is marked instead.
        if (gui::toggle_button(text.c_str(), !_creating && c.id == _selected_id, {-1, CARD_HEIGHT}, &colors, true, true))
            on_card_pressed(c.id);
    }
    if (add_button_shown()) {
        const std::string text = add_button_text() + "##AddButton";
        if (gui::toggle_button(text.c_str(), _creating, {-1, ADD_BUTTON_HEIGHT})) on_add_pressed();
    }
}

void CharacterSelectScreen::_build_details() {
    const CharacterSummary* selected = _selected();
    if (!selected) {
        gui::wrapped_label("Soldan bir karakter seç ya da yeni karakter oluştur.", &MUTED_COLOR);
        return;
    }
    // Copied because the pointer leads into the session's list, which the buttons below may cause
    // to change.
    const CharacterSummary c = *selected;
    const Color color = race_color(c.race);
    gui::label(c.name, &color, FontStyle::BOLD, true);
    gui::label(details_line(c));
    gui::spacing(6);
    // Read through the checked helper, so an unknown class shows "?: ?".
    gui::wrapped_label(fmt::format("{}: {}", class_field(c.cls, &GameData::ClassInfo::role),
                                   class_field(c.cls, &GameData::ClassInfo::desc)));
    gui::label(fmt::format("Başlangıç şehri: {}", race_field(c.race, &GameData::Race::city)), &MUTED_COLOR);
    gui::spacing(10);
    if (gui::button("Oyuna gir##EnterButton", {-1, BIG_BUTTON}, _enter_enabled)) on_enter_pressed();
    gui::spacing(18);
    gui::label("Karakteri sil (geri alınamaz):", &MUTED_COLOR);
    gui::text_field("##DeleteEdit", _delete_field, 260, FIELD_HEIGHT);
    gui::same_row();
    if (gui::button("Sil##DeleteButton", DELETE_BUTTON)) on_delete_pressed();
}

void CharacterSelectScreen::_build_form() {
    gui::label("Yeni karakter", nullptr, FontStyle::BOLD, true);
    gui::spacing(4);
    gui::label("Irk (taraf):");
    for (int r = 0; r < GameData::race_count(); ++r) {
        if (r > 0) gui::same_row();
        const ButtonColors colors = ButtonColors::all(race_color(r));
        const std::string text = std::string(GameData::RACES[static_cast<size_t>(r)].name) + "##race" + std::to_string(r);
        if (gui::toggle_button(text.c_str(), _new_race == r, CHOICE_BUTTON, &colors)) on_race_chosen(r);
    }
    // Looked up after the buttons, so a race chosen in this frame is described at once. The index
    // is unchecked and relies on on_race_chosen.
    const GameData::Race& race = GameData::RACES[static_cast<size_t>(_new_race)];
    gui::wrapped_label(fmt::format("{}\n{}", race.desc, race.trait), &MUTED_COLOR);
    gui::spacing(6);
    gui::label("Sınıf (sonradan değişmez):");
    if (gui::begin_grid("##ClassGrid", 4)) {
        for (int k = 0; k < GameData::class_count(); ++k) {
            gui::grid_cell();
            const GameData::ClassInfo& info = GameData::CLASSES[static_cast<size_t>(k)];
            const std::string text = fmt::format("{}\n{}##class{}", info.name, info.role, k);
            if (gui::toggle_button(text.c_str(), _new_class == k, {-1, CHOICE_BUTTON.y})) on_class_chosen(k);
        }
    }
    gui::end_grid();
    gui::wrapped_label(GameData::CLASSES[static_cast<size_t>(_new_class)].desc, &MUTED_COLOR);
    for (int g = 0; g < GameData::gender_count(); ++g) {
        if (g > 0) gui::same_row();
        const std::string text = std::string(GameData::GENDERS[static_cast<size_t>(g)]) + "##gender" + std::to_string(g);
        if (gui::toggle_button(text.c_str(), _new_gender == g, CHOICE_BUTTON)) on_gender_chosen(g);
    }
    // The name field shares the row of the gender buttons.
    gui::same_row();
    gui::text_field("##NameEdit", _name_field, 0, NAME_FIELD_HEIGHT);
    gui::spacing(4);
    if (gui::button("Oluştur##CreateButton", {220, BIG_BUTTON})) on_create_pressed();
    if (cancel_button_shown()) {
        gui::same_row();
        if (gui::button("Vazgeç##CancelButton", CANCEL_BUTTON)) on_cancel_pressed();
    }
}

}  // namespace talvor
