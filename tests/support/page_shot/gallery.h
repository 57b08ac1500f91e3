#pragma once
// Pages the page-shot tool can render.

#include <functional>
#include <map>
#include <string>

namespace mc::test::ui {

// Every widget of the toolkit on one page.
void drawGallery();

// Page name -> draw function (called inside the full-window root, every frame).
const std::map<std::string, std::function<void()>>& shotPages();

} // namespace mc::test::ui
