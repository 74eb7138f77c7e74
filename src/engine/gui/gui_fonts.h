// Internal to the GUI layer: the faces loaded into the ImGui atlas, reachable from the
// widget functions through the context's io.UserData.
#pragma once

#include <imgui.h>

#include "engine/gui/gui_types.h"

namespace talvor {

struct GuiFonts {
    ImFont* regular = nullptr;
    ImFont* bold = nullptr;
    ImFont* regular_large = nullptr;
    ImFont* bold_large = nullptr;

    static GuiFonts* current() {
        if (!ImGui::GetCurrentContext()) return nullptr;
        return static_cast<GuiFonts*>(ImGui::GetIO().UserData);
    }
    ImFont* pick(FontStyle style, bool large) const {
        if (style == FontStyle::BOLD) return large ? bold_large : bold;
        return large ? regular_large : regular;
    }
};

inline ImU32 to_imgui(const Color& c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); }
inline ImVec4 to_vec4(const Color& c) { return ImVec4(c.r, c.g, c.b, c.a); }

}  // namespace talvor
