// Opening a block device that the user may not open, by asking udisks2 on the system bus,
// which asks the desktop's polkit agent (or one started in this terminal) for permission.
#pragma once

#include <sys/types.h>

#include <string>

#include "basictypes.h"

namespace quillfen {

// Long enough for a person to read the question and type a password.
inline constexpr std::uint64_t kAuthorizationTimeoutSeconds = 600;

// Opens devicePath through udisks2: read-only for CardAccess::Read, else read-write and
// exclusive. The descriptor is accepted only when it is the block device `device`. With
// announce, first says on standard output that a password may be asked for. The failure
// message says why; it never ends with advice.
Parsed<UniqueFd> openThroughUdisks(const std::string& devicePath, dev_t device, CardAccess access,
                                   bool announce);

}  // namespace quillfen
