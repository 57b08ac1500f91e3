#include "pages/details_worlds.h"

#include <exception>
#include <utility>

#include "core/file_names.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/text.h"
#include "core/thread_pool.h"
#include "ui/motion.h"

namespace mc::pages::details {

std::string worldDetail(const saves::World& world) {
    std::string text = world.gameMode;
    if (!world.version.empty()) text += "  •  " + world.version;
    return text + "  •  " + util::formatSize(world.sizeBytes) + "  •  " + util::formatDate(world.lastPlayed);
}

// A name that takes all 255 bytes still leaves room for ".zip".
std::string exportFileName(const std::string& levelName) { return util::fitName(util::sanitizeFileName(levelName), ".zip"); }

std::string deleteWorldMessage(const std::string& levelName) {
    return "Мир «" + levelName + "» будет удалён без возможности восстановления.";
}

void resetWorlds(WorldList& list) {
    list.worlds.clear();
    list.loaded = false;
    list.loading = false;
    list.instanceId.clear();
    ++list.gen;
}

void loadWorlds(const std::shared_ptr<WorldList>& list, const std::string& instanceId,
                const std::filesystem::path& gameDir, std::optional<saves::World> removeFirst, own::Hold removal) {
    const std::uint64_t gen = ++list->gen;
    list->instanceId = instanceId;
    list->loading = true;
    auto held = std::make_shared<own::Hold>(std::move(removal));
    ThreadPool::instance().enqueue([list, gen, gameDir, removeFirst = std::move(removeFirst), held] {
        if (removeFirst) saves::remove(*removeFirst);
        held->release();
        std::optional<std::vector<saves::World>> found;
        try {
            found = saves::list(gameDir, true);
        } catch (const std::exception& e) {
            log::error("details", "Listing the worlds of {} failed: {}", gameDir, e.what());
        }
        postToMain([list, gen, found = std::move(found)]() mutable {
            if (gen != list->gen) return;  // another instance, or a newer listing
            if (found) list->worlds = std::move(*found);
            list->loaded = true;
            list->loading = false;
            ui::requestFrames(3);
        });
    });
}

} // namespace mc::pages::details
