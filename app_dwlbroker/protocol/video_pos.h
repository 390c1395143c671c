// The camera view mover: nine positions on a 3 by 3 grid.
//
// Runs on the worker thread (an image position answer).
#pragma once

#include <cstdint>

// Moves the camera view to position 1..9. 0, or -1 outside 1..9.
int _dwlBrokerVideoPosMove(uint32_t pos);
