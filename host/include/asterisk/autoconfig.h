/*
 * What the PBX's configure found on the build machine. The stand-in runs on glibc, which has
 * every call the PBX headers would otherwise supply themselves.
 */
#ifndef ASTERISK_AUTOCONFIG_H
#define ASTERISK_AUTOCONFIG_H

#define HAVE_PTHREAD_RWLOCK_INITIALIZER 1
#define HAVE_GETHOSTBYNAME_R_6 1
#define HAVE_STRCASESTR 1
#define HAVE_STRNDUP 1
#define HAVE_VASPRINTF 1

#endif
