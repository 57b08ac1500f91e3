// The icons the launcher draws. Only these are baked into the atlas (1.86 has
// no dynamic baking and the whole set at every size would not fit); add a
// glyph here before using it.
#include "ui/fonts.h"

#include "ui/lucide_icons.h"

namespace mc::ui {

std::span<const std::uint16_t> iconsUsed() {
    using namespace icon::cp;
    static const std::uint16_t used[] = {
        activity, archive, arrow_up, check, chevron_down, chevron_left, chevron_right, circle_x, clock,
        cloud_download, copy, cpu, download, external_link, eye, file_text, gamepad_2, globe, hard_drive,
        heart, house, image, info, layers, link, list, lock, log_out, monitor, network, package, play,
        plus, power, refresh_cw, rotate_ccw, save, search, send, server, settings, shield, star, terminal,
        trash_2, triangle_alert, upload, user, user_plus, users, wifi, wrench, x, zoom_in, shirt, crown,
        palette, earth, pencil, bug, circle_check, folder_open, signal, puzzle, chart_column, boxes,
        folder_input, copy_plus, sparkles, scroll_text, circle_user, key_round, pickaxe,
        // toolkit and gallery extras
        folder, loader, circle_alert, minus, ellipsis, sliders_horizontal, bell, sun, moon,
    };
    return used;
}

} // namespace mc::ui
