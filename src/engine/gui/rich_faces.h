// Internal to the GUI layer: what rich text (labels and logs) draws with in the current
// window. Bold falls back to regular and regular to ImGui's current font, and runs are
// measured with the face they are drawn in, so the layout matches the drawing.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <string_view>

#include "engine/gui/gui_fonts.h"
#include "engine/gui/rich_text_layout.h"

namespace talvor::gui {

struct RichFaces {
    ImFont* regular = nullptr;
    ImFont* bold = nullptr;
    float size = 0;
    float line_height = 0;
    ImU32 normal_color = 0;

    static RichFaces current() {
        RichFaces f;
        GuiFonts* fonts = GuiFonts::current();
        f.regular = fonts && fonts->regular ? fonts->regular : ImGui::GetFont();
        f.bold = fonts && fonts->bold ? fonts->bold : f.regular;
        f.size = ImGui::GetFontSize();
        f.line_height = f.size + ImGui::GetStyle().ItemSpacing.y * 0.25f;
        f.normal_color = ImGui::GetColorU32(ImGuiCol_Text);
        return f;
    }

    float measure(std::string_view t, bool is_bold) const {
        return (is_bold ? bold : regular)->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
    }

    void draw(ImDrawList* list, const PlacedRun& run, ImVec2 at) const {
        const ImU32 col = run.has_color ? to_imgui(Color::rgb(run.color)) : normal_color;
        list->AddText(run.bold ? bold : regular, size, at, col, run.text.data(), run.text.data() + run.text.size());
    }
};

}  // namespace talvor::gui
