/*
 * Wraps Dear ImGui in a small widget set that callers run again each frame, in drawing order. No
 * widget state is kept here: a text field's contents live in the caller's TextField, which ImGui
 * edits through field_callback, and rich text is laid out by the caller's RichText. Both button
 * functions share styled_button, and font_for picks the face for labels and drawn text. Styles and
 * fonts pushed by a function are popped before it returns, while the begin_ functions leave an
 * ImGui scope open for their end_ partner. The draw_ functions skip windows and paint on
 * screen-wide layers.
 */
#include "engine/gui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "engine/gui/gui_fonts.h"
#include "engine/gui/rich_faces.h"
#include "engine/gui/rich_text.h"

namespace talvor {

// Counts characters, not bytes: a UTF-8 continuation byte has the form 10xxxxxx, so any other byte
// starts a character. The cut falls on a starting byte and splits nothing. With max_chars 1, "şa"
// (C5 9F 61) counts C5, skips 9F and stops at 61, returning the two bytes of "ş". A max_chars of 0
// or less means no limit.
std::string limit_chars(const std::string& text, int max_chars) {
    if (max_chars <= 0) return text;
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == max_chars) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace talvor

namespace talvor::gui {

namespace {

// Falls back to ImGui's current font when there is no GuiFonts or pick finds no face.
ImFont* font_for(FontStyle style, bool large) {
    GuiFonts* f = GuiFonts::current();
    ImFont* font = f ? f->pick(style, large) : nullptr;
    return font ? font : ImGui::GetFont();
}

// Buttons draw their own text so that each state has its colour.
bool styled_button(const char* text, bool on, Vec2f min_size, const ButtonColors* colors, bool enabled,
                   bool align_left) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    ImGuiContext& g = *GImGui;
    const ImGuiStyle& style = g.Style;
    // The id uses the whole text with its "##" part, while the size is measured without it.
    const ImGuiID id = window->GetID(text);
    const ImVec2 text_size = ImGui::CalcTextSize(text, nullptr, true);
    ImVec2 size(std::max(min_size.x, text_size.x + style.FramePadding.x * 2.0f),
                std::max(min_size.y, text_size.y + style.FramePadding.y * 2.0f));
    if (min_size.x < 0) size.x = std::max(ImGui::GetContentRegionAvail().x, text_size.x);
    const ImRect bb(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
    // Space is reserved before the visibility test, so a button scrolled out of view still holds
    // its place in the layout.
    ImGui::ItemSize(size, style.FramePadding.y);
    if (!ImGui::ItemAdd(bb, id)) return false;
    // Opened after the early returns so that it always meets its EndDisabled. The colours below
    // are looked up inside this scope, which fades them when the button is disabled.
    ImGui::BeginDisabled(!enabled);
    bool hovered = false, held = false;
    const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, 0) && enabled;
    const bool down = on || held;
    const bool focused = g.NavId == id && !g.NavDisableHighlight;
    const ImU32 bg = ImGui::GetColorU32(down ? ImGuiCol_ButtonActive : hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button);
    ImGui::RenderNavHighlight(bb, id);
    ImGui::RenderFrame(bb.Min, bb.Max, bg, true, style.FrameRounding);
    // The outline tells a toggle that is on from a button merely held down; both use the active
    // background.
    if (on) {
        window->DrawList->AddRect(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_NavHighlight), style.FrameRounding, 0, 2.0f);
    }
    const bool custom = colors != nullptr;
    if (custom) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(state_color(*colors, button_state(down, hovered, focused))));
    const ImVec2 pad = style.FramePadding;
    ImGui::RenderTextClipped(ImVec2(bb.Min.x + pad.x, bb.Min.y + pad.y), ImVec2(bb.Max.x - pad.x, bb.Max.y - pad.y), text,
                             nullptr, &text_size, align_left ? ImVec2(0.0f, 0.5f) : ImVec2(0.5f, 0.5f), &bb);
    if (custom) ImGui::PopStyleColor();
    ImGui::EndDisabled();
    return clicked;
}

// Carries the TextField through ImGui's untyped UserData pointer. It sits on text_field's stack,
// so it is valid only during the input call.
struct FieldData {
    TextField* field;
};

// Runs inside InputTextWithHint. A resize event makes the string follow ImGui's text length; an
// edit event trims typed or pasted text to max_length characters.
int field_callback(ImGuiInputTextCallbackData* data) {
    auto* fd = static_cast<FieldData*>(data->UserData);
    std::string& text = fd->field->text;
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // Resizing may move the string's storage, so ImGui must be given the new pointer before it
        // writes the text.
        text.resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = text.data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && fd->field->max_length > 0) {
        const std::string current(data->Buf, static_cast<size_t>(data->BufTextLen));
        const std::string cut = limit_chars(current, fd->field->max_length);
        // cut is a prefix of current, so the surplus is the tail: with max_length 3, "abcde" loses
        // 2 bytes from offset 3.
        if (cut.size() < current.size())
            data->DeleteChars(static_cast<int>(cut.size()), static_cast<int>(current.size() - cut.size()));
    }
    return 0;
}

}  // namespace

void label(std::string_view text, const Color* color, FontStyle font, bool large) {
    ImGui::PushFont(font_for(font, large));
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (color) ImGui::PopStyleColor();
    ImGui::PopFont();
}

void wrapped_label(std::string_view text, const Color* color, float wrap_width) {
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    const float w = wrap_width > 0 ? wrap_width : ImGui::GetContentRegionAvail().x;
    // ImGui wants an x position within the window here, not a width: a cursor at 12 with w 200
    // wraps at 212.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    if (color) ImGui::PopStyleColor();
}

void centered_label(std::string_view text, float width, const Color* color) {
    // Each wrapped line centred in the width.
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const char* s = text.data();
    const char* end = text.data() + text.size();
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    // Kept because the cursor goes back to the window's left margin after each text item.
    const float start_x = ImGui::GetCursorPosX();
    while (s < end) {
        const char* nl = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(end - s)));
        const char* line_end = nl ? nl : end;
        const char* wrap = font->CalcWordWrapPositionA(1.0f, s, line_end, width);
        // A wrap point equal to s would stall the loop, so the rest of the line is taken. This is
        // also the path of an empty line.
        if (wrap == s) wrap = line_end;
        const float w = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, wrap).x;
        // A line of 100 in a width of 300 is indented by 100; a line wider than the width starts
        // at start_x.
        ImGui::SetCursorPosX(start_x + std::max(0.0f, (width - w) * 0.5f));
        ImGui::TextUnformatted(s, wrap);
        s = wrap;
        while (s < line_end && *s == ' ') ++s;
        if (s == line_end && nl) ++s;
    }
    if (color) ImGui::PopStyleColor();
}

void rich_label(RichText& text, float wrap_width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const RichFaces faces = RichFaces::current();
    const float width = wrap_width > 0 ? wrap_width : ImGui::GetContentRegionAvail().x;
    // Measured with the same faces that draw the runs below, so that positions and glyphs agree.
    const RichTextLayout& layout = text.layout(width, [&](std::string_view t, bool b) { return faces.measure(t, b); });
    const float line_h = faces.line_height;
    const ImVec2 origin = window->DC.CursorPos;
    // Only the lines inside the clip rectangle are drawn: long logs stay cheap.
    const float clip_top = window->ClipRect.Min.y, clip_bottom = window->ClipRect.Max.y;
    for (const PlacedRun& run : layout.runs) {
        const float y = origin.y + static_cast<float>(run.line) * line_h;
        if (y + line_h < clip_top || y > clip_bottom) continue;
        faces.draw(window->DrawList, run, ImVec2(origin.x + run.x, y));
    }
    // Reserves the full size, skipped lines included, so that the scroll range does not depend on
    // what was drawn.
    ImGui::Dummy(ImVec2(layout.width, static_cast<float>(layout.lines) * line_h));
}

bool button(const char* text, Vec2f min_size, bool enabled, const ButtonColors* colors) {
    return styled_button(text, false, min_size, colors, enabled, false);
}

bool toggle_button(const char* text, bool on, Vec2f min_size, const ButtonColors* colors, bool enabled,
                   bool align_left) {
    return styled_button(text, on, min_size, colors, enabled, align_left);
}

FieldEvent text_field(const char* id, TextField& field, float width, float min_height) {
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize;
    if (field.secret) flags |= ImGuiInputTextFlags_Password;
    if (field.max_length > 0) flags |= ImGuiInputTextFlags_CallbackEdit;
    // The program may have set a longer text since the last frame. Trimming before the copy below
    // keeps this cut from being reported as CHANGED.
    field.text = limit_chars(field.text, field.max_length);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Vertical padding makes up the height: min_height 40 with a font size of 16 gives 12 above
    // and below.
    const float pad_y = std::max(style.FramePadding.y, (min_height - ImGui::GetFontSize()) * 0.5f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, pad_y));
    ImGui::SetNextItemWidth(width > 0 ? width : -FLT_MIN);
    const std::string before = field.text;
    // ImGui edits straight in the string's buffer, so some room is made first. The size passed
    // below adds 1 for the terminator.
    if (field.text.capacity() < 32) field.text.reserve(32);
    FieldData data{&field};
    const bool entered = ImGui::InputTextWithHint(id, field.placeholder.c_str(), field.text.data(),
                                                  field.text.capacity() + 1, flags, field_callback, &data);
    ImGui::PopStyleVar();
    // Enter wins over an edit in the same frame, so a caller sees SUBMITTED and not CHANGED.
    if (entered) return FieldEvent::SUBMITTED;
    return field.text != before ? FieldEvent::CHANGED : FieldEvent::NONE;
}

void focus_next() { ImGui::SetKeyboardFocusHere(0); }

// Drops both the widget being edited and the window focus; a null window name means no window.
void clear_focus() {
    ImGui::ClearActiveID();
    ImGui::SetWindowFocus(nullptr);
}

// Refers to the widget submitted just before, so call it directly after that widget.
bool last_item_focused() { return ImGui::IsItemFocused() || ImGui::IsItemActive(); }

// The context test lets this be called before ImGui is set up or after it is gone.
bool typing() { return ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput; }

// A negative spacing takes the style's item spacing.
void same_row(float spacing) { ImGui::SameLine(0.0f, spacing); }

void spacing(float units) { ImGui::Dummy(ImVec2(0.0f, units)); }

// ImGui needs at least one column. Call end_grid only when this returned true.
bool begin_grid(const char* id, int columns) {
    return ImGui::BeginTable(id, std::max(1, columns), ImGuiTableFlags_SizingStretchSame);
}

void grid_cell() { ImGui::TableNextColumn(); }

void end_grid() { ImGui::EndTable(); }

bool begin_scroll_area(const char* id, Vec2f size, bool border) {
    return ImGui::BeginChild(id, ImVec2(size.x, size.y), border, ImGuiWindowFlags_AlwaysUseWindowPadding);
}

// Scrolls to the current cursor position, so call it after the last item and before
// end_scroll_area.
void scroll_to_bottom() { ImGui::SetScrollHereY(1.0f); }

void end_scroll_area() { ImGui::EndChild(); }

bool begin_panel(const char* id, Rect rect, const PanelStyle* style, bool take_input) {
    static const PanelStyle DEFAULT;
    const PanelStyle& s = style ? *style : DEFAULT;
    ImGui::SetNextWindowPos(ImVec2(rect.x, rect.y));
    ImGui::SetNextWindowSize(ImVec2(rect.w, rect.h));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(s.background));
    ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(s.border));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, s.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(s.padding, s.padding));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    if (!take_input) flags |= ImGuiWindowFlags_NoInputs;
    const bool open = ImGui::Begin(id, nullptr, flags);
    // Begin has already taken these values for the panel; popping them now keeps them from windows
    // opened inside it.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    return open;
}

void end_panel() { ImGui::End(); }

bool begin_screen(const char* id, bool take_input) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    // NoBringToFrontOnFocus keeps a click on the screen from raising it above the panels.
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (!take_input) flags |= ImGuiWindowFlags_NoInputs;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const bool open = ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleVar();
    return open;
}

// ImGui wants End after every Begin, even when begin_screen returned false.
void end_screen() { ImGui::End(); }

Rect current_rect() {
    const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    return {p.x, p.y, s.x, s.y};
}

Vec2f available() {
    const ImVec2 a = ImGui::GetContentRegionAvail();
    return {a.x, a.y};
}

Vec2f screen_size() {
    const ImVec2 s = ImGui::GetIO().DisplaySize;
    return {s.x, s.y};
}

namespace {
ImDrawList* layer(bool behind) { return behind ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList(); }
}  // namespace

// A thickness of 0 or less fills the circle; otherwise only the outline is drawn.
void draw_circle(Vec2f c, float radius, Color color, int segments, float thickness, bool behind) {
    if (thickness <= 0) layer(behind)->AddCircleFilled(ImVec2(c.x, c.y), radius, to_imgui(color), segments);
    else layer(behind)->AddCircle(ImVec2(c.x, c.y), radius, to_imgui(color), segments, thickness);
}

// Angles are in radians and grow clockwise, since y points down: 0 to pi/2 is the lower right
// quarter. PathStroke draws the collected points as an open line and empties the path.
void draw_arc(Vec2f c, float radius, float from, float to, Color color, float thickness, int segments, bool behind) {
    ImDrawList* list = layer(behind);
    list->PathArcTo(ImVec2(c.x, c.y), radius, from, to, segments);
    list->PathStroke(to_imgui(color), 0, thickness);
}

void draw_text(Vec2f top_left, std::string_view text, float size, Color color, FontStyle font, bool behind) {
    layer(behind)->AddText(font_for(font, false), size, ImVec2(top_left.x, top_left.y), to_imgui(color), text.data(),
                           text.data() + text.size());
}

// Uses the same face and size as draw_text, so the result can be used to align text drawn there.
float text_width(std::string_view text, float size, FontStyle font) {
    return font_for(font, false)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

}  // namespace talvor::gui
