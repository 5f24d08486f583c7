// The process's umask: private for what the app writes for itself, the user's own remembered for
// the files that belong to the user.
#pragma once

#include <sys/types.h>

namespace fs {

// Makes every file and folder the process creates private unless it says otherwise: sets the
// umask to 077 and remembers the user's own for the files that are the user's (a new file of a
// meeting folder gets 0666 less it), and hands the user's on to the children. Called first thing in
// main, before any thread starts.
void use_private_umask();
// The umask the user gave the process: the one use_private_umask found, else the one the app
// handed down in QUORVANE_USER_UMASK (its children run under its private umask), else the current.
mode_t user_umask();

// Where the app hands the user's umask to its children (four octal digits); use_private_umask
// sets it, and keeps an inherited one as the user's.
inline constexpr const char* kUserUmaskEnv = "QUORVANE_USER_UMASK";

}  // namespace fs
