// The mount table (/proc/self/mountinfo), the active swap (/proc/swaps) and the mounts the
// system is set up to make (/etc/fstab), read by one small parser that the window and the
// tools share. Paths are bytes, with the kernel's octal escapes
// undone; a line that does not have the form of its file is left out, not the whole file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::mounttable {

struct MountInfoEntry {
    std::optional<dev_t> device;  // MAJOR:MINOR; nullopt for 0:0 or a field that is no number
    std::string root;             // the directory of the file system that is mounted
    std::string mountPoint;
    std::string options;  // the mount's own, comma-separated
    std::string fileSystemType;
    std::string source;
    std::string superOptions;  // the file system's, comma-separated

    // Mounted read-only, by the mount or by its file system.
    bool readOnly() const;
    friend bool operator==(const MountInfoEntry&, const MountInfoEntry&) = default;
};

// ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
std::vector<MountInfoEntry> parseMountInfo(std::string_view table);

struct SwapEntry {
    std::string path;
    bool isFile = false;  // a swap file, not a partition
    friend bool operator==(const SwapEntry&, const SwapEntry&) = default;
};

// A heading line, then FILENAME TYPE SIZE USED PRIORITY, separated by blanks.
std::vector<SwapEntry> parseSwaps(std::string_view table);

struct FstabEntry {
    std::string source;      // as written, escapes undone: a path, or TAG=value
    std::string tag;         // UUID, LABEL, PARTUUID, PARTLABEL, ID, ... when source is one
    std::string tagValue;    // its value, without quotes
    std::string mountPoint;  // "none" or empty for swap
    std::string fileSystemType;

    bool isSwap() const { return fileSystemType == "swap"; }
    friend bool operator==(const FstabEntry&, const FstabEntry&) = default;
};

// SOURCE MOUNT-POINT TYPE [OPTIONS [DUMP [PASS]]], separated by blanks; '#' starts a comment
// line. A source TAG=value (quoted or not) names a device by the link udev makes for it.
std::vector<FstabEntry> parseFstab(std::string_view table);

// A field with the kernel's escapes (\040 for a blank, \011, \012, \134) undone.
std::string unescapedField(std::string_view field);

// Whether a comma-separated option list holds the option.
bool hasOption(std::string_view options, std::string_view option);

}  // namespace quillfen::mounttable
