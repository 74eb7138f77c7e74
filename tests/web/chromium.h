// Debian's headless Chromium, driven through its DevTools protocol over a pipe (the
// --remote-debugging-pipe form: JSON messages ended by a NUL byte on descriptors 3 and 4), so
// no port is opened. One page, attached at start. Each instance has a new profile folder and
// talks to loopback only.
//
// Lives on the test's thread; every wait runs `pump` between reads, so the test's own frame
// loop (a native player) keeps going.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace talvor::test {

class Chromium {
public:
    using json = nlohmann::json;

    struct Options {
        std::filesystem::path profile;  // a new, empty folder
        int width = 1280;
        int height = 720;
        double scale = 1.0;             // device pixels per CSS pixel
        bool mobile = false;            // a phone's viewport (the page's meta viewport applies)
        bool touch = false;             // the page sees a touch screen (5 points)
        std::vector<std::string> extra_flags;
    };

    Chromium(const Options& options, std::function<void()> pump) : _pump(std::move(pump)) {
        int to_browser[2], from_browser[2];
        if (pipe(to_browser) != 0 || pipe(from_browser) != 0) return;
        std::vector<std::string> args = {
            "chromium", "--headless", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-default-apps",
            "--disable-extensions", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
            "--remote-debugging-pipe", "--user-data-dir=" + options.profile.string(),
            "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height)};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.insert(args.end(), options.extra_flags.begin(), options.extra_flags.end());
        args.push_back("about:blank");
        _pid = fork();
        if (_pid == 0) {
            // Descriptors 3 and 4 are the protocol's; the browser's chatter goes nowhere.
            const int in = dup(to_browser[0]);
            const int out = dup(from_browser[1]);
            dup2(in, 3);
            dup2(out, 4);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("chromium", argv.data());
            _exit(127);
        }
        close(to_browser[0]);
        close(from_browser[1]);
        _out = to_browser[1];
        _in = from_browser[0];
        fcntl(_in, F_SETFL, O_NONBLOCK);
        signal(SIGPIPE, SIG_IGN);

        const std::optional<json> targets = call("Target.getTargets");
        if (!targets) return;
        std::string target;
        for (const json& t : (*targets)["targetInfos"])
            if (t.value("type", "") == "page") target = t.value("targetId", "");
        const std::optional<json> attached = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
        if (!attached) return;
        _session = attached->value("sessionId", "");
        call("Runtime.enable", json::object(), true);
        call("Page.enable", json::object(), true);
        call("Emulation.setDeviceMetricsOverride",
             {{"width", options.width}, {"height", options.height}, {"deviceScaleFactor", options.scale}, {"mobile", options.mobile}},
             true);
        // A headless page is never focused by a window manager; without this, key events find
        // no focused element and the page's fields lose their focus.
        call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, true);
        if (options.touch) call("Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 5}}, true);
        _ready = !_session.empty();
    }

    ~Chromium() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
        if (_in >= 0) close(_in);
    }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    bool ready() const { return _ready; }

    // One command; its result, or nullopt after an error answer or 30 s without one.
    std::optional<json> call(const std::string& method, const json& params = json::object(), bool on_page = false,
                             double seconds = 30.0) {
        const int id = ++_next_id;
        json message = {{"id", id}, {"method", method}, {"params", params}};
        if (on_page || (!_session.empty() && method.rfind("Target.", 0) != 0)) message["sessionId"] = _session;
        std::string text = message.dump();
        text.push_back('\0');
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = write(_out, text.data() + sent, text.size() - sent);
            if (n <= 0) return std::nullopt;
            sent += static_cast<size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (json& m : _read(10)) {
                if (m.value("id", 0) != id) continue;
                if (m.contains("error")) {
                    last_error = m["error"].dump();
                    return std::nullopt;
                }
                return m.value("result", json::object());
            }
        }
        last_error = "no answer to " + method;
        return std::nullopt;
    }

    // Runs the pump and reads events for `seconds`.
    void wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) _read(10);
    }
    // Waits until `done` holds, up to `seconds`.
    bool wait_until(const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            _read(10);
        }
        return true;
    }

    bool navigate(const std::string& url) { return call("Page.navigate", {{"url", url}}).has_value(); }

    // A JavaScript expression's value (as JSON), or nullopt when it threw.
    std::optional<json> evaluate(const std::string& expression) {
        const std::optional<json> r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        if (!r || r->contains("exceptionDetails")) return std::nullopt;
        return (*r)["result"].value("value", json());
    }

    // Keys by their DOM code ("KeyA", "Enter"), with the text they type (empty: none).
    void key(const std::string& code, const std::string& key_name, int key_code, const std::string& text = {},
             bool down = true, bool up = true) {
        json p = {{"code", code}, {"key", key_name}, {"windowsVirtualKeyCode", key_code}, {"nativeVirtualKeyCode", key_code}};
        if (down) {
            json d = p;
            d["type"] = text.empty() ? "rawKeyDown" : "keyDown";
            if (!text.empty()) d["text"] = text;
            call("Input.dispatchKeyEvent", d);
        }
        if (up) {
            json u = p;
            u["type"] = "keyUp";
            call("Input.dispatchKeyEvent", u);
        }
    }
    // Lower-case ASCII letters, digits and '-' as a keyboard types them.
    void type_keys(const std::string& text) {
        for (char c : text) {
            const std::string s(1, c);
            if (c >= 'a' && c <= 'z') key(std::string("Key") + static_cast<char>(c - 'a' + 'A'), s, c - 'a' + 'A', s);
            else if (c >= '0' && c <= '9') key(std::string("Digit") + c, s, c, s);
            else if (c == '-') key("Minus", s, 189, s);
            wait(0.05);
        }
    }
    // Text as an input method or a phone keyboard commits it.
    void insert_text(const std::string& text) { call("Input.insertText", {{"text", text}}); }

    void click(double x, double y) {
        call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
        call("Input.dispatchMouseEvent",
             {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
        wait(0.05);
        call("Input.dispatchMouseEvent",
             {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
        wait(0.1);
    }

    // Touch points as (x, y, id); an empty list ends every touch.
    void touch(const std::string& type, const std::vector<std::array<double, 3>>& points) {
        json list = json::array();
        for (const auto& p : points) list.push_back({{"x", p[0]}, {"y", p[1]}, {"id", p[2]}});
        call("Input.dispatchTouchEvent", {{"type", type}, {"touchPoints", list}});
    }

    // The page as PNG bytes.
    std::string screenshot_png() {
        const std::optional<json> r = call("Page.captureScreenshot", {{"format", "png"}});
        if (!r) return {};
        return base64_decode(r->value("data", ""));
    }

    // What the page wrote to its console, in order; exceptions as "exception: …".
    std::vector<std::string> console;
    bool console_has(const std::string& prefix) const {
        for (const std::string& l : console)
            if (l.starts_with(prefix)) return true;
        return false;
    }
    std::string console_text() const {
        std::string all;
        for (const std::string& l : console) all += l + "\n";
        return all;
    }
    std::string last_error;

private:
    std::vector<json> _read(int timeout_ms) {
        _pump();
        std::vector<json> messages;
        pollfd p{_in, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) > 0) {
            char buf[1 << 16];
            ssize_t n;
            while ((n = ::read(_in, buf, sizeof buf)) > 0) _partial.append(buf, static_cast<size_t>(n));
        }
        size_t end;
        while ((end = _partial.find('\0')) != std::string::npos) {
            json m = json::parse(_partial.substr(0, end), nullptr, false);
            _partial.erase(0, end + 1);
            if (m.is_discarded()) continue;
            _note_event(m);
            messages.push_back(std::move(m));
        }
        return messages;
    }

    void _note_event(const json& m) {
        const std::string method = m.value("method", "");
        if (method == "Runtime.consoleAPICalled") {
            std::string line;
            for (const json& a : m["params"]["args"]) {
                if (!line.empty()) line += " ";
                line += a.contains("value") && a["value"].is_string() ? a["value"].get<std::string>() : a.value("description", "");
            }
            console.push_back(line);
        } else if (method == "Runtime.exceptionThrown") {
            console.push_back("exception: " + m["params"]["exceptionDetails"].dump());
        }
    }

    static std::string base64_decode(const std::string& in) {
        auto value = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+') return 62;
            if (c == '/') return 63;
            return -1;
        };
        std::string out;
        int bits = 0, acc = 0;
        for (char c : in) {
            const int v = value(c);
            if (v < 0) continue;
            acc = (acc << 6) | v;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            }
        }
        return out;
    }

    std::function<void()> _pump;
    pid_t _pid = -1;
    int _out = -1;
    int _in = -1;
    int _next_id = 0;
    std::string _session;
    std::string _partial;
    bool _ready = false;
};

}  // namespace talvor::test
