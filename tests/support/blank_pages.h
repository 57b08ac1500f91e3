#pragma once
// Page tables for an App under test: every page draws nothing, except the one
// whose real factory the test hands in.

#include <memory>

#include "app/page.h"

namespace mc::test {

class BlankPage : public PageBase {
public:
    void draw(App&) override {}
};

inline PageFactories blankPages() {
    PageFactories f{};
    f.fill([]() -> std::unique_ptr<PageBase> { return std::make_unique<BlankPage>(); });
    return f;
}

inline PageFactories onlyPage(int index, PageFactory real) {
    PageFactories f = blankPages();
    f[static_cast<std::size_t>(index)] = real;
    return f;
}

} // namespace mc::test
