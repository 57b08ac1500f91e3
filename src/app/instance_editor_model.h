#pragma once
// What the instance editor decides, without ImGui: the loader choices, when
// its form is prepared again, which game and loader version are chosen and
// what a confirmation writes into the record.

#include <cstdint>
#include <string>
#include <vector>

#include "instances/instance.h"

namespace mc::common::editor {

// The loader choices, two parallel lists: ids ("vanilla" first) and labels.
const std::vector<std::string>& loaderIds();
const std::vector<std::string>& loaderLabels();
// Position of the loader id (exact comparison); 0 (vanilla) when unknown.
int loaderIndexOf(const std::string& loaderType);

// The instance and mode a form was prepared for: "<id>|c" or "<id>|e".
std::string formKey(const Instance& instance, bool isNew);

// The id at versionIndex when it lies in ids, else the instance's current version.
std::string chosenVersion(const std::vector<std::string>& ids, int versionIndex, const std::string& current);

// Position of the stored loader version in a label list (entry 0 is the auto
// entry): an entry equal to it or beginning with it and a space; the last
// such entry wins; 0 when none matches or nothing is stored.
int storedLoaderVersionIndex(const std::vector<std::string>& labels, const std::string& stored);

// The trimmed name is not empty and a game version is chosen.
bool formValid(const std::string& name, const std::string& chosenVersion);

// Largest value of the memory slider in GiB: the installed memory, at least 2.
int ramSliderMaxGb(std::uint64_t totalBytes);
// The slider's format for a value read before drawing: 0 means the global setting.
const char* ramSliderFormat(int gb);

// What the user chose in the form.
struct Choice {
    std::string gameVersion;     // chosenVersion()
    int loaderIndex = 0;         // into loaderIds()
    int loaderVersionIndex = 0;  // into the loader's label list, 0: auto
};

// Writes the chosen game version, loader and loader version into the record.
// labels is the label list of the chosen loader and game version (null while
// not loaded). A loader version is kept only when an edited record keeps its
// loader and nothing else was picked; otherwise empty means "recommended".
void applyChoice(Instance& instance, const Choice& choice, const std::vector<std::string>* labels, bool isNew);

// What saving the editor writes into the stored record: the fields the form
// shows, nothing else (the last launch, the source, the group stay as stored).
void copyEditedFields(const Instance& form, Instance& stored);

} // namespace mc::common::editor
