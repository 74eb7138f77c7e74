// The ImGui side of RichLog: measures with the loaded faces and draws the visible band.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>

#include "engine/gui/gui_fonts.h"
#include "engine/gui/rich_log.h"

namespace talvor::gui {

void rich_log(RichLog& log, float wrap_width, bool follow_bottom) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    GuiFonts* fonts = GuiFonts::current();
    ImFont* regular = fonts && fonts->regular ? fonts->regular : ImGui::GetFont();
    ImFont* bold = fonts && fonts->bold ? fonts->bold : regular;
    const float size = ImGui::GetFontSize();
    const float width = wrap_width > 0 ? wrap_width : ImGui::GetContentRegionAvail().x;
    // Checked before this frame's lines are added to the height.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    log.update_layout(width, [&](std::string_view t, bool b) {
        return (b ? bold : regular)->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
    });
    const float line_h = size + ImGui::GetStyle().ItemSpacing.y * 0.25f;
    const ImVec2 origin = window->DC.CursorPos;
    const int first = std::max(0, static_cast<int>(std::floor((window->ClipRect.Min.y - origin.y) / line_h)));
    const int last = static_cast<int>(std::floor((window->ClipRect.Max.y - origin.y) / line_h));
    const ImU32 normal = ImGui::GetColorU32(ImGuiCol_Text);
    for (const RichLog::VisibleRun& v : log.runs_between(first, last)) {
        const PlacedRun& run = *v.run;
        const ImU32 col = run.has_color ? to_imgui(Color::rgb(run.color)) : normal;
        window->DrawList->AddText(run.bold ? bold : regular, size,
                                  ImVec2(origin.x + run.x, origin.y + static_cast<float>(v.line) * line_h), col,
                                  run.text.data(), run.text.data() + run.text.size());
    }
    ImGui::Dummy(ImVec2(log.width(), static_cast<float>(log.line_count()) * line_h));
    if (follow_bottom && at_bottom) ImGui::SetScrollHereY(1.0f);
}

}  // namespace talvor::gui
