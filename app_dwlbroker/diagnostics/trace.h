// The trace log "/tmp/logfile.txt" and the two error files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Size limit of the trace log in bytes; 524288 at load, changed by the CLI.
extern std::atomic<int32_t> s32_LogFileSize;

// One error file: an unlinked temporary file that holds one native 32-bit code at offset 0.
// Index 0 is the REST error file, index 1 the QUV (transport) error file. Created at cloud
// client start and kept open until the host process ends. Reads and writes are single
// positioned calls, so the worker and the CLI may use a file at the same time.
struct st_TempFile {
	int32_t s32_Index;
	char sz_Name[64];
	int32_t s32_Fd;
};

extern st_TempFile gst_TempFile[2];

// Appends one entry ("[BROKER]:" and the time, then a blank, a tab and the text) to the trace
// log; a log that reached s32_LogFileSize starts afresh. Any thread. The log is kept open
// between entries while its path still names the same regular file.
void _dwlBrokerAppTrace(const char *text);
// The same, with the entry's text made by make (appended to the entry's start) only when the
// entry is written: costly texts, such as a masked answer, are not made for a log that cannot
// be opened.
void _dwlBrokerAppTraceMade(const std::function<void(std::string &)> &make);
// Closes the kept trace log (unload); the next entry opens it again.
void _dwlBrokerAppTraceClose();
// 0 created (or already there), -1 failed or bad index.
int _dwlBrokerTempFileCreate(int32_t index);
void _dwlBrokerTempFileWrite(int32_t index, int32_t code);
// The stored code, 0 when unreadable; logs it by name.
int32_t _dwlBrokerTempFileRead(int32_t index);
// Closes both error files (unload: the module's descriptors are their only reference).
void _dwlBrokerTempFileClose();
