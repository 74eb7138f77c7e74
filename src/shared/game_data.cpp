/*
 * Holds the catalogue tables and the checked ways to read them. Numbers from records or the wire
 * arrive as 64-bit integers; each accessor runs the matching validator before indexing and falls
 * back to a fixed value otherwise. The names returned are views of string literals, so they stay
 * valid for the whole run.
 */
#include "shared/game_data.h"

namespace talvor {

const std::array<GameData::Race, 2> GameData::RACES = {{
    {
        "Elvan",
        "Gök kubbeyi ören yıldız dokumacılarının torunlarıdır. Gök kristaliyle kubbeyi yeniden "
        "dokumak isterler.",
        "Yıldız adımı: kaçınma daha az dayanıklılık harcar.",
        "Fenerkale",
        {0.0f, 1.0f, -60.0f},
        {0.55f, 0.75f, 1.0f, 1.0f},
    },
    {
        "Ejderan",
        "Gök ejderhalarının bekçilerinin torunlarıdır ve damarlarında ejder kanı akar. Saklı "
        "ejderhaları uyandırmak isterler.",
        "Ejder kanı: ateş ve büyü hasarına direnç.",
        "Ejderocağı",
        {0.0f, 1.0f, 60.0f},
        {0.95f, 0.42f, 0.28f, 1.0f},
    },
}};

// The validators use class_count(), a separate literal in the header, so table size and count must
// change together: a larger count alone would let class_name_of read past the end.
const std::array<GameData::ClassInfo, 4> GameData::CLASSES = {{
    {"Muhafız", "Tank",
     "Işıktan kalkanlar örer, düşmanı üzerine çeker ve takımını korur.", "M"},
    {"Kâhin", "Şifacı",
     "Yıldız ışığıyla iyileştirir, koruyucu büyüler yapar ve düşen dostlarını ayağa kaldırır.", "K"},
    {"Büyücü", "Uzak menzil büyü",
     "Ateş topu, buz fırtınası ve zincirleme şimşekle alan hasarı verir, düşmanı yavaşlatır.", "B"},
    {"Suikastçı", "Yakın dövüş hasar",
     "Görünmezlik, gölge adımı ve zehirle ani ve yüksek hasar verir.", "S"},
}};

const std::array<std::string_view, 2> GameData::GENDERS = {"Erkek", "Kadın"};

bool GameData::is_valid_race(int64_t race) { return race >= 0 && race < race_count(); }
bool GameData::is_valid_class(int64_t cls) { return cls >= 0 && cls < class_count(); }
bool GameData::is_valid_gender(int64_t gender) { return gender >= 0 && gender < gender_count(); }

// The range check comes before the cast, since -1 as size_t would become a huge index.
std::string_view GameData::race_name(int64_t race) {
    return is_valid_race(race) ? RACES[static_cast<size_t>(race)].name : "?";
}

std::string_view GameData::class_name_of(int64_t cls) {
    return is_valid_class(cls) ? CLASSES[static_cast<size_t>(cls)].name : "?";
}

std::string_view GameData::gender_name(int64_t gender) {
    return is_valid_gender(gender) ? GENDERS[static_cast<size_t>(gender)] : "?";
}

Vec3f GameData::spawn_point(int64_t race) {
    return is_valid_race(race) ? RACES[static_cast<size_t>(race)].spawn : Vec3f{0.0f, 1.0f, 0.0f};
}

// Four bits per field, race lowest: race 1, class 2, gender 1 gives 1 | 32 | 256 = 289. A race of
// 16 would spill into the class bits.
int GameData::pack_look(int race, int cls, int gender) { return race | cls << 4 | gender << 8; }

// Reverses pack_look: 289 gives 289 & 15 = 1, 18 & 15 = 2 and 1 & 15 = 1. Bits above the twelfth
// are ignored.
GameData::Look GameData::unpack_look(int look) {
    return {look & 15, (look >> 4) & 15, (look >> 8) & 15};
}

}  // namespace talvor
