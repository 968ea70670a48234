/*
 * Asks fontconfig for the best match to each pattern and returns the font files in the order of
 * the patterns. An entry stays empty when its pattern does not parse or gives no scalable file,
 * and all stay empty when no configuration loads.
 */
#include "platform/desktop/fonts.hpp"

#include <fontconfig/fontconfig.h>

namespace kelvara::platform {
namespace {

std::optional<std::filesystem::path> match(FcConfig* config, const char* pattern_text) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
    if (!pattern) return std::nullopt;
    // This only steers the matcher, which returns the closest font it has, so the result is
    // checked for scalability again below.
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    std::optional<std::filesystem::path> found;
    FcResult result = FcResultNoMatch;
    if (FcPattern* best = FcFontMatch(config, pattern, &result)) {
        FcChar8* file = nullptr;
        FcBool scalable = FcFalse;
        if (FcPatternGetString(best, FC_FILE, 0, &file) == FcResultMatch &&
            FcPatternGetBool(best, FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable)
            found = std::filesystem::path(reinterpret_cast<const char*>(file));
        // `file` points into `best`, so the path has to be built before this.
        FcPatternDestroy(best);
    }
    FcPatternDestroy(pattern);
    return found;
}

}  // namespace

std::vector<std::optional<std::filesystem::path>> find_scalable_fonts(std::span<const char* const> patterns) {
    std::vector<std::optional<std::filesystem::path>> found(patterns.size());
    // A configuration of our own, released again: fonts are looked up once at start.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return found;
    for (std::size_t i = 0; i < patterns.size(); ++i) found[i] = match(config, patterns[i]);
    FcConfigDestroy(config);
    return found;
}

}  // namespace kelvara::platform
