/*
 * Runs a Dear ImGui context over an SDL window: init() creates the context, loads the fonts and
 * starts both backends, process_event() feeds it input, and new_frame() and render() bracket the
 * drawing. The state sits in Impl, where `backends` gates events and frames and `frame_open` gates
 * rendering and labels. Methods make their own context current before they call ImGui, since ImGui
 * works on one global current context. Key changes that ImGui would miss within a frame wait in a
 * queue that new_frame() works off.
 */
#include "engine/gui/gui.h"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <deque>
#include <vector>

#include "engine/gui/font_finder.h"
#include "engine/gui/gui_fonts.h"

namespace talvor {

namespace {

#ifdef __EMSCRIPTEN__
constexpr const char* GLSL_VERSION = "#version 300 es";  // WebGL2
#else
constexpr const char* GLSL_VERSION = "#version 330 core";
#endif

// Latin-1, Latin Extended-A (ğ ş ı İ), general punctuation (• – … “ ”), ★ and ✓.
const ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x2193,
    0x2605, 0x2606, 0x2713, 0x2717, 0,
};

// Writes into the current context's style, so the context must exist first. The dark theme is laid
// down as a base, and colours not set below keep its values.
void apply_style() {
    ImGuiStyle& s = ImGui::GetStyle();
    ImGui::StyleColorsDark(&s);
    s.WindowRounding = 8.0f;
    s.ChildRounding = 6.0f;
    s.FrameRounding = 6.0f;
    s.GrabRounding = 6.0f;
    s.PopupRounding = 6.0f;
    s.ScrollbarRounding = 6.0f;
    s.WindowPadding = ImVec2(12, 12);
    s.FramePadding = ImVec2(10, 8);
    s.ItemSpacing = ImVec2(8, 8);
    s.WindowBorderSize = 1.0f;
    s.FrameBorderSize = 0.0f;
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = ImVec4(0.93f, 0.93f, 0.90f, 1.0f);
    c[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.56f, 0.58f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.11f, 0.13f, 0.19f, 0.92f);
    c[ImGuiCol_ChildBg] = ImVec4(0.0f, 0.0f, 0.0f, 0.0f);
    c[ImGuiCol_Border] = ImVec4(0.23f, 0.27f, 0.35f, 0.9f);
    c[ImGuiCol_FrameBg] = ImVec4(0.17f, 0.20f, 0.27f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.21f, 0.25f, 0.33f, 1.0f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.24f, 0.29f, 0.38f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.22f, 0.32f, 0.42f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.28f, 0.40f, 0.52f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.34f, 0.48f, 0.60f, 1.0f);
    c[ImGuiCol_Header] = ImVec4(0.22f, 0.32f, 0.42f, 1.0f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.28f, 0.40f, 0.52f, 1.0f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.34f, 0.48f, 0.60f, 1.0f);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0.0f, 0.0f, 0.0f, 0.15f);
    c[ImGuiCol_NavHighlight] = ImVec4(0.95f, 0.80f, 0.45f, 1.0f);
}

}  // namespace

// Error categories are compared by address, so the one static object must be what every GuiError
// code refers to.
const std::error_category& gui_category() {
    struct Category : std::error_category {
        const char* name() const noexcept override { return "gui"; }
        std::string message(int code) const override {
            switch (static_cast<GuiError>(code)) {
            case GuiError::NO_WINDOW: return "no window";
            case GuiError::FONT_NOT_FOUND: return "font DejaVu Sans not found";
            case GuiError::FONT_LOAD_FAILED: return "font could not be loaded";
            case GuiError::BACKEND_FAILED: return "ImGui backend failed";
            }
            // Reached by values outside the enum, such as 0, since GuiError starts at 1.
            return "unknown GUI error";
        }
    };
    static const Category category;
    return category;
}

// Needs a current ImGui context. Negative sizes become 0 because ImGui asserts on a negative
// display size. The backend multiplies GUI units by the framebuffer scale to get pixels.
void apply_viewport(const Viewport& viewport) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(std::max(viewport.width, 0)), static_cast<float>(std::max(viewport.height, 0)));
    const Vec2f scale = viewport.scale();
    io.DisplayFramebufferScale = ImVec2(scale.x, scale.y);
}

// `backends` is true only while both backends run, and `frame_open` only between new_frame() and
// render(). The fonts are borrowed from the context's atlas and die with it.
struct Gui::Impl {
    ImGuiContext* context = nullptr;
    bool backends = false;
    bool frame_open = false;
    int draw_calls = 0;
    GuiFonts fonts;
    Vec2f gui_per_window{1.0f, 1.0f};  // of the last frame's viewport

    // ImGui 1.86 reads keys as held states once per frame, at its NewFrame, so a key that
    // went down and up between two frames (a quick Enter or Backspace), or was tapped twice,
    // would count once or not at all. Each key changes at most once between two NewFrames;
    // its further changes wait, in order, for the frames after, so every press counts once.
    static constexpr size_t MAX_WAITING_KEYS = 256;
    // Keys whose change ImGui has already been given since its last NewFrame.
    std::vector<SDL_Scancode> changed_this_frame;
    std::deque<SDL_Event> waiting_keys;

    void make_current() const {
        if (context) ImGui::SetCurrentContext(context);
    }

    bool key_waits(SDL_Scancode key) const {
        return std::any_of(waiting_keys.begin(), waiting_keys.end(),
                           [key](const SDL_Event& w) { return w.key.keysym.scancode == key; });
    }

    // Passes a key change on or queues it. When Enter goes down and up between two frames, the
    // down goes through and the up waits; the next NewFrame sees Enter held, and after_new_frame()
    // then delivers the up for the frame after.
    void key_event(const SDL_Event& e) {
        const SDL_Scancode key = e.key.keysym.scancode;
        const bool changed = std::find(changed_this_frame.begin(), changed_this_frame.end(), key) != changed_this_frame.end();
        if (e.key.repeat) {
            // No change of state; behind a waiting change it would only stretch the hold.
            if (!key_waits(key)) ImGui_ImplSDL2_ProcessEvent(&e);
            return;
        }
        // At most 256 changes wait; with the queue full, a change goes straight to the backend.
        if ((changed || key_waits(key)) && waiting_keys.size() < MAX_WAITING_KEYS) {
            waiting_keys.push_back(e);
            return;
        }
        changed_this_frame.push_back(key);
        ImGui_ImplSDL2_ProcessEvent(&e);
    }

    // ImGui gets the event either directly or through key_event(); the result only says whether
    // the GUI claims it. Pointer positions arrive in window units and are scaled before the hit
    // test: with a factor of 2, a press at x 100 is tested at 200.
    bool process(const SDL_Event& e) {
        make_current();
        if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) key_event(e);
        else ImGui_ImplSDL2_ProcessEvent(&e);
        const ImGuiIO& io = ImGui::GetIO();
        switch (e.type) {
        case SDL_MOUSEBUTTONDOWN:
            // Decided by where the press is now, not by last frame's hover: a click right
            // after the pointer left a panel belongs to the game.
            return item_active() || over_window(static_cast<float>(e.button.x) * gui_per_window.x,
                                                static_cast<float>(e.button.y) * gui_per_window.y);
        case SDL_MOUSEMOTION:
            return item_active() || over_window(static_cast<float>(e.motion.x) * gui_per_window.x,
                                                static_cast<float>(e.motion.y) * gui_per_window.y);
        case SDL_MOUSEWHEEL:
            // MousePos was already converted to GUI units by new_frame(), so it is not scaled
            // again here.
            return item_active() || over_window(io.MousePos.x, io.MousePos.y);
        case SDL_MOUSEBUTTONUP:
            // ImGui keeps this flag set while a press that began on its windows is held, so the
            // release goes to the side that got the press.
            return io.WantCaptureMouse;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
            // Keys belong to the GUI only while a text field has the keyboard.
            return io.WantTextInput;
        default:
            return false;
        }
    }

    // An item stays active while it is held or edited, so a slider dragged outside its panel still
    // keeps the pointer. The context must not be null, which process_event() ensures by checking
    // `backends`.
    bool item_active() const { return context->ActiveId != 0; }

    // Whether a GUI window that takes the pointer covers the point.
    bool over_window(float x, float y) const {
        for (ImGuiWindow* w : context->Windows) {
            // NewFrame sets WasActive from the frame before it, so windows that were not shown
            // then are passed over, as are those that let the mouse through.
            if (!w->WasActive || w->Hidden || (w->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
            if (w->Rect().Contains(ImVec2(x, y))) return true;
        }
        return false;
    }

    // Must run after ImGui::NewFrame, so that replayed changes count for the next one. The list is
    // cleared first, or keys from the last frame would be queued again. The queue is swapped out
    // because key_event() may push onto it during the loop: of a waiting up, down, up of one key,
    // the first is delivered and the other two wait again in order.
    void after_new_frame() {
        changed_this_frame.clear();
        std::deque<SDL_Event> waiting;
        waiting.swap(waiting_keys);
        for (const SDL_Event& e : waiting) key_event(e);
    }
};

Gui::Gui() : _impl(std::make_unique<Impl>()) {}
// Defined where Impl is complete, as unique_ptr needs to delete it. Impl holds the context as a
// raw pointer, so shutdown() has to free it.
Gui::~Gui() { shutdown(); }

bool Gui::ready() const { return _impl->backends; }

// May be called again, as it starts by tearing down the previous setup. Each failure goes through
// `fail`, which also tears down, so ready() is true only after full success.
std::error_code Gui::init(void* sdl_window, void* gl_context, std::string* detail) {
    shutdown();
    auto fail = [&](GuiError why, const std::string& what) -> std::error_code {
        if (detail) *detail = what;
        shutdown();
        return why;
    };
    if (!sdl_window || !gl_context) return fail(GuiError::NO_WINDOW, "");
    const std::string regular = find_font_file("DejaVu Sans");
    const std::string bold = find_font_file("DejaVu Sans:style=Bold");
    // Only the regular face is required here; a missing bold file is replaced by the regular one
    // below.
    if (regular.empty()) return fail(GuiError::FONT_NOT_FOUND, "DejaVu Sans");

    IMGUI_CHECKVERSION();
    _impl->context = ImGui::CreateContext();
    ImGui::SetCurrentContext(_impl->context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the layout is the screens' own, never a file
    io.LogFilename = nullptr;
    // No keyboard navigation: the arrow keys move the avatar, not the GUI's focus.
    io.UserData = &_impl->fonts;

    // Two samples across smooth glyphs placed between pixels; one sample down keeps the atlas
    // texture smaller.
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    ImFontAtlas& atlas = *io.Fonts;
    // ImGui keeps the pointer to the ranges until the atlas is built, so they must be static data.
    // The glyphs are not rasterised here but when the atlas is built, on the first frame or the
    // first text query.
    auto load = [&](const std::string& path, float size) {
        return atlas.AddFontFromFileTTF(path.c_str(), size, &config, GLYPH_RANGES);
    };
    // Widgets reach these through io.UserData, which points into the heap-held Impl, so the
    // address stays valid while the context lives.
    _impl->fonts.regular = load(regular, FONT_SIZE);
    _impl->fonts.regular_large = load(regular, LARGE_FONT_SIZE);
    const std::string& bold_path = bold.empty() ? regular : bold;
    _impl->fonts.bold = load(bold_path, FONT_SIZE);
    _impl->fonts.bold_large = load(bold_path, LARGE_FONT_SIZE);
    // The large faces come from the same two files as the faces checked here.
    if (!_impl->fonts.regular || !_impl->fonts.bold) return fail(GuiError::FONT_LOAD_FAILED, regular);
    io.FontDefault = _impl->fonts.regular;
    apply_style();

    if (!ImGui_ImplSDL2_InitForOpenGL(static_cast<SDL_Window*>(sdl_window), gl_context))
        return fail(GuiError::BACKEND_FAILED, "SDL2");
    if (!ImGui_ImplOpenGL3_Init(GLSL_VERSION)) {
        // `backends` is still false, so the shutdown() inside `fail` would skip the SDL2 backend;
        // it is stopped here by hand.
        ImGui_ImplSDL2_Shutdown();
        return fail(GuiError::BACKEND_FAILED, "OpenGL3");
    }
    _impl->backends = true;
    return {};
}

// Takes the event as void* so that the header needs no SDL; the pointer must be to an SDL_Event.
// Without a running GUI nothing is captured.
bool Gui::process_event(const void* sdl_event) {
    if (!_impl->backends || !sdl_event) return false;
    return _impl->process(*static_cast<const SDL_Event*>(sdl_event));
}

// Does nothing without a context, so repeated calls are fine. The order matters: the open frame
// ends first, then the backends stop while their context still exists, and the context goes last.
// The GL context must still be current, because the OpenGL3 backend deletes its GL objects.
void Gui::shutdown() {
    if (!_impl->context) return;
    ImGui::SetCurrentContext(_impl->context);
    if (_impl->frame_open) ImGui::EndFrame();
    _impl->frame_open = false;
    if (_impl->backends) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
    }
    _impl->backends = false;
    ImGui::DestroyContext(_impl->context);
    _impl->context = nullptr;
    // The font pointers belonged to the destroyed atlas; null makes label_size() return zero.
    _impl->fonts = {};
}

// Backend frames come first because they fill in the sizes and the pointer that are then
// overwritten here, and ImGui::NewFrame reads the result.
void Gui::new_frame(const Viewport& viewport) {
    if (!_impl->backends) return;
    _impl->make_current();
    // A frame that was never rendered is closed and its drawing dropped, since ImGui does not
    // allow two NewFrame calls in a row.
    if (_impl->frame_open) ImGui::EndFrame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The backend asks SDL for the same sizes; the window's viewport is the one truth that
    // labels and touches use too.
    apply_viewport(viewport);
    // The backend reads the pointer from SDL in window units; the GUI works in its own.
    _impl->gui_per_window = viewport.gui_per_window();
    ImGuiIO& io = ImGui::GetIO();
    // ImGui marks a missing pointer with -FLT_MAX; scaling that by 0.5, say, would turn it into an
    // ordinary position.
    if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX)
        io.MousePos = ImVec2(io.MousePos.x * _impl->gui_per_window.x, io.MousePos.y * _impl->gui_per_window.y);
    ImGui::NewFrame();
    _impl->after_new_frame();
    _impl->frame_open = true;
}

void Gui::render() {
    if (!_impl->backends || !_impl->frame_open) return;
    _impl->make_current();
    ImGui::Render();
    // ImGui::Render ends the frame itself, so no EndFrame may follow.
    _impl->frame_open = false;
    ImDrawData* data = ImGui::GetDrawData();
    int calls = 0;
    // Counts the commands over all draw lists: two lists with 3 and 2 commands give 5.
    for (int i = 0; i < data->CmdListsCount; ++i) calls += data->CmdLists[i]->CmdBuffer.Size;
    _impl->draw_calls = calls;
    ImGui_ImplOpenGL3_RenderDrawData(data);
}

int Gui::draw_calls() const { return _impl->draw_calls; }

bool Gui::wants_mouse() const {
    if (!_impl->context) return false;
    _impl->make_current();
    return ImGui::GetIO().WantCaptureMouse;
}

// Broader than typing(): ImGui also sets this flag while a widget such as a held button is active.
bool Gui::wants_keyboard() const {
    if (!_impl->context) return false;
    _impl->make_current();
    return ImGui::GetIO().WantCaptureKeyboard;
}

bool Gui::typing() const {
    if (!_impl->context) return false;
    _impl->make_current();
    return ImGui::GetIO().WantTextInput;
}

bool Gui::wants_text_input() const {
    if (!_impl->context) return false;
    _impl->make_current();
    // Set by a focused text field during the frame; -1 when none asked.
    if (_impl->frame_open) return _impl->context->WantTextInputNextFrame == 1;
    // Between frames the answer is the one NewFrame last worked out.
    return ImGui::GetIO().WantTextInput;
}

// Both faces must have each character; empty text passes.
bool Gui::has_glyphs(const std::string& utf8) const {
    if (!_impl->context) return false;
    _impl->make_current();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (!atlas->IsBuilt()) atlas->Build();  // glyphs exist only once the atlas is built
    const char* s = utf8.c_str();
    const char* end = s + utf8.size();
    while (s < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, s, end);
        if (n <= 0) return false;
        s += n;
        // A line break is never drawn as a glyph, so it needs none.
        if (c == '\n') continue;
        for (ImFont* f : {_impl->fonts.regular, _impl->fonts.bold}) {
            if (!f || !f->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
        }
    }
    return true;
}

// Splits lines just as draw_label() does, and the two must stay in step. "Ali\nselam" gives the
// width of its wider line and a height of 2 * 18 = 36.
Vec2f Gui::label_size(std::string_view text) const {
    ImFont* font = _impl->fonts.bold;
    if (!font || !_impl->context) return {};
    _impl->make_current();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (!atlas->IsBuilt()) atlas->Build();
    float width = 0.0f, lines = 0.0f;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // The huge limit keeps ImGui from cutting the line short. The end is passed because a
        // string_view need not end in a null byte.
        width = std::max(width, font->CalcTextSizeA(FONT_SIZE, 1e9f, 0.0f, line.data(), line.data() + line.size()).x);
        lines += 1.0f;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return {width, lines * FONT_SIZE};
}

void Gui::draw_label(std::string_view text, Vec2f anchor, Color tint) {
    if (!_impl->frame_open) return;
    _impl->make_current();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    ImFont* font = _impl->fonts.bold;
    const float size = FONT_SIZE;
    // Lines stacked upward from the anchor, each centred on it.
    const auto line_count = static_cast<float>(std::count(text.begin(), text.end(), '\n') + 1);
    // For two lines and an anchor at y 100 the first line starts at 100 - 36 = 64 and the second
    // at 82, so the text ends at the anchor.
    float y = anchor.y - size * line_count;
    // The shadow fades with the text: a tint alpha of 0.5 gives 80. The clamp keeps the value
    // within 0 to 160.
    const ImU32 shadow = IM_COL32(0, 0, 0, static_cast<int>(160 * std::clamp(tint.a, 0.0f, 1.0f)));
    const ImU32 color = to_imgui(tint);
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const ImVec2 ext = font->CalcTextSizeA(size, 1e9f, 0.0f, line.data(), line.data() + line.size());
        const ImVec2 p(anchor.x - ext.x * 0.5f, y);
        // The shadow goes first, one unit right and down, so that the text covers it.
        list->AddText(font, size, ImVec2(p.x + 1, p.y + 1), shadow, line.data(), line.data() + line.size());
        list->AddText(font, size, p, color, line.data(), line.data() + line.size());
        y += size;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace talvor
