// Fonts in the browser: the page's data package carries DejaVu Sans, regular and bold, at
// fixed paths (web/CMakeLists.txt); there is no fontconfig to ask.
#include "engine/gui/font_finder.h"

namespace talvor {

std::string find_font_file(const std::string& pattern) {
    if (pattern.rfind("DejaVu Sans", 0) != 0) return {};
    return pattern.find("Bold") != std::string::npos ? "/fonts/DejaVuSans-Bold.ttf" : "/fonts/DejaVuSans.ttf";
}

}  // namespace talvor
