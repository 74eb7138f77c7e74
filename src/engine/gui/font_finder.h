// Finds font files through fontconfig, so no path is built in.
#pragma once

#include <string>

namespace talvor {

// The file of the best match for a fontconfig pattern such as "DejaVu Sans:style=Bold";
// empty when fontconfig knows no font that has the family at all.
std::string find_font_file(const std::string& pattern);

}  // namespace talvor
