// The game's remote-call catalogue: every call between client and server, declared once.
//
// Each call is a plain struct with its arguments as fields, a static `spec` (name, direction,
// channel, delivery) and one `serialize(S&)` that both writes and reads it (S is
// wire::WireWriter or wire::WireReader), so encoding and decoding cannot drift apart. The
// call's index on the wire is its position in `Catalogue`; new calls go at the end.
//
//   rpc::send(layer, peer, rpc::LoginRejected{"Başka bir yerden giriş yapıldı."});
//
//   rpc::dispatch(frame, from, /*at_server=*/false, [&](PeerId from, const auto& call) {...});
//
// dispatch decodes and checks the whole frame (known index, direction allowed for the
// receiving side and sender, exact arguments, valid UTF-8, length caps, no trailing bytes)
// before the handler sees anything; a refused frame never reaches it.
//
// Contents:
//   1. argument helpers      2. client-to-server calls   3. server-to-client calls
//   4. the catalogue          5. encode / send            6. decode / dispatch
//   7. routing to the game server
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/net/multiplayer_layer.h"
#include "engine/net/wire.h"
#include "shared/character_summary.h"
#include "engine/math/vec.h"

namespace talvor::rpc {

enum class Direction : uint8_t { to_server, to_client };

struct CallSpec {
    const char* name;
    Direction direction;
    int channel;
    Delivery delivery;
};

constexpr CallSpec reliable_to_server(const char* name) {
    return {name, Direction::to_server, CHANNEL_RELIABLE, Delivery::reliable};
}
constexpr CallSpec reliable_to_client(const char* name) {
    return {name, Direction::to_client, CHANNEL_RELIABLE, Delivery::reliable};
}

// Caps on what a frame may carry; far above what the game sends, low enough that a hostile
// frame cannot make a receiver allocate much.
constexpr size_t TEXT_MAX_BYTES = 8192;
constexpr size_t BYTES_MAX = 0xFFFF;
constexpr size_t CHARACTER_LIST_MAX = 64;
constexpr size_t NAME_LIST_MAX = 64;

// ---------------------------------------------------------------------------------------
// 1. Argument helpers
// ---------------------------------------------------------------------------------------

template <class S>
bool serialize_text(S& s, std::string& v) {
    return s.text(v, TEXT_MAX_BYTES);
}

template <class S>
bool serialize_position(S& s, Vec3f& v) {
    return s.f32(v.x) && s.f32(v.y) && s.f32(v.z);
}

template <class S, class T, class F>
bool serialize_list(S& s, std::vector<T>& v, size_t max, F&& item) {
    size_t n = v.size();
    if (!s.count(n, max)) return false;
    if constexpr (S::IS_READING) v.resize(n);
    for (T& e : v) {
        if (!item(s, e)) return false;
    }
    return true;
}

template <class S>
bool serialize_text_list(S& s, std::vector<std::string>& v) {
    return serialize_list(s, v, NAME_LIST_MAX, [](S& s2, std::string& e) { return serialize_text(s2, e); });
}

template <class S>
bool serialize_character(S& s, CharacterSummary& c) {
    return s.integer(c.id) && serialize_text(s, c.name) && s.integer(c.race) && s.integer(c.cls) &&
           s.integer(c.gender) && s.integer(c.level);
}

template <class S>
bool serialize_character_list(S& s, std::vector<CharacterSummary>& v) {
    return serialize_list(s, v, CHARACTER_LIST_MAX, [](S& s2, CharacterSummary& e) { return serialize_character(s2, e); });
}

// ---------------------------------------------------------------------------------------
// 2. Client to server (any connected peer may call)
// ---------------------------------------------------------------------------------------

struct RequestAuth {
    static constexpr CallSpec spec = reliable_to_server("request_auth");
    std::string username;
    std::string password;
    int64_t protocol = 0;
    bool register_ = false;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, username) && serialize_text(s, password) && s.integer(protocol) && s.boolean(register_);
    }
};

struct RequestCreateCharacter {
    static constexpr CallSpec spec = reliable_to_server("request_create_character");
    std::string character_name;
    int64_t race = 0;
    int64_t cls = 0;
    int64_t gender = 0;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, character_name) && s.integer(race) && s.integer(cls) && s.integer(gender);
    }
};

struct RequestDeleteCharacter {
    static constexpr CallSpec spec = reliable_to_server("request_delete_character");
    int64_t id = 0;
    std::string confirm_name;

    template <class S>
    bool serialize(S& s) {
        return s.integer(id) && serialize_text(s, confirm_name);
    }
};

struct RequestEnterWorld {
    static constexpr CallSpec spec = reliable_to_server("request_enter_world");
    int64_t id = 0;

    template <class S>
    bool serialize(S& s) {
        return s.integer(id);
    }
};

// The one call that may carry non-finite reals: the movement check answers such a report with
// a correction, so the client learns where it stands instead of hearing nothing.
struct SubmitState {
    static constexpr CallSpec spec{"submit_state", Direction::to_server, CHANNEL_STATE, Delivery::unreliable_sequenced};
    Vec3f pos;
    double rot_y = 0.0;

    template <class S>
    bool serialize(S& s) {
        return s.any_f32(pos.x) && s.any_f32(pos.y) && s.any_f32(pos.z) && s.any_real(rot_y);
    }
};

struct SubmitChat {
    static constexpr CallSpec spec = reliable_to_server("submit_chat");
    std::string text;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, text);
    }
};

struct RequestParty {
    static constexpr CallSpec spec = reliable_to_server("request_party");
    std::string action;
    std::string target;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, action) && serialize_text(s, target);
    }
};

// ---------------------------------------------------------------------------------------
// 3. Server to client (only the server, peer 1, may call)
// ---------------------------------------------------------------------------------------

struct AuthResult {
    static constexpr CallSpec spec = reliable_to_client("auth_result");
    bool ok = false;
    std::string message;
    std::string account;
    std::vector<CharacterSummary> character_list;

    template <class S>
    bool serialize(S& s) {
        return s.boolean(ok) && serialize_text(s, message) && serialize_text(s, account) &&
               serialize_character_list(s, character_list);
    }
};

struct CharactersUpdated {
    static constexpr CallSpec spec = reliable_to_client("characters_updated");
    std::vector<CharacterSummary> character_list;
    std::string message;

    template <class S>
    bool serialize(S& s) {
        return serialize_character_list(s, character_list) && serialize_text(s, message);
    }
};

struct LoginAccepted {
    static constexpr CallSpec spec = reliable_to_client("login_accepted");
    std::string player_name;
    Vec3f pos;
    double rot_y = 0.0;
    int64_t look = 0;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, player_name) && serialize_position(s, pos) && s.real(rot_y) && s.integer(look);
    }
};

struct LoginRejected {
    static constexpr CallSpec spec = reliable_to_client("login_rejected");
    std::string reason;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, reason);
    }
};

struct SpawnPlayer {
    static constexpr CallSpec spec = reliable_to_client("spawn_player");
    int64_t id = 0;
    std::string player_name;
    Vec3f pos;
    double rot_y = 0.0;
    int64_t look = 0;

    template <class S>
    bool serialize(S& s) {
        return s.integer(id) && serialize_text(s, player_name) && serialize_position(s, pos) && s.real(rot_y) &&
               s.integer(look);
    }
};

struct DespawnPlayer {
    static constexpr CallSpec spec = reliable_to_client("despawn_player");
    int64_t id = 0;

    template <class S>
    bool serialize(S& s) {
        return s.integer(id);
    }
};

// The snapshot payload rides as it is: three bytes of framing (index, 16-bit length).
struct ReceiveSnapshot {
    static constexpr CallSpec spec{"receive_snapshot", Direction::to_client, CHANNEL_STATE, Delivery::unreliable_sequenced};
    std::vector<uint8_t> data;

    template <class S>
    bool serialize(S& s) {
        return s.bytes(data, BYTES_MAX);
    }
};

struct CorrectPosition {
    static constexpr CallSpec spec = reliable_to_client("correct_position");
    Vec3f pos;

    template <class S>
    bool serialize(S& s) {
        return serialize_position(s, pos);
    }
};

struct ReceiveOnlineCount {
    static constexpr CallSpec spec = reliable_to_client("receive_online_count");
    int64_t count = 0;

    template <class S>
    bool serialize(S& s) {
        return s.integer(count);
    }
};

struct ReceiveLayer {
    static constexpr CallSpec spec = reliable_to_client("receive_layer");
    int64_t layer = 0;
    int64_t population = 0;

    template <class S>
    bool serialize(S& s) {
        return s.integer(layer) && s.integer(population);
    }
};

struct ReceiveParty {
    static constexpr CallSpec spec = reliable_to_client("receive_party");
    std::string leader_name;
    std::vector<std::string> members;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, leader_name) && serialize_text_list(s, members);
    }
};

struct ReceivePartyInvite {
    static constexpr CallSpec spec = reliable_to_client("receive_party_invite");
    std::string from_name;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, from_name);
    }
};

struct ReceiveChat {
    static constexpr CallSpec spec = reliable_to_client("receive_chat");
    std::string from_name;
    std::string text;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, from_name) && serialize_text(s, text);
    }
};

// Realm handoff (added after the first catalogue, so at its end on the wire). A party lives in
// its leader's process: a member on another process of the realm is sent there with a one-time
// ticket, and enters with it instead of a password.
struct ReceiveHandoff {
    static constexpr CallSpec spec = reliable_to_client("receive_handoff");
    std::string address;  // the leader's process, as --address takes it
    std::string ticket;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, address) && serialize_text(s, ticket);
    }
};

struct RequestTicketEntry {
    static constexpr CallSpec spec = reliable_to_server("request_ticket_entry");
    std::string ticket;
    int64_t protocol = 0;

    template <class S>
    bool serialize(S& s) {
        return serialize_text(s, ticket) && s.integer(protocol);
    }
};

// ---------------------------------------------------------------------------------------
// 4. The catalogue: a call's wire index is its position here
// ---------------------------------------------------------------------------------------

template <class... Calls>
struct CallList {
    static constexpr size_t size = sizeof...(Calls);
};

using Catalogue = CallList<RequestAuth, RequestCreateCharacter, RequestDeleteCharacter, RequestEnterWorld, SubmitState,
                           SubmitChat, RequestParty, AuthResult, CharactersUpdated, LoginAccepted, LoginRejected,
                           SpawnPlayer, DespawnPlayer, ReceiveSnapshot, CorrectPosition, ReceiveOnlineCount,
                           ReceiveLayer, ReceiveParty, ReceivePartyInvite, ReceiveChat, ReceiveHandoff, RequestTicketEntry>;

namespace detail {
template <class Call, class List>
struct IndexOf;
template <class Call, class... Rest>
struct IndexOf<Call, CallList<Call, Rest...>> {
    static constexpr uint8_t value = 0;
};
template <class Call, class First, class... Rest>
struct IndexOf<Call, CallList<First, Rest...>> {
    static constexpr uint8_t value = 1 + IndexOf<Call, CallList<Rest...>>::value;
};
}  // namespace detail

template <class Call>
constexpr uint8_t index_of = detail::IndexOf<Call, Catalogue>::value;

static_assert(Catalogue::size < wire::CONTROL_KIND, "call indices must stay below the control byte");

// Name of the call with this index, or "" when there is none.
const char* call_name(uint8_t index);
// The declaration of the call with this index, or nullptr.
const CallSpec* call_spec(uint8_t index);

// ---------------------------------------------------------------------------------------
// 5. Encode and send
// ---------------------------------------------------------------------------------------

// Appends the frame of `call` to `out`. Returns false (and leaves `out` as it was) when an
// argument breaks a cap or a text is not UTF-8 or a real is not finite.
template <class Call>
bool encode(const Call& call, std::vector<uint8_t>& out) {
    const size_t start = out.size();
    out.push_back(index_of<Call>);
    wire::WireWriter w(out);
    // serialize only reads the fields when writing.
    if (!const_cast<Call&>(call).serialize(w) || out.size() - start > wire::MAX_FRAME_SIZE) {
        out.resize(start);
        return false;
    }
    return true;
}

// Encodes `call` and sends it to `to` on the call's channel and delivery. Returns false when
// the call does not encode or the layer cannot send (offline, peer gone, wrong direction).
bool send_frame(MultiplayerLayer& layer, PeerId to, const CallSpec& spec, std::span<const uint8_t> frame);

template <class Call>
bool send(MultiplayerLayer& layer, PeerId to, const Call& call) {
    static thread_local std::vector<uint8_t> scratch;
    scratch.clear();
    if (!encode(call, scratch)) return false;
    return send_frame(layer, to, Call::spec, scratch);
}

// A receive_snapshot frame built in place, for the server's network tick: the caller writes
// the payload at frame + SNAPSHOT_HEADER_SIZE, then puts the header in front of it. The bytes
// are those encode() gives for a ReceiveSnapshot with the same data (at most BYTES_MAX of it).
constexpr size_t SNAPSHOT_HEADER_SIZE = 3;  // call index, u16 payload length

inline size_t put_snapshot_header(uint8_t* frame, size_t payload_size) {
    frame[0] = index_of<ReceiveSnapshot>;
    frame[1] = static_cast<uint8_t>(payload_size);
    frame[2] = static_cast<uint8_t>(payload_size >> 8);
    return SNAPSHOT_HEADER_SIZE + payload_size;
}

// ---------------------------------------------------------------------------------------
// 6. Decode and dispatch
// ---------------------------------------------------------------------------------------

enum class DecodeError : uint8_t {
    none,
    empty,            // no bytes at all
    unknown_call,     // index not in the catalogue
    wrong_direction,  // the receiving side may not receive this call
    wrong_sender,     // a server-to-client call from another peer than the server
    malformed,        // an argument is missing, of the wrong form, over a cap, or not UTF-8
    trailing_bytes,   // bytes after the last argument
};

const char* decode_error_name(DecodeError e);

// Decodes one call's arguments (the frame without its index byte).
template <class Call>
DecodeError decode_arguments(std::span<const uint8_t> args, Call& call) {
    wire::WireReader r(args);
    if (!call.serialize(r)) return DecodeError::malformed;
    if (!r.at_end()) return DecodeError::trailing_bytes;
    return DecodeError::none;
}

namespace detail {
template <class Handler, class... Calls>
DecodeError dispatch_index(uint8_t index, std::span<const uint8_t> args, PeerId from, bool at_server, Handler& handler,
                           CallList<Calls...>) {
    DecodeError result = DecodeError::unknown_call;
    uint8_t i = 0;
    auto try_one = [&]<class Call>(Call*) {
        if (i++ != index) return false;
        if (Call::spec.direction == Direction::to_server && !at_server) {
            result = DecodeError::wrong_direction;
            return true;
        }
        if (Call::spec.direction == Direction::to_client) {
            if (at_server) {
                result = DecodeError::wrong_direction;
                return true;
            }
            if (from != SERVER_PEER_ID) {
                result = DecodeError::wrong_sender;
                return true;
            }
        }
        Call call;
        result = decode_arguments(args, call);
        if (result == DecodeError::none) handler(from, static_cast<const Call&>(call));
        return true;
    };
    (try_one(static_cast<Calls*>(nullptr)) || ...);
    return result;
}
}  // namespace detail

// Checks and decodes `frame` from `from`; on success calls handler(from, const Call&) with
// the typed call. `at_server` is the receiving side's role. The handler must accept every
// call (a generic lambda, or overloads with a catch-all).
template <class Handler>
DecodeError dispatch(std::span<const uint8_t> frame, PeerId from, bool at_server, Handler&& handler) {
    if (frame.empty()) return DecodeError::empty;
    return detail::dispatch_index(frame[0], frame.subspan(1), from, at_server, handler, Catalogue{});
}

// ---------------------------------------------------------------------------------------
// 7. Routing client calls to the game server
// ---------------------------------------------------------------------------------------

// Hands each client-to-server call to the matching handle_* operation of `server` (the
// GameServer contract) with the caller's peer id first.
template <class Server>
struct ServerRouter {
    Server& server;

    void operator()(PeerId p, const RequestAuth& c) {
        server.handle_auth(p, c.username, c.password, c.protocol, c.register_);
    }
    void operator()(PeerId p, const RequestCreateCharacter& c) {
        server.handle_create_character(p, c.character_name, c.race, c.cls, c.gender);
    }
    void operator()(PeerId p, const RequestDeleteCharacter& c) { server.handle_delete_character(p, c.id, c.confirm_name); }
    void operator()(PeerId p, const RequestEnterWorld& c) { server.handle_enter_world(p, c.id); }
    void operator()(PeerId p, const SubmitState& c) { server.handle_state(p, c.pos, c.rot_y); }
    void operator()(PeerId p, const SubmitChat& c) { server.handle_chat(p, c.text); }
    void operator()(PeerId p, const RequestParty& c) { server.handle_party(p, c.action, c.target); }
    void operator()(PeerId p, const RequestTicketEntry& c) { server.handle_ticket_entry(p, c.ticket, c.protocol); }
    // Server-to-client calls never get here (dispatch refuses them at a server).
    template <class Other>
    void operator()(PeerId, const Other&) {}
};

// Makes `layer` (a server's) hand every valid client call to `server`; refused frames are
// dropped and counted by the layer. Used by Net and by tests that run a GameServer alone.
template <class Server>
void route_to_server(MultiplayerLayer& layer, Server& server) {
    layer.set_receiver([&server](PeerId from, int, std::span<const uint8_t> frame) {
        ServerRouter<Server> router{server};
        return dispatch(frame, from, true, router) == DecodeError::none;
    });
}

}  // namespace talvor::rpc
