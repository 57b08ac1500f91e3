#pragma once
// The content tabs of the instance details page without ImGui: the texts of
// each kind, the filter, the list shared with the folder scans on the pool,
// the bulk actions and the update-all work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/jobs.h"
#include "instances/instance.h"
#include "mods/local_file.h"
#include "store/types.h"

namespace mc::pages::details {

// "Добавить моды", "Добавить ресурспаки", "Добавить шейдеры".
std::string addLabel(store::Kind kind);
// The empty list's glyph: a puzzle piece for mods, a picture for packs.
const char* emptyGlyph(store::Kind kind);
// An empty filter matches every file; else the display name or the file name
// must contain it, letter case aside.
bool matchesFilter(const mods::LocalFile& file, std::string_view filter);
// Positions in files of the rows the filter lets through.
std::vector<std::size_t> shownRows(const std::vector<mods::LocalFile>& files, std::string_view filter);
int updateCount(const std::vector<mods::LocalFile>& files);
// "N файлов, включено M", with the identification note while it runs.
std::string summaryLine(const std::vector<mods::LocalFile>& files, bool identifying);
// The row's second line: "<version>  •  <file>" or the file name alone.
std::string rowDetail(const mods::LocalFile& file);
// Where the icon read from a file's archive is kept: "modicon:<sha1>".
std::string iconKey(const mods::LocalFile& file);

// The files of one kind of one instance, shared between the page and the
// scans it starts. Every member is read and written under the mutex.
class ContentList {
public:
    struct View {
        std::vector<mods::LocalFile> files;
        int kind = -1;
        bool scanning = false;
        bool identifying = false;
        // Why the last update check asked for failed; empty when it ran.
        std::string updateCheckError;
        // Why the last identification told nothing (too many requests);
        // empty when the repositories answered.
        std::string lookupError;
        // Why the last scan could not read the folder (an unreadable "mods",
        // a file in its place): not an empty list. Empty when it read.
        std::string scanError;
        std::uint64_t revision = 0;  // the list's revision this view was taken at
    };
    View snapshot() const;
    // Changes with every change of the list or its flags: a page copies the
    // list again only when it moved.
    std::uint64_t revision() const { return changes.load(); }
    int loadedKind() const;
    // Whether the list is that of the instance's files of the kind.
    bool shows(const std::string& instanceId, int kind) const;
    // Forgets the list; results of scans already running are dropped.
    void reset();
    // A file switched on or off in place: the entry named oldFileName becomes file.
    void replace(const std::string& oldFileName, const mods::LocalFile& file);

    // Queues a scan of the instance's folder of the kind on the shared pool,
    // then, when asked, the identification on the repositories.
    static void rescan(const std::shared_ptr<ContentList>& list, const Instance& instance, store::Kind kind,
                       bool identify, bool checkUpdates);

private:
    friend struct ContentListProbe;  // tests end scans in an order of their choosing
    mutable std::mutex filesMutex;
    std::atomic<std::uint64_t> changes{0};  // bumped under the mutex
    std::vector<mods::LocalFile> files;
    int loadedKind_ = -1;
    std::string instanceId;
    // Bumped when the instance or the kind changes: older results are stale.
    std::uint64_t epoch = 0;
    // Scans started, and the newest applied or ended, so an older scan ending
    // late never replaces a newer list.
    std::uint64_t started = 0, applied = 0, ended = 0;
    int identifyRuns = 0;
    std::string updateCheckError;
    std::string lookupError;
    std::string scanError;
    // The scan whose identification was laid over the list last: an older
    // one ending later (say, without the update check) must not undo it.
    std::uint64_t identified = 0;
    // Switches made in place while scans were running: a scan that may have
    // read the folder before the rename gets them laid over its result.
    struct Edit {
        std::uint64_t newestScan;  // the scans up to this one may not have seen it
        std::string oldFileName;
        mods::LocalFile file;
    };
    std::vector<Edit> edits;

    // A null result is a failed scan, error its reason.
    void scanEnded(std::uint64_t taskEpoch, std::uint64_t gen, std::vector<mods::LocalFile>* result,
                   const std::string& error = {});
    bool beginIdentify(std::uint64_t taskEpoch);
    void identifyEnded(std::uint64_t taskEpoch, std::uint64_t gen, const std::vector<mods::LocalFile>* result,
                       bool checkedUpdates = false, const std::string& updateCheckError = {},
                       const std::string& lookupError = {});
};

// What the tab draws from the list: a copy taken only when the list's
// revision moved, with the rows the filter lets through and the counts,
// made again only when the copy or the filter changed. UI thread.
struct ContentShown {
    ContentList::View view;
    std::vector<std::size_t> rows;  // positions in view.files
    int updates = 0;
    std::string summary;
    // Copies the list when its revision moved since the last copy; true then.
    bool take(const ContentList& list);
    // The rows again when the copy or the filter changed since they were made.
    void filterBy(std::string_view filter);

private:
    bool taken = false, rowsStale = true;
    std::string filter;
};

// The repositories' answers laid over the list as it is now: files deleted or
// switched meanwhile stay as they are, only their remote data is filled in.
void mergeIdentified(std::vector<mods::LocalFile>& current, const std::vector<mods::LocalFile>& identified);

enum class BulkAction { SwitchOff = 0, SwitchOn = 1, Delete = 2 };
// The action on every file of files whose name is selected, in list order.
// A file a job holds (an update) is left as it is: returns the first such
// job's title, nothing when every file was acted on. The names of files the
// action failed on (a rename or deletion refused) go to failed when given,
// each with its reason when one is known (failedName).
std::optional<std::string> applyToFiles(const std::string& instanceId, const std::vector<mods::LocalFile>& files,
                                        const std::set<std::string>& selection, BulkAction action,
                                        std::vector<std::string>* failed = nullptr);
// A file the action failed on, with why when known: "mod.jar (имя занято
// файлом «Mod.jar.disabled»)".
std::string failedName(const std::string& fileName, const std::string& why);
// What a failed switch or deletion says on the page: "Не удалось удалить:
// a.jar, b.jar" ("выключить", "включить"); "" for no names.
std::string actionFailedText(BulkAction action, const std::vector<std::string>& names);
// Deletes the file; false only when it is still there after.
bool removeFile(const mods::LocalFile& file);

// The update-all job: every file that has an update, in order, with the job's
// status and progress; throws CancelledError when cancelled. Returns how many
// were updated.
int updateAll(std::vector<mods::LocalFile> files, Job& job);

} // namespace mc::pages::details
