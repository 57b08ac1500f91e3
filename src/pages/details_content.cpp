/*
 * Keeps the list of an instance's content files, shared between the interface and pool tasks, and
 * turns it into rows and texts. A rescan takes a number and the current epoch under the lock; its
 * task then reads the folder, publishes the files and, if asked, looks them up and merges the
 * findings. Tasks report back through scanEnded and identifyEnded, which drop what belongs to
 * another list or was overtaken by a newer scan. ContentShown copies the list only when its
 * revision has moved. Deleting, switching and updating work on the disk and leave the shared list
 * to the caller.
 */
#include "pages/details_content.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/holds.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/plural.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "mods/identify.h"
#include "mods/scan.h"
#include "ui/lucide_icons.h"

namespace mc::pages::details {

using mods::LocalFile;

std::string addLabel(store::Kind kind) {
    if (kind == store::Mods) return "Добавить моды";
    if (kind == store::ShaderPacks) return "Добавить шейдеры";
    return "Добавить ресурспаки";
}

const char* emptyGlyph(store::Kind kind) { return kind == store::Mods ? ui::icon::puzzle : ui::icon::image; }

bool matchesFilter(const LocalFile& file, std::string_view filter) {
    if (filter.empty()) return true;
    return util::containsIgnoreCase(file.displayName(), filter) || util::containsIgnoreCase(file.fileName, filter);
}

// The rows are indices into this very vector, in its order, and mean nothing once the files are
// replaced.
std::vector<std::size_t> shownRows(const std::vector<LocalFile>& files, std::string_view filter) {
    std::vector<std::size_t> rows;
    rows.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        if (matchesFilter(files[i], filter)) rows.push_back(i);
    return rows;
}

int updateCount(const std::vector<LocalFile>& files) {
    int n = 0;
    for (const LocalFile& f : files) n += f.hasUpdate ? 1 : 0;
    return n;
}

// Five files with three enabled give "5 файлов, включено 3", followed by the lookup note while one
// is running.
std::string summaryLine(const std::vector<LocalFile>& files, bool identifying) {
    int enabled = 0;
    for (const LocalFile& f : files) enabled += f.enabled ? 1 : 0;
    return fmt::format("{}, включено {}{}",
                       util::countNoun(static_cast<std::int64_t>(files.size()), "файл", "файла", "файлов"), enabled,
                       identifying ? "  •  определение на Modrinth/CurseForge…" : "");
}

// The reason a file couldn't be read takes the place of its version and name.
std::string rowDetail(const LocalFile& file) {
    if (!file.unreadable.empty()) return file.unreadable;
    return file.version.empty() ? file.fileName : file.version + "  •  " + file.fileName;
}

std::string iconKey(const LocalFile& file) { return "modicon:" + file.sha1; }

// Cheap to call on each frame: without a new revision nothing is copied. The taken flag forces the
// first copy even if the revisions happen to match. New files make the rows stale, so filterBy has
// to run afterwards even with the same filter.
bool ContentShown::take(const ContentList& list) {
    if (taken && list.revision() == view.revision) return false;
    view = list.snapshot();
    taken = true;
    rowsStale = true;
    updates = updateCount(view.files);
    summary = summaryLine(view.files, view.identifying);
    return true;
}

void ContentShown::filterBy(std::string_view wanted) {
    if (!rowsStale && wanted == filter) return;
    filter = wanted;
    rows = shownRows(view.files, filter);
    rowsStale = false;
}

// ---- the shared list -------------------------------------------------------

ContentList::View ContentList::snapshot() const {
    // One lock for the whole view, so the files, flags and revision belong to the same moment. A
    // scan is under way while ended is behind started.
    std::lock_guard lock(filesMutex);
    return View{files, loadedKind_, ended < started, identifyRuns > 0,
                updateCheckError, lookupError, scanError, changes.load()};
}

int ContentList::loadedKind() const {
    std::lock_guard lock(filesMutex);
    return loadedKind_;
}

bool ContentList::shows(const std::string& id, int kind) const {
    std::lock_guard lock(filesMutex);
    return loadedKind_ == kind && instanceId == id;
}

// Raising the epoch makes tasks still on their way bounce off when they report. The scan counters
// move up to started and not back to zero: after scan 7 the next is 8, which still counts as
// newer.
void ContentList::reset() {
    std::lock_guard lock(filesMutex);
    files.clear();
    loadedKind_ = -1;
    instanceId.clear();
    ++epoch;
    applied = ended = started;
    identifyRuns = 0;
    updateCheckError.clear();
    lookupError.clear();
    scanError.clear();
    edits.clear();
    ++changes;
}

void ContentList::replace(const std::string& oldFileName, const LocalFile& file) {
    std::lock_guard lock(filesMutex);
    for (LocalFile& f : files)
        if (f.fileName == oldFileName) {
            f = file;
            break;
        }
    // A running scan may have read the folder before this change and would bring the old entry
    // back. The edit is kept with the newest scan number it concerns: noted during scan 5, it is
    // applied to the result of 5 but not of 6, which starts later.
    if (ended < started) edits.push_back({started, oldFileName, file});
    ++changes;
}

// A null result means the scan failed. Scans may finish in any order, so a result counts only if
// its number is above the last one applied.
void ContentList::scanEnded(std::uint64_t taskEpoch, std::uint64_t gen, std::vector<LocalFile>* result,
                            const std::string& error) {
    std::lock_guard lock(filesMutex);
    if (taskEpoch != epoch) return;
    if (!result && gen > applied && !error.empty()) {
        // what could not be read is not shown as what was there before, nor as nothing
        files.clear();
        scanError = error;
        applied = gen;
    }
    if (result && gen > applied) {
        scanError.clear();
        // Replayed in the order they were made, so a file renamed from A to B and then from B to C
        // ends up as C.
        for (const Edit& e : edits)
            if (gen <= e.newestScan)
                for (LocalFile& f : *result)
                    if (f.fileName == e.oldFileName) {
                        f = e.file;
                        break;
                    }
        files = std::move(*result);
        applied = gen;
        // Results of these or older scans will be refused from now on, so the edits have nothing
        // left to correct.
        std::erase_if(edits, [&](const Edit& e) { return e.newestScan <= applied; });
    }
    // If scan 4 ends before scan 3, ended goes straight to 4 and stays there when 3 arrives.
    if (gen > ended) ended = gen;
    ++changes;
}

// False means the list has moved on to other files, and the lookup is then not started. After
// true, identifyEnded must follow on every path, or the list would say it is identifying forever.
bool ContentList::beginIdentify(std::uint64_t taskEpoch) {
    std::lock_guard lock(filesMutex);
    if (taskEpoch != epoch) return false;
    ++identifyRuns;
    ++changes;
    return true;
}

void ContentList::identifyEnded(std::uint64_t taskEpoch, std::uint64_t gen, const std::vector<LocalFile>* result,
                                bool checkedUpdates, const std::string& checkError, const std::string& lookupFailure) {
    std::lock_guard lock(filesMutex);
    if (taskEpoch != epoch) return;
    // Stored even when the files themselves were overtaken; an empty text clears the earlier
    // error. Runs that didn't check for updates leave it alone.
    if (checkedUpdates) updateCheckError = checkError;
    if (result && gen > identified) {
        mergeIdentified(files, *result);
        lookupError = lookupFailure;
        identified = gen;
    }
    if (identifyRuns > 0) --identifyRuns;
    ++changes;
}

// Static with a shared_ptr, because the task must keep the list alive after the page has dropped
// it. Rescanning the same folder leaves the old files on view until the new ones arrive.
void ContentList::rescan(const std::shared_ptr<ContentList>& list, const Instance& instance, store::Kind kind,
                         bool identify, bool checkUpdates) {
    std::uint64_t taskEpoch = 0, gen = 0;
    {
        std::lock_guard lock(list->filesMutex);
        if (list->loadedKind_ != kind || list->instanceId != instance.id) {
            // another list from now on: whatever is still on its way belongs to the old one
            list->files.clear();
            list->edits.clear();
            ++list->epoch;
            list->applied = list->ended = list->identified = list->started;
            list->identifyRuns = 0;
            list->updateCheckError.clear();
            list->lookupError.clear();
            list->scanError.clear();
        }
        list->loadedKind_ = kind;
        list->instanceId = instance.id;
        taskEpoch = list->epoch;
        // The number and the epoch are taken under one lock, so they always describe the same
        // list.
        gen = ++list->started;
        ++list->changes;  // scanning from now on
    }
    const std::string loader = kind == store::Mods ? instance.loaderType : std::string();
    // Everything the task needs is copied here, since the instance reference may be gone when it
    // runs.
    ThreadPool::instance().enqueue([list, id = instance.id, dir = instance.gameDir(), version = instance.mcVersion,
                                    loader, kind, identify, checkUpdates, taskEpoch, gen] {
        std::vector<LocalFile> found;
        try {
            found = mods::scan(dir, kind);
        } catch (...) {
            // the flag must not stay set: the list would spin for as long as the page lives
            const std::string why = userMessageLogged(std::current_exception(), "details", "content scan");
            list->scanEnded(taskEpoch, gen, nullptr, why);
            wakeMainThread();
            return;
        }
        // counted as identifying before the files show, so no check can be asked in between
        if (!identify || found.empty() || !list->beginIdentify(taskEpoch)) {
            // nothing to look up is an answer too: an earlier failure no longer stands
            if (checkUpdates && found.empty()) list->identifyEnded(taskEpoch, gen, nullptr, true);
            list->scanEnded(taskEpoch, gen, &found);
            wakeMainThread();
            return;
        }
        std::vector<LocalFile> shown = found;  // found goes on to the repositories
        // The files are shown before the slow lookup, whose findings are merged in later.
        list->scanEnded(taskEpoch, gen, &shown);
        wakeMainThread();
        try {
            const mods::Identified outcome = mods::identify(found, version, loader, checkUpdates, false);
            // the cache is written like any other file of the instance: held, and only while it is there
            std::string refusal;
            const own::Hold hold = app::holds::takeNow(app::holds::changeFile(id, store::folderFor(kind)),
                                                       "Определение файлов", refusal);
            // Without the hold only the stored copy is skipped; the list on screen still gets the
            // findings.
            if (hold.empty())
                log::info("details", "Identification of {} not kept: {}", dir, refusal);
            else
                mods::rememberIdentified(found);
            list->identifyEnded(taskEpoch, gen, &found, checkUpdates, outcome.updateCheckError, outcome.lookupError);
        } catch (const std::exception& e) {
            log::error("details", "Content identification in {} failed: {}", dir, e.what());
            const std::string why = checkUpdates ? userMessage(std::current_exception()) : std::string();
            // A null result leaves the files as the scan found them but still ends the run.
            list->identifyEnded(taskEpoch, gen, nullptr, checkUpdates, why);
        }
        wakeMainThread();
    });
}

// Only what came from the lookup is copied, so a rename or a switch made meanwhile isn't undone.
// The hash is part of the key: a file whose contents have changed doesn't get the findings of the
// old one.
void mergeIdentified(std::vector<LocalFile>& current, const std::vector<LocalFile>& identified) {
    std::map<std::pair<std::string, std::string>, const LocalFile*> byKey;
    for (const LocalFile& f : identified) byKey[{mods::indexKey(f), f.sha1}] = &f;
    for (LocalFile& f : current) {
        const auto it = byKey.find({mods::indexKey(f), f.sha1});
        if (it == byKey.end()) continue;
        const LocalFile& r = *it->second;
        f.projectId = r.projectId;
        f.remoteTitle = r.remoteTitle;
        f.iconUrl = r.iconUrl;
        f.source = r.source;
        f.latestVersion = r.latestVersion;
        f.updateUrl = r.updateUrl;
        f.updateFileName = r.updateFileName;
        f.updateSha1 = r.updateSha1;
        f.hasUpdate = r.hasUpdate;
    }
}

// Each file is held on its own and released before the next. A busy file is passed over, and the
// first holder's name is returned; files that were tried and failed go to failed, which may be
// null.
std::optional<std::string> applyToFiles(const std::string& instanceId, const std::vector<LocalFile>& files,
                                        const std::set<std::string>& selection, BulkAction action,
                                        std::vector<std::string>* failed) {
    std::optional<std::string> skipped;
    for (const LocalFile& f : files) {
        if (!selection.count(f.fileName)) continue;
        std::string holder;
        const own::Hold hold =
            own::tryTakeOrNull(app::holds::changeMod(instanceId, f).list, "Изменение " + f.fileName, &holder);
        if (hold.empty()) {
            if (!skipped) skipped = holder;
            continue;
        }
        bool done = true;
        std::string why;
        if (action == BulkAction::Delete) {
            done = removeFile(f);
        } else {
            LocalFile copy = f;
            // A file already in the wanted state counts as done and isn't touched.
            done = copy.enabled == (action == BulkAction::SwitchOn) ||
                   copy.setEnabled(action == BulkAction::SwitchOn, &why);
        }
        if (!done) {
            log::warn("details", "Could not {} {}", action == BulkAction::Delete ? "delete" : "switch", f.path);
            if (failed) failed->push_back(failedName(f.fileName, why));
        }
    }
    return skipped;
}

std::string failedName(const std::string& fileName, const std::string& why) {
    return why.empty() ? fileName : fileName + " (" + why + ")";
}

std::string actionFailedText(BulkAction action, const std::vector<std::string>& names) {
    if (names.empty()) return {};
    const char* verb = action == BulkAction::Delete      ? "удалить"
                       : action == BulkAction::SwitchOff ? "выключить"
                                                         : "включить";
    return std::string("Не удалось ") + verb + ": " + util::join(names, ", ");
}

bool removeFile(const LocalFile& file) {
    if (file.remove()) return true;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link with a missing target still counts as
    // present.
    return !std::filesystem::exists(std::filesystem::symlink_status(file.path, ec)) && !ec;
}

// Works on its own copy of the files. Cancelling is noticed between files and thrown, so one
// already started is finished and earlier updates stay. An exception from an update also ends the
// run.
int updateAll(std::vector<LocalFile> files, Job& job) {
    int updated = 0;
    for (LocalFile& f : files) {
        if (job.cancelRequested()) throw CancelledError();
        if (!f.hasUpdate) continue;
        job.setStatus(f.displayName());
        job.setProgress(static_cast<float>(updated) / static_cast<float>(files.size()));
        wakeMainThread();
        f.applyUpdate();
        ++updated;
    }
    return updated;
}

} // namespace mc::pages::details
