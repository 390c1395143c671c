// The door list body.
#pragma once

struct st_Task;

// Fills the door list body of the task. 0, or -1 on an allocation failure.
int _dwlBrokerDoorListLoad(st_Task *task);
// New UTF-8 text from an ISO 8859-15 text (caller frees), null on allocation failure.
char *_latin9ToUtf8(const char *latin9);
