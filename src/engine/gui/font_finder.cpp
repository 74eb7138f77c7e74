/*
 * Asks fontconfig for the font file that best matches a pattern and returns its path, or an empty
 * string when initialisation, parsing or the family check fails.
 */
#include "engine/gui/font_finder.h"

#include <fontconfig/fontconfig.h>

namespace talvor {

std::string find_font_file(const std::string& pattern_text) {
    if (!FcInit()) return {};
    std::string path;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text.c_str()));
    if (!pattern) return {};
    // Matching expects both substitutions to have been applied to the pattern first.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match) {
        // fontconfig always answers with something; accept it only for the asked family.
        FcChar8* family = nullptr;
        FcChar8* wanted = nullptr;
        FcChar8* file = nullptr;
        // Names are compared without regard to case, using the first family of each pattern.
        const bool same_family = FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
                                 FcPatternGetString(pattern, FC_FAMILY, 0, &wanted) == FcResultMatch &&
                                 FcStrCmpIgnoreCase(family, wanted) == 0;
        if (same_family && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
            path = reinterpret_cast<const char*>(file);
        // The strings read above belong to the patterns, so the path is copied before this.
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return path;
}

}  // namespace talvor
