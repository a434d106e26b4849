// Where macOS keeps the programs it ships, as its manual pages name them (SYNOPSIS, FILES):
// the simulated Mac's /bin holds exactly macOS's /bin, and the record of programs run is held
// against the whole table.
#pragma once

#include <span>
#include <string_view>

namespace macsim {

// The names in macOS's /bin.
std::span<const std::string_view> macosBinPrograms();

// macOS ships a program at this absolute path.
bool macosHas(std::string_view path);

// A search of macOS's standard PATH (/usr/bin:/bin:/usr/sbin:/sbin) finds a program of this name.
bool macosFindsOnPath(std::string_view name);

}  // namespace macsim
