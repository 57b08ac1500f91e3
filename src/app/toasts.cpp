// Toasts: short notices stacked at the bottom right, drawn above everything.

#include <algorithm>

#include <GLFW/glfw3.h>

#include "app/app.h"
#include "app/toast_queue.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace mc {

void App::toast(const std::string& text, int kind) {
    // No frame is drawn while the window is hidden or minimised, so the GUI
    // clock stands still; such a toast starts ageing at the next drawn frame.
    const bool hasGui = ImGui::GetCurrentContext() != nullptr;
    const bool shown = hasGui && (!window || (glfwGetWindowAttrib(window, GLFW_VISIBLE) &&
                                              !glfwGetWindowAttrib(window, GLFW_ICONIFIED)));
    // ages from the next drawn frame: this one may have waited on a dialog
    app::toasts::push(toasts, text, kind, hasGui ? ImGui::GetTime() : 0.0, shown,
                      hasGui ? std::max(ImGui::GetFrameCount(), 1) : 0);
    requestFrames(3);
}

void App::toastOnce(const std::string& text, int kind) {
    for (const Toast& t : toasts)
        if (t.text == text) return;
    toast(text, kind);
}

void App::drawToasts() {
    namespace toasts_ = app::toasts;
    const double t = ImGui::GetTime();
    toasts_::stampPending(toasts, t, ImGui::GetFrameCount());
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImVec2 max(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y);
    const auto cards = toasts_::layout(toasts, t, max.x, max.y, ui::scaled(1), [](const std::string& text, float wrap) {
        const ImVec2 s = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size(), false, wrap);
        return toasts_::TextSize{s.x, s.y};
    });
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    const ui::Palette& pal = ui::palette();
    const float r = ui::scaled(12);
    for (const auto& c : cards) {
        const Toast& toast = toasts[c.index];
        const ImVec4 kindColour = pal.*c.style.colour;
        const ImVec2 p0(c.x0, c.y0), p1(c.x0 + c.w, c.y0 + c.h);
        dl->AddRectFilled(ImVec2(p0.x, p0.y + ui::scaled(6)), ImVec2(p1.x, p1.y + ui::scaled(8)),
                          IM_COL32(0, 0, 0, static_cast<int>(70 * c.alpha)), r);
        dl->AddRectFilled(p0, p1, ui::colorU32(pal.card, c.alpha), r);
        dl->AddRect(p0, p1, ui::colorU32(ui::withAlpha(kindColour, 0.45f), c.alpha), r, 0, 1.0f);
        dl->AddText(ImVec2(c.x0 + ui::scaled(16), c.y0 + ui::scaled(12)), ui::colorU32(kindColour, c.alpha),
                    c.style.glyph);
        dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(c.x0 + ui::scaled(42), c.y0 + ui::scaled(12)),
                    ui::colorU32(pal.text, c.alpha), toast.text.c_str(), toast.text.c_str() + toast.text.size(),
                    toasts_::kWrapWidth * ui::scaled(1));
        requestFrames(2);
    }
    toasts_::expire(toasts, t);
}

} // namespace mc
