// What loading the system HID library "hid.dll" went wrong with, on Windows: one text
// "Ошибка загрузки NAME (#CODE)" per entry point that could not be had, in the order they are
// looked up; empty when all six are there. Included by Windows files only.
#pragma once

#include <string>
#include <vector>

namespace zq {

std::vector<std::string> hidLibraryLoadErrors();

}  // namespace zq
