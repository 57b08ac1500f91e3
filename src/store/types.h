#pragma once
// The content store's vocabulary: plain records that look the same whichever
// repository (Modrinth or CurseForge) they came from.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mc::store {

// Kind of content. Compared as a number: 1 or less = mods or modpacks.
enum Kind : int { Mods = 0, Modpacks = 1, ResourcePacks = 2, ShaderPacks = 3 };

enum Source : int { Modrinth = 0, CurseForge = 1 };

// A project id is a Modrinth id or slug, or "curse-" + the CurseForge mod id.
inline constexpr const char* kCursePrefix = "curse-";

struct SearchQuery {
    std::string text;
    std::string gameVersion;
    std::string loader;    // "fabric", "forge", "neoforge", "quilt"; empty or "vanilla" = any
    std::string category;  // slug of the category tables; empty = all
    std::string sort = "relevance";
    std::int32_t offset = 0;
    std::int32_t limit = 20;
    Kind kind = Mods;
    std::string source = "both";
    std::string preferred = "both";
    // Combined search only: where each repository's next page starts, as the
    // previous page's SearchResult reported it; negative = offset / 2.
    std::int32_t modrinthOffset = -1;
    std::int32_t curseOffset = -1;
};

struct ProjectHit {
    std::string id;
    std::string slug;
    std::string title;
    std::string author;
    std::string description;
    std::string iconUrl;
    std::string updated;
    std::int64_t downloads = 0;
    std::int64_t follows = 0;
    std::vector<std::string> categories;
    Source source = Modrinth;
};

struct SearchResult {
    std::vector<ProjectHit> hits;
    std::int64_t total = 0;
    // Where the next page of each repository starts (pass back through
    // SearchQuery::modrinthOffset / curseOffset), so "load more" neither
    // repeats nor skips hits of either repository.
    std::int32_t modrinthNext = 0;
    std::int32_t curseNext = 0;
    // A next page may hold hits: this page had some and a repository asked
    // has not reached its total. Set by search(), not by the single halves.
    bool more = false;
    // A combined search where one repository failed and the other answered:
    // which one is unavailable and why ("CurseForge недоступен: <reason>").
    std::string unavailable;
};

struct ProjectDetails {
    ProjectHit hit;
    std::string body;
    bool bodyIsHtml = false;
    std::vector<std::string> gallery;
    std::map<std::string, std::string> links;  // label -> address
    std::string pageUrl;
};

struct FileInfo {
    std::string url;
    std::string filename;
    std::string sha1;  // empty when not given
    std::int64_t size = 0;  // 0 when not given
    bool primary = false;
};

struct Dependency {
    std::string projectId;
    std::string versionId;  // empty = any version
    std::string type;       // "required", "optional", "incompatible", "embedded"
};

struct ProjectVersion {
    std::string id;
    std::string projectId;
    std::string name;
    std::string versionNumber;
    std::string versionType = "release";
    std::string datePublished;
    std::vector<std::string> gameVersions;
    std::vector<std::string> loaders;
    std::vector<FileInfo> files;
    std::vector<Dependency> dependencies;
    std::int64_t downloads = 0;
};

struct RemoteMatch {
    std::string projectId;
    std::string versionId;
    std::string title;
    std::string iconUrl;
    std::string versionName;
    Source source = Modrinth;
};

// Folder of a game directory holding this kind ("mods" for anything unknown).
std::string folderFor(Kind kind);
// Russian name of the kind ("Моды" for anything unknown).
std::string kindLabel(Kind kind);
// The first primary file, else the first file, else null. Points into v.
const FileInfo* primaryFile(const ProjectVersion& v);
// id without a leading "curse-" (case-sensitive); other ids unchanged.
std::string stripCursePrefix(const std::string& id);
bool isCurseId(const std::string& id);

} // namespace mc::store
