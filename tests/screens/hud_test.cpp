// The HUD without a window: its session events come from a scripted server over the in-memory
// network, through the real ClientSession; what it sends is read on the server's side. The last test runs
// it against a real GameServer.
#include <gtest/gtest.h>

#include "client_rig.h"
#include "server/server_harness.h"
#include "shared/remote_calls.h"
#include "ui/hud.h"

namespace talvor {
namespace {

const char* const WELCOME = "Hoş geldin, Ayşe! Komutlar: /who, /katman, /davet <isim>, /ayrıl";

// Expects text that is already escaped, with each opening bracket written as [lb]. For "Merhaba"
// it gives [color=#f0c060]Merhaba[/color] and a line break.
std::string system_line(const std::string& escaped) { return "[color=#f0c060]" + escaped + "[/color]\n"; }

// Scancodes are the physical key numbers SDL uses: 4 is A, 40 Enter, 41 Escape and 88 the keypad's
// Enter.
InputEvent key(int scancode, bool down = true) {
    InputEvent e;
    e.type = InputEvent::Type::KEY;
    e.scancode = scancode;
    e.down = down;
    return e;
}

InputEvent mouse_press(int button) {
    InputEvent e;
    e.type = InputEvent::Type::MOUSE_BUTTON;
    e.button = button;
    e.down = true;
    return e;
}

// The finger is left at its default, so each press made here comes from the same finger, number 0
// in the look-finger check below.
InputEvent touch_press(Vec2f at) {
    InputEvent e;
    e.type = InputEvent::Type::TOUCH_PRESS;
    e.position = at;
    return e;
}

// Puts a bare message layer in the server's place. It records the chat lines and party actions the
// client sends, and the tests speak for the server through say().
class HudTest : public ::testing::Test, protected test::ClientRig<ManualClock> {
protected:
    HudTest() : server(loop) {
        bind_default_keys();
        server.install(network.make_server());
        // The generic lambda is called for whichever message was decoded. Only two kinds are
        // recorded; others are ignored but still count as well formed. The return value tells the
        // layer whether decoding worked.
        server.set_receiver([this](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, true, [&](PeerId, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       // This has to be if constexpr: the body is compiled for each message type,
                       // and a type without a text field would not build with a plain if.
                       if constexpr (std::is_same_v<T, rpc::SubmitChat>) chats.push_back(call.text);
                       if constexpr (std::is_same_v<T, rpc::RequestParty>) parties.push_back(call.action);
                   }) == rpc::DecodeError::none;
        });
        // EXPECT is used because the ASSERT macros cannot stand in a constructor.
        EXPECT_FALSE(session.connect_and_auth_with(network.make_client(), "Ayşe", "gizli-123", false));
        pump();
        // Read after the pump, when the connection is up; say() sends to this id.
        id = client_layer.unique_id();
        // No character enters a world in this fixture, so the name is set by hand. It must be
        // there before a HUD is made, since the welcome line contains it.
        session.local_name = "Ayşe";
    }

    // The new HUD is built before the old one is destroyed, so for a moment both exist. A
    // reference from an earlier call is dead once this returns.
    Hud& make_hud(bool touch = false) {
        hud = std::make_unique<Hud>(Hud::Parts{session, loop, input, chain, touch});
        return *hud;
    }

    // Steps with no time passing, so messages are delivered while the invitation timers stand
    // still.
    void pump(int frames = 2) {
        for (int i = 0; i < frames; ++i) loop.step(0.0);
    }
    // The clock moves first, so the step already sees the new time and runs the timers that have
    // come due.
    void advance(double seconds) {
        clock.advance_s(seconds);
        loop.step(seconds);
    }
    // Sends a message as the server and pumps it through, so the HUD has handled it on return.
    template <class Call>
    void say(const Call& c) {
        ASSERT_TRUE(rpc::send(server, id, c));
        pump();
    }

    MultiplayerLayer server;
    PeerId id = 0;
    std::vector<std::string> chats, parties;
    // Declared last and so destroyed first, while the session, loop and input chain of the base
    // class still exist.
    std::unique_ptr<Hud> hud;
};

TEST_F(HudTest, StartsWithTheWelcomeLineAndTheDesktopOrTouchTexts) {
    Hud& desktop = make_hud(false);
    EXPECT_EQ(desktop.chat_log().text(), system_line(WELCOME));
    EXPECT_EQ(desktop.help_text(), Hud::DESKTOP_HELP);
    EXPECT_EQ(desktop.chat_input().placeholder, Hud::DESKTOP_PLACEHOLDER);
    EXPECT_FALSE(desktop.touch_controls.visible());
    EXPECT_FALSE(desktop.party_panel_visible());
    EXPECT_FALSE(desktop.invite_panel_visible());
    EXPECT_EQ(desktop.status_text(), Hud::STATUS_BEFORE_REPORT);

    Hud& touch = make_hud(true);
    EXPECT_EQ(touch.help_text(), "Sol: hareket · Sağ: kamera · İki parmak: yakınlaştır · Sohbet için kutuya dokun");
    EXPECT_EQ(touch.chat_input().placeholder, "Sohbet için dokun...");
    EXPECT_TRUE(touch.touch_controls.visible());
    // The desktop HUD was replaced by the second make_hud() call, so handlers it left behind would
    // raise this count.
    EXPECT_EQ(chain.handler_count(), 2u) << "one touch and one HUD handler; the first HUD's are gone";
}

TEST_F(HudTest, ChatLinesAreEscapedAndSystemLinesColoured) {
    Hud& h = make_hud();
    // Only opening brackets need escaping, because a closing one without a partner starts no tag.
    // The lone one at the end must come through unchanged.
    say(rpc::ReceiveChat{"Ali", "[b]kalın değil[/b] ]"});
    say(rpc::ReceiveChat{"", "Sunucu [bakım] için kapanıyor."});
    say(rpc::ReceiveChat{"[color=#ff0000]Kız", "x"});
    h.add_system_message("Merhaba");
    const std::string expected = system_line(WELCOME) + "[b]Ali[/b]: [lb]b]kalın değil[lb]/b] ]\n" +
                                 system_line("Sunucu [lb]bakım] için kapanıyor.") +
                                 "[b][lb]color=#ff0000]Kız[/b]: x\n" + system_line("Merhaba");
    EXPECT_EQ(h.chat_log().text(), expected);
    // What the player sees: the tags literally, only the sender in bold, system lines in colour.
    ASSERT_EQ(h.chat_log().paragraph_count(), 5u);
    // Paragraph 0 is the welcome line, so Ali's line is number 1.
    const std::vector<TextSpan> ali = h.chat_log().paragraph_spans(1);
    ASSERT_EQ(ali.size(), 2u);
    EXPECT_EQ(ali[0], (TextSpan{"Ali", true, false, 0}));
    EXPECT_EQ(ali[1], (TextSpan{": [b]kalın değil[/b] ]", false, false, 0}));
    EXPECT_EQ(h.chat_log().paragraph_spans(2),
              (std::vector<TextSpan>{{"Sunucu [bakım] için kapanıyor.", false, true, 0xf0c060}}));
    // A sender's name is escaped like the text, so a player cannot colour the chat by choosing a
    // name with a tag in it.
    EXPECT_EQ(h.chat_log().paragraph_spans(3)[0].text, "[color=#ff0000]Kız");
}

TEST_F(HudTest, StatusLineFollowsCountAndLayerAndOnlyARealChangeIsAnnounced) {
    Hud& h = make_hud();
    const std::string start = h.chat_log().text();
    say(rpc::ReceiveOnlineCount{12});
    EXPECT_EQ(h.status_text(), "Çevrimiçi: 12");
    // The message carries the layer and its population, 1 and 7; the 80 is the HUD's own. The
    // online count of 12 is kept from the message before.
    say(rpc::ReceiveLayer{1, 7});
    EXPECT_EQ(h.status_text(), "Katman 1 (7/80) · Çevrimiçi: 12");
    EXPECT_EQ(h.chat_log().text(), start) << "the first layer gives no message";
    // Same layer, new population: the status line changes but no chat line appears. Only the step
    // from 1 to 2 below is announced.
    say(rpc::ReceiveLayer{1, 9});
    EXPECT_EQ(h.status_text(), "Katman 1 (9/80) · Çevrimiçi: 12");
    EXPECT_EQ(h.chat_log().text(), start);
    say(rpc::ReceiveLayer{2, 3});
    EXPECT_EQ(h.chat_log().text(), start + system_line("Katman 2'e geçtin."));
    say(rpc::ReceiveOnlineCount{13});
    // A new count must not disturb the layer part, which keeps the 3 from the last report.
    EXPECT_EQ(h.status_text(), "Katman 2 (3/80) · Çevrimiçi: 13");
}

TEST_F(HudTest, ChatFocusFollowsEnterEscapeAndMousePresses) {
    Hud& h = make_hud();
    EXPECT_FALSE(chain.dispatch(key(4)));  // "A" is no chat key
    EXPECT_TRUE(chain.dispatch(key(40))) << "Enter takes the focus and is consumed";
    EXPECT_TRUE(h.chat_focused());
    // Escape gives up the focus but is not consumed, unlike Enter, which must not travel on.
    EXPECT_FALSE(chain.dispatch(key(41)));  // Escape
    EXPECT_FALSE(h.chat_focused());
    // Besides testing the second key, this takes the focus again so that the mouse press has
    // something to end.
    EXPECT_TRUE(chain.dispatch(key(88))) << "keypad Enter too";
    EXPECT_FALSE(chain.dispatch(mouse_press(3))) << "the press still reaches the avatar";
    EXPECT_FALSE(h.chat_focused());
    // Neither the release of Enter nor a held key's repeat may open the chat, or it would reopen
    // right after a line is sent.
    EXPECT_FALSE(chain.dispatch(key(40, false)));
    InputEvent repeat = key(40);
    repeat.repeat = true;
    EXPECT_FALSE(chain.dispatch(repeat));
    EXPECT_FALSE(h.chat_focused());
}

TEST_F(HudTest, SubmittingTrimsSendsEmptiesAndGivesUpTheFocus) {
    Hud& h = make_hud();
    struct Row {
        const char* typed;
        std::vector<std::string> sent;
    } rows[] = {
        {"  merhaba dünya \t", {"merhaba dünya"}},
        {"", {}},
        {"   ", {}},
        {"\u00a0 \u3000", {}},  // Unicode spaces count as white space too
        {"/davet Veli", {"/davet Veli"}},
    };
    // Each row is typed and submitted from a focused box. White space is cut at both ends, and
    // what is left empty is not sent, yet the box is cleared and the focus dropped in every case.
    // Slash commands travel as plain chat.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed);
        chats.clear();
        h.focus_chat();
        h.chat_input().text = r.typed;
        h.submit_chat();
        pump();
        EXPECT_EQ(chats, r.sent);
        EXPECT_TRUE(h.chat_input().text.empty());
        EXPECT_FALSE(h.chat_focused());
    }
}

TEST_F(HudTest, PartyPanelShowsMembersAndHidesWithoutALeader) {
    Hud& h = make_hud();
    // The star follows the leader's name, not the position: Veli comes second in the list and
    // keeps that place. The title's 3 is the length of the list.
    say(rpc::ReceiveParty{"Veli", {"Ayşe", "Veli", "Can"}});
    EXPECT_TRUE(h.party_panel_visible());
    EXPECT_EQ(h.party_title(), "Parti (3/4)");
    EXPECT_EQ(h.party_members(), "• Ayşe\n★ Veli\n• Can");
    h.leave_party();
    pump();
    EXPECT_EQ(parties, std::vector<std::string>{"leave"});
    // An empty leader hides the panel even though names are still listed.
    say(rpc::ReceiveParty{"", {"Ayşe", "Veli"}});
    EXPECT_FALSE(h.party_panel_visible());
}

TEST_F(HudTest, OnlyTheLatestInvitationsTimerClosesThePanel) {
    Hud& h = make_hud();
    say(rpc::ReceivePartyInvite{"Veli"});
    EXPECT_TRUE(h.invite_panel_visible());
    EXPECT_EQ(h.invite_text(), "Veli seni partiye davet etti.\nKabul edersen onun katmanına geçersin.");
    EXPECT_NE(h.chat_log().text().find(system_line("Veli seni partiye davet etti (/kabul veya /ret).")),
              std::string::npos);
    // The first invitation would close at 30 s and the second, arriving at 20 s, at 50 s. The
    // steps below stop at 30.5, 49.5 and 50.5 s, either side of the second limit and just past the
    // first.
    advance(20.0);
    say(rpc::ReceivePartyInvite{"Can"});
    EXPECT_EQ(h.invite_text(), "Can seni partiye davet etti.\nKabul edersen onun katmanına geçersin.");
    advance(10.5);  // 30.5 s after the first
    EXPECT_TRUE(h.invite_panel_visible());
    advance(19.0);  // 29.5 s after the second
    EXPECT_TRUE(h.invite_panel_visible());
    advance(1.0);
    EXPECT_FALSE(h.invite_panel_visible());
    // The replaced timer must not linger either.
    EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST_F(HudTest, ChatAnswersLeaveThePanelUpButButtonsCloseIt) {
    Hud& h = make_hud();
    say(rpc::ReceivePartyInvite{"Veli"});
    h.focus_chat();
    h.chat_input().text = "/kabul";
    h.submit_chat();
    pump();
    EXPECT_EQ(chats, std::vector<std::string>{"/kabul"});
    EXPECT_TRUE(h.invite_panel_visible()) << "a typed answer does not hide the panel";
    // With the typed answer leaving the panel up, its timer has to keep running and close it after
    // the full 30 s.
    advance(30.0);
    EXPECT_FALSE(h.invite_panel_visible());

    // Each round answers two invitations the same way, which gives two accepts and then two
    // declines. The second one is checked after 29 s, so a timer left from the first, or one
    // started too short, would show.
    for (bool accept : {true, false}) {
        say(rpc::ReceivePartyInvite{"Can"});
        h.answer_invite(accept);
        pump();
        EXPECT_FALSE(h.invite_panel_visible());
        EXPECT_FALSE(h.invite_timer_running());
        say(rpc::ReceivePartyInvite{"Deniz"});  // a later one lives its own 30 s
        advance(29.0);
        EXPECT_TRUE(h.invite_panel_visible());
        h.answer_invite(accept);
    }
    // The last answer was given after the final pump in the loop, so it still has to reach the
    // server.
    pump();
    EXPECT_EQ(parties, (std::vector<std::string>{"accept", "accept", "decline", "decline"}));
    EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST_F(HudTest, VisiblePanelsTakeTouchesAndHiddenOnesLeaveThemToTheControls) {
    Hud& h = make_hud(true);
    // The panels have no useful rectangles until the layout has run for a screen size. The copies
    // taken next serve as touch points for the rest of the test.
    h.layout({1280, 720});
    const Rect chat = h.chat_panel().rect, party = h.party_panel().rect, invite = h.invite_panel().rect;
    // The three panels sit side by side at the top and never cover the jump button.
    EXPECT_LE(chat.x + chat.w, invite.x);
    EXPECT_LE(invite.x + invite.w, party.x);
    EXPECT_LT(chat.y + chat.h, 720 - 250);
    EXPECT_GE(h.party_panel().rect.h, 44.0f + 24.0f);
    const Vec2f in_chat{chat.x + 20, chat.y + 20};
    const Vec2f in_party{party.x + party.w - 20, party.y + 20};
    const Vec2f in_invite{invite.x + invite.w * 0.5f, invite.y + 20};
    // False means that neither the HUD nor the touch controls took the press, and the empty finger
    // list confirms the second half.
    EXPECT_FALSE(chain.dispatch(touch_press(in_chat))) << "left to the chat panel";
    EXPECT_TRUE(h.touch_controls.look_fingers().empty());
    EXPECT_TRUE(chain.dispatch(touch_press(in_party))) << "hidden party panel: a look finger";
    // Lets go of the look finger, because later presses reuse the same finger number.
    h.touch_controls.reset();
    say(rpc::ReceiveParty{"Ayşe", {"Ayşe"}});
    say(rpc::ReceivePartyInvite{"Veli"});
    EXPECT_FALSE(chain.dispatch(touch_press(in_party)));
    EXPECT_FALSE(chain.dispatch(touch_press(in_invite)));
    // Answering hides the panel, so the very point that was refused a line earlier now belongs to
    // the camera.
    h.answer_invite(false);
    EXPECT_TRUE(chain.dispatch(touch_press(in_invite)));
    EXPECT_EQ(h.touch_controls.look_fingers(), std::vector<int>{0});
}

TEST_F(HudTest, NarrowScreensKeepThePanelsApart) {
    Hud& h = make_hud(true);
    // On wide screens the order from left to right is chat, invitation, party. Edges may touch but
    // not overlap, and the controls must be told the same screen size.
    for (Vec2f screen : {Vec2f(800, 480), Vec2f(1920, 1080), Vec2f(640, 360)}) {
        h.layout(screen);
        const Rect chat = h.chat_panel().rect, party = h.party_panel().rect, invite = h.invite_panel().rect;
        EXPECT_LE(chat.x + chat.w, invite.x) << screen.x;
        EXPECT_LE(invite.x + invite.w, party.x) << screen.x;
        EXPECT_LE(party.x + party.w, screen.x) << screen.x;
        EXPECT_EQ(h.touch_controls.size(), screen);
    }
    // Upright: the chat (with the status line under it, as wide) keeps the room for the status
    // line beside the party, and the invitation moves down, clear of both.
    for (Vec2f screen : {Vec2f(720, 1558), Vec2f(390, 844)}) {
        h.layout(screen);
        const Rect chat = h.chat_panel().rect, party = h.party_panel().rect, invite = h.invite_panel().rect;
        EXPECT_LE(chat.x + chat.w, party.x) << screen.x;
        EXPECT_LE(party.x + party.w, screen.x) << screen.x;
        // The 24 leaves space for the status line under the chat, so the invitation has to start
        // below that line and not just below the chat panel.
        EXPECT_GT(invite.y, chat.y + chat.h + 24.0f) << screen.x;
        EXPECT_GT(invite.y, party.y + party.h) << screen.x;
        EXPECT_LE(invite.x + invite.w, screen.x) << screen.x;
    }
    h.layout({720, 1558});
    // Of the 720 units across, 420 go to the chat, which leaves at most 300 for the party panel
    // beside it.
    EXPECT_EQ(h.chat_panel().rect.w, 420.0f);
}

// The whole road through a real GameServer: the welcome with the character's name, the
// server's reports, an own chat line coming back, and an invitation answered with the button.
TEST(HudServerTest, ChatLayerAndPartyThroughARealServer) {
    testing::ServerHarness h;
    MultiplayerLayer layer(h.loop);
    ClientSession session(h.loop, layer);
    InputMap input;
    InputChain chain;
    std::unique_ptr<Hud> hud;
    // Declared after the HUD and the session, so the connections are dropped before the objects
    // their handlers use.
    ConnectionSet events;
    // The login runs itself through three signals: authentication creates a character, the changed
    // list enters the world with it, and the accepted login builds the HUD. Each handler starts
    // the request that leads to the next signal.
    events += session.auth_succeeded.connect([&](const std::string&, const std::vector<CharacterSummary>&) {
        session.create_character("Ayşe", 0, 0, 0);
    });
    events += session.characters_changed.connect([&](const std::vector<CharacterSummary>& list, const std::string&) {
        // The list may come empty, and back() on an empty vector is undefined.
        if (!list.empty()) session.enter_world(list.back().id);
    });
    // Built inside the signal, so the HUD is already listening when the server's reports are
    // delivered.
    events += session.login_succeeded.connect([&] { hud = std::make_unique<Hud>(Hud::Parts{session, h.loop, input, chain}); });
    ASSERT_FALSE(session.connect_and_auth_with(h.net.make_client(), "ayse", "sifre-123", true));
    // At most ten steps of half a second, ending as soon as the HUD exists; a login that stalls
    // fails on the next line and does not hang.
    for (int i = 0; i < 10 && !hud; ++i) h.advance(0.5);
    ASSERT_TRUE(hud);
    h.pump();
    EXPECT_EQ(hud->chat_log().paragraph_spans(0)[0].text, "Hoş geldin, Ayşe! Komutlar: /who, /katman, /davet <isim>, /ayrıl");
    EXPECT_EQ(hud->status_text(), "Katman 1 (1/80) · Çevrimiçi: 1");

    hud->chat_input().text = " [b]selam ";
    hud->submit_chat();
    h.pump();
    // The line is searched for instead of comparing the whole log. It has been trimmed, sent to
    // the server and back, and escaped on display.
    EXPECT_NE(hud->chat_log().text().find("[b]Ayşe[/b]: [lb]b]selam\n"), std::string::npos);

    testing::Client& veli = h.enter("veli", "Veli");
    h.advance(1.0);
    // The invitation starts as an ordinary chat line, and it is the server that turns it into one.
    h.send(veli, rpc::SubmitChat{"/davet Ayşe"});
    h.pump();
    ASSERT_TRUE(hud->invite_panel_visible());
    EXPECT_EQ(hud->invite_text(), "Veli seni partiye davet etti.\nKabul edersen onun katmanına geçersin.");
    hud->answer_invite(true);
    h.pump();
    EXPECT_TRUE(hud->party_panel_visible());
    EXPECT_EQ(hud->party_title(), "Parti (2/4)");
    // Veli sent the invitation and so leads the party, which puts the star on that name.
    EXPECT_EQ(hud->party_members(), "★ Veli\n• Ayşe");
    hud.reset();
}

}  // namespace
}  // namespace talvor
