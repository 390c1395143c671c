// The door query: door stations offered to the smartphone application, as tagged records.
//
// Per row three fields follow each other, each a tag byte, the text and a zero byte: "8" the
// name in ISO 8859-15, "9" the call number as stored, ":" "yes" or "no" for the camera. A zero
// byte after each row (not counted in pos) leaves the buffer ending in an empty field.
#include "devdb/ifdb.h"

#include <cstring>

#include "common/pbx.h"

namespace {

// Column positions of tbl_dwellodev2 read by the door query.
constexpr int kColExt = 1;
constexpr int kColName = 3;
constexpr int kColVideo = 4;

// Name buffer of the row callback: names of 78 bytes or more keep their first 78 bytes.
constexpr size_t kNameBuf = 80;
constexpr size_t kNameKeep = 78;

// Length of the UTF-8 sequence a lead byte starts (1 for ASCII, 0 for a follower or 0xFE/0xFF).
size_t sequenceLength(unsigned char lead) {
	if (lead < 0x80)
		return 1;
	if (lead >= 0xC0 && lead <= 0xDF)
		return 2;
	if (lead >= 0xE0 && lead <= 0xEF)
		return 3;
	if (lead >= 0xF0 && lead <= 0xF7)
		return 4;
	if (lead >= 0xF8 && lead <= 0xFB)
		return 5;
	if (lead == 0xFC || lead == 0xFD)
		return 6;
	return 0;
}

// A name cut at kNameKeep bytes may end inside a character. Its remaining bytes are cleared, so
// that the marker byte behind the cut cannot complete it into a different character.
void dropCutSequence(unsigned char *name) {
	size_t start = kNameKeep;
	size_t back = 0;
	while (start > 0 && back < 6) {
		start--;
		back++;
		unsigned char byte = name[start];
		if (byte < 0x80 || byte >= 0xC0) {
			size_t length = sequenceLength(byte);
			if (length > back)
				std::memset(name + start, 0, kNameKeep - start);
			return;
		}
	}
}

const char *text(char **values, int column) {
	const char *value = values[column];
	return value ? value : "";
}

int _if_db_door_entry_cb(void *arg, int columns, char **values, char **) {
	auto *container = static_cast<ifdb_Container *>(arg);
	// Once a row has been left out, so is every row after it: the buffer keeps the query's order.
	if (container->s32_Dropped > 0) {
		container->s32_Dropped++;
		return 0;
	}
	if (columns <= kColVideo || !values) {
		ast_log(LOG_WARNING, "tbl_dwellodev2 has %d columns, expected at least %d: doors left out\n", columns, kColVideo + 1);
		container->s32_Dropped++;
		return 0;
	}

	unsigned char name[kNameBuf] = {};
	const char *storedName = text(values, kColName);
	size_t nameLen = std::strlen(storedName);
	std::memcpy(name, storedName, nameLen < kNameBuf ? nameLen : kNameBuf);
	if (nameLen >= kNameKeep)
		dropCutSequence(name);
	name[kNameKeep] = 0x85;
	name[kNameBuf - 1] = 0;
	char *latin9 = reinterpret_cast<char *>(name);
	ifdb_Utf8ToLatin9(latin9, latin9, kNameBuf);

	const char *ext = text(values, kColExt);
	const char *video = text(values, kColVideo)[0] == '1' ? "yes" : "no";

	// Three fields of tag, text and zero, and the closing zero byte of the row.
	size_t need = (std::strlen(latin9) + 2) + (std::strlen(ext) + 2) + (std::strlen(video) + 2) + 1;
	if (container->pos > container->size || need > container->size - container->pos) {
		ast_log(LOG_WARNING, "door list full after %d doors: the others are left out\n", container->cnt);
		container->s32_Dropped++;
		return 0;
	}
	uint32_t pos = container->pos;
	pos = ifdb_ContainerFieldAdd(pos, container->buf, latin9, '8');
	pos = ifdb_ContainerFieldAdd(pos, container->buf, ext, '9');
	pos = ifdb_ContainerFieldAdd(pos, container->buf, video, ':');
	container->buf[pos] = '\0';
	container->pos = pos;
	container->cnt++;
	return 0;
}

} // namespace

uint32_t ifdb_ContainerFieldAdd(uint32_t pos, char *buf, const char *text, char tag) {
	size_t len = std::strlen(text);
	buf[pos] = tag;
	std::memcpy(buf + pos + 1, text, len);
	buf[pos + 1 + len] = '\0';
	return pos + static_cast<uint32_t>(len) + 2;
}

int ifdb_DoorListGet(char *buffer, size_t size, int *rows) {
	ifdb_Container container{};
	container.buf = buffer;
	container.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
	int result = 0;
	if (buffer && size > 0)
		result = ifdb_SqlExec("SELECT * FROM tbl_dwellodev2 WHERE kind=4 AND app=1 ORDER BY ID ASC", _if_db_door_entry_cb, &container);
	if (rows)
		*rows = container.cnt;
	return result;
}
