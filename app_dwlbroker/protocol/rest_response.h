// Interpretation of REST answers and the signal pipe.
//
// Runs on the worker thread, one answer at a time.
#pragma once

#include <cstdint>

// 0 handled (also with a non-zero result code), -1 unusable answer.
int _cloudclientRestApiResponse(const char *answer, uint32_t len);

// The success answers of the kinds, as their rows name them (the answer and its length).
// Login: the short-term secret "sts" goes to /etc/sts.secret.
void _cloudclientLoginAnswer(const char *answer, uint32_t len);
// Door open, light switch: the proof ("doortanx", "lighttanx"); the signal when it is right.
void _cloudclientDoorOpenAnswer(const char *answer, uint32_t len);
void _cloudclientLightSwitchAnswer(const char *answer, uint32_t len);
// Removes the image file whose id the answer confirms.
void _cloudclientImageDeleteConfirmed(const char *answer, uint32_t len);
// Nonce: "newimagenonce" of at most 19 characters becomes the image nonce.
void _cloudclientNonceAnswer(const char *answer, uint32_t len);
// Image position: moves the camera view to "imagepos".
void _cloudclientImagePosAnswer(const char *answer, uint32_t len);
// Writes one 19-byte signal ("DWELLO_DOOR_RELEASE", "DWELLO_LIGHT_SWITCH") to the local door
// and light controller through "/tmp/dwellosignal.fifo". Never blocks: without a reader the
// signal is not sent and an error is logged. 0 sent, -1 not.
int _cloudclientSignalSend(const char *signal);
