/*
 * Holds the fixed choices of the store's category filter, one table of slugs and labels for each
 * kind of content, and a map that turns some of the mod slugs into CurseForge's numeric ids. A
 * slug picked from the first is the key for the second.
 */
#include "store/categories.h"

namespace mc::store {

std::vector<Category> categories(Kind kind) {
    switch (kind) {
    case Mods:
        return {{"", "Все категории"},     {"adventure", "Приключения"}, {"decoration", "Декор"},
                {"economy", "Экономика"},  {"equipment", "Снаряжение"},  {"food", "Еда"},
                {"game-mechanics", "Механики"}, {"library", "Библиотеки"}, {"magic", "Магия"},
                {"management", "Управление"}, {"minigame", "Мини-игры"},  {"mobs", "Мобы"},
                {"optimization", "Оптимизация"}, {"social", "Социальное"}, {"storage", "Хранение"},
                {"technology", "Технологии"}, {"transportation", "Транспорт"}, {"utility", "Утилиты"},
                {"worldgen", "Генерация мира"}};
    case Modpacks:
        return {{"", "Все категории"},   {"adventure", "Приключения"}, {"challenging", "Хардкор"},
                {"combat", "Сражения"},  {"kitchen-sink", "Всё в одном"}, {"lightweight", "Лёгкие"},
                {"magic", "Магия"},      {"multiplayer", "Мультиплеер"}, {"optimization", "Оптимизация"},
                {"quests", "Квесты"},    {"technology", "Технологии"}};
    case ShaderPacks:
        return {{"", "Все"},         {"cartoon", "Мультяшные"},   {"cursed", "Странные"},
                {"fantasy", "Фэнтези"}, {"realistic", "Реалистичные"}, {"semi-realistic", "Полуреалистичные"},
                {"vanilla-like", "Как ванилла"}};
    // Takes resource packs and values without a case of their own, so the result is never empty.
    default:
        return {{"", "Все"},       {"16x", "16x"},        {"32x", "32x"},
                {"64x", "64x"},     {"128x", "128x"},      {"realistic", "Реалистичные"},
                {"simplistic", "Простые"}, {"themed", "Тематические"}, {"vanilla-like", "Как ванилла"}};
    }
}

// Built once on the first call and shared after that. Several mod slugs, such as "economy" and
// "social", have no id, and neither has the empty slug, so a lookup must allow for a miss.
// "adventure" and "magic" are also modpack slugs: check the kind before using an id.
const std::map<std::string, std::int32_t>& curseCategoryId() {
    static const std::map<std::string, std::int32_t> ids = {
        {"adventure", 422}, {"magic", 419},        {"technology", 412}, {"equipment", 434},
        {"decoration", 424}, {"worldgen", 406},    {"optimization", 6814}, {"utility", 5191},
        {"storage", 420},   {"mobs", 411},         {"food", 436},       {"library", 421},
        {"transportation", 414},
    };
    return ids;
}

} // namespace mc::store
