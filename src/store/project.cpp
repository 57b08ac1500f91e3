/*
 * Builds a project's details by asking the repository its id points to. A "curse-" id leads to two
 * overlapping CurseForge requests, one for the project and one for its long description; another
 * id leads to one Modrinth request. Both paths fill the same structure and store the links they
 * share under the same labels.
 */
#include "store/project.h"

#include <future>

#include "core/files/util.h"
#include "store/repository.h"
#include "store/search.h"

namespace mc::store {

namespace {

// A missing, null, non-string or empty value adds no entry, so the map holds no blank links.
void addLink(ProjectDetails& d, const json& obj, const char* key, const char* label) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        d.links[label] = it->get<std::string>();
}

ProjectDetails modrinthProject(const std::string& id) {
    json p = http::getJson(modrinthApi() + "/project/" + util::urlEncode(id), modrinthHeaders(), 2);
    ProjectDetails d;
    d.hit = parseModrinthHit(p);
    d.body = p.value("body", std::string());
    d.bodyIsHtml = false;
    // An absent gallery leaves the list empty; one that is present but not an array, null
    // included, throws from get_ref.
    if (p.contains("gallery"))
        for (const auto& g : p.at("gallery").get_ref<const json::array_t&>())
            d.gallery.push_back(g.value("url", std::string()));
    addLink(d, p, "source_url", "Исходный код");
    addLink(d, p, "issues_url", "Баг-трекер");
    addLink(d, p, "wiki_url", "Вики");
    addLink(d, p, "discord_url", "Discord");
    // The site root already ends in "/", so type "mod" and slug "abc" give ".../mod/abc".
    d.pageUrl = modrinthWeb() + p.value("project_type", std::string("mod")) + "/" + d.hit.slug;
    return d;
}

ProjectDetails curseProject(const std::string& id) {
    std::string base = curseApi() + "/mods/" + curseNumericId(id);
    // Runs while this thread fetches the description. The id was checked when base was built, so a
    // malformed one throws before either request.
    auto main = std::async(std::launch::async, [base] { return curseGetJson(base); });
    std::string description;
    try {
        json answer = curseGetJson(base + "/description");
        description = answer.value("data", std::string());
    } catch (...) {
        // Only costs the long description: the summary stands in for it.
    }
    // Rethrows whatever the main request threw: without that answer there are no details to
    // return.
    json answer = main.get();
    requireObject(answer);
    const json& data = answer.at("data");
    ProjectDetails d;
    d.hit = parseCurseHit(data);
    // Decided before the fallback, so the summary shown in place of a description is not marked as
    // HTML.
    d.bodyIsHtml = !description.empty();
    d.body = description.empty() ? d.hit.description : description;
    if (data.contains("screenshots"))
        for (const auto& s : data.at("screenshots").get_ref<const json::array_t&>())
            d.gallery.push_back(s.value("url", std::string()));
    if (auto links = data.find("links"); links != data.end() && links->is_object()) {
        if (auto w = links->find("websiteUrl"); w != links->end() && w->is_string()) d.pageUrl = w->get<std::string>();
        addLink(d, *links, "sourceUrl", "Исходный код");
        addLink(d, *links, "issuesUrl", "Баг-трекер");
        addLink(d, *links, "wikiUrl", "Вики");
    }
    return d;
}

} // namespace

ProjectDetails project(const std::string& id) {
    return isCurseId(id) ? curseProject(id) : modrinthProject(id);
}

} // namespace mc::store
