// The character selection screen's logic against a real GameServer on the in-memory network:
// create (with Turkish names), refusals, delete with the typed name, enter, and the list rules.
#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "shared/game_data.h"
#include "ui/character_select_screen.h"

namespace talvor::screens_test {
namespace {

class CharacterSelectTest : public ScreenFixture {
protected:
    // Registers (or logs in to) an account and shows the screen, as the flow does on auth_succeeded.
    std::unique_ptr<CharacterSelectScreen> logged_in(const std::string& account = "ayse", bool register_ = true) {
        EXPECT_FALSE(session.connect_and_auth_with(network.make_client(), account, "gizli-123", register_));
        const size_t before = auths.size();
        pump(10);
        EXPECT_EQ(auths.size(), before + 1);
        auto s = std::make_unique<CharacterSelectScreen>(context);
        s->start();
        return s;
    }
    // Past the server's 400 ms between lobby requests.
    void answer() { pump(30); }
    void create(CharacterSelectScreen& s, const std::string& name) {
        if (!s.creating()) s.on_add_pressed();
        s.name_field().text = name;
        s.on_create_pressed();
        answer();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : session.characters) out.push_back(c.name);
        return out;
    }
};

TEST_F(CharacterSelectTest, CreateWithTurkishLettersDeleteWithTheTypedNameAndEnter) {
    auto s = logged_in();
    EXPECT_EQ(s->title(), "Karakterlerin  ·  ayse");
    // No character: the form at once, without "Vazgeç".
    EXPECT_TRUE(s->creating());
    EXPECT_FALSE(s->cancel_button_shown());
    EXPECT_EQ(s->add_button_text(), "+ Yeni karakter  (0/4)");

    s->on_race_chosen(GameData::RACE_EJDERAN);
    s->on_class_chosen(GameData::CLASS_KAHIN);
    s->on_gender_chosen(GameData::GENDER_KADIN);
    s->name_field().text = "  Işıl_Ğüş ";
    s->on_create_pressed();
    EXPECT_EQ(s->status(), "Oluşturuluyor...");
    answer();
    EXPECT_EQ(s->status(), "Işıl_Ğüş oluşturuldu.");
    ASSERT_EQ(names(), (std::vector<std::string>{"Işıl_Ğüş"}));
    const CharacterSummary& c = session.characters[0];
    EXPECT_EQ(c.race, GameData::RACE_EJDERAN);
    EXPECT_EQ(c.cls, GameData::CLASS_KAHIN);
    EXPECT_EQ(c.gender, GameData::GENDER_KADIN);
    EXPECT_FALSE(s->creating());
    EXPECT_EQ(s->selected_id(), c.id);
    EXPECT_EQ(CharacterSelectScreen::card_text(c), "Işıl_Ğüş   ·   Seviye 1\nEjderan Kâhin  (Kadın)");
    EXPECT_EQ(CharacterSelectScreen::details_line(c), "Seviye 1  ·  Ejderan Kâhin  ·  Kadın");

    create(*s, "İpek");
    ASSERT_EQ(names(), (std::vector<std::string>{"Işıl_Ğüş", "İpek"}));
    EXPECT_EQ(s->selected_id(), session.characters[1].id);  // the newest
    // The form opens again with an empty name, the earlier choices kept.
    s->on_add_pressed();
    EXPECT_EQ(s->name_field().text, "");
    EXPECT_EQ(s->new_race(), GameData::RACE_EJDERAN);
    EXPECT_TRUE(s->cancel_button_shown());
    s->on_cancel_pressed();

    // A wrong confirmation keeps the character; the name in another case deletes it.
    s->delete_field().text = "Ipe";
    s->on_delete_pressed();
    answer();
    EXPECT_EQ(s->status(), "Silmek için karakterin adını doğru yaz.");
    EXPECT_EQ(names().size(), 2u);
    s->delete_field().text = " ipek ";
    s->on_delete_pressed();
    answer();
    EXPECT_EQ(s->status(), "İpek silindi.");
    EXPECT_EQ(names(), (std::vector<std::string>{"Işıl_Ğüş"}));
    EXPECT_EQ(s->selected_id(), session.characters[0].id);  // the first remaining

    s->on_enter_pressed();
    EXPECT_TRUE(s->waiting());
    EXPECT_EQ(s->status(), "Dünyaya giriliyor...");
    pump(10);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(session.local_name, "Işıl_Ğüş");
    bool logged = false;
    for (const auto& l : server_lines) logged = logged || l.find("Işıl_Ğüş giriş yaptı") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(CharacterSelectTest, RefusalsKeepTheFormTheNameAndTheChoices) {
    auto s = logged_in();
    // Too short on this screen: nothing is sent.
    s->name_field().text = " ab ";
    s->on_create_pressed();
    EXPECT_EQ(s->status(), "Karakter adı en az 3 karakter olmalı.");
    s->on_class_chosen(GameData::CLASS_SUIKASTCI);
    s->on_gender_chosen(GameData::GENDER_KADIN);

    struct Case {
        std::string name, status;
    };
    const std::vector<Case> cases = {
        {"Kötü Ad", "Karakter adı yalnızca harf, rakam ve _ içerebilir."},
        {"Ayşe", ""},  // created: the next one takes it
        {"ayşe", "Bu karakter adı alınmış."},
    };
    for (const Case& c : cases) {
        create(*s, c.name);
        if (c.status.empty()) continue;
        EXPECT_EQ(s->status(), c.status);
        EXPECT_TRUE(s->creating()) << c.name;
        EXPECT_EQ(s->name_field().text, c.name);
        EXPECT_EQ(s->new_class(), GameData::CLASS_SUIKASTCI);
        EXPECT_EQ(s->new_gender(), GameData::GENDER_KADIN);
    }
    // Choosing keeps the typed name; a card closes the form and a new form starts empty.
    s->on_race_chosen(GameData::RACE_EJDERAN);
    EXPECT_EQ(s->name_field().text, "ayşe");
    s->on_card_pressed(session.characters[0].id);
    EXPECT_FALSE(s->creating());
    s->on_add_pressed();
    EXPECT_EQ(s->name_field().text, "");
    EXPECT_EQ(s->new_race(), GameData::RACE_EJDERAN);
}

TEST_F(CharacterSelectTest, FourCharactersHideTheAddButtonAndDeletingTheLastOpensTheForm) {
    auto s = logged_in();
    for (const char* n : {"Bir", "İki", "Üç_3", "Dört"}) create(*s, n);
    ASSERT_EQ(names().size(), 4u);
    EXPECT_FALSE(s->add_button_shown());
    s->on_add_pressed();
    EXPECT_FALSE(s->creating());
    for (const std::string n : {"Dört", "Üç_3", "İki", "Bir"}) {
        s->on_card_pressed(session.characters.back().id);
        s->delete_field().text = n;
        s->on_delete_pressed();
        answer();
    }
    EXPECT_TRUE(session.characters.empty());
    EXPECT_TRUE(s->creating());
    EXPECT_FALSE(s->cancel_button_shown());
}

TEST_F(CharacterSelectTest, EnterIsDisabledOnlyInAViewBuiltWhileWaiting) {
    auto s = logged_in();
    create(*s, "Ayşe");
    EXPECT_TRUE(s->enter_button_enabled());
    s->on_enter_pressed();
    EXPECT_TRUE(s->enter_button_enabled());  // not rebuilt yet: a second press still sends
    s->on_card_pressed(session.characters[0].id);
    EXPECT_FALSE(s->enter_button_enabled());
}

TEST_F(CharacterSelectTest, LogOutClosesAndRaisesDisconnectedWithoutAReason) {
    auto s = logged_in();
    s->on_logout_pressed();
    EXPECT_FALSE(session.is_online());
    EXPECT_EQ(disconnects, (std::vector<std::string>{""}));
}

TEST_F(CharacterSelectTest, AutomaticStepCreatesFromTheHashThenEntersTheFirst) {
    config.autologin_name = "Bot_7";
    auto s = logged_in("Bot_7");
    pump(2);  // the step runs at the end of the frame
    answer();
    ASSERT_EQ(names(), (std::vector<std::string>{"Bot_7"}));
    EXPECT_EQ(session.characters[0].race, CharacterSelectScreen::autologin_race("Bot_7"));
    EXPECT_EQ(session.characters[0].cls, CharacterSelectScreen::autologin_class("Bot_7"));
    EXPECT_EQ(session.characters[0].gender, 0);
    pump(10);
    EXPECT_EQ(entered, 1);
}

TEST_F(CharacterSelectTest, AutomaticStepStopsAfterARefusalOfItsOwnRequest) {
    // Another account already owns the name, so the server can never accept it.
    {
        auto other = logged_in("baska");
        create(*other, "Bot_8");
        session.close();
        pump();
    }
    config.autologin_name = "Bot_8";
    auto s = logged_in("Bot_8");
    const size_t lines = server_lines.size();
    for (int i = 0; i < 5; ++i) answer();
    EXPECT_EQ(s->status(), "Bu karakter adı alınmış.");
    EXPECT_TRUE(s->autologin_stopped());
    EXPECT_TRUE(session.characters.empty());
    EXPECT_EQ(s->refreshes(), 2u);  // start, and the one refusal: no stream of requests
    EXPECT_EQ(server_lines.size(), lines);
}

TEST(CharacterSelectTexts, RaceColoursComeFromTheCatalogue) {
    for (int r = 0; r < GameData::race_count(); ++r) {
        const auto& c = GameData::RACES[static_cast<size_t>(r)].color;
        const Color got = CharacterSelectScreen::race_color(r);
        EXPECT_EQ(got.r, c.r);
        EXPECT_EQ(got.g, c.g);
        EXPECT_EQ(got.b, c.b);
    }
}

}  // namespace
}  // namespace talvor::screens_test
