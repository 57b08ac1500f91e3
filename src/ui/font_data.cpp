/*
 * Embeds four font files in the program at assembly time and exposes each as a view over its
 * bytes, with nothing to load or free at run time.
 */
#include "ui/font_data.h"

// The build passes the absolute paths of the font files; the assembler copies
// their bytes into read-only data.
#define OLVANE_EMBED(sym, path)                                             \
    asm(".section .rodata\n.balign 16\n.global " #sym "_begin\n" #sym       \
        "_begin:\n.incbin \"" path "\"\n.global " #sym "_end\n" #sym        \
        "_end:\n.byte 0\n.previous\n");                                      \
    extern "C" const char sym##_begin[];                                     \
    extern "C" const char sym##_end[];

// The end label sits before the extra zero byte, so end minus begin is the exact file size.
OLVANE_EMBED(olvane_inter_regular, OLVANE_FONT_REGULAR)
OLVANE_EMBED(olvane_inter_semibold, OLVANE_FONT_SEMIBOLD)
OLVANE_EMBED(olvane_inter_bold, OLVANE_FONT_BOLD)
OLVANE_EMBED(olvane_icons, OLVANE_FONT_ICONS)

namespace mc::ui::fontdata {

// Built from two pointers, so zero bytes inside the font don't cut the view short. The bytes are
// read-only: callers that cast away const must not write.
std::string_view interRegular() { return {olvane_inter_regular_begin, olvane_inter_regular_end}; }
std::string_view interSemibold() { return {olvane_inter_semibold_begin, olvane_inter_semibold_end}; }
std::string_view interBold() { return {olvane_inter_bold_begin, olvane_inter_bold_end}; }
std::string_view icons() { return {olvane_icons_begin, olvane_icons_end}; }

} // namespace mc::ui::fontdata
