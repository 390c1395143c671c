// Opening a file of the module that must be a regular file.
//
// The module's files sit in folders that other local users may write ("/tmp", and on some
// gateways "/etc" or "/data"). A named pipe planted at such a path would block an ordinary
// open (or the first read or write) for ever, and with it the thread that asked, which for the
// worker means every unload and reload as well. So these files are opened without blocking and
// without following a link at the path, and kept only when they are regular files.
#pragma once

#include <sys/types.h>

namespace dwl {

// open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode), kept only when it
// is a regular file; the non-blocking flag is cleared again on it. The descriptor, or -1 with
// errno set (EINVAL for something that is not a regular file, ENXIO for a pipe without reader,
// ELOOP for a link).
int openRegular(const char *path, int flags, mode_t mode = 0);

} // namespace dwl
