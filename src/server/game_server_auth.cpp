// Authentication and the lobby: login and registration with their guards, the lock-out of
// wrong passwords, one session per account, and character creation, deletion and entry.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "engine/text/text.h"
#include "server/account_database.h"
#include "server/game_server.h"
#include "server/password_hasher.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"
#include "shared/game_data.h"

namespace talvor {

namespace {

using C = GameConstants;

// Patterns are matched on code points: wchar_t holds one code point on this platform.
std::wstring wide_code_points(const std::string& s) {
    // Each code point is cast straight to one wchar_t. With a 16-bit wchar_t, anything above
    // U+FFFF would be cut to a different character and could then match a pattern it should fail.
    static_assert(sizeof(wchar_t) == 4, "character patterns need 32-bit wchar_t");
    std::wstring out;
    for (char32_t cp : text::code_points(s)) out.push_back(static_cast<wchar_t>(cp));
    return out;
}

// Both bounds are inclusive. The limits are cast to size_t for the comparison, so they must not be
// negative: a negative one would turn into a huge number.
bool in_length(const std::string& s, int min, int max) {
    const size_t n = text::length(s);
    return n >= static_cast<size_t>(min) && n <= static_cast<size_t>(max);
}

// The lock-out table is pruned of dead entries whenever it has doubled since the last pass,
// which keeps the cost per failed login constant.
constexpr size_t FAILED_LOGINS_PRUNE_MIN = 1024;

}  // namespace

// ---------------------------------------------------------------------------------------
// Validators: an empty text when the value is acceptable, else the message to show.

std::string GameServer::_validate_username(const std::string& n) const {
    // Length is tested first, so the pattern below runs on text that is already bounded.
    // regex_match has to cover the whole name, so one character outside the pattern refuses it.
    if (!in_length(n, C::USERNAME_MIN_LENGTH, C::USERNAME_MAX_LENGTH))
        return fmt::format("Kullanıcı adı {}-{} karakter olmalı.", C::USERNAME_MIN_LENGTH, C::USERNAME_MAX_LENGTH);
    if (!std::regex_match(wide_code_points(n), _username_regex))
        return "Kullanıcı adı yalnızca İngilizce harf, rakam ve _ içerebilir.";
    return "";
}

// Length is the sole rule here: there is no pattern. handle_auth passes the password on untrimmed,
// so spaces at either end count towards the length and are part of the password.
std::string GameServer::_validate_password(const std::string& pw) const {
    if (!in_length(pw, C::PASSWORD_MIN_LENGTH, C::PASSWORD_MAX_LENGTH))
        return fmt::format("Şifre {}-{} karakter olmalı.", C::PASSWORD_MIN_LENGTH, C::PASSWORD_MAX_LENGTH);
    return "";
}

std::string GameServer::_validate_name(const std::string& n) const {
    if (!in_length(n, C::NAME_MIN_LENGTH, C::NAME_MAX_LENGTH))
        return fmt::format("Karakter adı {}-{} karakter olmalı.", C::NAME_MIN_LENGTH, C::NAME_MAX_LENGTH);
    if (!std::regex_match(wide_code_points(n), _name_regex))
        return "Karakter adı yalnızca harf, rakam ve _ içerebilir.";
    return "";
}

// ---------------------------------------------------------------------------------------
// Authentication

void GameServer::_auth_fail(PeerId id, const std::string& message) {
    // Refuses without disconnecting: the connection stays in _pending, so the client may send
    // another attempt. Cases that must end the connection use _kick instead.
    rpc::send(_layer, id, rpc::AuthResult{false, message, "", {}});
}

// Runs the cheap refusals first and reaches the costly password derivation last. Nothing is
// decided about the password here: the result arrives later in _registered or _login_checked,
// which must test again whatever can change in between.
void GameServer::handle_auth(PeerId id, const std::string& username, const std::string& password, int64_t protocol,
                             bool register_) {
    // A login counts for a connection that is still pending and has no session. Once either
    // condition fails, a late or repeated request is dropped without an answer.
    if (!_pending.contains(id) || _sessions.contains(id)) return;
    // One derivation per connection at a time, so that its answers keep their order.
    if (_queue_while_deriving(id, username, password, protocol, register_)) return;
    // Set after the queue check, so a request held back there does not overwrite the start time of
    // the one in progress. Each new attempt replaces the value, and _open_session therefore
    // measures the last attempt alone.
    _auth_started[id] = _now_s();

    if (protocol != C::PROTOCOL_VERSION) {
        _counts.count_auth(register_, AuthOutcome::version);
        // Leaving _pending before the kick makes the first guard of this method drop further
        // requests from the same connection.
        _pending.erase(id);
        _kick(id, "Sürüm uyumsuz. Lütfen oyunu güncelleyin.");
        return;
    }
    if (_draining) {
        _counts.count_auth(register_, AuthOutcome::draining);
        _auth_fail(id, DRAINING_MESSAGE);
        return;
    }
    if (_refuses_plain_login(id)) {
        _counts.count_auth(register_, AuthOutcome::plain_refused);
        _auth_fail(id, PLAIN_LOGIN_MESSAGE);
        return;
    }
    if (!_db_ready) {
        _counts.count_auth(register_, AuthOutcome::not_ready);
        _auth_fail(id, "Sunucu hazırlanıyor, birkaç saniye sonra tekrar deneyin.");
        return;
    }
    // The count rises before the comparison, so a limit of 5 would let five attempts through and
    // kick on the sixth. Requests refused by the checks above do not use up an attempt, while
    // badly formed names and passwords below do.
    if (++_auth_attempts[id] > MAX_AUTH_ATTEMPTS_PER_PEER) {
        _counts.count_auth(register_, AuthOutcome::too_many);
        _pending.erase(id);
        _kick(id, "Çok fazla deneme.");
        return;
    }

    const std::string name = text::trim(username);
    std::string message = _validate_username(name);
    if (message.empty()) message = _validate_password(password);
    if (!message.empty()) {
        _counts.count_auth(register_, AuthOutcome::invalid);
        _auth_fail(id, message);
        return;
    }

    const double now = _now_s();
    // Lock-outs and sessions are filed under this key, not the typed spelling, so changing the
    // case of a name does not get round a lock or open a second session.
    const std::string key = text::lower_key(name);
    auto locked = _failed_logins.find(key);
    // The lock covers registration as well as login. A request refused here costs no derivation
    // and is not counted as another failure, so it does not prolong the lock.
    if (locked != _failed_logins.end() && locked->second.until > now) {
        _counts.count_auth(register_, AuthOutcome::locked);
        _auth_fail(id, "Çok fazla hatalı deneme. Biraz bekleyip tekrar dene.");
        return;
    }

    // A server on the database knows only the accounts in use: the others are read first.
    if (pg && !db->has_account(name)) {
        // Everything is captured by value because the callback can run after this call has
        // returned, when the references it was given may no longer be valid.
        _read_account_then(id, key, [this, id, name, key, password, register_] {
            _start_derivation(id, name, key, password, register_);
        });
        return;
    }
    _start_derivation(id, name, key, password, register_);
}

void GameServer::_start_derivation(PeerId id, const std::string& name, const std::string& key,
                                   const std::string& password, bool register_) {
    // The derivation runs off the game thread; the rest goes on when its answer is back.
    if (register_) {
        // Refuses a taken name before paying for a derivation. The answer can be out of date by
        // the time the record is ready, so _registered asks again.
        if (db->has_account(name)) {
            _counts.count_auth(true, AuthOutcome::name_taken);
            _auth_fail(id, "Bu kullanıcı adı alınmış.");
            return;
        }
        // The first closure fills the record and the second reads it. Shared ownership keeps it
        // alive whichever closure is destroyed first, and the work itself captures no server state
        // because it runs off the game thread.
        auto record = std::make_shared<nlohmann::json>();
        const bool started = _derive(
            id, [record, password] { *record = PasswordHasher::make_record(password); },
            [this, id, name, key, record] { _registered(id, name, key, *record); });
        if (!started) _counts.count_auth(true, AuthOutcome::throttled);
    } else {
        auto ok = std::make_shared<bool>(false);
        // The stored record is copied out of the database while the closure is being built, on the
        // calling thread, so the work off that thread does not touch db. An unknown name is not
        // singled out here and goes through the same check.
        const bool started = _derive(
            id, [ok, stored = db->password_record(name), password] { *ok = AccountDatabase::check_password(stored, password); },
            [this, id, name, key, ok] { _login_checked(id, name, key, *ok); });
        if (!started) _counts.count_auth(false, AuthOutcome::throttled);
    }
}

// Runs when the derivation is back. The record is taken by non-const reference because it is moved
// into the new account, after which it must not be read here.
void GameServer::_registered(PeerId id, const std::string& name, const std::string& key, nlohmann::json& record) {
    // The connection may have gone, or the name been taken or locked, while the record was made.
    if (!_pending.contains(id) || _sessions.contains(id)) return;
    auto locked = _failed_logins.find(key);
    if (locked != _failed_logins.end() && locked->second.until > _now_s()) {
        _counts.count_auth(true, AuthOutcome::locked);
        _auth_fail(id, "Çok fazla hatalı deneme. Biraz bekleyip tekrar dene.");
        return;
    }
    if (db->has_account(name)) {
        _counts.count_auth(true, AuthOutcome::name_taken);
        _auth_fail(id, "Bu kullanıcı adı alınmış.");
        return;
    }
    if (pg) {
        // The database decides: another process may have taken the name meanwhile.
        _register_in_records(id, name, key, record);
        return;
    }
    db->create_account_with_record(name, std::move(record));
    // The store that writes the new account carries its login time too: no file of an
    // account that has logged in lacks it.
    db->touch_login(name);
    // The account is stored before _open_session reports success to the client.
    _persist();
    _log.write_info(fmt::format("[Sunucu] Yeni hesap: {}", name));
    _counts.count_auth(true, AuthOutcome::ok);
    _open_session(id, name, key, true);
}

// Books a wrong password first and answers the connection second, so the failure counts even when
// there is nobody left to answer.
void GameServer::_login_checked(PeerId id, const std::string& name, const std::string& key, bool ok) {
    const double now = _now_s();
    auto locked = _failed_logins.find(key);
    // Taken before the table is changed. While a lock runs, a wrong password adds nothing to the
    // count and a right one is refused too, so the result of a check started before the lock
    // cannot slip past it.
    const bool is_locked = locked != _failed_logins.end() && locked->second.until > now;
    if (!ok && !is_locked) {
        // Counted even when the connection has gone meanwhile: leaving does not undo a guess.
        const int count = (locked == _failed_logins.end() ? 0 : locked->second.count) + 1;
        const bool lock = count >= C::MAX_FAILED_LOGINS;
        // Reaching the limit swaps the count for a lock. If the limit were 5, the fifth failure
        // would store count 0 with an end time, and the first failure after the lock runs out
        // would count as 1 again.
        _failed_logins[key] = FailedLogin{lock ? 0 : count, lock ? now + C::LOGIN_LOCKOUT_SECONDS : 0.0, now};
        _log.write_info(fmt::format("[Sunucu] Hatalı giriş denemesi: {} ({}. deneme)", name, count));
        _prune_failed_logins(now);
    }
    if (!_pending.contains(id) || _sessions.contains(id)) return;
    if (is_locked) {
        // Another connection locked the name while this password was being checked.
        _counts.count_auth(false, AuthOutcome::locked);
        _auth_fail(id, "Çok fazla hatalı deneme. Biraz bekleyip tekrar dene.");
        return;
    }
    if (!ok) {
        _counts.count_auth(false, AuthOutcome::wrong_password);
        _auth_fail(id, "Kullanıcı adı ya da şifre hatalı.");
        return;
    }
    _counts.count_auth(false, AuthOutcome::ok);
    _open_session(id, name, key, false);
}

// The common end of login and registration. Other sessions of the account are closed before the
// new one is stored, which keeps one session per account, and the client hears of success after
// the session exists.
void GameServer::_open_session(PeerId id, const std::string& name, const std::string& key, bool registered) {
    // A successful entry wipes the earlier failures, so they do not add up across separate logins.
    _failed_logins.erase(key);
    _kick_other_sessions(key, id);
    _lease_take(id, key);
    _pending.erase(id);
    Session session;
    // The session carries the key, which is what _kick_other_sessions compares. The display name
    // comes from the database and not from what was typed.
    session.account = key;
    session.display = db->display_username(name);
    session.last_activity_s = _now_s();
    // Copied out because the session is moved into the table on the next line, while the name is
    // still needed for the answer and the log.
    const std::string display = session.display;
    _sessions.set(id, std::move(session));
    if (!registered) db->touch_login(name);
    // The database takes each change as it happens; the autosave is left the positions.
    if (pg) _persist();
    rpc::send(_layer, id, rpc::AuthResult{true, "", display, db->list_characters(key)});
    // The entry is removed once observed, so one login yields one measurement. The lower bound of
    // 0 keeps a clock that stepped back from recording a negative duration.
    if (auto started = _auth_started.find(id); started != _auth_started.end()) {
        _counts.login_seconds.observe(std::max(0.0, _now_s() - started->second));
        _auth_started.erase(started);
    }
    _log.write_info(fmt::format("[Sunucu] {} hesabına girildi ({})", display, id));
}

// Works in two passes: entries that no longer matter go first, then, if the table is still over
// its cap, the oldest counts go as well. The size test at the top makes most calls return at once.
void GameServer::_prune_failed_logins(double now) {
    if (_failed_logins.size() < _failed_logins_prune_at) return;
    // An entry with no count and an expired lock behaves exactly like no entry; counts are
    // forgotten FAILED_LOGIN_MEMORY_S after the last wrong password, so a spray over many
    // names cannot grow the table without end.
    std::erase_if(_failed_logins, [now](const auto& e) {
        const FailedLogin& f = e.second;
        // A running lock is kept whatever its age, since dropping it would let guessing on that
        // name resume early.
        if (f.until > now) return false;
        return f.count == 0 || now - f.last >= FAILED_LOGIN_MEMORY_S;
    });
    if (_failed_logins.size() > MAX_FAILED_LOGIN_ENTRIES) {
        // Still too many within the memory: the oldest unlocked counts go; locks stay.
        std::vector<std::pair<double, const std::string*>> unlocked;
        // The pointers refer to keys inside the table and hold while nothing is erased. That is
        // why the chosen names are copied into gone before the erasing starts.
        for (const auto& [key, f] : _failed_logins)
            if (f.until <= now) unlocked.emplace_back(f.last, &key);
        // Cuts down to three quarters of the cap, so that the next few failures do not trigger
        // another pass. With a cap of 1000 and 1001 entries, the target is 750 and 251 go. The
        // minimum covers a table made up mostly of locks, where fewer entries can be removed.
        const size_t excess = std::min(unlocked.size(), _failed_logins.size() - MAX_FAILED_LOGIN_ENTRIES * 3 / 4);
        // Brings the entries with the smallest last-failure times to the front without sorting the
        // rest. When all unlocked entries are to go, the middle iterator equals the end and the
        // call does nothing, which is allowed.
        std::nth_element(unlocked.begin(), unlocked.begin() + static_cast<long>(excess), unlocked.end());
        std::vector<std::string> gone;
        for (size_t i = 0; i < excess; ++i) gone.push_back(*unlocked[i].second);
        for (const std::string& key : gone) _failed_logins.erase(key);
    }
    // The next pass waits for twice the present size, within limits: 300 entries left give 1024,
    // and 5000 give 10000 if the cap allows. The upper limit is one past the cap, the first size
    // at which the second pass has work to do.
    _failed_logins_prune_at =
        std::min(std::max(FAILED_LOGINS_PRUNE_MIN, _failed_logins.size() * 2), MAX_FAILED_LOGIN_ENTRIES + 1);
}

// Closes the account's sessions on other connections, whether they are in the lobby or in the
// world.
void GameServer::_kick_other_sessions(const std::string& account, PeerId new_id) {
    for (PeerId other : _sessions.keys()) {
        if (other == new_id) continue;
        const Session* s = _sessions.find(other);
        if (!s || s->account != account) continue;
        _sessions.erase(other);
        _kick(other, "Hesabına başka bir cihazdan giriş yapıldı.");
        // A session still in the lobby has no player, so there is nothing to take out of the
        // world.
        if (ServerPlayer* p = _player(other)) _leave_world(*p);
    }
}

// ---------------------------------------------------------------------------------------
// Lobby

std::vector<CharacterSummary> GameServer::_character_list(const std::string& account) const {
    return db->list_characters(account);
}

// Common gate of the lobby calls: gives the session, or null when there is none, when the player
// is already in the world, or when the action comes too soon. The pointer leads into _sessions and
// is not to be kept beyond the current call.
GameServer::Session* GameServer::_lobby_session(PeerId id, bool throttle) {
    Session* s = _sessions.find(id);
    if (!s || _players.contains(id)) return nullptr;
    s->last_activity_s = _now_s();
    if (throttle) {
        const int64_t now = _now_ms();
        // A refused action does not restart the cool-down, so someone clicking quickly gets
        // through as soon as the time since the last accepted action is long enough. The refusal
        // still carries the character list.
        if (now - s->last_action_ms < LOBBY_ACTION_COOLDOWN_MS) {
            rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s->account), "Biraz yavaş, tekrar dene."});
            return nullptr;
        }
        s->last_action_ms = now;
    }
    return s;
}

// Each check runs only while message is empty, so the player sees the first problem found. Race,
// class and gender come from the client as raw numbers and must pass their checks before anything
// is created.
void GameServer::handle_create_character(PeerId id, const std::string& character_name, int64_t race, int64_t cls,
                                         int64_t gender) {
    Session* s = _lobby_session(id, true);
    if (!s) return;
    const std::string name = text::trim(character_name);
    std::string message = _validate_name(name);
    if (message.empty() && db->is_name_taken(name)) message = "Bu karakter adı alınmış.";
    if (message.empty() &&
        !(GameData::is_valid_race(race) && GameData::is_valid_class(cls) && GameData::is_valid_gender(gender)))
        message = "Geçersiz seçim.";
    if (message.empty() && db->character_count(s->account) >= C::MAX_CHARACTERS)
        message = fmt::format("En fazla {} karakter oluşturabilirsin.", C::MAX_CHARACTERS);
    if (!message.empty()) {
        rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s->account), message});
        return;
    }
    if (pg) {
        _create_in_records(id, *s, name, race, cls, gender);
        return;
    }
    // An id of 0 means that no character was made. The success message below waits for _persist,
    // so it is sent after the change has been handed to storage.
    if (db->create_character(s->account, name, race, cls, gender) == 0) {
        rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s->account), "Karakter oluşturulamadı."});
        return;
    }
    _persist();
    _log.write_info(fmt::format("[Sunucu] {} karakter oluşturdu: {} ({} {})", s->display, name, GameData::race_name(race),
                     GameData::class_name_of(cls)));
    rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s->account), fmt::format("{} oluşturuldu.", name)});
}

void GameServer::handle_delete_character(PeerId id, int64_t char_id, const std::string& confirm_name) {
    Session* s = _lobby_session(id, true);
    if (!s) return;
    // Looked up by account and id together, so a character of another account gets the same answer
    // as one that does not exist.
    const nlohmann::json record = db->get_owned_character(s->account, char_id);
    std::string message;
    if (record.empty()) {
        message = "Karakter bulunamadı.";
    } else {
        const std::string stored = record.value("name", std::string());
        // Case and outer spaces are forgiven: " ARDA " confirms the deletion of "Arda". The
        // comparison uses the stored name, not one sent by the client.
        if (text::lower_key(text::trim(confirm_name)) != text::lower_key(stored)) {
            message = "Silmek için karakterin adını doğru yaz.";
        } else {
            // Noted before the deletion and the _persist that follows it, so the owner is already
            // on record when they run.
            if (pg) _deleted_owner[char_id] = s->account;
            db->delete_character(s->account, char_id);
            _persist();
            message = fmt::format("{} silindi.", stored);
            _log.write_info(fmt::format("[Sunucu] {} karakter sildi: {}", s->display, stored));
        }
    }
    rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s->account), message});
}

// The choice is made in two steps: when _lease_holds_entry returns true, entry stops here, and
// otherwise _enter_chosen does the work at once.
void GameServer::handle_enter_world(PeerId id, int64_t char_id) {
    if (!_lobby_session(id)) return;
    if (_lease_holds_entry(id, char_id)) return;
    _enter_chosen(id, char_id);
}

// Fetches the session again and repeats the in-world test instead of relying on its caller, so a
// connection that has no session or already has a player cannot enter through it.
void GameServer::_enter_chosen(PeerId id, int64_t char_id) {
    Session* s = _sessions.find(id);
    if (!s || _players.contains(id)) return;
    const std::optional<CharacterRecord> record = db->owned_character(s->account, char_id);
    if (!record) {
        rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s->account), "Karakter bulunamadı."});
        return;
    }
    _enter_world(id, *s, char_id, *record, 0);
}

// Builds the player from the stored record, joins it to the world and then announces it. The
// reference returned is to the joined player, whose ownership has passed to _join_world.
GameServer::ServerPlayer& GameServer::_enter_world(PeerId id, const Session& s, int64_t char_id,
                                                   const CharacterRecord& record, int layer) {
    auto p = std::make_unique<ServerPlayer>();
    p->id = id;
    p->name = record.name;
    p->account = s.account;
    p->char_id = char_id;
    p->race = static_cast<int>(record.race);
    p->cls = static_cast<int>(record.cls);
    p->gender = static_cast<int>(record.gender);
    const Vec3f pos{static_cast<float>(record.x), static_cast<float>(record.y), static_cast<float>(record.z)};
    const double rot_y = record.rot;
    // From here on p is empty and player must be used. The look and layer sent and logged below
    // are read from the joined player, so this has to come before the messages.
    ServerPlayer& player = _join_world(std::move(p), pos, rot_y, layer);

    rpc::send(_layer, id, rpc::LoginAccepted{player.name, pos, rot_y, player.look});
    _broadcast_online_count();
    _broadcast_layer_info(player.layer);
    _log.write_info(fmt::format("[Sunucu] {} giriş yaptı ({} {}, katman {}, {} çevrimiçi)", player.name,
                     GameData::race_name(player.race), GameData::class_name_of(player.cls), player.layer,
                     _players.size()));
    _broadcast_race_system(player.race, fmt::format("{} oyuna katıldı.", player.name));
    _realm_joined(player);
    return player;
}

}  // namespace talvor
