// The page follows a handoff as the native client does (it runs the same ClientSession): logged
// in on a scripted first server over WebSocket, sent on to a second one, it enters there with
// the ticket as its first call and plays on in that world. Both servers are scripted in the
// test on loopback; the page reports its status line on the console (TLV_CLIENT_REPORT).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/ws_transport.h"
#include "shared/remote_calls.h"
#include "support/child_process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/window_tools.h"
#include "web/chromium.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::Chromium;

// Runs one scenario on a single frame loop that both scripted servers share, with Chromium calling
// the same loop as its pump while it waits for the browser. A separate directory-service process
// serves the page, and its port is read from its output. The first server answers the login, the
// test then sends the handoff itself, and the leader answers the ticket. Console text and the
// leader's recorded calls are the evidence, so each step waits for the one before.
fs::path site_dir() {
    if (const char* env = std::getenv("TALVOR_WEB_SITE"); env && *env) return env;
    return fs::path(TALVOR_TEST_SOURCE_DIR) / "build" / "web" / "site";
}

std::string url_encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Port 0 lets the system pick a free port, so the test reads it back with ws_local_port(). The
// error code stays local; the test checks is_offline() after listen() instead.
std::unique_ptr<Transport> ws_server(FrameLoop& loop) {
    std::error_code error;
    WsServerOptions options;
    options.port = 0;
    options.bind_address = "127.0.0.1";
    return make_ws_server(loop, options, error);
}

TEST(BrowserHandoffTest, ThePageEntersTheLeadersWorldWithItsTicket) {
    const fs::path site = site_dir();
    if (!fs::exists(site / "index.html")) GTEST_SKIP() << "the page is not built (bash scripts/build_web.sh): " << site;
    if (!test::run_pumping({"chromium", "--version"}, [] {})) GTEST_SKIP() << "chromium not installed";
    // A missing page or browser skips the test, but this variable must be set: the service's path
    // is derived from it.
    const char* binary = std::getenv("TALVOR_BINARY");
    ASSERT_NE(binary, nullptr);
    test::TempDir dir("web_handoff");

    SystemClock clock;
    FrameLoop loop(clock);
    // An io_context that ran out of work stays stopped, hence the restart() before each run. The
    // step is a fixed 1/60 s, however long the frame really took.
    auto frame = [&] {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(1));
        loop.step(1.0 / 60.0);
    };
    test::ScriptedServer first(loop), leader(loop);
    first.listen(ws_server(loop));
    leader.listen(ws_server(loop));
    ASSERT_FALSE(first.layer.is_offline());
    ASSERT_FALSE(leader.layer.is_offline());
    const std::string first_url = fmt::format("ws://127.0.0.1:{}", ws_local_port(first.layer.transport()));
    const std::string leader_url = fmt::format("ws://127.0.0.1:{}", ws_local_port(leader.layer.transport()));
    // The first process lets any login straight into its world; the leader takes the ticket.
    first.on_call = [&](PeerId peer, uint8_t call) {
        if (call != rpc::index_of<rpc::RequestAuth>) return;
        first.say(peer, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
        first.admit(peer, "Ayşe", {0, 1, -60});
    };
    leader.on_call = [&](PeerId peer, uint8_t call) {
        if (call != rpc::index_of<rpc::RequestTicketEntry>) return;
        leader.say(peer, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
        leader.say(peer, rpc::LoginAccepted{"Ayşe", {2, 1, -57}, 0.0, 0x110});
        leader.say(peer, rpc::ReceiveOnlineCount{3});
        // The count must differ from the first world's: console text is never cleared, so only
        // "(2/80)" against the earlier "(3/80)" shows that the leader's world was entered.
        leader.say(peer, rpc::ReceiveLayer{101, 2});
        leader.say(peer, rpc::ReceiveParty{"Veli", {"Veli", "Ayşe"}});
    };

    ChildProcess page_service({(fs::path(binary).parent_path() / "talvor-directory-service").string(), "--site",
                               site.string()});
    Chromium::Options options;
    options.profile = dir.path() / "chromium";
    Chromium chrome(options, frame);
    ASSERT_TRUE(chrome.ready()) << chrome.last_error;
    const std::regex bound(R"(\[Dizin\] Dinleniyor: 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(chrome.wait_until([&] { return !page_service.find(bound).empty(); }, 10)) << page_service.output();
    std::smatch m;
    const std::string line = page_service.find(bound);
    std::regex_search(line, m, bound);
    ASSERT_TRUE(chrome.navigate(fmt::format("http://127.0.0.1:{}/?TLV_CLIENT_REPORT=1&arg={}", m[1].str(),
                                            url_encode("--address=" + first_url))));
    // Page.navigate answers before the program has started. The typeof test covers the time before
    // Module exists, and input waits until Emscripten reports that it ran.
    ASSERT_TRUE(chrome.wait_until(
        [&] {
            const auto v = chrome.evaluate("typeof Module !== 'undefined' && Module.calledRun === true");
            return v && v->is_boolean() && v->get<bool>();
        },
        60))
        << chrome.console_text();
    chrome.wait(1.0);
    // type_keys() skips characters other than a-z, 0-9 and '-', so the name is typed without its
    // "ş".
    chrome.type_keys("ayse");
    chrome.key("Enter", "Enter", 13, "\r");
    chrome.wait(0.2);
    chrome.type_keys("gizli-123");
    // Fixed coordinates in the default 1280x720 viewport: a change of layout or size means new
    // numbers here.
    chrome.click(534, 418);  // "Giriş yap"
    ASSERT_TRUE(chrome.wait_until([&] { return chrome.console_text().find("Katman 101 (3/80)") != std::string::npos; }, 30))
        << chrome.console_text();

    first.say(first.last_peer, rpc::ReceiveHandoff{leader_url, "b1l3t-7"});
    ASSERT_TRUE(chrome.wait_until([&] { return !leader.tickets.empty(); }, 20)) << chrome.console_text();
    // Checking the front of the list, not searching it, proves that no other call came before the
    // ticket.
    EXPECT_EQ(leader.calls.front(), rpc::index_of<rpc::RequestTicketEntry>);
    EXPECT_EQ(leader.tickets[0].ticket, "b1l3t-7");
    EXPECT_TRUE(leader.auths.empty());
    ASSERT_TRUE(chrome.wait_until([&] { return chrome.console_text().find("Katman 101 (2/80)") != std::string::npos; }, 20))
        << chrome.console_text();
    // It plays on there: its avatar reports its state to the leader's process.
    EXPECT_TRUE(chrome.wait_until(
        [&] { return std::find(leader.calls.begin(), leader.calls.end(), rpc::index_of<rpc::SubmitState>) != leader.calls.end(); },
        10));
    EXPECT_TRUE(chrome.wait_until([&] { return first.left.size() == 1; }, 10));
    // Failed EXPECTs still reach this line, so the picture is there to look at; a failed ASSERT
    // returns earlier.
    std::ofstream(test::artifact("web_handoff_world.png"), std::ios::binary) << chrome.screenshot_png();
}

}  // namespace
}  // namespace talvor
