// The process's umask: private for what the app writes for itself, the user's own remembered for
// the files that belong to the user.
#pragma once

#include <sys/types.h>

namespace fs {

// Makes every file and folder the process creates private unless it says otherwise: sets the
// umask to 077 and remembers the user's own for the files that are the user's (a new file of a
// meeting folder gets 0666 less it). Called first thing in main, before any thread starts.
void use_private_umask();
// The umask the user gave the process (before use_private_umask, the current one).
mode_t user_umask();

}  // namespace fs
