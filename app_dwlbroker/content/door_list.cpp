// The door list body: the door stations of the device database, pushed to the cloud as JSON,
// and the door digit lists that tell a door call with video from one without.
#include "content/door_list.h"

#include "common/bounded_text.h"
#include "content/request_body_json.h"
#include "content/latin9_utf8.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include "devdb/ifdb.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/pbx.h"

namespace {

constexpr size_t kQueryBuf = 256;
constexpr size_t kBodyBlock = 512;
// The fifth character of a door number ("**305" -> '5') is its key in the digit lists.
constexpr size_t kDigitPos = 4;

std::mutex g_DoorDigitsMutex;

// The task's body block while the list is written into it. The text only ever grows at its
// end, and every append first makes sure that it fits into the block.
class BodyText {
public:
	explicit BodyText(st_Task *task) : task_(task) {}

	// The dispatch's zeroed block, or one allocated here when the task has none.
	bool start() {
		if (!task_->psz_Body && !_dwlBrokerMemCalloc(task_->psz_Body, kBodyBlock))
			return false;
		cap_ = kBodyBlock;
		len_ = 0;
		task_->psz_Body[0] = '\0';
		return true;
	}
	size_t length() const { return len_; }
	size_t capacity() const { return cap_; }

	// Replaces the block by a zeroed one of size bytes holding the text so far.
	bool grow(size_t size) {
		char *block = nullptr;
		if (!_dwlBrokerMemCalloc(block, size))
			return false;
		std::memcpy(block, task_->psz_Body, len_ + 1);
		_dwlBrokerMemFree(task_->psz_Body);
		task_->psz_Body = block;
		cap_ = size;
		return true;
	}
	// Room for extra more bytes, the terminating zero and the closing "]}" (which replaces
	// the last comma, so one byte more than the text).
	bool reserve(size_t extra) {
		size_t need = len_ + extra + 2;
		if (need <= cap_)
			return true;
		size_t size = cap_ * 2 > need ? cap_ * 2 : need;
		ast_debug(2, "door list body grows to %zu bytes\n", size);
		return grow(size);
	}
	bool append(const char *text) {
		size_t n = std::strlen(text);
		if (!reserve(n))
			return false;
		std::memcpy(task_->psz_Body + len_, text, n + 1);
		len_ += n;
		return true;
	}
	// Appends text as a JSON string value (without the quotes).
	bool appendEscaped(const char *text) {
		try {
			return append(_cloudclientJsonEscape(text).c_str());
		} catch (...) {
			return false; // no memory for the escaped text
		}
	}
	// Replaces the last character (the comma behind the last entry) by "]}"; appends it to
	// a list without entries.
	bool close() {
		if (len_ == 0 || task_->psz_Body[len_ - 1] != ',')
			return append("]}");
		std::memcpy(task_->psz_Body + len_ - 1, "]}", 3);
		len_++;
		return true;
	}

private:
	st_Task *task_;
	size_t cap_ = 0;
	size_t len_ = 0;
};

// One door of the query buffer: the texts behind the tags "8", "9" and ":".
struct DoorFields {
	const char *name;
	const char *number;
	const char *video;
};

// Reads the field with the given tag at pos; false when the buffer does not hold one.
bool readField(const char *buf, size_t &pos, char tag, const char *&text) {
	if (pos + 1 >= kQueryBuf || buf[pos] != tag)
		return false;
	size_t len = strnlen(buf + pos + 1, kQueryBuf - pos - 1);
	if (pos + 1 + len >= kQueryBuf)
		return false;
	text = buf + pos + 1;
	pos += len + 2;
	return true;
}

bool readDoor(const char *buf, size_t &pos, DoorFields &door) {
	return readField(buf, pos, '8', door.name) && readField(buf, pos, '9', door.number) &&
	       readField(buf, pos, ':', door.video);
}

// Enters the door's key into its digit list unless the number's tail is already there.
void addDoorDigit(char (&list)[15], const char *number) {
	if (std::strlen(number) <= kDigitPos)
		return; // no fifth character: nothing to tell this door by
	if (std::strstr(list, number + kDigitPos))
		return;
	if (!dwl::textAppendN(list, sizeof list, number + kDigitPos, 1))
		ast_debug(1, "door digit list full: door %s not entered\n", number);
}

void publishDoorDigits(const char (&video)[15], const char (&audio)[15]) {
	std::lock_guard<std::mutex> lock(g_DoorDigitsMutex);
	std::memcpy(gst_CloudClient.sz_VideoDoors, video, sizeof video);
	std::memcpy(gst_CloudClient.sz_AudioDoors, audio, sizeof audio);
}

} // namespace

int _dwlBrokerDoorListLoad(st_Task *task) {
	if (!task)
		return -1;
	char query[kQueryBuf] = {};
	int count = 0;
	ifdb_DoorListGet(query, sizeof query, &count);
	ast_log(LOG_NOTICE, "Entry number: %d\n", count);

	// Rebuilt from scratch; published whatever the outcome, as far as the build got.
	char video[15] = {};
	char audio[15] = {};
	publishDoorDigits(video, audio);
	struct Publish {
		char (&video)[15];
		char (&audio)[15];
		~Publish() { publishDoorDigits(video, audio); }
	} publish{video, audio};

	BodyText body(task);
	if (!body.start())
		return -1;

	if (count <= 0) {
		ast_debug(3, "default configuration - empty array\n");
		if (!body.append("{\"udid\":\"") || !body.appendEscaped(gst_CloudClient.sz_Udid) ||
		    !body.append("\", \"doors\":[]}"))
			return -1;
		return 0;
	}

	bool ok = body.append("{\"udid\":\"") && body.appendEscaped(gst_CloudClient.sz_Udid) && body.append("\", \"doors\":[");
	size_t head = body.length();
	size_t pos = 0;
	for (int id = 1; ok && id <= count; id++) {
		DoorFields door{};
		if (!readDoor(query, pos, door)) {
			ast_log(LOG_WARNING, "door list holds %d doors, not %d\n", id - 1, count);
			break;
		}
		char number[16];
		DWL_TEXT_FORMAT(number, "{\"id\":%d,", id);
		ok = body.append(number);

		char *name = _latin9ToUtf8(door.name);
		if (!name) {
			ast_log(LOG_ERROR, "_latin9ToUtf8 return NULL\n");
			return -1;
		}
		ok = ok && body.append("\"name\":\"") && body.appendEscaped(name) && body.append("\",");
		std::free(name);

		bool hasVideo = std::strcmp(door.video, "yes") == 0;
		ok = ok && body.append("\"number\":\"") && body.appendEscaped(door.number) && body.append("\",") &&
		     body.append("\"hasAudio\":true,") && body.append(hasVideo ? "\"hasVideo\":true}," : "\"hasVideo\":false},");

		addDoorDigit(hasVideo ? video : audio, door.number);

		// After the first door, the block is sized once for all doors from that entry.
		if (ok && id == 1) {
			size_t entry = body.length() - head;
			size_t estimate = head + 3 + entry * static_cast<size_t>(count);
			if (estimate > kBodyBlock) {
				ok = estimate + head + 1 <= body.capacity() || body.grow(estimate + head + 1);
				if (ok)
					ast_log(LOG_WARNING, "+++++++ reallocate memories for body: %d +++++++\n", static_cast<int>(estimate));
			}
		}
	}
	ok = ok && body.close();
	if (!ok) {
		ast_log(LOG_ERROR, "can't allocate pv_temp\n");
		return -1;
	}
	return 0;
}

void _dwlBrokerDoorDigitsGet(char (&video)[15], char (&audio)[15]) {
	std::lock_guard<std::mutex> lock(g_DoorDigitsMutex);
	std::memcpy(video, gst_CloudClient.sz_VideoDoors, sizeof video);
	std::memcpy(audio, gst_CloudClient.sz_AudioDoors, sizeof audio);
	video[sizeof video - 1] = '\0';
	audio[sizeof audio - 1] = '\0';
}

void _dwlBrokerDoorDigitsClear() {
	std::lock_guard<std::mutex> lock(g_DoorDigitsMutex);
	std::memset(gst_CloudClient.sz_VideoDoors, 0, sizeof gst_CloudClient.sz_VideoDoors);
	std::memset(gst_CloudClient.sz_AudioDoors, 0, sizeof gst_CloudClient.sz_AudioDoors);
}
