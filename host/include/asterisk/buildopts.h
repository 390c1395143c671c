/*
 * The build options the PBX was built with, and their checksum. A module carries the
 * checksum of the headers it was built against in its module record; the loader refuses a
 * module whose checksum is not its own.
 */
#ifndef ASTERISK_BUILDOPTS_H
#define ASTERISK_BUILDOPTS_H

/* The stand-in is built without LOW_MEMORY, DEBUG_THREADS and MALLOC_DEBUG. */
#define AST_BUILDOPT_SUM "5f3d0c1e8a2b47d6c9e0f1a2b3c4d5e6"

#endif
