// Live video frames: the receiver of the video pipe "/tmp/vframe.fifo" and the signature of
// every frame that is queued for upload.
//
// The video source of the gateway writes frames into the pipe, each a 2-byte little-endian
// length n (at most 40960) followed by n bytes of JPEG ending with the end-of-image marker
// 0xFF 0xD9. The receiver runs on sched_video every 10 ms, reads without ever blocking, takes
// at most one frame per run and hands every good frame to the task preparation while video is
// on (the image nonce holds a value other than nineteen "0"). The preparation advances the
// nonce and signs the frame with it (_dwlBrokerVideoFramePrepare).
//
// A frame is a JPEG image: it starts with the start marker 0xFF 0xD8 and ends with the end
// marker 0xFF 0xD9; anything else is dropped.
//
// Keeping in step with the stream. A frame whose bytes are not all in the pipe yet is
// completed by later runs. After a length above 40960 exactly that many bytes are read and
// dropped, and the next length is read. When the video source closes the pipe inside a frame,
// the partial frame is dropped and the next writer starts with a length. When the source stops
// for a second inside a frame, or a frame lacks a marker (the stream is out of step, or not
// frames at all), the receiver searches the following bytes for the start of a frame: a
// length of 4 to 40960 followed by 0xFF 0xD8, and reads on from there. The start marker is
// checked as soon as its two bytes are in, so a wrong length swallows no frame behind it; a
// stream in step finds the next frame at once.
//
// Threads: the receiver state, u8_VFrameBuf and u32_VFrameLen belong to the sched_video
// thread; _dwlBrokerVideoReceiverReset is called before the receiver is added to it.
#pragma once

#include <cstdint>

struct st_Task;

// One run of the frame receiver on sched_video (data: unused). Returns the delay in
// milliseconds until its next run: 10, less the time the run took and any lateness of its
// start (at least 1), so that it runs every 10 ms.
int _dwlBrokerVideoFrameRcvThread(const void *data);

// Puts the receiver back to the start of a frame (nothing of a partial frame kept). Called
// while the receiver does not run: before it is added to sched_video.
void _dwlBrokerVideoReceiverReset();

// The video frame branch of the body dispatch: advances the image nonce and writes the
// signature header "quvSignatur:" followed by the Base64 text of AES-256-CBC over "NONCE#"
// and its padding, under the short-term secret "/etc/sts.secret" and the initialisation
// vector agreed with the service. Without that secret file the bare "quvSignatur:" is left.
// 0 the task may be queued, -1 it is discarded (no valid nonce, or it cannot be advanced).
int _dwlBrokerVideoFramePrepare(st_Task *task);
