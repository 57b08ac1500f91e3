// Buttons, toggles, setting rows, cards, list rows, inputs, sliders, the
// spinner, the progress bar, chips and images.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/base/decimal_format.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc::ui {
namespace {

// Colours of one button style: the resting fill, the fill that hover eases toward, and the label
// or glyph colour. button and iconButton blend fill into hover by their animated hover amount.
struct StyleColours {
    ImVec4 fill, hover, text;
};

// Reads palette() on each call, so no colour is cached here. Styles without a case of their own,
// Outline among them, take the default colours; button adds the Outline border itself.
StyleColours coloursOf(int style) {
    const Palette& p = palette();
    const ImVec4 white(1, 1, 1, 1);
    switch (style) {
    case Primary: return {p.accent, p.accentHover, p.onAccent};
    case Ghost: return {ImVec4(0, 0, 0, 0), withAlpha(p.text, 0.07f), p.textMuted};
    // its tinted fill sits on cards and banners: the label moves toward the ink to read on them
    case Danger: return {withAlpha(p.danger, 0.16f), withAlpha(p.danger, 0.28f), lerpColor(p.danger, p.text, 0.6f)};
    case Success: return {p.success, lerpColor(p.success, white, 0.12f), white};
    case Soft: return {p.accentSoft, withAlpha(p.accent, 0.26f), p.accentText};
    default: return {p.cardHover, p.cardActive, p.text};
    }
}

void handCursor() { ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); }

// A disabled control's label: its colour faded by `fade` as over a card, then
// moved just far enough to read on the faded fill.
ImVec4 fadedLabel(const ImVec4& text, const ImVec4& drawnFill, float fade) {
    // drawnFill must already carry the fade: button and iconButton pass the fill with its alpha
    // multiplied by the same factor. An opaque label at fade 0.45 becomes 45% text over that fill
    // on a card, and disabledLabel then adjusts the result against drawnFill.
    const ImVec4 under = over(drawnFill, palette().card);
    return disabledLabel(over(withAlpha(text, text.w * fade), under), drawnFill);
}

// Item size then item add; false when clipped.
bool addItem(const ImRect& bb, ImGuiID id) {
    // ItemSize has to run even for an item that turns out to be clipped, because it advances the
    // cursor and keeps the layout and scroll range the same whether or not the item is drawn.
    ImGui::ItemSize(bb.GetSize(), -1.0f);
    return ImGui::ItemAdd(bb, id);
}

// What beginCard has to hand over to the matching endCard.
struct CardFrame {
    ImGuiID key;   // measured height of an auto-height card, in the parent's storage
    bool autoHeight;
};
// A stack, so that cards can nest. beginCard pushes an entry even when it returns false, so
// endCard must be called whatever beginCard returned.
std::vector<CardFrame> g_cards;

} // namespace

// Repeats the arithmetic that button uses for size.x == 0, so the two must change together. With
// scaled() leaving lengths as they are, a 16 wide icon and 60 wide text give 16 + 8 + 60 + 28 =
// 112; a label with no visible text drops the gap of 8.
float buttonWidth(const char* label, const char* icon) {
    const char* shownEnd = ImGui::FindRenderedTextEnd(label);
    float iconW = 0;
    if (icon) iconW = ImGui::CalcTextSize(icon).x + (shownEnd != label ? scaled(8) : 0);
    return iconW + ImGui::CalcTextSize(label, shownEnd).x + 2 * scaled(14);
}

// Returns true on the frame of the click. A positive size.x is a fixed width, a negative one fills
// the available width and 0 fits the content; a size.y of 0 or less gives a little more than the
// frame height.
bool button(const char* label, int style, ImVec2 size, const char* icon, bool disabled) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    // The id hashes the whole label, while only the part before "##" is measured and drawn.
    // Buttons with the same visible text can therefore be told apart by a suffix.
    const ImGuiID id = window->GetID(label);
    const char* shownEnd = ImGui::FindRenderedTextEnd(label);
    const ImVec2 t = ImGui::CalcTextSize(label, shownEnd);
    float iconW = 0;
    if (icon) iconW = ImGui::CalcTextSize(icon).x + (shownEnd != label ? scaled(8) : 0);
    const float h = size.y > 0 ? size.y : ImGui::GetFrameHeight() + scaled(2);
    const float w = size.x > 0 ? size.x : size.x < 0 ? ImGui::GetContentRegionAvail().x : iconW + t.x + 2 * scaled(14);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + w, pos.y + h));
    if (!addItem(bb, id)) {
        reportLastItem(label, "button", !disabled);  // clipped: still where tests look for it
        return false;
    }

    bool hovered = false, held = false, clicked = false;
    // A disabled button skips ButtonBehavior, so hovered, held and clicked stay false. animate
    // still runs and eases a leftover hover tint back to zero.
    if (!disabled) clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    const float hv = animate(id, hovered ? 1.0f : 0.0f, 14);
    const StyleColours c = coloursOf(style);
    ImVec4 fill = lerpColor(c.fill, c.hover, hv);
    // Mixes a tenth of black into the pressed fill but keeps its alpha, so translucent styles stay
    // as translucent as they were.
    if (held) fill = lerpColor(fill, ImVec4(0, 0, 0, fill.w), 0.1f);

    ImDrawList* dl = window->DrawList;
    const float rounding = scaled(9);
    const float f = disabled ? 0.45f : 1.0f;
    if (style == Primary && !disabled) {
        const Palette& p = palette();
        // The accent shadow goes in first so that the fill covers all but its lower edge. Its
        // alpha grows with hover from 0.4 * 0.25 = 0.1 to 1.0 * 0.25 = 0.25.
        dl->AddRectFilled(ImVec2(bb.Min.x, bb.Min.y + scaled(2)), ImVec2(bb.Max.x, bb.Max.y + scaled(2)),
                          colorU32(withAlpha(p.accent, (0.6f * hv + 0.4f) * 0.25f)), rounding);
        dl->AddRectFilled(bb.Min, bb.Max, colorU32(fill), rounding);
    } else {
        dl->AddRectFilled(bb.Min, bb.Max, colorU32(fill, f), rounding);
        if (style == Outline) dl->AddRect(bb.Min, bb.Max, colorU32(palette().border, f), rounding, 0, 1.0f);
    }
    // a disabled label is faded with its fill, yet still reads on it
    const ImVec4 labelColour = disabled ? fadedLabel(c.text, withAlpha(fill, fill.w * f), f) : c.text;
    // Icon, gap and text are centred as one block. iconW already includes the gap: with w = 112,
    // iconW = 24 and text 60, the icon starts at 14 and the text at 38. Nothing is shortened to
    // fit, so a fixed width must leave room for the label.
    float x = bb.Min.x + (w - (iconW + t.x)) * 0.5f;
    const float y = bb.Min.y + (h - t.y) * 0.5f;
    if (icon) {
        dl->AddText(ImVec2(x, y), colorU32(labelColour), icon);
        x += iconW;
    }
    if (shownEnd != label) dl->AddText(ImVec2(x, y), colorU32(labelColour), label, shownEnd);
    if (hovered && !disabled) handCursor();
    reportLastItem(label, "button", !disabled);
    return clicked;
}

// A square button that draws only a glyph. A size of 0 or less gives the same height as a default
// button, so the two line up in one row; a colour with alpha 0 means that the style's own colour
// is used.
bool iconButton(const char* glyph, const char* tooltipText, float size, int style, bool disabled,
                const ImVec4& colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    // The id comes from the tooltip, or from the glyph when there is none. Two buttons that share
    // it within one ID scope would share hover and click state, so repeated ones, as in a list,
    // need a PushID around them.
    ImGui::PushID(tooltipText ? tooltipText : glyph);
    const ImGuiID id = window->GetID("##ib");
    ImGui::PopID();
    const float side = size > 0 ? size : ImGui::GetFrameHeight() + scaled(2);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + side, pos.y + side));
    if (!addItem(bb, id)) {
        reportLastItem(tooltipText && *tooltipText ? tooltipText : glyph, "iconButton", !disabled);
        return false;
    }

    bool hovered = false, held = false, clicked = false;
    float hv, f;
    if (disabled) {
        hv = animate(id, 0.0f, 14);
        f = 0.45f;
    } else {
        clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        hv = animate(id, hovered ? 1.0f : 0.0f, 14);
        f = 1.0f;
    }
    const StyleColours c = coloursOf(style);
    ImVec4 glyphColour = colour.w > 0 ? colour : c.text;
    ImDrawList* dl = window->DrawList;
    const ImVec4 fill = lerpColor(c.fill, c.hover, hv);
    dl->AddRectFilled(bb.Min, bb.Max, colorU32(fill, f), scaled(8));
    // On hover a Ghost glyph eases to the full text colour, and this also replaces a colour passed
    // by the caller. It must come before the disabled fade, which works on the final glyph colour.
    if (style == Ghost && hv > 0.01f) glyphColour = lerpColor(glyphColour, palette().text, hv);
    if (disabled) glyphColour = fadedLabel(glyphColour, withAlpha(fill, fill.w * f), f);
    const ImVec2 gs = ImGui::CalcTextSize(glyph);
    dl->AddText(ImVec2(bb.Min.x + (side - gs.x) * 0.5f, bb.Min.y + (side - gs.y) * 0.5f), colorU32(glyphColour),
                glyph);
    // hovered stays false for a disabled button, so it shows no tooltip. The padding is pushed
    // around the call because the tooltip is a window of its own and would otherwise take the
    // padding of whatever style is current.
    if (hovered && tooltipText && *tooltipText) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(10), scaled(8)));
        ImGui::SetTooltip("%s", tooltipText);
        ImGui::PopStyleVar();
    }
    if (hovered && !disabled) handCursor();
    reportLastItem(tooltipText && *tooltipText ? tooltipText : glyph, "iconButton", !disabled);
    return clicked;
}

// Flips *value itself and returns true on the frame of the flip, so the caller only has to react
// to the change, not apply it.
bool toggle(const char* idLabel, bool* value) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiID id = window->GetID(idLabel);
    const float w = scaled(40), h = scaled(22);
    const ImVec2 cur = window->DC.CursorPos;
    const float top = cur.y + (ImGui::GetFrameHeight() - h) * 0.5f;
    const ImRect sw(ImVec2(cur.x, top), ImVec2(cur.x + w, top + h));
    // The layout reserves a full frame height so that the switch lines up with neighbouring
    // controls, but only the track is added as the item. Clicks above or below the track do
    // nothing.
    ImGui::ItemSize(ImVec2(w, ImGui::GetFrameHeight()), -1.0f);
    if (!ImGui::ItemAdd(sw, id)) {
        reportLastItem(idLabel, "toggle");
        return false;
    }
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(sw, id, &hovered, &held);
    // The flip comes before animate, so the knob starts moving in the same frame as the click.
    if (pressed) *value = !*value;
    const float t = animate(id, *value ? 1.0f : 0.0f, 16);
    const Palette& p = palette();
    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(sw.Min, sw.Max, colorU32(lerpColor(withAlpha(p.text, p.dark ? 0.14f : 0.18f), p.accent, t)),
                      scaled(11));
    const float r = scaled(11) - scaled(3);
    // With unscaled numbers the knob radius is 11 - 3 = 8 and its travel 40 - 6 - 16 = 18, so its
    // centre runs from 11 (off) to 29 (on), leaving a margin of 3 at both ends.
    const ImVec2 c(sw.Min.x + scaled(3) + r + (w - scaled(6) - 2 * r) * t, sw.Min.y + scaled(11));
    dl->AddCircleFilled(ImVec2(c.x, c.y + scaled(1)), r, IM_COL32(0, 0, 0, 40));
    dl->AddCircleFilled(c, r, IM_COL32(255, 255, 255, 255));
    if (hovered) handCursor();
    reportLastItem(idLabel, "toggle");
    return pressed;
}

namespace {
struct RowFrame {
    float avail;
    float controlWidth;
};
std::vector<RowFrame> g_rows;
} // namespace

// Draws the text of a row and leaves a group open for the control, which the caller draws next
// before calling endSettingRow. The title is pushed as an ID, so controls may use fixed ids such
// as "##t", but titles must differ within one scope.
void beginSettingRow(const char* title, const char* description, float controlWidth) {
    ImGui::PushID(title);
    // The text needs at least 140 beside the control and a gap of 16. Unscaled, with a control of
    // 40, an available 200 leaves 144 and stays side by side, while 190 leaves 134 and stacks.
    const float avail = ImGui::GetContentRegionAvail().x;
    // too narrow for text and control side by side: the control goes under the text
    const bool stacked = avail - controlWidth - scaled(16) < scaled(140);
    ImGui::BeginGroup();
    // The wrap position is measured in window coordinates, not from the cursor, hence the added
    // cursor x.
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + (stacked ? avail : avail - controlWidth - scaled(16)));
    pushFont(fontSemibold, 0);
    ImGui::TextUnformatted(title);
    popFont();
    if (description && *description) {
        ImGui::PushStyleColor(ImGuiCol_Text, palette().textMuted);
        pushFont(nullptr, 13.5f);
        ImGui::TextWrapped("%s", description);
        popFont();
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    if (stacked) {
        // After EndGroup the cursor is already below the text, so the control's group simply
        // starts there. It is opened in this branch too because endSettingRow closes one in either
        // layout.
        ImGui::BeginGroup();
        return;
    }
    // Reads the size of the text group that EndGroup has just submitted, so no other item may come
    // in between.
    const ImVec2 g = ImGui::GetItemRectSize();
    // SameLine counts from the window's left edge, so the padding is added to bring the control's
    // right end to the content edge for a row that starts at the left padding.
    ImGui::SameLine(avail - controlWidth + ImGui::GetStyle().WindowPadding.x);
    // Centres a frame-high control against taller text: text of 50 with a frame of 30 moves it
    // down by 10. Shorter text leaves it on the first line.
    if (g.y > ImGui::GetFrameHeight()) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (g.y - ImGui::GetFrameHeight()) * 0.5f);
    ImGui::BeginGroup();
}

void endSettingRow() {
    ImGui::EndGroup();
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, scaled(4)));
}

bool settingToggle(const char* title, const char* description, bool* value) {
    beginSettingRow(title, description, scaled(40));
    const bool flipped = toggle("##t", value);
    // toggle has reported itself as "##t"; this reports the same item under the row's title. It
    // must precede endSettingRow, whose EndGroup makes the group the last item.
    reportLastItem(title, "toggle");
    endSettingRow();
    return flipped;
}

// Opens a child window styled as a card; a size.y of exactly 0 asks for automatic height. The two
// colours and three style variables stay pushed until endCard, so children opened inside inherit
// them unless they push their own. The unnamed bool has no effect.
bool beginCard(const char* id, ImVec2 size, bool, float padding, ImGuiWindowFlags flags) {
    const Palette& p = palette();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, p.card);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(padding), scaled(padding)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, scaled(14));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, p.border);
    // Computed before BeginChild, in the parent's ID scope. endCard uses it after EndChild, when
    // the parent is current again, so both reach the same storage entry.
    const ImGuiID key = ImGui::GetID(id);
    const bool autoHeight = size.y == 0;
    flags |= ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar;
    if (autoHeight) {
        // 1.86 cannot size a child to its content: use the height measured last frame
        float measured = ImGui::GetStateStorage()->GetFloat(key, -1.0f);
        // A negative value means that this card has not been measured yet. Its first frame is only
        // as tall as its two paddings, and another frame is requested so that the height endCard
        // measures takes effect.
        if (measured < 0) {
            measured = 2 * scaled(padding);
            setAnimating();
        }
        size.y = measured;
        // The height lags one frame behind the content, so the content can briefly be taller than
        // the card. Without this flag the wheel could scroll it inside the card.
        flags |= ImGuiWindowFlags_NoScrollWithMouse;
    }
    g_cards.push_back({key, autoHeight});
    const bool visible = ImGui::BeginChild(id, size, true, flags);
    if (ImGui::IsWindowAppearing()) setAnimating();
    return visible;
}

// Newer ImGui versions refuse a content boundary set only by SetCursorPos and
// need an item there; 1.86's SetCursorPos/SetCursorScreenPos grow the boundary
// themselves, so there is nothing to add.
void endContent() {}

void endCard() {
    endContent();
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // Distance from the card's top to the lowest point the content reached, plus the bottom
    // padding: a top at 100, content down to 260 and padding 16 give 176. It has to be read before
    // EndChild, while the card is still the current window.
    const float measured = w->DC.CursorMaxPos.y - w->Pos.y + w->WindowPadding.y;
    ImGui::EndChild();
    // These counts must match the pushes in beginCard.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    if (g_cards.empty()) return;
    const CardFrame card = g_cards.back();
    g_cards.pop_back();
    if (!card.autoHeight) return;
    float* stored = ImGui::GetStateStorage()->GetFloatRef(card.key, -1.0f);
    // Differences of up to half a pixel are ignored, so tiny rounding changes don't keep
    // requesting frames. The stored height stays as it was in that case.
    if (std::fabs(*stored - measured) > 0.5f) {
        *stored = measured;
        setAnimating();  // one more frame to settle at the new height
    }
}

// Draws a row's background and then puts the cursor back at its top left corner, so the caller
// lays the content over it and moves past the row itself. A clipped row returns earlier, with the
// cursor already beyond it and *hoveredOut set to false.
bool listItem(const char* idLabel, ImVec2 size, bool selected, bool* hoveredOut) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = window->GetID(idLabel);
    const ImVec2 pos = window->DC.CursorPos;
    // A size of 0 on an axis becomes 56 scaled, and a negative one is counted back from the end of
    // the available region.
    const ImVec2 sz = ImGui::CalcItemSize(size, scaled(56), scaled(56));
    const ImRect bb(pos, ImVec2(pos.x + sz.x, pos.y + sz.y));
    if (!addItem(bb, id)) {
        if (hoveredOut) *hoveredOut = false;
        reportLastItem(idLabel, "listItem");
        return false;
    }
    bool hovered = false, held = false;
    // This flag and SetItemAllowOverlap work as a pair: they let buttons placed on the row
    // afterwards take hover and clicks that the row would otherwise keep.
    const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_AllowItemOverlap);
    ImGui::SetItemAllowOverlap();
    const float hv = animate(id, hovered ? 1.0f : 0.0f, 14);
    const Palette& p = palette();
    ImDrawList* dl = window->DrawList;
    const float rounding = scaled(14);
    if (hv > 0.01f)
        dl->AddRectFilled(ImVec2(bb.Min.x, bb.Min.y + scaled(4)), ImVec2(bb.Max.x, bb.Max.y + scaled(6)),
                          IM_COL32(0, 0, 0, int(40 * hv)), rounding);
    // A selected row keeps a constant fill and accent border, so hover shows only in its shadow.
    const ImVec4 fill = selected ? lerpColor(p.card, p.accent, 0.1f) : lerpColor(p.card, p.cardHover, hv);
    dl->AddRectFilled(bb.Min, bb.Max, colorU32(fill), rounding);
    if (selected)
        dl->AddRect(bb.Min, bb.Max, colorU32(withAlpha(p.accent, 0.8f)), rounding, 0, scaled(1.5f));
    else
        dl->AddRect(bb.Min, bb.Max, colorU32(lerpColor(p.border, withAlpha(p.accent, 0.35f), hv)), rounding, 0, 1.0f);
    if (hoveredOut) *hoveredOut = hovered;
    if (hovered) handCursor();
    reportLastItem(idLabel, "listItem");
    ImGui::SetCursorScreenPos(pos);
    return clicked;
}

// A positive width is used as given, a negative one fills the available width, and 0 leaves
// ImGui's default item width in force. Returns true on frames in which the text changed.
bool textInput(const char* label, std::string& value, const char* hint, float width, ImGuiInputTextFlags flags) {
    if (width > 0)
        ImGui::SetNextItemWidth(width);
    else if (width < 0)
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, scaled(9));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, palette().border);
    const bool changed = hint ? ImGui::InputTextWithHint(label, hint, &value, flags)
                              : ImGui::InputText(label, &value, flags);
    // IsItemActive and the item rectangle refer to the last submitted item, so this must directly
    // follow the input. The ring is drawn over the normal border while the field is being edited.
    if (ImGui::IsItemActive())
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            colorU32(withAlpha(palette().accent, 0.7f)), scaled(9), 0, scaled(1.5f));
    const char* shownEnd = ImGui::FindRenderedTextEnd(label);
    // An input whose label is hidden behind "##" is reported under its hint, or under the raw
    // label when it has no hint.
    reportLastItem(shownEnd != label ? label : (hint ? hint : label), "input");
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    return changed;
}

bool searchInput(const char* label, std::string& value, const char* hint, float width) {
    if (width < 0) width = ImGui::GetContentRegionAvail().x;
    // Taken before textInput moves the cursor, as the glyph is drawn afterwards on top of the
    // field's background. The horizontal padding of 34 keeps the text clear of the glyph, which
    // starts at 12.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(34), ImGui::GetStyle().FramePadding.y));
    const bool changed = textInput(label, value, hint, width, 0);
    ImGui::PopStyleVar();
    ImGui::GetWindowDrawList()->AddText(ImVec2(p.x + scaled(12), p.y + ImGui::GetStyle().FramePadding.y),
                                        colorU32(palette().textDim), icon::search);
    return changed;
}

namespace {
// Leaves three style variables pushed; the caller has to pop them after its slider. The width
// applies to the next item only, so nothing else may be submitted in between.
void pushSliderStyle(float width) {
    if (width < 0) width = ImGui::GetContentRegionAvail().x;
    ImGui::SetNextItemWidth(width);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, scaled(9));
    ImGui::PushStyleVar(ImGuiStyleVar_GrabRounding, scaled(9));
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, scaled(18));
}
} // namespace

bool sliderInt(const char* label, int* value, int min, int max, const char* format, float width) {
    pushSliderStyle(width);
    // AlwaysClamp also holds values typed into the slider with Ctrl+click to the range, not just
    // dragged ones.
    const bool changed = ImGui::SliderInt(label, value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopStyleVar(3);
    reportLastItem(label, "slider");
    return changed;
}

namespace {

// Typed digits: a point becomes the comma the field shows; anything but
// digits, a sign and the separator is left out.
int decimalCharFilter(ImGuiInputTextCallbackData* data) {
    // Returning 0 keeps the character and 1 drops it. Writing EventChar replaces what gets
    // inserted, which is how a typed point turns into a comma.
    const ImWchar c = data->EventChar;
    if (c == '.' || c == ',') {
        data->EventChar = ',';
        return 0;
    }
    return (c >= '0' && c <= '9') || c == '-' || c == '+' ? 0 : 1;
}

// The field a rounded slider turns into to take a typed value: the number is
// shown and read with the decimal comma (a point is taken too) and stored as
// the slider shows it, within its range.
bool typeSliderValue(const ImRect& frame, ImGuiID id, const char* label, float* value, float min, float max,
                     const char* format) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Filled from *value on every frame. While the field is active ImGui edits its own copy, so
    // this does not overwrite what is being typed.
    char text[64];
    ImStrncpy(text, util::decimalNumber(format, *value).c_str(), sizeof text);
    // as ImGui's own slider field: on its first frame the text field takes the active id over
    const bool init = g.TempInputId != id;
    if (init) ImGui::ClearActiveID();
    // The slider has already advanced the cursor, so it is moved back to put the field exactly
    // over the slider's frame. MergedItem stops the field from adding a second item under the same
    // id, and NoMarkEdited leaves the edited mark to the code below.
    g.CurrentWindow->DC.CursorPos = frame.Min;
    const bool edited = ImGui::InputTextEx(label, nullptr, text, sizeof text, frame.GetSize(),
                                           ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_NoMarkEdited |
                                               ImGuiInputTextFlags_CallbackCharFilter |
                                               static_cast<int>(ImGuiInputTextFlags_MergedItem),
                                           decimalCharFilter);
    // Set only once the field really holds the active id. From the next frame on TempInputIsActive
    // is then true, and roundedSlider keeps coming here until the field loses that id.
    if (init && g.ActiveId == id) g.TempInputId = id;
    const auto typed = edited ? util::parseDecimal(text) : std::nullopt;
    if (!typed) return false;
    // Rounding comes before clamping, so the result is within the range: with one decimal and a
    // range of 0 to 10, a typed 12,34 rounds to 12.3 and is stored as 10. Text that leads to the
    // same number is not reported as a change.
    const float before = *value;
    *value = std::clamp(static_cast<float>(util::roundToFormat(format, *typed)), min, max);
    if (*value == before) return false;
    ImGui::MarkItemEdited(id);
    return true;
}

// ImGui's slider with the value kept as it is shown. ImGui writes printf's
// point, so the number is drawn here with the decimal comma; its keyboard
// step is a share of the range, which rounding to the shown unit can undo, so
// an arrow moves at least one shown unit; and its typing field (Ctrl+click,
// Enter, Tab) is this one, with the comma.
bool roundedSlider(const char* label, float* value, float min, float max, const char* format, bool logarithmic) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiStyle& style = g.Style;
    const ImGuiID id = window->GetID(label);
    // The last argument hides everything after "##", so a label made only of an id has width 0 and
    // takes no room beside the frame.
    const ImVec2 labelSize = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect frame(pos, ImVec2(pos.x + ImGui::CalcItemWidth(), pos.y + labelSize.y + style.FramePadding.y * 2));
    const ImRect total(frame.Min, ImVec2(frame.Max.x + (labelSize.x > 0 ? style.ItemInnerSpacing.x + labelSize.x : 0),
                                         frame.Max.y));
    ImGui::ItemSize(total, style.FramePadding.y);
    if (!ImGui::ItemAdd(total, id, &frame, ImGuiItemFlags_Inputable)) return false;

    // Only the frame reacts to the pointer; the label beside it belongs to the item's size but
    // doesn't start a drag.
    const bool hovered = ImGui::ItemHoverable(frame, id);
    bool typing = ImGui::TempInputIsActive(id);
    if (!typing) {
        const bool tabbed = (g.LastItemData.StatusFlags & ImGuiItemStatusFlags_FocusedByTabbing) != 0;
        const bool clicked = hovered && g.IO.MouseClicked[0];
        // A plain click or an activation from the keyboard makes the slider active for dragging or
        // arrows. Tab, Ctrl+click and ImGui's input activation go on to the text field.
        if (tabbed || clicked || g.NavActivateId == id || g.NavActivateInputId == id) {
            ImGui::SetActiveID(id, window);
            ImGui::SetFocusID(id, window);
            ImGui::FocusWindow(window);
            // Claims left and right while the slider is active, so that these arrows change the
            // value instead of moving the focus to another item.
            g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
            typing = tabbed || (clicked && g.IO.KeyCtrl) || g.NavActivateInputId == id;
        }
    }
    // Returns before any slider drawing, since the text field takes the place of the frame, the
    // grab and the number.
    if (typing) return typeSliderValue(frame, id, label, value, min, max, format);

    ImGui::RenderNavHighlight(frame, id);
    ImGui::RenderFrame(frame.Min, frame.Max,
                       ImGui::GetColorU32(g.ActiveId == id ? ImGuiCol_FrameBgActive
                                          : hovered        ? ImGuiCol_FrameBgHovered
                                                           : ImGuiCol_FrameBg),
                       true, style.FrameRounding);

    // an arrow's press while the slider has the keyboard, read as ImGui reads it
    const float key = g.ActiveId == id && g.ActiveIdSource == ImGuiInputSource_Nav
                          ? ImGui::GetNavInputAmount2d(ImGuiNavDirSourceFlags_Keyboard | ImGuiNavDirSourceFlags_PadDPad,
                                                       ImGuiInputReadMode_RepeatFast)
                                .x
                          : 0.0f;
    // Kept from before SliderBehavior writes to *value; the arrow step below starts from it and
    // judges against it whether anything changed.
    const float before = *value;
    ImRect grab;
    // no format: ImGui neither rounds nor prints, the value is rounded here as it is shown
    bool changed = ImGui::SliderBehavior(frame, id, ImGuiDataType_Float, value, &min, &max, "",
                                         ImGuiSliderFlags_AlwaysClamp |
                                             (logarithmic ? ImGuiSliderFlags_Logarithmic : 0),
                                         &grab);
    // The value before rounding, which is the one the grab was placed for. Comparing it with the
    // final value tells whether the grab is out of step.
    const float moved = *value;
    if (changed) *value = std::clamp(static_cast<float>(util::roundToFormat(format, *value)), min, max);
    const double unit = util::formatUnit(format);
    // Example with whole numbers shown: at 5 an arrow may give 5.2, which rounds back to 5 and
    // equals was, so the value becomes 6, or 4 for a left arrow. At the end of the range the clamp
    // restores the old value and changed ends up false.
    if (key != 0 && unit > 0) {
        const double was = util::roundToFormat(format, before);
        if (util::roundToFormat(format, *value) == was)
            *value = std::clamp(static_cast<float>(util::roundToFormat(format, was + (key > 0 ? unit : -unit))), min,
                                max);
        changed = *value != before;
    }
    if (changed) ImGui::MarkItemEdited(id);
    // the grab stands where ImGui left the value: one more frame puts it where the value is
    if (*value != moved) requestFrames(1);

    if (grab.Max.x > grab.Min.x)
        window->DrawList->AddRectFilled(
            grab.Min, grab.Max, ImGui::GetColorU32(g.ActiveId == id ? ImGuiCol_SliderGrabActive : ImGuiCol_SliderGrab),
            style.GrabRounding);
    const std::string shown = util::formatDecimal(format, *value);
    ImGui::RenderTextClipped(frame.Min, frame.Max, shown.c_str(), shown.c_str() + shown.size(), nullptr,
                             ImVec2(0.5f, 0.5f));
    if (labelSize.x > 0)
        ImGui::RenderText(ImVec2(frame.Max.x + style.ItemInnerSpacing.x, frame.Min.y + style.FramePadding.y), label);
    return changed;
}

} // namespace

bool sliderFloat(const char* label, float* value, float min, float max, const char* format, float width,
                 bool logarithmic) {
    // Must come before roundedSlider, which takes its width from CalcItemWidth and its roundings
    // from the current style.
    pushSliderStyle(width);
    const bool changed = roundedSlider(label, value, min, max, format, logarithmic);
    ImGui::PopStyleVar(3);
    reportLastItem(label, "slider");
    return changed;
}

void spinner(float radius, float thickness, ImU32 colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + 2 * radius, pos.y + 2 * radius));
    // A clipped spinner returns before setAnimating, so one scrolled out of view doesn't keep
    // requesting frames. A colour of 0 means the accent colour.
    if (!addItem(bb, 0)) return;
    const float t = float(ImGui::GetTime());
    if (colour == 0) colour = colorU32(palette().accent);
    const float R = radius - thickness;
    const ImVec2 c(pos.x + radius, pos.y + radius);
    const float start = 6 * t;
    // The arc breathes between 0.3 and 1.3 times pi, about 54 to 234 degrees, while its start
    // turns by 6 radians a second. It never closes into a full ring or shrinks to nothing.
    const float sweep = (0.5f * std::sin(2.5f * t) + 0.8f) * IM_PI;
    ImDrawList* dl = window->DrawList;
    dl->PathClear();
    for (int i = 0; i <= 24; ++i) {
        const float a = start + (float(i) / 24.0f) * sweep;
        dl->PathLineTo(ImVec2(c.x + std::cos(a) * R, c.y + std::sin(a) * R));
    }
    dl->PathStroke(colour, 0, thickness);
    setAnimating();
}

// A negative fraction counts as indeterminate, and one above 1 is drawn as full. A size of 0 or
// less gives a height of 6 scaled and the available width.
void progressBar(float fraction, ImVec2 size, bool indeterminate) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float H = size.y > 0 ? size.y : scaled(6);
    const float W = size.x > 0 ? size.x : ImGui::GetContentRegionAvail().x;
    // the eased fill lives under a key of the caller's ID scope
    const ImGuiID key = window->GetID("##progress");
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + W, pos.y + H));
    const bool sweeping = indeterminate || fraction < 0;
    if (sweeping) setAnimating();
    if (!addItem(bb, 0)) return;
    const Palette& p = palette();
    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(bb.Min, bb.Max, colorU32(withAlpha(p.text, 0.08f)), H / 2);
    if (!sweeping) {
        const float v = animate(key, std::min(fraction, 1.0f), 10);
        if (v <= 0.001f) return;
        const ImU32 l = colorU32(p.accent), r = colorU32(p.accentHover);
        // Colours go clockwise from the top left corner, so l, r, r, l makes a gradient from left
        // to right.
        dl->AddRectFilledMultiColor(bb.Min, ImVec2(bb.Min.x + v * W, bb.Max.y), l, r, r, l);
        return;
    }
    // One pass takes 1.4 / 0.9, about 1.56 seconds. The segment's start runs from -0.2 to 1.2 and
    // its length is 0.35, cut off at both ends of the bar: at ph = 1.0 it covers 0.8 to 1. Past ph
    // = 1.2 only the track shows, a short pause between passes.
    const double ph = std::fmod(ImGui::GetTime() * 0.9, 1.4);
    float start = float(ph) - 0.2f;
    float end = start + 0.35f;
    if (start < 0) {
        if (end < 0) return;
        start = 0;
    }
    if (start > 1) return;
    end = std::min(end, 1.0f);
    if (end > start)
        dl->AddRectFilled(ImVec2(bb.Min.x + W * start, bb.Min.y), ImVec2(bb.Min.x + W * end, bb.Max.y),
                          colorU32(p.accent), H / 2);
}

namespace {
// A chip's label colour moved toward the ink until it reads on its own tint over a hovered card.
ImVec4 chipLabel(const ImVec4& colour) {
    const Palette& p = palette();
    ImVec4 c = colour;
    // Tries mixes in steps of 5%, always from the original colour, and keeps the first that
    // passes, so the hue changes as little as needed. The last step is the plain text colour,
    // returned even if it misses the contrast target.
    for (int step = 0; step <= 20; ++step) {
        c = lerpColor(colour, p.text, float(step) / 20);
        // The tint is rebuilt from each candidate because chip draws its background from the same
        // colour at 0.16 alpha, so label and background shift together.
        const ImVec4 under = over(withAlpha(c, 0.16f), p.cardActive);
        if (contrastRatio(c, under) >= kTextContrast + 0.3f) break;
    }
    return c;
}
} // namespace

void chip(const char* text, const ImVec4& rawColour, bool filled) {
    const ImVec4 colour = filled ? rawColour : chipLabel(rawColour);
    pushFont(fontSemibold, 12);
    const ImVec2 t = ImGui::CalcTextSize(text);
    const ImVec2 cur = ImGui::GetCursorScreenPos();
    // Moves the chip down by a quarter of the spare line height, and never up: a line of 26 with
    // text of 12 and padding of 5 leaves 9, a shift of 2.25.
    const ImVec2 tl(cur.x, cur.y + std::max(0.0f, (ImGui::GetTextLineHeightWithSpacing() - t.y - scaled(5)) * 0.25f));
    const ImVec2 sz(t.x + 2 * scaled(7), t.y + 2 * scaled(2.5f));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(tl, ImVec2(tl.x + sz.x, tl.y + sz.y), colorU32(filled ? colour : withAlpha(colour, 0.16f)),
                      scaled(6));
    dl->AddText(ImVec2(tl.x + scaled(7), tl.y + scaled(2.5f)),
                filled ? IM_COL32(255, 255, 255, 255) : colorU32(colour), text);
    ImGui::Dummy(sz);
    popFont();
}

// Must use the same font, size and side padding as chip, or callers that reserve room with it will
// be off.
float chipWidth(const char* text) {
    pushFont(fontSemibold, 12);
    const float w = ImGui::CalcTextSize(text).x + 2 * scaled(7);
    popFont();
    return w;
}

// Fills the box with the texture, cropped to keep its proportions. A null texture or one with id 0
// gets the placeholder fill instead, with its glyph if one is given; either way the box takes up
// its full size in the layout.
void image(const Images::Texture* texture, ImVec2 size, float rounding, const ImVec4& placeholder,
           const char* placeholderGlyph) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 q(p.x + size.x, p.y + size.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (texture && texture->id != 0) {
        const float ta = float(texture->width) / float(std::max(texture->height, 1));
        const float ba = size.y > 0 ? size.x / size.y : 1.0f;
        ImVec2 uv0(0, 0), uv1(1, 1);
        // A texture wider than the box loses equal strips left and right: 1920 x 1080 in a square
        // has ta = 1.78 and ba = 1, so m = 0.219 and u runs from 0.219 to 0.781. The other branch
        // does the same for top and bottom.
        if (ta > ba) {
            const float m = (1 - ba / ta) * 0.5f;
            uv0.x = m;
            uv1.x = 1 - m;
        } else if (ta < ba) {
            const float m = (1 - ta / ba) * 0.5f;
            uv0.y = m;
            uv1.y = 1 - m;
        }
        dl->AddImageRounded(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id)), p, q, uv0, uv1,
                            IM_COL32(255, 255, 255, 255), scaled(rounding), ImDrawFlags_RoundCornersAll);
    } else {
        const ImVec4 fill = placeholder.w > 0 ? placeholder : withAlpha(palette().text, 0.06f);
        dl->AddRectFilled(p, q, colorU32(fill), scaled(rounding));
        if (placeholderGlyph) {
            pushFont(nullptr, std::min(size.x, size.y) * 0.42f / uiScale());
            const ImVec2 gs = ImGui::CalcTextSize(placeholderGlyph);
            dl->AddText(ImVec2(p.x + (size.x - gs.x) * 0.5f, p.y + (size.y - gs.y) * 0.5f), colorU32(palette().text),
                        placeholderGlyph);  // on a tinted fill: the dim colours miss the floor there
            popFont();
        }
    }
    ImGui::Dummy(size);
}

// Tells whether the pointer has rested on the last item for delay seconds. It must be called right
// after that item on every frame, as a skipped frame restarts the wait. One record serves all
// callers, since it only follows the item hovered at the moment.
bool itemHoveredFor(float delay) {
    static ImGuiID s_key = 0;
    static double s_since = 0;
    static int s_frame = -10;
    if (!ImGui::IsItemHovered()) return false;
    ImGuiID key = ImGui::GetItemID();
    // Items without an id, such as text or a Dummy, are recognised by their rectangle and window.
    // If such an item moves, for example by scrolling, it counts as a new one and the wait starts
    // again.
    if (key == 0) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        const float r[4] = {a.x, a.y, b.x, b.y};
        key = ImHashData(r, sizeof r, ImGui::GetCurrentWindow()->ID);
    }
    const double now = ImGui::GetTime();
    const int frame = ImGui::GetFrameCount();
    if (key != s_key || frame - s_frame > 1) {  // a new item, or the pointer left in between
        s_key = key;
        s_since = now;
    }
    s_frame = frame;
    if (now - s_since >= delay) return true;
    setAnimating();  // the tooltip must appear without further input
    return false;
}

} // namespace mc::ui
