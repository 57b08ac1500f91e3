// Widgets driven headlessly: clicks by label through the widget registry.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/decimal_format.h"
#include "support/ui/harness.h"
#include "ui/keys.h"
#include "ui/motion.h"
#include "ui/widgets.h"

namespace {

using mc::test::ui::Harness;

TEST(Widgets, ButtonClicksOnReleaseAndDisabledNever) {
    Harness h;
    int clicks = 0, disabledClicks = 0;
    bool down = false;
    auto draw = [&] {
        if (mc::ui::button("Удалить##row1", mc::ui::Danger)) ++clicks;
        if (mc::ui::button("Скачать", mc::ui::Primary, ImVec2(0, 0), nullptr, true)) ++disabledClicks;
        down = ImGui::IsMouseDown(0);
    };
    h.frame(draw);
    auto del = h.widgets().find("Удалить");
    ASSERT_TRUE(del);
    EXPECT_TRUE(del->enabled);
    h.moveTo(del->centre(), draw);
    h.mouseDown(draw);
    EXPECT_TRUE(down);
    EXPECT_EQ(clicks, 0);  // not on press
    h.mouseUp(draw);
    EXPECT_EQ(clicks, 1);

    auto dl = h.widgets().find("Скачать");
    ASSERT_TRUE(dl);
    EXPECT_FALSE(dl->enabled);
    h.click(dl->centre(), draw);
    EXPECT_EQ(disabledClicks, 0);
    EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);  // no hand on a disabled button
}

TEST(Widgets, ButtonSizes) {
    Harness h;
    float avail = 0, frameH = 0, iconW = 0;
    h.frame([&] {
        avail = ImGui::GetContentRegionAvail().x;
        frameH = ImGui::GetFrameHeight();
        iconW = ImGui::CalcTextSize("\xee\x85\x95").x;
        mc::ui::button("Во всю ширину", mc::ui::Outline, ImVec2(-1, 0));
        mc::ui::button("##onlyicon", mc::ui::Ghost, ImVec2(0, 0), "\xee\x85\x95");
        mc::ui::button("Фикс", mc::ui::Soft, ImVec2(120, 40));
    });
    const auto& all = h.widgets().lastFrame();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FLOAT_EQ(all[0].size().x, avail);
    EXPECT_FLOAT_EQ(all[0].size().y, frameH + 2);
    EXPECT_FLOAT_EQ(all[1].size().x, iconW + 28);  // no 8 px gap without text
    EXPECT_FLOAT_EQ(all[2].size().x, 120);
    EXPECT_FLOAT_EQ(all[2].size().y, 40);
}

TEST(Widgets, ToggleFlipsOnReleaseAndGlides) {
    Harness h;
    bool value = false;
    int flips = 0;
    auto draw = [&] {
        if (mc::ui::settingToggle("Звук", "Короткий звук при лопании пузырей", &value)) ++flips;
    };
    h.frame(draw);
    ASSERT_TRUE(h.clickLabel("Звук", draw));
    EXPECT_TRUE(value);
    EXPECT_EQ(flips, 1);
    bool animating = false;
    h.frame([&] { draw(); animating = mc::ui::isAnimating(); });
    EXPECT_TRUE(animating);  // the knob is still on its way
}

TEST(Widgets, ListItemClippedDoesNothing) {
    Harness h;
    bool hovered = true, clicked = true;
    h.frame([&] {
        ImGui::Dummy(ImVec2(10, 3000));  // far below the visible area
        clicked = mc::ui::listItem("row", ImVec2(-1, 0), false, &hovered);
    });
    EXPECT_FALSE(clicked);
    EXPECT_FALSE(hovered);
    // it is still reported (so a layout check sees it), but outside what its window shows
    const auto clippedRow = h.widgets().find("row");
    ASSERT_TRUE(clippedRow);
    ASSERT_FALSE(clippedRow->windows.empty());
    EXPECT_GE(clippedRow->min.y, clippedRow->windows.front().clip.w);

    int clicks = 0;
    auto visible = [&] {
        if (mc::ui::listItem("row2", ImVec2(-1, 0), false, &hovered)) ++clicks;
        ImGui::Button("Открыть");  // a button on the row still takes its clicks
    };
    h.frame(visible);
    auto row = h.widgets().find("row2");
    ASSERT_TRUE(row);
    EXPECT_FLOAT_EQ(row->size().y, 56);
    h.click(row->centre(), visible);
    EXPECT_EQ(clicks, 1);
}

// UV range of the vertices drawn with the given texture.
std::pair<ImVec2, ImVec2> uvRange(ImDrawData* dd, ImTextureID tex) {
    ImVec2 lo(2, 2), hi(-1, -1);
    for (int l = 0; l < dd->CmdListsCount; ++l) {
        const ImDrawList* list = dd->CmdLists[l];
        for (const auto& cmd : list->CmdBuffer) {
            if (cmd.TextureId != tex) continue;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[int(cmd.IdxOffset + i)] + int(cmd.VtxOffset)];
                lo = ImVec2(std::min(lo.x, v.uv.x), std::min(lo.y, v.uv.y));
                hi = ImVec2(std::max(hi.x, v.uv.x), std::max(hi.y, v.uv.y));
            }
        }
    }
    return {lo, hi};
}

TEST(Widgets, ImageCropsToTheBoxAndShowsPlaceholder) {
    Harness h;
    mc::ui::Images::Texture wide;
    wide.id = 77;
    wide.width = 200;
    wide.height = 100;
    h.frame([&] { mc::ui::image(&wide, ImVec2(50, 50)); });
    auto [lo, hi] = uvRange(h.drawData(), reinterpret_cast<ImTextureID>(std::uintptr_t(77)));
    EXPECT_NEAR(lo.x, 0.25f, 1e-5);
    EXPECT_NEAR(hi.x, 0.75f, 1e-5);
    EXPECT_NEAR(lo.y, 0.0f, 1e-5);
    EXPECT_NEAR(hi.y, 1.0f, 1e-5);

    mc::ui::Images::Texture tall = wide;
    tall.width = 100;
    tall.height = 400;
    h.frame([&] { mc::ui::image(&tall, ImVec2(100, 200)); });
    std::tie(lo, hi) = uvRange(h.drawData(), reinterpret_cast<ImTextureID>(std::uintptr_t(77)));
    EXPECT_NEAR(lo.y, 0.25f, 1e-5);
    EXPECT_NEAR(hi.y, 0.75f, 1e-5);

    mc::ui::Images::Texture pending;  // id still 0: the placeholder, drawn from the font atlas only
    pending.width = 10;
    pending.height = 10;
    h.frame([&] { mc::ui::image(&pending, ImVec2(64, 64), 8, ImVec4(0, 0, 0, 0), "\xee\x83\xb9"); });
    for (int l = 0; l < h.drawData()->CmdListsCount; ++l)
        for (const auto& cmd : h.drawData()->CmdLists[l]->CmdBuffer)
            EXPECT_EQ(cmd.TextureId, ImGui::GetIO().Fonts->TexID);
}

TEST(Widgets, ProgressBarEasesAndClamps) {
    Harness h;
    float fraction = 0.2f, eased = -1;
    auto draw = [&] {
        ImGui::PushID("job1");
        mc::ui::progressBar(fraction);
        eased = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("##progress"), -1);
        ImGui::PopID();
    };
    h.frame(draw);
    EXPECT_FLOAT_EQ(eased, 0.2f);  // first sight starts on the value
    fraction = 0.8f;
    h.frame(draw);
    EXPECT_NEAR(eased, 0.2f + 0.6f * (10.0f / 60.0f), 1e-4);
    fraction = 1.7f;
    h.frames(200, draw);
    EXPECT_FLOAT_EQ(eased, 1.0f);
    bool animating = false;
    h.frame([&] { mc::ui::progressBar(-1); animating = mc::ui::isAnimating(); });
    EXPECT_TRUE(animating);  // the indeterminate sweep keeps frames coming
}

TEST(Widgets, TextLinesAndClipping) {
    Harness h;
    struct Case {
        const char* text;
        int maxLines;
        float width;
        int lines;
    };
    const Case cases[] = {
        {"a\nb\nc", 2, 400, 2},       // a, then "b c" clipped on one line
        {"\n\n  a\nb", 5, 400, 2},    // leading blank lines skipped
        {" \n \n  ", 3, 400, 0},      // only spaces and line feeds
        {"a\nb\nc", 0, 400, 0},
        {"one two three four five six seven eight nine ten", 3, 60, 3},
        {"short", 3, 400, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        float used = 0, pitch = 0;
        h.frame([&] {
            pitch = ImGui::GetTextLineHeightWithSpacing();
            const float y0 = ImGui::GetCursorPosY();
            mc::ui::textLines(c.text, c.width, c.maxLines);
            used = ImGui::GetCursorPosY() - y0;
        });
        EXPECT_NEAR(used, pitch * float(c.lines), 0.01f);
    }
    float taken = 0, lineH = 0;
    h.frame([&] {
        lineH = ImGui::GetTextLineHeight();
        mc::ui::textClipped("коротко", 300);
        taken = ImGui::GetItemRectSize().x;
    });
    EXPECT_FLOAT_EQ(taken, 300);  // always the full width
    EXPECT_GT(lineH, 0);
}

TEST(Widgets, SegmentedSelectsAndParksIndicator) {
    Harness h;
    int index = -1, clicks = 0;
    const std::vector<std::string> labels{"Все", "Моды", "Шейдеры"};
    auto draw = [&] {
        if (mc::ui::segmented("kind", labels, &index)) ++clicks;
    };
    h.frame(draw);
    ASSERT_TRUE(h.clickLabel("Моды", draw));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(clicks, 1);
    ASSERT_TRUE(h.clickLabel("Моды", draw));  // the selected one still reports
    EXPECT_EQ(clicks, 2);
}

TEST(Widgets, ComboFiltersInCyrillic) {
    Harness h;
    int index = 7, picks = 0;  // outside the items: "—"
    const std::vector<std::string> items{"Москва", "Санкт-Петербург", "Мурманск", "Омск"};
    auto draw = [&] {
        if (mc::ui::combo("city", &index, items, 0, true)) ++picks;
    };
    h.frame(draw);
    ASSERT_TRUE(h.widgets().find("—", "combo"));
    ASSERT_TRUE(h.clickLabel("—", draw));
    h.frame(draw);
    EXPECT_EQ(h.widgets().count("Мурманск"), 1);
    h.type("МС", draw);  // capital Cyrillic matches lower case
    h.frame(draw);
    std::vector<std::string> shown;
    for (const auto& w : h.widgets().lastFrame())
        if (w.kind == "option") shown.push_back(w.label);
    EXPECT_EQ(shown, (std::vector<std::string>{"Омск"}));
    h.type("zz", draw);
    h.frame(draw);
    EXPECT_FALSE(h.widgets().find("Омск"));  // no match: an empty list
    for (int i = 0; i < 4; ++i) h.key(mc::ui::keys::Backspace, draw);
    h.frame(draw);
    ASSERT_TRUE(h.widgets().find("Санкт-Петербург"));  // cleared: everything again
    ASSERT_TRUE(h.clickLabel("Санкт-Петербург", draw));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(picks, 1);
}

TEST(Widgets, ModalClosesOnEscapeAndFromCaller) {
    Harness h;
    bool open = true, showing = false;
    auto draw = [&] {
        showing = false;
        if (mc::ui::beginModal("Настройки", &open, ImVec2(5000, 0))) {
            showing = true;
            ImGui::TextUnformatted("Тело");
            mc::ui::endModal();
        }
    };
    h.frames(2, draw);
    EXPECT_TRUE(showing);
    h.key(mc::ui::keys::Escape, draw);
    EXPECT_FALSE(open);
    h.frames(2, draw);
    EXPECT_FALSE(showing);

    open = true;
    h.frames(2, draw);
    EXPECT_TRUE(showing);
    ImVec2 size;
    h.frame([&] {
        if (mc::ui::beginModal("Настройки", &open, ImVec2(5000, 0))) {
            size = ImGui::GetWindowSize();
            mc::ui::endModal();
        }
    });
    EXPECT_FLOAT_EQ(size.x, 1280 - 40);  // cut to the work area
    open = false;  // the caller clears the flag: gone on the next frame
    h.frames(2, draw);
    EXPECT_FALSE(showing);
}

TEST(Widgets, ConfirmModal) {
    Harness h;
    bool open = true;
    int confirmed = 0;
    auto draw = [&] {
        if (mc::ui::confirmModal("del", &open, "Удалить сборку?", "Папка сборки будет удалена.", "Удалить", true))
            ++confirmed;
    };
    h.frames(2, draw);
    ASSERT_TRUE(h.clickLabel("Отмена", draw));
    EXPECT_FALSE(open);
    EXPECT_EQ(confirmed, 0);
    h.frames(2, draw);

    open = true;
    h.frames(2, draw);
    ASSERT_TRUE(h.clickLabel("Удалить", draw));
    EXPECT_EQ(confirmed, 1);
    EXPECT_FALSE(open);
    h.frames(3, draw);
    EXPECT_EQ(confirmed, 1);
}

TEST(Widgets, SecondModalWaitsForTheFirst) {
    Harness h;
    bool first = true, second = true, firstShowing = false, secondShowing = false;
    auto draw = [&] {
        firstShowing = secondShowing = false;
        if (mc::ui::beginModal("first", &first, ImVec2(300, 0))) {
            firstShowing = true;
            mc::ui::endModal();
        }
        if (mc::ui::beginModal("second", &second, ImVec2(300, 0))) {
            secondShowing = true;
            mc::ui::endModal();
        }
    };
    h.frames(2, draw);
    EXPECT_TRUE(firstShowing);
    EXPECT_FALSE(secondShowing);
    EXPECT_TRUE(second);  // still asked for
    first = false;
    h.frames(3, draw);
    EXPECT_TRUE(secondShowing);
}

TEST(Widgets, AutoHeightCardSettlesOnItsContent) {
    Harness h;
    ImVec2 size;
    bool animating = false;
    auto draw = [&] {
        mc::ui::beginCard("card", ImVec2(300, 0), false, 16);
        ImGui::Dummy(ImVec2(100, 50));
        mc::ui::endCard();
        size = ImGui::GetItemRectSize();
        animating = mc::ui::isAnimating();
    };
    h.frame(draw);
    EXPECT_TRUE(animating);  // measured for the first time
    h.frames(2, draw);
    EXPECT_FLOAT_EQ(size.y, 16 + 50 + 16);
    EXPECT_FALSE(animating);  // settled: the loop may go idle
}

TEST(Widgets, TooltipAfterShortHoverDelay) {
    Harness h;
    h.dt = 0.05f;
    bool shown = false;
    auto draw = [&] {
        ImGui::Button("Справка");
        shown = mc::ui::itemHoveredFor(mc::ui::kHoverDelayShort);
    };
    h.frame(draw);
    auto b = h.widgets().lastFrame();
    h.frame(draw);
    ImVec2 at;
    h.frame([&] { ImGui::Button("Справка"); at = ImGui::GetItemRectMin(); });
    h.moveTo(ImVec2(at.x + 5, at.y + 5), draw);
    EXPECT_FALSE(shown);
    h.frames(5, draw);
    EXPECT_TRUE(shown);
}

} // namespace

namespace {

TEST(Widgets, StillPageGoesIdle) {
    Harness h;
    bool on = true, open = true;
    int seg = 0, idx = 1;
    std::string text = "abc";
    const std::vector<std::string> labels{"Один", "Два"};
    bool animating = true;
    auto draw = [&] {
        mc::ui::pageHeader("Заголовок", "Подзаголовок");
        mc::ui::button("Кнопка", mc::ui::Primary);
        mc::ui::settingToggle("Переключатель", "Описание", &on);
        mc::ui::beginCard("c", ImVec2(0, 0));
        mc::ui::textInput("##t", text, "Подсказка");
        mc::ui::segmented("s", labels, &seg);
        mc::ui::combo("k", &idx, labels);
        mc::ui::progressBar(0.5f);
        mc::ui::endCard();
        if (mc::ui::beginModal("m", &open, ImVec2(300, 0))) {
            ImGui::TextUnformatted("Окно");
            mc::ui::endModal();
        }
        animating = mc::ui::isAnimating();
    };
    h.moveTo(ImVec2(5, 5), draw);
    h.frames(10, draw);
    const auto requests = mc::ui::frameRequestCount();
    h.frames(30, draw);
    EXPECT_FALSE(animating);  // nothing moves: the loop may wait for events
    EXPECT_EQ(mc::ui::frameRequestCount(), requests);
}

} // namespace

namespace slider {

// Whether the window's draw list holds a quad of that glyph of the current font.
bool drawsGlyph(ImWchar c) {
    const ImFontGlyph* g = ImGui::GetFont()->FindGlyphNoFallback(c);
    if (!g) return false;
    for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer)
        if (v.uv.x == g->U0 && v.uv.y == g->V0) return true;
    return false;
}

// The slider shows its number with the decimal comma, never printf's point,
// and a dragged value is stored as rounded as it is shown.
TEST(Widgets, SliderFloatShowsTheCommaAndStoresWhatItShows) {
    Harness h;
    float speed = 1.0f;
    bool comma = false, point = false;
    auto draw = [&] {
        mc::ui::sliderFloat("##spd", &speed, 0.3f, 3.0f, "%.1fx", 300);
        comma = drawsGlyph(',');
        point = drawsGlyph('.');
    };
    h.frames(2, draw);
    EXPECT_TRUE(comma);
    EXPECT_FALSE(point);

    const auto s = h.widgets().find("", "slider");
    ASSERT_TRUE(s);
    h.click(ImVec2(s->min.x + s->size().x * 0.37f, s->centre().y), draw);
    EXPECT_NE(speed, 1.0f);
    EXPECT_GE(speed, 0.3f);
    EXPECT_LE(speed, 3.0f);
    EXPECT_FLOAT_EQ(speed * 10, std::round(speed * 10)) << speed;
}

// GLFW key codes the harness maps to ImGui's navigation
constexpr int kSpace = 32, kEnter = 257, kEscape = 256, kRight = 262, kLeft = 263, kDown = 264;

// A rounded slider steps by at least its shown unit from the keyboard, both
// ways, and stops at its ends: ImGui's own step is a share of the range, which
// rounding to the shown unit would undo.
TEST(Widgets, RoundedSliderStepsByItsShownUnitFromTheKeyboard) {
    struct Case {
        float min, max, start;
        const char* format;
        bool logarithmic, exact;  // exact: every press one unit, no more
    };
    for (const Case& c : {Case{0.3f, 3.0f, 1.0f, "%.1fx", false, true},  // a share of the range is under the unit
                          Case{0, 100, 50, "%.0f%%", false, true},       // a share of the range is the unit itself
                          Case{0.1f, 30.0f, 0.5f, "раз в %.1f с", true, false}}) {
        SCOPED_TRACE(c.format);
        Harness h;
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as the App's window sets it
        float v = c.start;
        auto draw = [&] {
            mc::ui::button("Выше");
            mc::ui::sliderFloat("##v", &v, c.min, c.max, c.format, 300, c.logarithmic);
        };
        h.frames(2, draw);
        // the keyboard's way in: Down from the button above, Space hands the arrows to the slider
        h.key(kDown, draw);
        h.key(kSpace, draw);
        const double unit = mc::util::formatUnit(c.format);
        for (const int direction : {+1, -1}) {
            const float end = direction > 0 ? c.max : c.min;
            for (int press = 0; v != end && press < 400; ++press) {
                const float was = v;
                h.key(direction > 0 ? kRight : kLeft, draw);
                const double step = (v - was) * direction;
                if (c.exact)
                    EXPECT_NEAR(step, unit, unit * 1e-3) << was;
                else
                    EXPECT_GE(step, unit * 0.999) << was;
                EXPECT_FLOAT_EQ(v, static_cast<float>(mc::util::roundToFormat(c.format, v))) << "as shown";
                if (step <= 0) break;
            }
            EXPECT_EQ(v, end);
            h.key(direction > 0 ? kRight : kLeft, draw);  // at the end it stays
            EXPECT_EQ(v, end);
        }
    }
}

// Ctrl+click (or Enter on the focused slider) turns it into a field holding
// the value with the decimal comma; what is typed, with a comma or a point,
// is stored as the slider shows it and within its range; Escape restores.
TEST(Widgets, RoundedSliderTakesATypedValue) {
    struct Case {
        const char* typed;
        int closeKey;
        float stored;
        bool byEnter = false;
    };
    const Case cases[] = {
        {"2,5", kEnter, 2.5f},  {"2.5", kEnter, 2.5f}, {"1,26", kEnter, 1.3f}, {"7", kEnter, 3.0f},
        {"-1", kEnter, 0.3f},   {"abc", kEnter, 1.0f}, {"2,5", kEscape, 1.0f}, {"0,7", kEnter, 0.7f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Harness h;
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        float speed = 1.0f;
        bool comma = false, point = false;
        auto draw = [&] {
            mc::ui::sliderFloat("##spd", &speed, 0.3f, 3.0f, "%.1fx", 300);
            comma = slider::drawsGlyph(',');
            point = slider::drawsGlyph('.');
        };
        h.frames(2, draw);
        const auto s = h.widgets().find("", "slider");
        ASSERT_TRUE(s);
        if (c.byEnter) {
            h.key(kDown, draw);  // shows the keyboard focus on the only control
            h.key(kEnter, draw);
        } else {
            h.click(s->centre(), draw, true);
            EXPECT_EQ(speed, 1.0f) << "a Ctrl+click types, it does not drag";
        }
        h.frame(draw);
        EXPECT_TRUE(comma) << "the field holds 1,0";
        EXPECT_FALSE(point);
        h.type(c.typed, draw);  // the whole value is selected: typing replaces it
        h.key(c.closeKey, draw);
        h.frames(2, draw);
        EXPECT_FLOAT_EQ(speed, c.stored);
        EXPECT_FALSE(ImGui::IsAnyItemActive()) << "the field is closed";
    }
}

} // namespace slider
