/*
 * The PBX's headers, as the module reads them: the one place that includes them.
 *
 * The PBX's headers are C headers, and not all of them declare C linkage themselves (lock.h,
 * utils.h, strings.h, linkedlists.h, time.h, asterisk.h have no extern "C" of their own), so
 * they are read here inside one extern "C" block; otherwise the mutex and thread calls would
 * be referenced under C++ names the PBX does not export, and the module would not load.
 * After their declarations lock.h and utils.h take away the plain pthread mutex and condition
 * names and localtime_r, and logger.h replaces syslog's LOG_* names: so every standard and
 * library header the module uses is read here first, and a module source includes this
 * header after all its other includes and never includes a PBX header itself. Module
 * headers (.h) do not include it: they forward-declare what they need of the PBX.
 */
#ifndef DWL_COMMON_PBX_H
#define DWL_COMMON_PBX_H

// Standard headers whose implementation uses the POSIX names lock.h takes away.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The libraries of the module.
#include <curl/curl.h>
#include <mbedtls/base64.h>
#include <mbedtls/constant_time.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <sqlite3.h>

extern "C" {
#include <asterisk.h>

#include <asterisk/app.h>
#include <asterisk/astdb.h>
#include <asterisk/channel.h>
#include <asterisk/cli.h>
#include <asterisk/config.h>
#include <asterisk/lock.h>
#include <asterisk/logger.h>
#include <asterisk/module.h>
#include <asterisk/pbx.h>
#include <asterisk/sched.h>
#include <asterisk/utils.h>
}

#endif
