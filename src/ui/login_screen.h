// The login screen: user name and password, log in or register, the server directory lookup
// with its fallback, the update button, and the first half of an automatic login (register,
// then log in when the name is taken).
//
// State and handlers are plain members that tests drive without a window; build_gui() only
// draws them and forwards presses to the same handlers.
//
// Directory lookup: at most DIRECTORY_RETRIES requests of DIRECTORY_TIMEOUT each, 1 s apart,
// GET of Config::DIRECTORY_URL with "Cache-Control: no-cache". A usable answer ("url" a ws://
// or wss:// URL) is remembered for this screen and in client.cfg; a lookup that gives up falls
// back to the remembered wss:// server, else Config::FALLBACK_SERVER_URL.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "engine/events/signal.h"
#include "engine/gui/gui_types.h"
#include "engine/http/http_requester.h"
#include "ui/client_settings.h"
#include "ui/screen.h"

namespace talvor {

class HttpRequester;
struct ScreenContext;

class LoginScreen : public Screen {
public:
    static constexpr double DIRECTORY_TIMEOUT = 5.0;
    static constexpr int DIRECTORY_RETRIES = 2;
    static constexpr double DIRECTORY_RETRY_DELAY = 1.0;
    static constexpr float UPDATE_BUTTON_HEIGHT = 48.0f;
    static constexpr float BUTTON_HEIGHT = 56.0f;
    static constexpr float FIELD_HEIGHT = 48.0f;

    // How the screen opens a connection; the session's connect_and_auth by default.
    using ConnectFn = std::function<std::error_code(const std::string& host, int port, const std::string& username,
                                                    const std::string& password, bool register_)>;

    struct Options {
        std::filesystem::path settings_path = ClientSettings::default_path();
        ConnectFn connect;
        double directory_timeout = DIRECTORY_TIMEOUT;
        // The untagged line written when the directory cannot be reached; standard output by default.
        std::function<void(const std::string&)> log;
        // Opens the download page; the window's browser launcher by default.
        std::function<bool(const std::string&)> open_url;
    };

    enum class Focus { NONE, NAME, PASSWORD };

    explicit LoginScreen(ScreenContext& context);
    LoginScreen(ScreenContext& context, Options options);
    ~LoginScreen() override;

    void start() override;
    void build_gui() override;
    void show_message(const std::string& message) override;

    // --- handlers (the GUI calls these; so do tests) ---------------------------------------
    // Either button, Enter in the password field, or the automatic login.
    void on_connect_pressed(bool register_);
    // Enter in the name field: the focus moves to the password field.
    void on_name_submitted();
    void on_password_submitted() { on_connect_pressed(false); }
    void on_update_pressed();

    // --- state ------------------------------------------------------------------------------
    TextField& name_field() { return _name; }
    TextField& password_field() { return _password; }
    const std::string& status() const { return _status; }
    const std::string& subtitle() const { return _subtitle; }
    bool busy() const { return _busy; }
    bool update_button_visible() const { return _update_visible; }
    const std::string& update_button_text() const { return _update_text; }
    Focus focus() const { return _focus; }
    bool lookup_in_flight() const { return _directory_http != nullptr; }
    const std::string& known_url() const { return _known_url; }
    bool directory_unreachable() const { return _directory_unreachable; }
    int directory_attempt() const { return _directory_attempt; }

    // The text of an HTTP outcome in the log line.
    static std::string result_text(HttpResult result);
    // Only http(s) addresses may be handed to the browser.
    static bool is_web_url(const std::string& url);

private:
    void _fetch_server_address(bool connect_after);
    void _on_directory_completed(HttpResult result, int status, const std::string& body);
    void _finish_fetch_failed(const std::string& message);
    void _remember_server(const std::string& url);
    std::string _fallback_url() const;
    void _connect_to(const std::string& address);
    void _on_login_failed(const std::string& reason);
    void _set_busy(bool busy) { _busy = busy; }
    bool _autologin() const;
    void _later(std::function<void()> fn);

    ScreenContext& _context;
    Options _options;
    ClientSettings _settings;

    TextField _name;
    TextField _password;
    std::string _status;
    std::string _subtitle;
    bool _busy = false;
    bool _update_visible = false;
    std::string _update_text = "Güncelle (yeni sürümü indir)";
    Focus _focus = Focus::NONE;
    bool _focus_pending = false;

    std::unique_ptr<HttpRequester> _directory_http;
    Connection _directory_done;
    uint64_t _retry_timer = 0;
    int _directory_attempt = 0;
    bool _connect_after_fetch = false;
    bool _register = false;
    std::string _known_url;
    bool _directory_unreachable = false;

    Connection _login_failed;
    // Calls deferred to the end of the frame or to a timer must not outlive the screen.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvor
