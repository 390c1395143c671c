// The camera view mover: nine positions on a 3 by 3 grid, moved one row or column per host
// command.
#include "protocol/video_pos.h"

#include "state/cloud_client.h"
#include "protocol/sip_provisioning.h"

#include <string>

namespace {

void step(char direction) {
	std::string command = "asterisk -rx 'kt400x video pos set ";
	command += direction;
	command += "'";
	// Bounded, and given up when the worker is told to stop.
	_cloudclientHostCommand(command.c_str());
}

} // namespace

int _dwlBrokerVideoPosMove(uint32_t pos) {
	if (pos < 1 || pos > 9)
		return -1;
	uint32_t current = gst_CloudClient.u32_VideoPos;
	if (pos == current)
		return 0;
	if (current >= 1 && current <= 9) {
		int row = static_cast<int>(pos - 1) / 3 - static_cast<int>(current - 1) / 3;
		int col = static_cast<int>(pos - 1) % 3 - static_cast<int>(current - 1) % 3;
		for (; row < 0; ++row)
			step('u');
		for (; row > 0; --row)
			step('d');
		for (; col < 0; ++col)
			step('l');
		for (; col > 0; --col)
			step('r');
	}
	gst_CloudClient.u32_VideoPos = pos;
	return 0;
}
