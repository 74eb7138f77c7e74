#include "ui/handoff_screen.h"

#include <algorithm>
#include <cmath>

#include "engine/gui/widgets.h"

namespace talvor {

namespace {

const Color DETAIL_COLOR = Color::rgb(0x9aa6bd);

}  // namespace

void HandoffScreen::build_gui() {
    const Vec2f screen = gui::screen_size();
    // Where the login panel's middle is, so the eye stays put from screen to screen.
    const Rect rect{std::floor((screen.x - PANEL_WIDTH) * 0.5f),
                    std::floor(std::max(16.0f, (screen.y - PANEL_HEIGHT) * 0.5f)), PANEL_WIDTH, PANEL_HEIGHT};
    gui::PanelStyle style;
    style.padding = 24.0f;
    if (gui::begin_panel("Gecis", rect, &style)) {
        gui::label(_status, nullptr, FontStyle::BOLD, true);
        gui::spacing(8);
        gui::wrapped_label(DETAIL, &DETAIL_COLOR);
    }
    gui::end_panel();
}

}  // namespace talvor
