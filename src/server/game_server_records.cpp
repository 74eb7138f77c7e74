// The server on a PostgreSQL store: accounts read at login, the database's answer awaited
// where it decides (a new account, a new character), changes handed to the store as copies,
// and the records nobody uses dropped from memory.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "server/account_database.h"
#include "server/game_server.h"
#include "server/pg_store.h"
#include "shared/game_data.h"
#include "shared/remote_calls.h"

namespace talvor {

const char* const GameServer::DATABASE_AWAY_MESSAGE = "Kayıtlara şu an ulaşılamıyor, biraz sonra tekrar dene.";

// Must run before _realm_start(), which sets up cross-process parties only when pg already exists.
// The ready flag set here also feeds the load message, so the process can be announced as taking
// logins.
void GameServer::_start_records() {
    pg = std::make_unique<PgStore>(_loop, _options.database_url, _log);
    // Nothing is loaded up front: every record is read when its account logs in.
    _db_ready = true;
}

// Reads the account from the store, adopts it into db, then runs `then` only if the connection is
// still waiting to log in. A successful read that finds no account still reaches `then`, which
// must handle the missing record itself.
void GameServer::_read_account_then(PeerId id, const std::string& key, std::function<void()> then) {
    // Tested before any counter is raised, so a refused read has nothing to undo.
    if (_reads_in_flight >= MAX_ACCOUNT_READS) {
        ++_throttled;
        _log_throttled();
        _auth_fail(id, THROTTLE_MESSAGE);
        return;
    }
    ++_reads_in_flight;
    // Counted per key because several connections may read one account at once: with two reads the
    // entry goes 2, 1, then is erased. While it exists, _sweep_records() keeps that account in
    // memory.
    ++_account_reads[key];
    _deriving.try_emplace(id);
    pg->read_account(key, [this, id, key, then = std::move(then)](PgStore::AccountRead read) {
        --_reads_in_flight;
        if (auto it = _account_reads.find(key); it != _account_reads.end() && --it->second <= 0) _account_reads.erase(it);
        if (read.ok && read.account) db->adopt_account(key, std::move(*read.account), std::move(read.characters));
        const bool ok = read.ok;
        _finish_hold(id, [this, id, ok, &then] {
            // The connection may have closed, or already gained a session, while the database was
            // answering.
            if (!_pending.contains(id) || _sessions.contains(id)) return;
            if (!ok) {
                _auth_fail(id, DATABASE_AWAY_MESSAGE);
                return;
            }
            then();
        });
    });
}

// Adds the account to the store first and to memory only once the store has accepted it, so the
// database decides who gets a contested name. The password record is moved from; the caller must
// not rely on it afterwards.
void GameServer::_register_in_records(PeerId id, const std::string& name, const std::string& key,
                                      nlohmann::json& password_record) {
    nlohmann::json record = db->new_account_record(name, std::move(password_record));
    _deriving.try_emplace(id);
    pg->insert_account(key, record, [this, id, name, key, record](PgStore::Outcome outcome) mutable {
        // A login may have read the new row and adopted it before this answer arrived; adopting
        // again would replace the copy in use.
        if (outcome == PgStore::Outcome::stored && !db->has_account(key)) {
            db->adopt_account(key, std::move(record), {});
            db->touch_login(name);
            _persist();
            _log.write_info(fmt::format("[Sunucu] Yeni hesap: {}", name));
        }
        // Only the reply depends on the connection. The account exists in the database by now, so
        // it was adopted above even if the player has gone.
        _finish_hold(id, [this, id, name, key, outcome] {
            if (!_pending.contains(id) || _sessions.contains(id)) return;
            if (outcome == PgStore::Outcome::taken) {
                _auth_fail(id, "Bu kullanıcı adı alınmış.");
            } else if (outcome == PgStore::Outcome::unavailable) {
                _auth_fail(id, DATABASE_AWAY_MESSAGE);
            } else {
                _open_session(id, name, key, true);
            }
        });
    });
}

void GameServer::_create_in_records(PeerId id, const Session& s, const std::string& name, int64_t race, int64_t cls,
                                    int64_t gender) {
    // One creation at a time per connection: the limit of characters is checked against a
    // list the database has answered for.
    if (!_lobby_busy.insert(id).second) {
        rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(s.account), THROTTLE_MESSAGE});
        return;
    }
    nlohmann::json record = db->new_character_record(0, s.account, name, race, cls, gender);
    // The callback adopts the record the store hands back, not the one sent.
    pg->insert_character(std::move(record), [this, id, account = s.account, name, race, cls](
                                                PgStore::Outcome outcome, nlohmann::json stored) {
        // Released first, on every outcome; otherwise one failed creation would block the
        // connection's later ones.
        _lobby_busy.erase(id);
        if (outcome == PgStore::Outcome::stored) {
            db->adopt_character(std::move(stored));
            _persist();
        }
        const Session* now = _sessions.find(id);
        // The connection may have ended or logged in to another account meanwhile; the new
        // character is kept, but nobody is told.
        if (!now || now->account != account) return;
        std::string message;
        if (outcome == PgStore::Outcome::stored) {
            message = fmt::format("{} oluşturuldu.", name);
            _log.write_info(fmt::format("[Sunucu] {} karakter oluşturdu: {} ({} {})", now->display, name,
                                        GameData::race_name(race), GameData::class_name_of(cls)));
        } else if (outcome == PgStore::Outcome::taken) {
            message = "Bu karakter adı alınmış.";
        } else {
            message = "Karakter oluşturulamadı.";
        }
        rpc::send(_layer, id, rpc::CharactersUpdated{_character_list(account), message});
    });
}

// Collects copies of everything changed since the last call and hands them over as one batch. The
// lists must be read before mark_clean() resets them.
void GameServer::_persist_records() {
    PgStore::Changes changes;
    for (const std::string& key : db->dirty_accounts()) {
        nlohmann::json record = db->account_record(key);
        if (!record.empty()) changes.accounts.emplace_back(key, std::move(record));
    }
    for (const std::string& id_text : db->dirty_characters()) {
        nlohmann::json record = db->character_record(std::strtoll(id_text.c_str(), nullptr, 10));
        if (!record.empty()) changes.characters.push_back(std::move(record));
    }
    for (const std::string& id_text : db->deleted_characters()) {
        const int64_t id = std::strtoll(id_text.c_str(), nullptr, 10);
        changes.deleted.push_back(id);
        auto owner = _deleted_owner.find(id);
        // Parallel to `deleted`: entry i names the owner of id i. An id without a known owner
        // still adds an entry, so the two lists stay aligned.
        changes.deleted_accounts.push_back(owner == _deleted_owner.end() ? std::string() : owner->second);
    }
    _deleted_owner.clear();
    db->mark_clean();
    pg->write(std::move(changes));
}

// Persisting comes first: a changed record forgotten before it was copied out would be lost.
void GameServer::_sweep_records() {
    _persist();
    std::unordered_set<std::string> keep;
    for (const auto& [id, s] : _sessions) keep.insert(s.account);
    for (const auto& [key, n] : _account_reads) keep.insert(key);
    db->forget_accounts_except(keep);
}

// Answers whether the pose differs from the last one seen for this character, and remembers the
// new one. A caller that gets true must store the pose, since asking again with the same values
// gives false. The rotation is compared exactly: a turn from 0.5 to 0.501 counts as a change.
bool GameServer::_pose_changed(int64_t char_id, Vec3f pos, double rot_y) {
    auto [it, fresh] = _stored_pose.try_emplace(char_id, pos, rot_y);
    if (fresh) return true;
    if (it->second.first == pos && it->second.second == rot_y) return false;
    it->second = {pos, rot_y};
    return true;
}

}  // namespace talvor
