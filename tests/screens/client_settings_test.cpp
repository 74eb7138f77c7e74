// client.cfg: one key set per write, the other surviving; missing or damaged files read empty.
#include <gtest/gtest.h>

#include <fstream>

#include "screen_fixture.h"
#include "ui/client_settings.h"

namespace talvor::screens_test {
namespace {

TEST(ClientSettingsTest, EachWriteKeepsTheOtherKeyAndReadsBackExactly) {
    const auto dir = test::make_temp_dir("screens_cfg");
    ClientSettings settings(dir / "sub" / "client.cfg");
    EXPECT_EQ(settings.get("login", "username"), "");
    ASSERT_TRUE(settings.set("login", "username", "Ayşe \"İ\" \\ x"));
    ASSERT_TRUE(settings.set("login", "last_server", "wss://203.0.113.5:8080"));
    EXPECT_EQ(settings.get("login", "username"), "Ayşe \"İ\" \\ x");
    EXPECT_EQ(settings.get("login", "last_server"), "wss://203.0.113.5:8080");
    ASSERT_TRUE(settings.set("login", "username", "zeynep"));
    EXPECT_EQ(settings.get("login", "last_server"), "wss://203.0.113.5:8080");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "client.cfg.tmp"));
    std::filesystem::remove_all(dir);
}

TEST(ClientSettingsTest, MissingOrDamagedFilesReadAsEmpty) {
    const auto dir = test::make_temp_dir("screens_cfg");
    const std::vector<std::string> bodies = {
        "",
        "\xff\xfe\x00garbage",
        "username = \"ayse\"\n",                 // no section
        "[login]\nusername = ayse\n",            // not quoted
        "[login\nusername = \"ayse\"\n",         // broken header
        "[login]\nusername = \"ayse\n",          // unterminated
    };
    for (const std::string& body : bodies) {
        std::ofstream(dir / "client.cfg", std::ios::binary) << body;
        ClientSettings settings(dir / "client.cfg");
        EXPECT_EQ(settings.get("login", "username"), "") << body;
        // A write over a damaged file starts again from what could be read.
        ASSERT_TRUE(settings.set("login", "last_server", "ws://127.0.0.1:8080"));
        EXPECT_EQ(settings.get("login", "last_server"), "ws://127.0.0.1:8080");
    }
    EXPECT_EQ(ClientSettings(dir / "nothing.cfg").get("login", "username"), "");
    std::filesystem::remove_all(dir);
}

TEST(ClientSettingsTest, AByteOrderMarkOrADamagedLineLosesNothingElse) {
    const auto dir = test::make_temp_dir("screens_cfg");
    const std::vector<std::string> bodies = {
        "\xEF\xBB\xBF[login]\r\nusername = \"ayşe\"\r\n",                   // as some editors save it
        "[login]\n# \xFE\xFF yorum\nusername = \"ayşe\"\n",                   // a comment in another encoding
        "[login]\nusername = \"ayşe\"\nlast_server = \"ws://\xC3\"\n",        // the damaged line alone goes
    };
    for (const std::string& body : bodies) {
        std::ofstream(dir / "client.cfg", std::ios::binary | std::ios::trunc) << body;
        ClientSettings settings(dir / "client.cfg");
        EXPECT_EQ(settings.get("login", "username"), "ayşe") << body;
        ASSERT_TRUE(settings.set("login", "last_server", "wss://203.0.113.5:8080"));
        EXPECT_EQ(settings.get("login", "username"), "ayşe") << body;
        EXPECT_EQ(settings.get("login", "last_server"), "wss://203.0.113.5:8080");
    }
    std::filesystem::remove_all(dir);
}

TEST(ClientSettingsTest, AFailedSaveLeavesTheFileAsItWas) {
    const auto dir = test::make_temp_dir("screens_cfg");
    ClientSettings settings(dir / "client.cfg");
    ASSERT_TRUE(settings.set("login", "username", "ayse"));
    // A folder where the temporary file must go makes the write fail for real, even for root.
    std::filesystem::create_directories(dir / "client.cfg.tmp" / "x");
    EXPECT_FALSE(settings.set("login", "username", "zeynep"));
    EXPECT_EQ(settings.get("login", "username"), "ayse");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvor::screens_test
