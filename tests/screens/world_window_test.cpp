// The world scene in a real window under Xvfb (Mesa's software GL): 40 avatars with labels.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/xvfb_display.h"
#include "screens/world_demo.h"

namespace talvor {
namespace {

TEST(WorldWindow, CrowdOnTheFieldRendersInAFewDrawCalls) {
    test::XvfbDisplay display;
    if (!display.available()) GTEST_SKIP() << "no display and no Xvfb";
    test::WorldDemo demo;
    std::string error;
    ASSERT_TRUE(demo.open(&error)) << error;
    const std::filesystem::path dir = std::filesystem::path(TALVOR_TEST_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(dir);
    const std::string shot = (dir / "world.png").string();
    bool last = false;
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    auto capture = demo.client->frame_drawn.connect([&] {
        if (!last) return;
        pixels = demo.window.read_pixels(w, h);
        demo.window.save_screenshot_png(shot);
    });
    for (int i = 0; i < 30; ++i) {
        last = i == 29;
        demo.frame(1.0 / 60.0);
    }
    EXPECT_EQ(demo.scene->player_count(), 40u);
    EXPECT_TRUE(std::filesystem::exists(shot));
    ASSERT_EQ(pixels.size(), static_cast<size_t>(w) * static_cast<size_t>(h) * 4u);
    // Sky, ground and six meshes (plaza, trunk, crown, rock, body, horn).
    EXPECT_LE(demo.renderer.stats().draw_calls, 8);
    EXPECT_GE(demo.renderer.stats().draw_calls, 6);

    // Labels are measured in their own bold face, so the crowd rule sees their real widths.
    const Vec2f wide = demo.gui.label_size("WWWW\nBüyücü");
    const Vec2f narrow = demo.gui.label_size("iiii");
    EXPECT_GT(wide.x, 2.0f * narrow.x);
    EXPECT_FLOAT_EQ(wide.y, 2.0f * Gui::FONT_SIZE);
    EXPECT_GT(narrow.x, 0.0f);
}

}  // namespace
}  // namespace talvor
