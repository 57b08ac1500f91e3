#pragma once
// The disk's side of a failed write, told the same way on every road (a
// neighbour of user_message.h, with it in user_message.cpp).

#include <filesystem>
#include <string>
#include <string_view>

namespace mc {

// Why a write of ours into where failed: "Недостаточно места на диске"
// (ENOSPC, EFBIG, EDQUOT), "Диск доступен только для чтения" (EROFS), "Нет
// доступа к файлу или папке" (EACCES, EPERM), "«mods» — не папка" (ENOTDIR,
// naming what stands on the way instead of a folder), "на месте файла
// «pack.zip» стоит папка" (EISDIR), "папка удалена" (ENOENT), "Ошибка
// ввода-вывода" (EIO); fileErrorText for the rest.
std::string writeFailureText(int error, const std::filesystem::path& where);
// Whether errno is the disk's side of a write (room, access, a failing or
// read-only disk, a folder gone or no folder, a folder where the file goes)
// rather than a refused name.
bool isLocalWriteError(int error);
// "<thing> удалена или переименована во время <when>": a job's target gone
// under it.
std::string removedDuringText(std::string_view thing, std::string_view when);

} // namespace mc
