// ISO 8859-15 (Latin-9) to UTF-8, for the door names and the picture names of the device
// database.
#pragma once

// New UTF-8 text from an ISO 8859-15 text (caller frees), null on allocation failure.
char *_latin9ToUtf8(const char *latin9);
