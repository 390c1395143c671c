/*
 * The first header of every module source: the build's configuration (autoconfig.h), the
 * build options the module is checked against at load (buildopts.h), the portability layer
 * (compat.h), the compiler helpers (compiler.h) and the C library headers the PBX headers
 * rely on. Every other PBX header refuses to be read before it.
 *
 * Like the PBX's own, this header has no C++ linkage block: a C++ module includes it, and
 * every other PBX header, inside one extern "C" block, after its standard headers.
 */
#ifndef _ASTERISK_H
#define _ASTERISK_H

#include "asterisk/autoconfig.h"
#include "asterisk/buildopts.h"
#include "asterisk/compat.h"
#include "asterisk/compiler.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <sys/types.h>


/* Old BSD calls: the PBX wants memset and memmove, and says so at compile time. */
#define bzero use_memset_instead_of_bzero
#define bcopy use_memmove_instead_of_bcopy

#endif
