/*
 * Drives the login form from a press to an open connection. A press checks both fields, marks the
 * screen busy and picks an address: the configured default, the URL an earlier lookup found, the
 * fallback, or a new directory lookup that connects when it completes. Those paths meet in
 * _connect_to(), and a failure clears busy again so that the buttons work. _connect_after_fetch
 * tells a lookup started by a press from the one start() runs just to show the server's state.
 * Work put off to the loop checks _alive first, because the screen may be gone by then.
 */
#include "ui/login_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/widgets.h"
#include "engine/http/http_requester.h"
#include "engine/loop/frame_loop.h"
#include "engine/text/text.h"
#include "engine/window/window.h"
#include "ui/directory_answer.h"

namespace talvor {

namespace {

constexpr const char* MSG_NEW_VERSION = "Oyunun yeni bir sürümü var. Oynamak için Güncelle'ye dokun, inen dosyayı kur.";
constexpr const char* MSG_SERVER_UPDATING = "Sunucu güncelleniyor, birkaç dakika sonra tekrar dene.";
constexpr const char* MSG_SERVER_CLOSED = "Sunucu şu an kapalı.";
constexpr const char* MSG_SERVER_OPEN = "Sunucu açık ✓";

const Color STATUS_COLOR = Color::rgb(0xf2d27a);
const Color SUBTITLE_COLOR = Color::rgb(0x9aa6bd);

}  // namespace

LoginScreen::LoginScreen(ScreenContext& context) : LoginScreen(context, Options{}) {}

// _settings reads the path from _options, not from the parameter, which has already been moved
// from. This relies on _options being declared before _settings in the class.
LoginScreen::LoginScreen(ScreenContext& context, Options options)
    : _context(context), _options(std::move(options)), _settings(_options.settings_path) {
    _name.placeholder = "Kullanıcı adı";
    _password.placeholder = "Şifre";
    _password.secret = true;
    // Hooks the caller left empty get the real ones, so the rest of the class calls connect, log
    // and open_url without testing them. The lambdas hold references into the context, which
    // outlives the screen.
    if (!_options.connect) {
        ClientSession& session = _context.session;
        _options.connect = [&session](const std::string& host, int port, const std::string& user,
                                      const std::string& password, bool register_) {
            return session.connect_and_auth(host, port, user, password, register_);
        };
    }
    if (!_options.log) {
        _options.log = [](const std::string& line) {
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        };
    }
    if (!_options.open_url) {
        Window& window = _context.window;
        _options.open_url = [&window](const std::string& url) { return window.open_url(url); };
    }
}

// _alive goes false first, so a deferred call still queued in the loop does nothing. The
// completion is disconnected before the requester goes, so no answer can reach a half-destroyed
// screen.
LoginScreen::~LoginScreen() {
    *_alive = false;
    if (_retry_timer) _context.loop.cancel(_retry_timer);
    _directory_done.disconnect();
    _directory_http.reset();
}

bool LoginScreen::_autologin() const { return !_context.config.autologin_name.empty(); }

// Runs fn from the loop instead of inside the current call. fn usually captures this, so it runs
// only while the weak pointer still locks and the flag is true; after the screen is destroyed it
// is dropped.
void LoginScreen::_later(std::function<void()> fn) {
    std::weak_ptr<bool> alive = _alive;
    _context.loop.defer([alive, fn = std::move(fn)] {
        if (auto a = alive.lock(); a && *a) fn();
    });
}

// Without touch controls the focus goes to the first field still to be filled: the password when a
// saved name was loaded, else the name. With touch controls no field is focused.
void LoginScreen::start() {
    _name.text = _settings.get(ClientSettings::SECTION_LOGIN, ClientSettings::KEY_USERNAME);
    _subtitle = fmt::format("Sürüm {}", Config::game_version());
    _login_failed = _context.session.login_failed.connect([this](const std::string& reason) { _on_login_failed(reason); });
    if (_context.touch_controls) _focus = Focus::NONE;
    else _focus = _name.text.empty() ? Focus::NAME : Focus::PASSWORD;
    _focus_pending = _focus != Focus::NONE;
    // The automatic login tries to register first and needs no lookup of its own here, since
    // on_connect_pressed() starts one when it has no address. Otherwise the lookup begins now, so
    // that a later press often finds the URL ready.
    if (_autologin()) {
        _name.text = _context.config.autologin_name;
        _password.text = _context.config.autologin_password;
        _later([this] { on_connect_pressed(true); });
    } else if (_context.config.should_use_directory()) {
        _fetch_server_address(false);
    }
}

void LoginScreen::show_message(const std::string& message) { _status = message; }

// The focus is only requested here; build_gui() hands it over when it next reaches the password
// field.
void LoginScreen::on_name_submitted() {
    if (_context.touch_controls) return;
    _focus = Focus::PASSWORD;
    _focus_pending = true;
}

void LoginScreen::on_update_pressed() {
    const std::string& url = _context.config.DOWNLOAD_URL;
    if (is_web_url(url)) _options.open_url(url);
}

bool LoginScreen::is_web_url(const std::string& url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

// The checks come before the screen turns busy, so a rejected form can be pressed again at once.
// The name is measured without its outer spaces, the password exactly as typed.
void LoginScreen::on_connect_pressed(bool register_) {
    if (_busy) return;
    const std::string username = text::trim(_name.text);
    if (text::length(username) < static_cast<size_t>(Config::USERNAME_MIN_LENGTH)) {
        show_message(fmt::format("Kullanıcı adı en az {} karakter olmalı.", Config::USERNAME_MIN_LENGTH));
        return;
    }
    if (text::length(_password.text) < static_cast<size_t>(Config::PASSWORD_MIN_LENGTH)) {
        show_message(fmt::format("Şifre en az {} karakter olmalı.", Config::PASSWORD_MIN_LENGTH));
        return;
    }
    // Kept in a member because a lookup may lie between this press and _connect_to(), which needs
    // to know whether to register or log in.
    _register = register_;
    _set_busy(true);
    if (!_context.config.should_use_directory()) {
        _connect_to(_context.config.default_server_address());
    } else if (!_known_url.empty()) {
        _connect_to(_known_url);
    } else if (_directory_unreachable) {
        _connect_to(_fallback_url());
    } else {
        _fetch_server_address(true);
    }
}

void LoginScreen::_fetch_server_address(bool connect_after) {
    _connect_after_fetch = connect_after;
    // A lookup already under way is not repeated. A press during the one from start() only sets
    // _connect_after_fetch, and the running request then connects when it completes.
    if (_directory_http) return;
    ++_directory_attempt;
    show_message(_directory_attempt == 1 ? std::string("Sunucu aranıyor...")
                                         : fmt::format("Sunucu aranıyor (deneme {})...", _directory_attempt));
    _directory_http = std::make_unique<HttpRequester>(_context.loop);
    _directory_http->set_timeout(_options.directory_timeout);
    _directory_done = _directory_http->on_completed(
        [this](const HttpResponse& r) { _on_directory_completed(r.result, r.status, r.body); });
    const HttpStart started =
        _directory_http->request(_context.config.DIRECTORY_URL, HttpMethod::GET, {"Cache-Control: no-cache"});
    // A request that could not even start takes the same path as one that failed, retry included.
    // The start code is passed negated as the status, which keeps it apart from HTTP codes in the
    // log line.
    if (started != HttpStart::OK) _on_directory_completed(http_result::CANT_CONNECT, -static_cast<int>(started), "");
}

void LoginScreen::_on_directory_completed(HttpResult result, int status, const std::string& body) {
    _directory_done.disconnect();
    // Destroyed after the completion has returned: a requester may not be freed under its own call.
    if (_directory_http) _context.loop.release_later(std::move(_directory_http));

    DirectoryAnswer answer;
    // Any outcome but a 200 leaves the answer at its defaults, and the branches below take an
    // empty URL as no usable answer.
    if (result == http_result::OK && status == 200) answer = decode_directory_answer(body);
    const std::string& url = answer.url;
    const int64_t protocol = answer.protocol;
    const std::string& app_version = answer.app_version;

    // Protocols must match for a connection. With 7 in this client, an answer of 8 shows the
    // update button, 6 says the server is being updated, and 0 skips both tests and counts as
    // usable.
    if (!url.empty() && protocol != 0 && protocol > Config::PROTOCOL_VERSION) {
        _directory_attempt = 0;
        _update_visible = true;
        _finish_fetch_failed(MSG_NEW_VERSION);
    } else if (!url.empty() && protocol != 0 && protocol < Config::PROTOCOL_VERSION) {
        _directory_attempt = 0;
        _finish_fetch_failed(MSG_SERVER_UPDATING);
    } else if (!url.empty()) {
        // A newer app version with a usable protocol only offers the update; the login goes on.
        if (!app_version.empty() && Config::compare_versions(app_version, Config::game_version()) > 0) {
            _update_text = fmt::format("Yeni sürüm var: v{} (güncelle)", app_version);
            _update_visible = true;
        }
        // The counter restarts for the next lookup. With _known_url set, later presses on this
        // screen connect without asking the directory again.
        _directory_attempt = 0;
        _known_url = url;
        _directory_unreachable = false;
        _remember_server(url);
        if (_connect_after_fetch) {
            _connect_after_fetch = false;
            _connect_to(url);
        } else {
            show_message(MSG_SERVER_OPEN);
        }
    } else if (result == http_result::OK && status == 404) {
        _directory_attempt = 0;
        _finish_fetch_failed(MSG_SERVER_CLOSED);
    } else if (_directory_attempt < DIRECTORY_RETRIES) {
        std::weak_ptr<bool> alive = _alive;
        _retry_timer = _context.loop.after(DIRECTORY_RETRY_DELAY, [this, alive] {
            if (auto a = alive.lock(); !a || !*a) return;
            // Cleared first, as the timer has fired and the destructor must not cancel it. The
            // retry carries on the wish to connect, if there was one.
            _retry_timer = 0;
            _fetch_server_address(_connect_after_fetch);
        });
    } else {
        _directory_attempt = 0;
        _options.log(fmt::format("Dizine ulaşılamadı ({}, kod {}); doğrudan sunucuya bağlanılacak.", result_text(result),
                                 status));
        // From here on a press goes straight to the fallback address. A lookup that no press was
        // waiting for just clears the status line.
        _directory_unreachable = true;
        if (_connect_after_fetch) {
            _connect_after_fetch = false;
            _connect_to(_fallback_url());
        } else {
            show_message("");
        }
    }
}

// Ends a lookup without connecting. _known_url is left alone, so while it is empty a later press
// can ask the directory again.
void LoginScreen::_finish_fetch_failed(const std::string& message) {
    _connect_after_fetch = false;
    _set_busy(false);
    show_message(message);
}

// Writes only when the address differs from the stored one.
void LoginScreen::_remember_server(const std::string& url) {
    if (_settings.get(ClientSettings::SECTION_LOGIN, ClientSettings::KEY_LAST_SERVER) != url)
        _settings.set(ClientSettings::SECTION_LOGIN, ClientSettings::KEY_LAST_SERVER, url);
}

std::string LoginScreen::_fallback_url() const {
    const std::string last = _settings.get(ClientSettings::SECTION_LOGIN, ClientSettings::KEY_LAST_SERVER);
    if (last.starts_with("wss://")) return last;
    return _context.config.FALLBACK_SERVER_URL;
}

// On success busy stays set, and _on_login_failed() is what clears it if the login is refused
// later.
void LoginScreen::_connect_to(const std::string& address) {
    const std::string username = text::trim(_name.text);
    const auto [host, port] = Config::split_address(address, _context.config.port);
    _set_busy(true);
    show_message(_register ? "Hesap açılıyor..." : "Giriş yapılıyor...");
    const std::error_code error = _options.connect(host, port, username, _password.text, _register);
    if (error) {
        _on_login_failed(fmt::format("Bağlantı hatası: {}", error.message()));
        return;
    }
    // Stored once connect returns no error, so a refused login keeps the name too. The automatic
    // login's name is not written over the player's own.
    if (!_autologin()) _settings.set(ClientSettings::SECTION_LOGIN, ClientSettings::KEY_USERNAME, username);
}

void LoginScreen::_on_login_failed(const std::string& reason) {
    _set_busy(false);
    show_message(reason);
    // A taken name means the account exists, so the automatic login tries again as a plain login.
    // That press sets _register to false, so a second failure cannot loop. Busy must already be
    // cleared, or the press would be ignored.
    if (_autologin() && _register && reason.find("alınmış") != std::string::npos) {
        _later([this] { on_connect_pressed(false); });
    }
}

std::string LoginScreen::result_text(HttpResult result) {
    switch (result) {
    case http_result::CANT_CONNECT: return "bağlanamadı";
    case http_result::CANT_RESOLVE: return "DNS çözülemedi";
    case http_result::FAILED: return "bağlantı hatası";
    case http_result::TLS_FAILURE: return "TLS hatası";
    case http_result::TIMEOUT: return "zaman aşımı";
    case http_result::NO_RESPONSE: return "yanıt yok";
    // The request itself worked here, so the status code logged beside it tells what went wrong.
    case http_result::OK: return "HTTP";
    default: return fmt::format("hata {}", static_cast<int>(result));
    }
}

void LoginScreen::build_gui() {
    const Vec2f screen = gui::screen_size();
    const float w = 460.0f;
    // Placed for the taller panel, so that the buttons stay put when the update button appears.
    const float tall = 520.0f;
    const float h = _update_visible ? tall : 460.0f;
    // On a 1280 x 720 screen the panel starts at x 410, y 100 at either height. On a screen too
    // short for it, the top stays at 16.
    const Rect rect{std::floor((screen.x - w) * 0.5f), std::floor(std::max(16.0f, (screen.y - tall) * 0.5f)), w, h};
    gui::PanelStyle style;
    style.padding = 24.0f;
    if (gui::begin_panel("Giris", rect, &style)) {
        gui::label("Talvor", nullptr, FontStyle::BOLD, true);
        gui::label(_subtitle, &SUBTITLE_COLOR);
        gui::spacing(12);
        gui::label("Kullanıcı adı");
        // focus_next() applies to the widget that follows, so it stands right before its field.
        // Clearing the flag makes it a single request; otherwise the field would grab the focus
        // back each frame.
        if (_focus_pending && _focus == Focus::NAME) {
            gui::focus_next();
            _focus_pending = false;
        }
        if (gui::text_field("##NameEdit", _name, 0, FIELD_HEIGHT) == FieldEvent::SUBMITTED) on_name_submitted();
        gui::label("Şifre");
        if (_focus_pending && _focus == Focus::PASSWORD) {
            gui::focus_next();
            _focus_pending = false;
        }
        if (gui::text_field("##PasswordEdit", _password, 0, FIELD_HEIGHT) == FieldEvent::SUBMITTED)
            on_password_submitted();
        gui::spacing(12);
        // Two buttons and the 8 px gap fill the width inside the padding: (460 - 48 - 8) / 2 = 202
        // each.
        const float half = (w - 2 * style.padding - 8.0f) * 0.5f;
        if (gui::button("Giriş yap##ConnectButton", {half, BUTTON_HEIGHT}, !_busy)) on_connect_pressed(false);
        gui::same_row(8.0f);
        if (gui::button("Kayıt ol##RegisterButton", {half, BUTTON_HEIGHT}, !_busy)) on_connect_pressed(true);
        if (_update_visible) {
            if (gui::button((_update_text + "##UpdateButton").c_str(), {-1, UPDATE_BUTTON_HEIGHT})) on_update_pressed();
        }
        gui::spacing(8);
        gui::wrapped_label(_status, &STATUS_COLOR);
    }
    gui::end_panel();
}

}  // namespace talvor
