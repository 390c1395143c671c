// Interpretation of REST answers, the signal pipe and the camera view.
//
// Runs on the worker thread, one answer at a time (the camera view mover also at load and
// reload, before the worker handles any answer).
#pragma once

#include <cstdint>

// 0 handled (also with a non-zero result code), -1 unusable answer.
int _cloudclientRestApiResponse(const char *answer, uint32_t len);
// Removes the image file whose id the answer confirms.
void _cloudclientImageDeleteConfirmed(const char *answer, uint32_t len);
// Moves the camera view to position 1..9. 0, or -1 outside 1..9.
int _dwlBrokerVideoPosMove(uint32_t pos);
// Writes one 19-byte signal ("DWELLO_DOOR_RELEASE", "DWELLO_LIGHT_SWITCH") to the local door
// and light controller through "/tmp/dwellosignal.fifo". Never blocks: without a reader the
// signal is not sent and an error is logged. 0 sent, -1 not.
int _cloudclientSignalSend(const char *signal);
