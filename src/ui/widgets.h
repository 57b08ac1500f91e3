#pragma once
// The widget toolkit: immediate-mode controls, text styles, layout helpers and
// modals drawn from the palette. UI thread, inside an ImGui frame.

#include <initializer_list>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/images.h"

namespace mc::ui {

enum ButtonStyle { Primary = 0, Outline = 1, Ghost = 2, Danger = 3, Success = 4, Soft = 5 };

// Controls
bool button(const char* label, int style = Primary, ImVec2 size = ImVec2(0, 0), const char* icon = nullptr,
            bool disabled = false);
// The width button() gives itself for this label and icon.
float buttonWidth(const char* label, const char* icon = nullptr);
bool iconButton(const char* glyph, const char* tooltip = nullptr, float size = 0, int style = Ghost,
                bool disabled = false, const ImVec4& colour = ImVec4(0, 0, 0, 0));
bool toggle(const char* idLabel, bool* value);
void beginSettingRow(const char* title, const char* description, float controlWidth);
void endSettingRow();
bool settingToggle(const char* title, const char* description, bool* value);
bool beginCard(const char* id, ImVec2 size = ImVec2(0, 0), bool unused = false, float padding = 16,
               ImGuiWindowFlags flags = 0);
void endContent();
void endCard();
bool listItem(const char* idLabel, ImVec2 size, bool selected, bool* hoveredOut = nullptr);
bool textInput(const char* label, std::string& value, const char* hint = nullptr, float width = -1,
               ImGuiInputTextFlags flags = 0);
bool searchInput(const char* label, std::string& value, const char* hint = nullptr, float width = -1);
bool sliderInt(const char* label, int* value, int min, int max, const char* format = "%d", float width = -1);
bool sliderFloat(const char* label, float* value, float min, float max, const char* format = "%.2f",
                 float width = -1, bool logarithmic = false);
void spinner(float radius, float thickness, ImU32 colour = 0);
void progressBar(float fraction, ImVec2 size = ImVec2(0, 0), bool indeterminate = false);
void chip(const char* text, const ImVec4& colour, bool filled = false);
float chipWidth(const char* text);
void image(const Images::Texture* texture, ImVec2 size, float rounding = 0,
           const ImVec4& placeholder = ImVec4(0, 0, 0, 0), const char* placeholderGlyph = nullptr);

// Layout, text and modals
void pageHeader(const char* title, const char* subtitle = nullptr);
void sectionTitle(const char* text);
void textMuted(const char* fmt, ...) IM_FMTARGS(1);
void textDim(const char* fmt, ...) IM_FMTARGS(1);
void textMutedWrapped(const std::string& text);
void textColored(const char* text, const ImVec4& colour, float fontSize = 0);
// One line cut with an ellipsis at width; the whole text shows in a tooltip then.
void textClipped(const std::string& text, float width, const ImVec4& colour = ImVec4(0, 0, 0, 0));
void textLines(const std::string& text, float width, int maxLines, const ImVec4& colour = ImVec4(0, 0, 0, 0));
void separator(float spacing = 8);
void sameLineOrWrap(float nextWidth, float spacing = -1);
// Puts the next control (width wide) at the right end of the current line, or
// at the start of a new line when it would cover what the line holds (false).
bool sameLineRightOrWrap(float nextWidth, float spacing = -1);
// The spacing SameLine(0, spacing) adds: the style's item spacing for -1.
float itemSpacing(float spacing = -1);
// The width an item at the cursor may take so that sameLineRightOrWrap(rightWidth,
// spacing) after it still keeps the line.
float roomLeftOf(float rightWidth, float spacing = -1);
// Width of items side by side with the given spacing (-1: the style's).
float rowWidth(std::initializer_list<float> widths, float spacing = -1);
bool segmented(const char* id, const std::vector<std::string>& labels, int* index, float height = 0);
float segmentedWidth(const std::vector<std::string>& labels);
bool pill(const char* label, bool selected);
float pillWidth(const char* label);
bool link(const char* text);
void tooltip(const char* text);
void emptyState(const char* glyph, const char* title, const char* hint = nullptr);
bool beginModal(const char* id, bool* open, ImVec2 size);
void endModal();
bool confirmModal(const char* id, bool* open, const char* title, const std::string& message,
                  const char* confirmLabel, bool danger);
bool combo(const char* id, int* index, const std::vector<std::string>& items, float width = 0,
           bool searchable = false);

// Seconds the pointer must rest on an item before its tooltip shows (ImGui's
// short hover delay, which 1.86 lacks).
inline constexpr float kHoverDelayShort = 0.15f;
// True when the last item has been hovered for at least delay seconds; while
// waiting it keeps frames coming so the tooltip appears without other input.
bool itemHoveredFor(float delay);

} // namespace mc::ui
