// The upload of one live video frame: a multipart form over plain HTTP, signed in its header.
//
// Runs on the worker thread only, like every transfer to the service.
#pragma once

struct st_Task;

// Uploads the frame of an E_TASK_VIDEO_FRAME_PUSH task to its sz_Url: the form parts "udid"
// (the gateway identifier) and "file" (file name "camera.jpg", the u32_BodyLen bytes of
// psz_Body, read by the transfer straight from the task's buffer), with sz_Header as the only
// extra header line. The answer goes to the response handling like any REST answer. 0 the
// transfer completed, -1 no transfer handle, -2 the transfer failed (handled as a transport
// error; the frame is not sent again).
int _cloudclientRestImagePost(st_Task *task);
