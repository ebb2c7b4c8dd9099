// The command lines of volpull.exe and volpush.exe.
#pragma once

namespace quillfen {

// volpull.exe VOLUME FILE: copies a volume of the card into a disk file.
int runVolPull(int argc, char** argv);

// volpush.exe FILE VOLUME: copies a disk file into a volume of the card.
int runVolPush(int argc, char** argv);

}  // namespace quillfen
