// The video frame upload (multipart POST with the signature header).
#pragma once

struct st_Task;

// 0 transfer completed, -1 no handle, -2 transfer failed.
int _cloudclientRestImagePost(st_Task *task);
