// The ImGui side of RichLog: measures with the loaded faces and draws the visible band.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "engine/gui/rich_faces.h"
#include "engine/gui/rich_log.h"

namespace talvor::gui {

void rich_log(RichLog& log, float wrap_width, bool follow_bottom) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const RichFaces faces = RichFaces::current();
    const float width = wrap_width > 0 ? wrap_width : ImGui::GetContentRegionAvail().x;
    // Checked before this frame's lines are added to the height.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    log.update_layout(width, [&](std::string_view t, bool b) { return faces.measure(t, b); });
    const float line_h = faces.line_height;
    const ImVec2 origin = window->DC.CursorPos;
    const int first = std::max(0, static_cast<int>(std::floor((window->ClipRect.Min.y - origin.y) / line_h)));
    const int last = static_cast<int>(std::floor((window->ClipRect.Max.y - origin.y) / line_h));
    for (const RichLog::VisibleRun& v : log.runs_between(first, last)) {
        const float y = origin.y + static_cast<float>(v.line) * line_h;
        faces.draw(window->DrawList, *v.run, ImVec2(origin.x + v.run->x, y));
    }
    ImGui::Dummy(ImVec2(log.width(), static_cast<float>(log.line_count()) * line_h));
    if (follow_bottom && at_bottom) ImGui::SetScrollHereY(1.0f);
}

}  // namespace talvor::gui
