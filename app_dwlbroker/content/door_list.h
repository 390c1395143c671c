// The door list body and the door digit lists.
//
// The body is built on the thread that prepares the door list task (command pipe reader or a
// CLI thread). The same pass rebuilds gst_CloudClient.sz_VideoDoors / sz_AudioDoors, which
// dialplan and CLI threads read: they are written and read only under a small lock of their
// own (never held while another lock is taken), through the two functions below.
#pragma once

#include <cstddef>

struct st_Task;

// Fills the door list body of the task. 0, or -1 on an allocation failure. The task's body is
// the zeroed 512-byte block of the body dispatch (allocated here when the task has none); it
// is replaced by a larger block (freed with free(), like every body) when the list needs more.
int _dwlBrokerDoorListLoad(st_Task *task);

// Copies both door digit lists (15-byte texts) under their lock.
void _dwlBrokerDoorDigitsGet(char (&video)[15], char (&audio)[15]);
// Clears both door digit lists under their lock.
void _dwlBrokerDoorDigitsClear();
