// Where a push keeps the volume it replaces, under what name, and how many such files stay.
#pragma once

#include <ctime>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "card.h"
#include "fileidentity.h"

namespace quillfen {

// The newest kept files stay, as many as both limits allow.
inline constexpr std::size_t kMaxKeptFiles = 50;
inline constexpr std::uint64_t kMaxKeptBytes = std::uint64_t{64} * 1024 * 1024;

// $XDG_STATE_HOME/Quillfen/replaced, else $HOME/.local/state/Quillfen/replaced; empty when
// neither variable gives an absolute directory.
std::string replacedVolumesDirectory(const Environment& env);

// Makes the directory and those above it that are missing, each private to the user. An error
// message, or empty.
std::string makeReplacedVolumesDirectory(const std::string& path);

// The disk's name as a part of a file name: bytes other than letters, digits, '-' and '_'
// become '_'.
std::string fileSafeDiskName(std::string_view diskName);

// volume-N-YYYYMMDD-HHMMSS.dsk, or volume-N-YYYYMMDD-HHMMSS-NAME.dsk for a disk with a name,
// whose bytes other than letters, digits, '-' and '_' become '_'; with a count above 1,
// "-COUNT" before ".dsk", for a second file of the same second.
std::string keptVolumeName(std::uint64_t volume, const std::tm& when, std::string_view diskName,
                           unsigned count);

// Removes the oldest kept files of the directory (by modification time) until the newest ones
// left are at most kMaxKeptFiles and kMaxKeptBytes together. The file named newest always
// stays, and so do the file a push is reading (reading, known by its device and inode, as
// when a kept volume is put back) and any file newer than newest. Returns which of those had
// to stay past the limits. Files of other names are left alone.
struct KeptPastLimits {
    bool reading = false;
    bool newer = false;

    bool any() const { return reading || newer; }
};
KeptPastLimits removeOldKeptVolumes(int dirFd, const std::string& newest,
                                    std::optional<FileId> reading);

}  // namespace quillfen
