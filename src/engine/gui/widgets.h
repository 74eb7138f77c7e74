// Widgets for the screens, over Dear ImGui. Labels that repeat in one window take an id
// after "##" ("Sil##3"), as ImGui does. Sizes are window units; a min_size of 0 fits the text.
#pragma once

#include <string>
#include <string_view>

#include "engine/gui/gui_types.h"

namespace talvor {
class RichText;
}

namespace talvor::gui {

// Texts.
void label(std::string_view text, const Color* color = nullptr, FontStyle font = FontStyle::REGULAR, bool large = false);
void wrapped_label(std::string_view text, const Color* color = nullptr, float wrap_width = 0);
void centered_label(std::string_view text, float width, const Color* color = nullptr);
void rich_label(RichText& text, float wrap_width = 0);

// Buttons: true when clicked this frame. A toggle button shows pressed while `on`. A
// negative min_size.x fills the width left (grid cells, rows of equal buttons).
bool button(const char* text, Vec2f min_size = {}, bool enabled = true, const ButtonColors* colors = nullptr);
bool toggle_button(const char* text, bool on, Vec2f min_size = {}, const ButtonColors* colors = nullptr,
                   bool enabled = true, bool align_left = false);

// A single-line field; width 0 fills the line. SUBMITTED when Enter was pressed in it.
FieldEvent text_field(const char* id, TextField& field, float width = 0, float min_height = 0);

// Keyboard focus: the next widget takes it; or nothing has it.
void focus_next();
void clear_focus();
bool last_item_focused();
bool typing();

// Layout: a row places the next widget beside the previous one.
void same_row(float spacing = -1);
void spacing(float units);
// Columns and grids (a grid is columns that wrap to new rows).
bool begin_grid(const char* id, int columns);
void grid_cell();
void end_grid();
// A vertical scroll area; size 0 fills the space left.
bool begin_scroll_area(const char* id, Vec2f size = {}, bool border = false);
void scroll_to_bottom();
void end_scroll_area();

// Panels: fixed windows without title bars. Always call end_panel() after begin_panel().
struct PanelStyle {
    Color background = Color::rgb(0x1c2230, 0.86f);
    Color border = Color::rgb(0x3a4458, 0.9f);
    float rounding = 8.0f;
    float padding = 12.0f;
};
bool begin_panel(const char* id, Rect rect, const PanelStyle* style = nullptr, bool take_input = true);
void end_panel();
// The whole screen as a transparent panel, for screens laid out in it. With take_input it
// owns the pointer everywhere (InputEvent::gui_captured); overlays over the 3D view pass false.
bool begin_screen(const char* id, bool take_input = true);
void end_screen();
// Rectangle of the current panel or window.
Rect current_rect();
Vec2f available();
Vec2f screen_size();

// 2D drawing over everything (or under the windows when behind is set).
void draw_circle(Vec2f centre, float radius, Color color, int segments = 48, float thickness = 0, bool behind = false);
void draw_arc(Vec2f centre, float radius, float from_radians, float to_radians, Color color, float thickness,
              int segments = 48, bool behind = false);
void draw_text(Vec2f top_left, std::string_view text, float size, Color color, FontStyle font = FontStyle::REGULAR,
               bool behind = false);
float text_width(std::string_view text, float size, FontStyle font = FontStyle::REGULAR);

}  // namespace talvor::gui
