// The trace log "/tmp/logfile.txt" and the two error files.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> s32_LogFileSize;

void _dwlBrokerAppTrace(const char *text);
// 0 created (or already there), -1 failed or bad index.
int _dwlBrokerTempFileCreate(int32_t index);
void _dwlBrokerTempFileWrite(int32_t index, int32_t code);
// The stored code, 0 when unreadable; logs it by name.
int32_t _dwlBrokerTempFileRead(int32_t index);
