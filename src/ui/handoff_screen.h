// The short status between two processes of the realm: the world of the old process is gone
// and the party leader's process is being joined. It has no controls; the screen flow replaces
// it by the new world, or by the login screen with the reason when the handoff fails.
//
// Thread: the game thread, as every screen.
#pragma once

#include <string>

#include "ui/screen.h"

namespace talvor {

class HandoffScreen : public Screen {
public:
    static constexpr const char* STATUS = "Partiye geçiliyor...";
    static constexpr const char* DETAIL = "Parti liderinin sunucusuna bağlanılıyor.";
    static constexpr float PANEL_WIDTH = 460.0f;
    static constexpr float PANEL_HEIGHT = 124.0f;

    // Made as every screen is; it needs nothing of the client but the GUI pass.
    explicit HandoffScreen(ScreenContext&) {}

    void build_gui() override;

    const std::string& status() const { return _status; }

private:
    std::string _status = STATUS;
};

}  // namespace talvor
