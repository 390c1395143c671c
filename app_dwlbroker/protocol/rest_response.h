// Interpretation of REST answers, the signal pipe and the camera view.
#pragma once

#include <cstdint>

// 0 handled (also with a non-zero result code), -1 unusable answer.
int _cloudclientRestApiResponse(const char *answer, uint32_t len);
// Removes the image file whose id the answer confirms.
void _cloudclientImageDeleteConfirmed(const char *answer, uint32_t len);
// Moves the camera view to position 1..9. 0, or -1 outside 1..9.
int _dwlBrokerVideoPosMove(uint32_t pos);
