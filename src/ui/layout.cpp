// Headings, text styles, separators, flowing rows, the segmented selector,
// pills, links, tooltips, the empty state, modals and the drop-down list.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/base/text.h"
#include "ui/fonts.h"
#include "ui/keys.h"
#include "ui/line_fit.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc::ui {
namespace {

// ImGui resets the cursor each frame, so this is called on every frame the item is hovered.
void handCursor() { ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); }

// Formats into a fixed buffer, so text beyond 2047 bytes is cut. The result is drawn unformatted,
// which keeps a percent sign in it from being read again as a format.
void textStyled(const ImVec4& colour, const char* fmt, va_list args) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(buf);
    ImGui::PopStyleColor();
}

// One string shared by all drop-down lists; a searchable list clears it on opening, so no filter
// carries over from another.
std::string& comboFilter() {
    static std::string filter;
    return filter;
}

} // namespace

// The subtitle may be null; it is then left out, but the gap below stays.
void pageHeader(const char* title, const char* subtitle) {
    pushFont(fontBold, 26);
    ImGui::TextUnformatted(title);
    popFont();
    if (subtitle) {
        ImGui::PushStyleColor(ImGuiCol_Text, palette().textMuted);
        // Position 0 wraps at the right edge of the content region.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(subtitle);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0, scaled(6)));
}

void sectionTitle(const char* text) {
    pushFont(fontBold, 17);
    ImGui::TextUnformatted(text);
    popFont();
}

// fmt is a printf format: pass text from outside as an argument to "%s", not as fmt itself.
void textMuted(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    textStyled(palette().textMuted, fmt, args);
    va_end(args);
}

void textDim(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    textStyled(palette().textDim, fmt, args);
    va_end(args);
}

void textMutedWrapped(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette().textMuted);
    ImGui::PushTextWrapPos(0.0f);
    // The end is found with strlen, so the text stops at the first NUL byte even if the string
    // goes on.
    ImGui::TextUnformatted(text.c_str(), text.c_str() + std::strlen(text.c_str()));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// A fontSize of 0 or less keeps the current size; the push and the pop test the same condition so
// that they stay paired.
void textColored(const char* text, const ImVec4& colour, float fontSize) {
    if (fontSize > 0) pushFont(nullptr, fontSize);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    if (fontSize > 0) popFont();
}

// Draws one line cut with an ellipsis and takes up exactly width, however short the text is. A
// colour with alpha 0 means the current text colour.
void textClipped(const std::string& text, float width, const ImVec4& colour) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float L = ImGui::GetTextLineHeight();
    if (colour.w > 0) ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), p, ImVec2(p.x + width, p.y + L), p.x + width, p.x + width,
                              text.data(), text.data() + text.size(), nullptr);
    if (colour.w > 0) ImGui::PopStyleColor();
    // The text went straight to the draw list and made no item. This Dummy reserves the space and
    // is the item that the report and the hover test below refer to.
    ImGui::Dummy(ImVec2(width, L));
    const bool cut = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x > width;
    reportLastItem(text.c_str(), cut ? "line-cut" : "line");  // a name cut to nothing is a layout fault
    if (cut && ImGui::IsItemHovered()) tooltip(text.c_str());
}

// Wraps text by words to at most maxLines lines. If text remains at the last line, that line takes
// all of it and ends in an ellipsis.
void textLines(const std::string& text, float width, int maxLines, const ImVec4& colour) {
    if (maxLines <= 0 || text.empty()) return;
    ImFont* font = ImGui::GetFont();
    // The wrap function wants a factor relative to the font's baked size: text at 30 px from a 15
    // px font gives 2.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    const char* s = text.data();
    const char* end = s + text.size();
    auto drawLine = [&](const char* a, const char* b) {
        if (colour.w > 0) ImGui::PushStyleColor(ImGuiCol_Text, colour);
        ImGui::TextUnformatted(a, b);
        if (colour.w > 0) ImGui::PopStyleColor();
    };
    for (int i = 1; s < end && i <= maxLines; ++i) {
        while (s < end && (*s == ' ' || *s == '\n')) ++s;
        if (s >= end) return;
        const char* nl = static_cast<const char*>(std::memchr(s, '\n', size_t(end - s)));
        const char* lineEnd;
        if (nl) {
            // The search stops at the line break, so a paragraph wraps on its own. If no wrap
            // point lies beyond s, the whole stretch up to the break becomes the line.
            lineEnd = font->CalcWordWrapPositionA(scale, s, nl, width);
            if (lineEnd <= s) lineEnd = nl;
        } else {
            lineEnd = font->CalcWordWrapPositionA(scale, s, end, width);
            // With no wrap point and no line break left, the remainder is drawn as one line and
            // the loop ends.
            if (lineEnd <= s) {
                drawLine(s, end);
                return;
            }
        }
        const char* rest = lineEnd;
        while (rest < end && (*rest == ' ' || *rest == '\n')) ++rest;
        // The tail starts at s, not at lineEnd. If "aa bb cc" wraps one word per line and maxLines
        // is 2, the second line passes "bb cc" to textClipped. Trailing spaces and breaks alone do
        // not count as remaining text.
        if (i == maxLines && rest < end) {
            std::string tail(s, end);
            // textClipped draws a single line, so line breaks turn into spaces.
            std::replace(tail.begin(), tail.end(), '\n', ' ');
            textClipped(tail, width, colour);
            return;
        }
        drawLine(s, lineEnd);
        s = lineEnd;
    }
}

// spacing is in unscaled pixels and applies above and below the line.
void separator(float spacing) {
    ImGui::Dummy(ImVec2(0, scaled(spacing)));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y),
                                        colorU32(palette().border), 1.0f);
    ImGui::Dummy(ImVec2(0, scaled(spacing)));
}

// Moves to the same line first, because only then does the cursor show where the next item would
// start. If it does not fit, NewLine ends the row again without leaving a blank one.
void sameLineOrWrap(float nextWidth, float spacing) {
    ImGui::SameLine(0, spacing);
    const float x = ImGui::GetCursorPosX();
    if (!fit::fitsAfter(x, x + ImGui::GetContentRegionAvail().x, nextWidth)) ImGui::NewLine();
}

// Returns true when the next item was placed at the right end of the current row, false when it
// has moved to a new row.
bool sameLineRightOrWrap(float nextWidth, float spacing) {
    ImGui::SameLine(0, spacing);
    const float x = fit::rightEnd(ImGui::GetCursorPosX(), contentMaxX(), nextWidth);
    // A negative position is the sign that the width does not fit.
    if (x < 0) {
        ImGui::NewLine();
        return false;
    }
    ImGui::SetCursorPosX(x);
    return true;
}

// Follows SameLine's convention: a negative value means the style's spacing, while 0 is a real gap
// of zero.
float itemSpacing(float spacing) { return spacing >= 0 ? spacing : ImGui::GetStyle().ItemSpacing.x; }

float roomLeftOf(float rightWidth, float spacing) {
    return fit::roomBefore(ImGui::GetCursorPosX(), contentMaxX(), rightWidth, itemSpacing(spacing));
}

float rowWidth(std::initializer_list<float> widths, float spacing) { return fit::rowWidth(widths, itemSpacing(spacing)); }

// Must agree with the sizes used in segmented: 4 on either outer side and 14 on either side of a
// label. At scale 1, labels of 40 and 60 px give 8 + 68 + 88 = 164.
float segmentedWidth(const std::vector<std::string>& labels) {
    float w = scaled(8);
    for (const auto& l : labels) w += ImGui::CalcTextSize(l.c_str()).x + scaled(28);
    return w;
}

// Paints the background, the sliding indicator and the labels on the draw list and uses invisible
// buttons for input. The painting order matters, since later shapes cover earlier ones. Returns
// true on a click, even on the segment already selected.
bool segmented(const char* id, const std::vector<std::string>& labels, int* index, float height) {
    // too wide for the line: the same choice as a list
    if (segmentedWidth(labels) > ImGui::GetContentRegionAvail().x + 0.5f)
        return combo(id, index, labels, std::min(scaled(200), ImGui::GetContentRegionAvail().x));
    ImGui::PushID(id);
    const Palette& p = palette();
    const ImVec2 P = ImGui::GetCursorScreenPos();
    const float H = height > 0 ? height : ImGui::GetFrameHeight() + scaled(2);
    std::vector<float> w;
    float S = 0;
    for (const auto& l : labels) {
        w.push_back(ImGui::CalcTextSize(l.c_str()).x + scaled(28));
        S += w.back();
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(P, ImVec2(P.x + S + scaled(8), P.y + H + scaled(8)),
                      colorU32(withAlpha(p.text, p.dark ? 0.04f : 0.05f)), scaled(11));
    const int n = int(labels.size());
    float o = scaled(4), t = 0;
    if (*index >= 0 && *index < n) {
        // The indicator starts after the segments before the selected one. At scale 1 with widths
        // 68 and 88, index 1 gives offset 4 + 68 = 72 and width 88.
        for (int i = 0; i < *index; ++i) o += w[size_t(i)];
        t = w[size_t(*index)];
    } else {
        o = scaled(4) + S;
        t = n > 0 ? w[0] : 0;
    }
    const ImGuiID ind = ImGui::GetID("ind");
    // Offset and width are animated separately, so each needs an id of its own.
    const float ox = animate(ind, o, 18);
    const float ow = animate(ind + 1, t, 18);
    const ImVec2 a(P.x + ox, P.y + scaled(4)), b(P.x + ox + ow, P.y + scaled(4) + H);
    dl->AddRectFilled(a, b, colorU32(p.dark ? p.cardActive : p.card), scaled(8));
    if (!p.dark) dl->AddRect(a, b, colorU32(p.border), scaled(8), 0, 1.0f);

    bool clicked = false;
    std::vector<bool> hovered(size_t(n), false);
    float x = P.x + scaled(4);
    for (int i = 0; i < n; ++i) {
        ImGui::SetCursorScreenPos(ImVec2(x, P.y + scaled(4)));
        // The buttons share the name "t"; the index on the id stack tells them apart.
        ImGui::PushID(i);
        if (ImGui::InvisibleButton("t", ImVec2(w[size_t(i)], H))) {
            *index = i;
            clicked = true;
        }
        // Must follow the button directly, as it asks about the last item. The answer is kept for
        // the label pass below.
        hovered[size_t(i)] = ImGui::IsItemHovered();
        if (hovered[size_t(i)]) handCursor();
        reportLastItem(labels[size_t(i)].c_str(), "segment");
        ImGui::PopID();
        x += w[size_t(i)];
    }
    x = P.x + scaled(4);
    for (int i = 0; i < n; ++i) {
        const char* l = labels[size_t(i)].c_str();
        const ImVec2 ts = ImGui::CalcTextSize(l);
        const ImVec2 at(x + (w[size_t(i)] - ts.x) * 0.5f, P.y + scaled(4) + (H - ts.y) * 0.5f);
        // The index was updated in the button loop, so a clicked segment gets its selected look in
        // the same frame. The centring uses the width measured in the regular face.
        if (i == *index) {
            pushFont(fontSemibold, 0);
            dl->AddText(at, colorU32(p.text), l);
            popFont();
        } else {
            dl->AddText(at, colorU32(hovered[size_t(i)] ? lerpColor(p.textMuted, p.text, 0.5f) : p.textMuted), l);
        }
        x += w[size_t(i)];
    }
    // The buttons moved the cursor, so it returns to the start and one Dummy covers the whole
    // control; what follows is then laid out below it.
    ImGui::SetCursorScreenPos(P);
    ImGui::Dummy(ImVec2(S + scaled(8), H + scaled(8)));
    ImGui::PopID();
    return clicked;
}

bool pill(const char* label, bool selected) {
    const Palette& p = palette();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, scaled(20));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(12), scaled(5)));
    if (selected) {
        // Both branches push four colours, matching the single PopStyleColor(4) below.
        ImGui::PushStyleColor(ImGuiCol_Button, p.accentSoft);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, withAlpha(p.accent, 0.28f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, withAlpha(p.accent, 0.32f));
        ImGui::PushStyleColor(ImGuiCol_Text, p.accentText);
    } else {
        ImGui::PushStyleColor(ImGuiCol_Button, withAlpha(p.text, 0.05f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, withAlpha(p.text, 0.09f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, withAlpha(p.accent, 0.32f));
        ImGui::PushStyleColor(ImGuiCol_Text, p.textMuted);
    }
    const bool clicked = ImGui::Button(label);
    if (ImGui::IsItemHovered()) handCursor();
    reportLastItem(label, "pill");
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    return clicked;
}

// Matches pill's padding of 12 on both sides: a 50 px label at scale 1 gives 74. Measuring stops
// at "##", since Button does not draw what follows it.
float pillWidth(const char* label) {
    return ImGui::CalcTextSize(label, ImGui::FindRenderedTextEnd(label)).x + scaled(24);
}

bool link(const char* text) {
    const ImVec4 accent = palette().accentText;
    ImGui::PushStyleColor(ImGuiCol_Text, accent);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        handCursor();
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, colorU32(accent), 1.0f);
    }
    reportLastItem(text, "link");
    // The underline is draw list output and not an item, so this still refers to the text. It
    // fires when the mouse button goes down, not on release.
    return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

// Applies to the last item, so call it directly after that item. Nothing shows until the hover has
// lasted the short delay.
void tooltip(const char* text) {
    if (!itemHoveredFor(kHoverDelayShort)) return;
    // Pushed before BeginTooltip because a window reads its padding when it begins.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(10), scaled(8)));
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(scaled(320));
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopStyleVar();
}

// Centres the glyph, the title and an optional hint in the available width. Each is measured after
// its font is pushed, since the width depends on it.
void emptyState(const char* glyph, const char* title, const char* hint) {
    const float A = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(0, scaled(40)));
    const float x0 = ImGui::GetCursorPosX();
    pushFont(nullptr, 44);
    ImGui::SetCursorPosX(x0 + (A - ImGui::CalcTextSize(glyph).x) * 0.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, palette().textDim);
    ImGui::TextUnformatted(glyph);
    ImGui::PopStyleColor();
    popFont();
    pushFont(fontBold, 18);
    ImGui::SetCursorPosX(x0 + (A - ImGui::CalcTextSize(title).x) * 0.5f);
    ImGui::TextUnformatted(title);
    popFont();
    if (hint) {
        // The width after wrapping at 420 or the available width, whichever is less. At scale 1
        // with 600 available and a wrapped width of 400, the hint starts 100 px in.
        const float w = ImGui::CalcTextSize(hint, nullptr, false, std::min(scaled(420), A)).x;
        ImGui::SetCursorPosX(x0 + (A - w) * 0.5f);
        // The extra pixel keeps rounding from wrapping a word that just fitted when measured.
        // TextWrapped keeps a wrap position that is already set.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w + 1);
        ImGui::PushStyleColor(ImGuiCol_Text, palette().textMuted);
        ImGui::TextWrapped("%s", hint);
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
    }
}

namespace {
// No other popup open at the current level of the popup stack.
bool popupLevelFree() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Compares the popups that are open with those being drawn right now. Outside any popup, one
    // open dialog gives 1 > 0, so the level is taken; inside that dialog it is 1 <= 1, so another
    // may open on top.
    return g.OpenPopupStack.Size <= g.BeginPopupStack.Size;
}
} // namespace

// When this returns true, the caller draws the body and must call endModal, even if *open was just
// cleared. When it returns false, the styles are already popped and endModal must not be called.
bool beginModal(const char* id, bool* open, ImVec2 size) {
    // Opening a popup replaces one already open at the same level, so the dialog waits with *open
    // still set until the level is free.
    if (*open && !ImGui::IsPopupOpen(id) && popupLevelFree()) ImGui::OpenPopup(id);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Leaves at least 20 px at either side: at scale 1 a 420 px dialog in a 400 px viewport
    // becomes 360.
    const float w = std::min(size.x, vp->WorkSize.x - scaled(40));
    // A height of 0 or less is passed on as 0, which turns on automatic height below.
    const float h = size.y > 0 ? std::min(size.y, vp->WorkSize.y - scaled(40)) : 0.0f;
    // Set on every frame with a centre pivot, so the dialog stays centred when the viewport or its
    // own size changes.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
    // These three variables and two colours stay pushed while the body is drawn; endModal pops
    // them.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(22), scaled(20)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, scaled(16));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, palette().card);
    ImGui::PushStyleColor(ImGuiCol_Border, palette().borderStrong);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove;
    if (h == 0) flags |= ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::BeginPopupModal(id, nullptr, flags)) {
        // The caller cleared the flag from outside, so the popup has to follow it.
        if (!*open) {
            ImGui::CloseCurrentPopup();
        } else if (keys::pressed(keys::Escape, true)) {
            // Escape closes a dropdown open over the dialog (ImGui may have done so
            // already this frame), not the dialog under it.
            ImGuiContext& g = *ImGui::GetCurrentContext();
            // endModal stored this on the previous frame. The popup stack alone would not do: if
            // ImGui has already closed the dropdown for this key press, the stack looks as if
            // nothing had been above the dialog.
            if (ImGui::GetStateStorage()->GetBool(ImGui::GetID("##popupAbove"))) {
                if (g.OpenPopupStack.Size > g.BeginPopupStack.Size) ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, true);
            } else {
                *open = false;
                ImGui::CloseCurrentPopup();
            }
        }
        return true;
    }
    // The popup is not showing, so the pushes above are undone here instead of in endModal.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    // The opening attempt above has already run, so a popup that is not open at a free level is
    // not just waiting its turn.
    if (*open && !ImGui::IsPopupOpen(id) && popupLevelFree()) *open = false;  // closed from elsewhere
    return false;
}

void endModal() {
    endContent();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Must come before EndPopup: the state storage, the id and the popup depth all belong to the
    // dialog while it is still current.
    ImGui::GetStateStorage()->SetBool(ImGui::GetID("##popupAbove"), g.OpenPopupStack.Size > g.BeginPopupStack.Size);
    ImGui::EndPopup();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
}

// Returns true only on the frame the confirm button is pressed. Both buttons clear *open; after
// cancelling, the result stays false.
bool confirmModal(const char* id, bool* open, const char* title, const std::string& message,
                  const char* confirmLabel, bool danger) {
    if (!beginModal(id, open, ImVec2(scaled(420), 0))) return false;
    pushFont(fontBold, 19);
    ImGui::TextUnformatted(title);
    popFont();
    ImGui::Dummy(ImVec2(0, scaled(4)));
    ImGui::PushTextWrapPos(scaled(380));
    ImGui::PushStyleColor(ImGuiCol_Text, palette().textMuted);
    ImGui::TextWrapped("%s", message.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, scaled(10)));
    // Right-aligns the two 110 px buttons. The 32 covers the window padding of 22 and leaves 10
    // for the gap: in a 420 px dialog at scale 1 they start at 168.
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - 2 * scaled(110) - scaled(32));
    if (button("Отмена", Outline, ImVec2(scaled(110), 0))) {
        *open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    const bool confirmed = button(confirmLabel, danger ? Danger : Primary, ImVec2(scaled(110), 0));
    if (confirmed) {
        *open = false;
        ImGui::CloseCurrentPopup();
    }
    endModal();
    return confirmed;
}

// Returns true on the frame a row is picked, even if it was already selected. A width of 0 means
// 200 scaled pixels, a negative one the whole available width.
bool combo(const char* id, int* index, const std::vector<std::string>& items, float width, bool searchable) {
    ImGui::PushID(id);
    if (width == 0) width = scaled(200);
    else if (width < 0) width = ImGui::GetContentRegionAvail().x;
    const int count = int(items.size());
    // An index outside the list is allowed and shows a dash.
    const char* preview = (*index >= 0 && *index < count) ? items[size_t(*index)].c_str() : "—";
    ImGui::SetNextItemWidth(width);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, scaled(9));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, scaled(10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(6), scaled(6)));
    ImGui::PushStyleColor(ImGuiCol_Border, palette().border);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, palette().card);
    // Applies to the next window, which is the list, so it has to come before BeginCombo. The list
    // is at least as wide as the field.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(std::max(scaled(260), width), scaled(380)));
    const ImVec2 P = ImGui::GetCursorScreenPos();
    // Taken before BeginCombo, because with the list open the current window is the popup and its
    // draw list would be a different one.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    bool picked = false;
    // The preview is drawn here, cut with an ellipsis before the chevron.
    const bool open = ImGui::BeginCombo("##c", "", ImGuiComboFlags_NoArrowButton | ImGuiComboFlags_HeightLarge);
    {
        const ImVec2 Q(P.x + width, P.y + ImGui::GetFrameHeight());
        // Filled in by hand from the field's corners: with the list open, the last item is no
        // longer the field.
        WidgetInfo info;
        info.id = ImGui::GetID("##c");
        info.label = preview;
        info.min = P;
        info.max = Q;
        info.kind = "combo";
        reportWidget(info);
        // Reserves 28 at the right for the chevron, which starts 24 from the edge. A 200 px field
        // at scale 1 ends its text at 172.
        const float textX = P.x + ImGui::GetStyle().FramePadding.x, textEnd = Q.x - scaled(28);
        ImGui::RenderTextEllipsis(dl, ImVec2(textX, P.y + ImGui::GetStyle().FramePadding.y), ImVec2(textEnd, Q.y),
                                  textEnd, textEnd, preview, nullptr, nullptr);
        if (!open && ImGui::CalcTextSize(preview).x > textEnd - textX) tooltip(preview);
    }
    if (open) {
        const bool appearing = ImGui::IsWindowAppearing();
        std::string& filter = comboFilter();
        if (searchable) {
            if (appearing) {
                filter.clear();
                // Gives focus to the next widget, so it must come before the search field. Done
                // just on the frame the list appears.
                ImGui::SetKeyboardFocusHere();
            }
            ImGui::SetNextItemWidth(-FLT_MIN);
            ImGui::InputTextWithHint("##f", "Поиск…", &filter);
            reportLastItem("Поиск…", "input");
        }
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(4), scaled(2)));
        ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
        // Maps list rows to item indices, since the clipper counts rows after filtering. With
        // Alpha, Beta, Gamma and the filter "et", visible holds {1}, so row 0 picks index 1.
        std::vector<int> visible;
        visible.reserve(size_t(count));
        for (int i = 0; i < count; ++i)
            if (!searchable || filter.empty() || util::containsIgnoreCase(items[size_t(i)], filter)) visible.push_back(i);
        ImGuiListClipper clipper;
        // The row height must equal what a row really takes: the text plus 8 for the selectable
        // plus 2 of item spacing. Otherwise the clipper would skip to the wrong rows while
        // scrolling.
        clipper.Begin(int(visible.size()), ImGui::GetTextLineHeight() + scaled(10));
        if (appearing) {
            // the selected row is drawn however deep it lies, so the list can scroll to it
            const auto sel = std::find(visible.begin(), visible.end(), *index);
            // A selection that is filtered out or outside the list has no row, and nothing is
            // forced.
            if (sel != visible.end()) {
                const int row = int(sel - visible.begin());
                clipper.ForceDisplayRangeByIndices(row, row + 1);
            }
        }
        while (clipper.Step()) {
            for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
                const int i = visible[size_t(r)];
                const bool selected = i == *index;
                // Clicking a selectable closes the popup by itself, so no explicit close is
                // needed.
                if (ImGui::Selectable(items[size_t(i)].c_str(), selected, 0,
                                      ImVec2(0, ImGui::GetTextLineHeight() + scaled(8)))) {
                    *index = i;
                    picked = true;
                }
                reportLastItem(items[size_t(i)].c_str(), "option");
                // Centres the selected row once, on opening; repeating it would undo the user's
                // scrolling.
                if (selected && appearing) ImGui::SetScrollHereY(0.5f);
            }
        }
        ImGui::PopStyleVar(2);
        clipper.End();
        ImGui::EndCombo();
    } else {
        ImGui::GetWindowDrawList()->AddText(
            ImVec2(P.x + width - scaled(24), P.y + (ImGui::GetFrameHeight() - ImGui::GetFontSize()) * 0.5f),
            colorU32(palette().textMuted), icon::chevron_down);
    }
    // These styles were pushed before BeginCombo, so they are popped whether or not the list was
    // open.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(4);
    ImGui::PopID();
    return picked;
}

} // namespace mc::ui
