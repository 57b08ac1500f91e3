/*
 * Builds the worlds tab's texts and runs its listings away from the UI thread. loadWorlds takes a
 * new gen, a pool worker deletes the given world if there is one and then reads the folder, and
 * the result returns through postToMain. There it is stored only if gen has not moved since, and
 * resetWorlds moves the same counter. The worker itself reads and writes no field of the list.
 */
#include "pages/details_worlds.h"

#include <exception>
#include <utility>

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "core/files/file_names.h"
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

std::string worldNotRemovedText(const std::string& levelName) {
    return "Мир «" + levelName + "» удалён не полностью: часть файлов осталась в папке";
}

void resetWorlds(WorldList& list) {
    list.worlds.clear();
    list.error.clear();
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
    // The task's captures are const inside the lambda; going through a shared pointer still allows
    // release() there, and a copy of the task would share the one hold.
    auto held = std::make_shared<own::Hold>(std::move(removal));
    ThreadPool::instance().enqueue([list, gen, gameDir, removeFirst = std::move(removeFirst), held] {
        std::string error;
        if (removeFirst) {
            const util::Removal removal = saves::remove(*removeFirst);
            if (!removal.gone) {
                log::warn("details", "Could not delete the world {} completely", removeFirst->path);
                error = worldNotRemovedText(removeFirst->levelName);
                for (const auto& mount : removal.mounts) error += ". " + util::mountLeftText(mount);
            }
        }
        // Given back once the deletion has ended, complete or not, and before the listing starts.
        held->release();
        std::optional<std::vector<saves::World>> found;
        try {
            found = saves::list(gameDir, true);
        } catch (...) {
            // A failed listing is added after a failed deletion's text, so both reasons reach the
            // page.
            const std::string text = userMessageLogged(std::current_exception(), "details", "listing worlds");
            error = error.empty() ? text : error + ". " + text;
        }
        // Without mutable the captures would be const and the moves below would copy the whole
        // world list.
        postToMain([list, gen, found = std::move(found), error = std::move(error)]() mutable {
            if (gen != list->gen) return;  // another instance, or a newer listing
            list->error = std::move(error);
            // an unreadable folder lists nothing, and keeps no rows of before either
            list->worlds = found ? std::move(*found) : std::vector<saves::World>{};
            list->loaded = true;
            list->loading = false;
            ui::requestFrames(3);
        });
    });
}

} // namespace mc::pages::details
