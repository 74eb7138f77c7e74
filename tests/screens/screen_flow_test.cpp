// The real screens in the screen flow, through the composition (not opened: no window), against
// a real GameServer on the in-memory network: login, character selection, the world, and back to
// the login screen with the reason when the link drops, ending the automatic login.
#include <gtest/gtest.h>

#include "app/client/client_app.h"
#include "app/startup_screen_flow.h"
#include "screen_fixture.h"
#include "ui/character_select_screen.h"

namespace talvor::screens_test {
namespace {

class ScreenFlowTest : public ScreenFixture {
protected:
    ClientApp::Options app_options() {
        ClientApp::Options o;
        o.login = login_options();
        return o;
    }
};

TEST_F(ScreenFlowTest, AutomaticLoginReachesTheWorldAndADisconnectEndsIt) {
    config.address = "127.0.0.1";
    config.autologin_name = "Bot_3";
    config.autologin_password = "oto-sifre-123";
    ClientApp app(loop, session, config, app_options());
    ScreenFlow flow(loop, session, app, config.autologin_name);
    flow.start();
    ASSERT_NE(dynamic_cast<LoginScreen*>(app.current()), nullptr);
    EXPECT_EQ(flow.current(), app.current());
    pump(60);  // register, the character made from the name, then the world
    ASSERT_EQ(entered, 1);
    EXPECT_EQ(session.local_name, "Bot_3");
    EXPECT_EQ(dynamic_cast<LoginScreen*>(app.current()), nullptr);
    EXPECT_EQ(dynamic_cast<CharacterSelectScreen*>(app.current()), nullptr);
    const size_t attempts = connects.size();

    // A link cut: the login screen with the reason, and no login by itself any more.
    ASSERT_EQ(server.server()->players().size(), 1u);
    network.cut(server.server()->players().keys()[0]);
    pump(10);
    auto* login = dynamic_cast<LoginScreen*>(app.current());
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(login->status().empty());
    EXPECT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(login->status(), disconnects[0]);
    EXPECT_TRUE(config.autologin_name.empty());
    pump(60);
    EXPECT_EQ(connects.size(), attempts);
}

TEST_F(ScreenFlowTest, LogOutFromCharacterSelectionShowsTheLoginScreenWithItsOwnStatus) {
    config.address = "127.0.0.1";
    ClientApp app(loop, session, config, app_options());
    ScreenFlow flow(loop, session, app, config.autologin_name);
    flow.start();
    auto* login = dynamic_cast<LoginScreen*>(app.current());
    ASSERT_NE(login, nullptr);
    login->name_field().text = "ayse";
    login->password_field().text = "gizli-123";
    login->on_connect_pressed(true);
    pump(10);
    auto* select = dynamic_cast<CharacterSelectScreen*>(app.current());
    ASSERT_NE(select, nullptr);
    select->on_logout_pressed();
    pump();
    login = dynamic_cast<LoginScreen*>(app.current());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->status(), "");
    EXPECT_EQ(login->name_field().text, "ayse");  // remembered in client.cfg
    EXPECT_FALSE(session.is_online());
}

}  // namespace
}  // namespace talvor::screens_test
