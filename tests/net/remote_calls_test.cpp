// Framing of the remote-call catalogue: every call round-trips, and every malformed frame is
// refused with the right reason before any handler sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

#include "shared/remote_calls.h"

namespace talvor {
namespace {

using rpc::DecodeError;

// Turns calls into frames and dispatches them again with no network between, checking that good
// values survive unchanged and that bad frames yield one exact error with no handler run. Good
// calls go through a helper that encodes, dispatches as if from peer 1 and returns the decoded
// copy; its at_server flag must match the call's direction, or dispatch refuses the frame. Bad
// frames are either spelled out byte by byte or made by patching, cutting or extending a good one.
// Further tests pin the wire layout itself: call indexes, the snapshot header and the handshake.
template <class Call>
Call round_trip(const Call& in, bool at_server) {
    std::vector<uint8_t> frame;
    EXPECT_TRUE(rpc::encode(in, frame));
    Call out{};
    int hits = 0;
    const DecodeError e = rpc::dispatch(frame, 1, at_server, [&](PeerId, const auto& call) {
        // The handler is compiled for each call type, and the assignment is valid only for Call;
        // any other type leaves hits at 0.
        if constexpr (std::is_same_v<std::decay_t<decltype(call)>, Call>) {
            out = call;
            ++hits;
        }
    });
    EXPECT_EQ(e, DecodeError::none);
    EXPECT_EQ(hits, 1);
    return out;
}

TEST(RemoteCalls, EveryCallRoundTrips) {
    auto a = round_trip(rpc::RequestAuth{"Ayşe", "gizli-şifre", 4, true}, true);
    EXPECT_EQ(a.username, "Ayşe");
    EXPECT_EQ(a.password, "gizli-şifre");
    EXPECT_EQ(a.protocol, 4);
    EXPECT_TRUE(a.register_);

    auto cc = round_trip(rpc::RequestCreateCharacter{"Kara", 1, 3, -1}, true);
    EXPECT_EQ(cc.character_name, "Kara");
    EXPECT_EQ(cc.cls, 3);
    // A negative value must come back with its sign.
    EXPECT_EQ(cc.gender, -1);
    // The two extremes of the type show that ids keep all 64 bits and their sign.
    EXPECT_EQ(round_trip(rpc::RequestDeleteCharacter{INT64_MAX, "Kara"}, true).id, INT64_MAX);
    EXPECT_EQ(round_trip(rpc::RequestEnterWorld{INT64_MIN}, true).id, INT64_MIN);
    auto st = round_trip(rpc::SubmitState{{1.5f, -2.25f, 1e30f}, -3.14159}, true);
    EXPECT_EQ(st.pos, (Vec3f{1.5f, -2.25f, 1e30f}));
    // -3.14159 has no exact float form, so this equality would fail if the yaw were narrowed on
    // the way.
    EXPECT_EQ(st.rot_y, -3.14159);
    EXPECT_EQ(round_trip(rpc::SubmitChat{""}, true).text, "");
    auto rp = round_trip(rpc::RequestParty{"invite", "Kara"}, true);
    EXPECT_EQ(rp.target, "Kara");

    std::vector<CharacterSummary> list{{1, "Bir", 0, 1, 0, 1}, {9, "İkinci", 1, 3, 1, 7}};
    auto ar = round_trip(rpc::AuthResult{true, "", "Ayşe", list}, false);
    EXPECT_TRUE(ar.ok);
    EXPECT_EQ(ar.account, "Ayşe");
    EXPECT_EQ(ar.character_list, list);
    auto cu = round_trip(rpc::CharactersUpdated{list, "Kara oluşturuldu."}, false);
    EXPECT_EQ(cu.character_list, list);
    EXPECT_EQ(cu.message, "Kara oluşturuldu.");
    auto la = round_trip(rpc::LoginAccepted{"Kara", {1, 2, 3}, 0.5, 0x113}, false);
    EXPECT_EQ(la.pos, (Vec3f{1, 2, 3}));
    // 0x113 needs more than eight bits, so a look cut to one byte would come back as 0x13.
    EXPECT_EQ(la.look, 0x113);
    EXPECT_EQ(round_trip(rpc::LoginRejected{"Sürüm uyumsuz."}, false).reason, "Sürüm uyumsuz.");
    auto sp = round_trip(rpc::SpawnPlayer{77, "Kara", {4, 5, 6}, 1.25, 3}, false);
    EXPECT_EQ(sp.id, 77);
    EXPECT_EQ(sp.player_name, "Kara");
    EXPECT_EQ(round_trip(rpc::DespawnPlayer{77}, false).id, 77);
    std::vector<uint8_t> payload(440);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(round_trip(rpc::ReceiveSnapshot{payload}, false).data, payload);
    EXPECT_EQ(round_trip(rpc::CorrectPosition{{7, 8, 9}}, false).pos, (Vec3f{7, 8, 9}));
    EXPECT_EQ(round_trip(rpc::ReceiveOnlineCount{12}, false).count, 12);
    auto rl = round_trip(rpc::ReceiveLayer{3, 80}, false);
    EXPECT_EQ(rl.population, 80);
    // No leader and no members is a valid party message, not a malformed one.
    auto party = round_trip(rpc::ReceiveParty{"", {}}, false);
    EXPECT_TRUE(party.leader_name.empty());
    EXPECT_TRUE(party.members.empty());
    EXPECT_EQ(round_trip(rpc::ReceiveParty{"A", {"A", "B"}}, false).members, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(round_trip(rpc::ReceivePartyInvite{"A"}, false).from_name, "A");
    auto ch = round_trip(rpc::ReceiveChat{"", "★ • · ✓"}, false);
    EXPECT_EQ(ch.text, "★ • · ✓");
}

TEST(RemoteCalls, SnapshotFrameBuiltInPlaceMatchesTheEncoder) {
    for (size_t entries : {size_t{1}, size_t{9}, size_t{40}}) {
        // Payloads of 11, 99 and 440 bytes; only the last needs the high byte of the length.
        std::vector<uint8_t> payload(entries * 11);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
        std::vector<uint8_t> encoded;
        ASSERT_TRUE(rpc::encode(rpc::ReceiveSnapshot{payload}, encoded));

        std::vector<uint8_t> frame(rpc::SNAPSHOT_HEADER_SIZE + payload.size());
        // The payload goes in behind a gap of header size, then the header fills the gap, so a
        // sender can build the frame without copying the payload again.
        std::copy(payload.begin(), payload.end(), frame.begin() + rpc::SNAPSHOT_HEADER_SIZE);
        // The return value is the whole frame's size, for example 443 for a payload of 440.
        EXPECT_EQ(rpc::put_snapshot_header(frame.data(), payload.size()), frame.size());
        EXPECT_EQ(frame, encoded) << entries;
    }
}

TEST(RemoteCalls, SnapshotCarriesPayloadWithThreeBytesOfFraming) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rpc::encode(rpc::ReceiveSnapshot{std::vector<uint8_t>(440, 0xAB)}, frame));
    EXPECT_EQ(frame.size(), 443u);
    EXPECT_EQ(frame[0], rpc::index_of<rpc::ReceiveSnapshot>);
    // The length is two bytes, low byte first: 440 is 0x01B8, sent as B8 01.
    EXPECT_EQ(frame[1] | frame[2] << 8, 440);
    EXPECT_TRUE(std::all_of(frame.begin() + 3, frame.end(), [](uint8_t b) { return b == 0xAB; }));
}

TEST(RemoteCalls, CatalogueSpecsMatchTheProtocol) {
    // A call's index is the first byte of its frame, so moving an entry in the catalogue changes
    // the protocol for both ends.
    EXPECT_EQ(rpc::Catalogue::size, 22u);
    EXPECT_STREQ(rpc::call_name(0), "request_auth");
    EXPECT_STREQ(rpc::call_name(19), "receive_chat");
    EXPECT_STREQ(rpc::call_name(20), "receive_handoff");
    EXPECT_STREQ(rpc::call_name(21), "request_ticket_entry");
    // One past the last index gives an empty name, while the spec lookup returns null when out of
    // range.
    EXPECT_STREQ(rpc::call_name(22), "");
    EXPECT_EQ(rpc::call_spec(200), nullptr);
    for (uint8_t i = 0; i < rpc::Catalogue::size; ++i) {
        const rpc::CallSpec* s = rpc::call_spec(i);
        // These two calls alone use the state channel, where a lost frame is not repeated.
        const bool state = std::strcmp(s->name, "submit_state") == 0 || std::strcmp(s->name, "receive_snapshot") == 0;
        EXPECT_EQ(s->channel, state ? CHANNEL_STATE : CHANNEL_RELIABLE) << s->name;
        EXPECT_EQ(s->delivery, state ? Delivery::unreliable_sequenced : Delivery::reliable) << s->name;
        // The first seven ask the server, the rest answer; calls added later say their own.
        const bool asks = i < 7 || std::strcmp(s->name, "request_ticket_entry") == 0;
        EXPECT_EQ(s->direction, asks ? rpc::Direction::to_server : rpc::Direction::to_client) << s->name;
    }
}

// Takes ints so that hex values and characters mix in one list without narrowing errors; each
// keeps only its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Ignores encode's result, so a refused call gives an empty frame; use it only with calls that
// encode.
template <class Call>
std::vector<uint8_t> frame_of(const Call& c) {
    std::vector<uint8_t> f;
    rpc::encode(c, f);
    return f;
}

std::vector<uint8_t> with(std::vector<uint8_t> f, std::initializer_list<int> extra) {
    for (int b : extra) f.push_back(static_cast<uint8_t>(b));
    return f;
}

// n must not exceed the frame's size, because the unsigned subtraction would wrap around.
std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t n) {
    f.resize(f.size() - n);
    return f;
}

TEST(RemoteCalls, MalformedFramesAreRefusedBeforeAnyHandler) {
    const uint8_t chat = rpc::index_of<rpc::SubmitChat>;
    const uint8_t state = rpc::index_of<rpc::SubmitState>;
    const uint8_t auth = rpc::index_of<rpc::RequestAuth>;
    const uint8_t snap = rpc::index_of<rpc::ReceiveSnapshot>;
    // 21 bytes: one index, three 4-byte floats and an 8-byte yaw. Cutting 9 leaves 11 of the 12
    // position bytes, and cutting 1 leaves 7 of the 8 yaw bytes.
    const std::vector<uint8_t> good_state = frame_of(rpc::SubmitState{{1, 2, 3}, 0.5});
    // Every call but submit_state refuses non-finite reals.
    std::vector<uint8_t> nan_correction = frame_of(rpc::CorrectPosition{{1, 2, 3}});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Patched into the bytes because encode refuses to write such a value. Offset 5 skips the
    // index and x, so y becomes NaN.
    std::memcpy(&nan_correction[5], &nan, 4);
    std::vector<uint8_t> inf_yaw = frame_of(rpc::LoginAccepted{"A", {1, 2, 3}, 0.5, 0});
    const double inf = std::numeric_limits<double>::infinity();
    // The offset skips the index, then the name "A" as two length bytes and one letter, then the
    // 12-byte position.
    std::memcpy(&inf_yaw[1 + 3 + 12], &inf, 8);
    std::vector<uint8_t> long_text{chat, 0x01, 0x20};  // 8193 bytes, one over the cap
    // The text is really there in full, so its length is the only thing wrong with the frame.
    long_text.insert(long_text.end(), 8193, 'a');
    // After the index come an empty leader name as a zero length, then the member count, low byte
    // first.
    std::vector<uint8_t> many_members = bytes({rpc::index_of<rpc::ReceiveParty>, 0, 0, 65, 0});  // 65 names

    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        PeerId from;
        bool at_server;
        DecodeError expected;
    };
    // Sender 5 plays an ordinary client and 1 the server. A server call arriving at the server is
    // wrong_direction even from id 1, so the sender's id cannot excuse the direction. Arguments
    // that decode fully but leave bytes over give trailing_bytes; those that run short or break a
    // rule give malformed.
    const std::vector<Case> cases = {
        {"empty", {}, 5, true, DecodeError::empty},
        {"unknown index", bytes({static_cast<uint8_t>(rpc::Catalogue::size)}), 5, true, DecodeError::unknown_call},
        {"control byte", bytes({0xFF, 'T', 'L', 'V', 1, 5, 0, 0, 0}), 5, true, DecodeError::unknown_call},
        {"server call at the server", frame_of(rpc::ReceiveChat{"", "x"}), 5, true, DecodeError::wrong_direction},
        {"server call from the server id at the server", frame_of(rpc::ReceiveChat{"", "x"}), 1, true,
         DecodeError::wrong_direction},
        {"client call at a client", frame_of(rpc::SubmitChat{"x"}), 1, false, DecodeError::wrong_direction},
        {"server call from another peer", frame_of(rpc::ReceiveChat{"", "x"}), 9, false, DecodeError::wrong_sender},
        {"no arguments", bytes({chat}), 5, true, DecodeError::malformed},
        {"half a length", bytes({chat, 3}), 5, true, DecodeError::malformed},
        {"text shorter than its length", bytes({chat, 5, 0, 'a', 'b'}), 5, true, DecodeError::malformed},
        {"text over the cap", long_text, 5, true, DecodeError::malformed},
        {"stray continuation byte", bytes({chat, 1, 0, 0x80}), 5, true, DecodeError::malformed},
        {"overlong encoding", bytes({chat, 2, 0, 0xC0, 0xAF}), 5, true, DecodeError::malformed},
        {"surrogate", bytes({chat, 3, 0, 0xED, 0xA0, 0x80}), 5, true, DecodeError::malformed},
        {"beyond U+10FFFF", bytes({chat, 4, 0, 0xF4, 0x90, 0x80, 0x80}), 5, true, DecodeError::malformed},
        {"cut multibyte", bytes({chat, 2, 0, 'a', 0xC3}), 5, true, DecodeError::malformed},
        {"trailing byte", with(frame_of(rpc::SubmitChat{"x"}), {0}), 5, true, DecodeError::trailing_bytes},
        {"truncated position", cut(good_state, 9), 5, true, DecodeError::malformed},
        {"truncated yaw", cut(good_state, 1), 5, true, DecodeError::malformed},
        {"NaN position", nan_correction, 1, false, DecodeError::malformed},
        {"infinite yaw", inf_yaw, 1, false, DecodeError::malformed},
        {"boolean 2", with(cut(frame_of(rpc::RequestAuth{"a", "b", 4, false}), 1), {2}), 5, true,
         DecodeError::malformed},
        {"missing boolean", cut(frame_of(rpc::RequestAuth{"a", "b", 4, false}), 1), 5, true, DecodeError::malformed},
        {"auth with an extra argument", with(frame_of(rpc::RequestAuth{"a", "b", 4, false}), {1}), 5, true,
         DecodeError::trailing_bytes},
        {"list longer than the cap", many_members, 1, false, DecodeError::malformed},
        {"list shorter than its count", bytes({rpc::index_of<rpc::ReceiveParty>, 0, 0, 2, 0, 1, 0, 'A'}), 1, false,
         DecodeError::malformed},
        {"bytes shorter than the length", bytes({snap, 11, 0, 1, 2, 3}), 1, false, DecodeError::malformed},
        {"auth as a state frame", bytes({state, 1, 0, 'a'}), 5, true, DecodeError::malformed},
        {"integer cut short", bytes({rpc::index_of<rpc::RequestEnterWorld>, 1, 2, 3}), 5, true, DecodeError::malformed},
        {"text where an integer belongs", bytes({auth, 1, 0, 'a', 1, 0, 'b', 'x'}), 5, true, DecodeError::malformed},
    };
    for (const Case& c : cases) {
        bool handled = false;
        const DecodeError e = rpc::dispatch(c.frame, c.from, c.at_server, [&](PeerId, const auto&) { handled = true; });
        EXPECT_EQ(e, c.expected) << c.what << ": got " << rpc::decode_error_name(e);
        // The error alone is not enough: a handler that had run on a partly decoded call would
        // already have acted on it.
        EXPECT_FALSE(handled) << c.what;
    }
}

TEST(RemoteCalls, EncoderRefusesWhatNoReceiverWouldAccept) {
    // The starting 9 is a marker: a refused encode must neither clear the buffer nor leave half a
    // frame in it.
    std::vector<uint8_t> out{9};
    EXPECT_FALSE(rpc::encode(rpc::SubmitChat{std::string(8193, 'a')}, out));
    // 0xC3 opens a two-byte character that never finishes, so the text is not valid UTF-8.
    EXPECT_FALSE(rpc::encode(rpc::SubmitChat{"\xC3"}, out));
    EXPECT_FALSE(rpc::encode(rpc::CorrectPosition{{std::numeric_limits<float>::quiet_NaN(), 0, 0}}, out));
    EXPECT_FALSE(rpc::encode(rpc::SpawnPlayer{5, "A", {}, std::numeric_limits<double>::infinity(), 0}, out));
    EXPECT_FALSE(rpc::encode(rpc::ReceiveParty{"A", std::vector<std::string>(65, "x")}, out));
    // The length field has two bytes and stops at 65535, so 70000 cannot be expressed.
    EXPECT_FALSE(rpc::encode(rpc::ReceiveSnapshot{std::vector<uint8_t>(70000)}, out));
    EXPECT_EQ(out, std::vector<uint8_t>{9});  // left as it was
    // Exactly at the cap, one byte less than the refused text above.
    EXPECT_TRUE(rpc::encode(rpc::SubmitChat{std::string(8192, 'a')}, out));
}

TEST(RemoteCalls, OnlyTheStateReportCarriesNonFiniteRealsToItsHandler) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Dispatch hands these values over as they are, so whoever handles a state report has to check
    // them for itself.
    const rpc::SubmitState out =
        round_trip(rpc::SubmitState{{nan, -inf, 3}, -std::numeric_limits<double>::infinity()}, true);
    // NaN never equals itself, so it needs isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(out.pos.x));
    EXPECT_EQ(out.pos.y, -inf);
    EXPECT_EQ(out.pos.z, 3.0f);
    EXPECT_EQ(out.rot_y, -std::numeric_limits<double>::infinity());
}

TEST(RemoteCalls, HandshakeFrame) {
    // The largest id that fits a positive 32-bit integer; decode returns 0 for a frame it refuses.
    EXPECT_EQ(wire::decode_handshake(wire::encode_handshake(0x7FFFFFFF)), 0x7FFFFFFF);
    EXPECT_EQ(wire::decode_handshake(wire::encode_handshake(2)), 2);
    EXPECT_EQ(wire::decode_handshake(wire::encode_handshake(1)), 0);  // the server's own id
    auto f = wire::encode_handshake(5);
    f.push_back(0);
    EXPECT_EQ(wire::decode_handshake(f), 0);
    // Each case starts from a fresh frame, so that just one thing is wrong at a time.
    f = wire::encode_handshake(5);
    f[4] = 2;  // unknown version
    EXPECT_EQ(wire::decode_handshake(f), 0);
    f = wire::encode_handshake(5);
    // The id fills bytes 5 to 8, low byte first, so this sets its top bit and turns 5 into
    // 0x80000005.
    f[8] = 0x80;  // above 2^31 - 1
    EXPECT_EQ(wire::decode_handshake(f), 0);
}

}  // namespace
}  // namespace talvor
