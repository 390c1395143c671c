// Pictures over real sockets: the worker logs in to the QUV service emulator, pushes the image
// list built from a real store, and uploads every picture the emulator names missing; the
// emulator decrypts each one on its own and compares it with the stored file (its "matches").
// Then a picture deleted after the emulator confirms its deletion.
#include "worker/worker_fixture.h"

#include "content/image_data.h"
#include "content/image_list.h"
#include "diagnostics/trace.h"
#include "tasks/task_prepare.h"
#include "state/json_reader.h"

#include <filesystem>
#include <random>
#include <regex>
#include <set>

using transporttest::WorkerTest;
using transporttest::waitFor;

namespace {

const std::string kStore = "/data/pic_storage/";

std::string randomBytes(size_t n, unsigned seed) {
	std::mt19937 gen(seed);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

// The texts of key in a JSON text (values without escapes only).
std::vector<std::string> values(const std::string &json, const std::string &key) {
	std::vector<std::string> out;
	std::regex re("\"" + key + "\":\"([^\"\\\\]*)\"");
	for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it)
		out.push_back((*it)[1]);
	return out;
}
// The list under key at the top of the emulator's state (up to the next top-level key).
std::string stateList(const std::string &state, const std::string &key, const std::string &next) {
	size_t from = state.find("\"" + key + "\":[");
	size_t to = state.find("],\"" + next + "\":", from);
	return from == std::string::npos || to == std::string::npos ? "" : state.substr(from, to - from + 1);
}
int count(const std::string &text, const std::string &what) {
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

class PictureWire : public WorkerTest {
protected:
	void SetUp() override {
		WorkerTest::SetUp();
		ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
		ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
		std::filesystem::create_directories(root.at(kStore));
	}
	void TearDown() override {
		WorkerTest::TearDown();
		_dwlBrokerTempFileClose();
	}

	void loggedIn() {
		emulator();
		startWorker();
		ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
		ASSERT_TRUE(stateBecomes(5));
		ASSERT_EQ(command(), E_TASK_PROV_DATA_GET);
	}
	std::string pictures() { return stateList(emu->state(), "pictures", "deleted"); }
};

TEST_F(PictureWire, EveryMissingPictureArrivesAndMatchesTheStore) {
	struct Picture {
		std::string file;
		size_t size;
	} stored[] = {
		{"1428412345-Front.jpg", 0},
		{"1428412346-Haust\xfcr \xa4.jpg", 1},
		{"1428412347-say \"cheese\".jpg", 16},
		{"1428412348-back\\slash.jpg", 1000},
		{"1428412349-" + std::string(50, 'n') + ".jpg", 200000},
	};
	std::set<std::string> ids;
	for (const Picture &p : stored) {
		root.write(kStore + p.file, randomBytes(p.size, static_cast<unsigned>(p.size)));
		ids.insert("0123456789-" + p.file.substr(0, 10));
	}
	loggedIn();

	EXPECT_EQ(_dwlBrokerImageListRequest(), 0);
	ASSERT_EQ(command(), E_TASK_IMAGE_DATA_PUSH) << "the emulator names the pictures it lacks";
	_dwlBrokerImageDataTaskPrepare();
	ASSERT_TRUE(waitFor([&] { return count(pictures(), "\"id\":") == 5; }, 15000)) << pictures();
	ASSERT_TRUE(waitFor([&] { return _dwlBrokerTaskNumGet() == 0; }, 5000));

	std::string got = pictures();
	std::vector<std::string> arrived = values(got, "id");
	EXPECT_EQ(std::set<std::string>(arrived.begin(), arrived.end()), ids);
	EXPECT_EQ(count(got, "\"ok\":true"), 5) << got;
	EXPECT_EQ(count(got, "\"matches\":true"), 5) << got;
	std::string state = emu->state();
	EXPECT_EQ(count(state, "\"form\":false"), 0) << "every body in the gateway's form";
	EXPECT_EQ(count(state, "\"path\":\"/pushImageData\""), 5);

	// The emulator now holds them all: the next list names none, no picture is sent again.
	EXPECT_EQ(_dwlBrokerImageListRequest(), 0);
	EXPECT_TRUE(logged("Read 0 entries into image list", 10000));
	EXPECT_TRUE(noCommand(1500));
}

// More pictures than the queue budget holds: the worker asks for the rest when it has sent the
// last queued one, until all have arrived.
TEST_F(PictureWire, PicturesBeyondTheQueueBudgetFollow) {
	for (int i = 0; i < 12; i++)
		root.write(kStore + std::to_string(1428412300 + i) + "-big.jpg", randomBytes(1000000, i));
	loggedIn();
	EXPECT_EQ(_dwlBrokerImageListRequest(), 0);
	ASSERT_EQ(command(), E_TASK_IMAGE_DATA_PUSH);
	// The first upload is held back, so that the batch is queued before the worker drains it.
	ASSERT_TRUE(emu->script("/pushImageData", R"([{"stall_ms":1500}])"));
	_dwlBrokerImageDataTaskPrepare();
	EXPECT_LT(_dwlBrokerTaskNumGet(), 12) << "a batch, not all pictures at once";
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 12) << "the rest waits in the list";
	ASSERT_EQ(command(15000), E_TASK_IMAGE_DATA_PUSH) << "the last picture sent asks for the next ones";
	_dwlBrokerImageDataTaskPrepare();
	ASSERT_TRUE(waitFor([&] { return count(pictures(), "\"matches\":true") == 12; }, 20000)) << pictures();
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 0);
	EXPECT_TRUE(noCommand(1500)) << "nothing left to ask for";
}

TEST_F(PictureWire, PictureDeletedAfterTheCloudConfirmsIt) {
	for (const char *file : {"1428412345-Front.jpg", "1428412399-Back.jpg", "1428412400-Side.jpg"})
		root.write(kStore + file, "jpeg");
	loggedIn();
	EXPECT_EQ(_dwlBrokerImageListRequest(), 0);
	ASSERT_EQ(command(), E_TASK_IMAGE_DATA_PUSH);

	// The application deletes the first picture of the list the emulator holds.
	std::string listed = stateList(emu->state(), "imageList", "held");
	std::string first = values(listed, "id").at(0);
	std::string number = first.substr(first.find('-') + 1);
	ASSERT_EQ(_dwlBrokerImageDelete("app-token"), 1);
	ASSERT_TRUE(waitFor([&] { return count(emu->state(), "\"deleted\":[\"" + first + "\"]") == 1; }, 10000));
	ASSERT_TRUE(waitFor([&] { return _dwlBrokerTaskNumGet() == 0; }, 5000));
	ASSERT_TRUE(waitFor([&] {
		for (const auto &e : std::filesystem::directory_iterator(root.at(kStore)))
			if (e.path().filename().string().rfind(number, 0) == 0)
				return false;
		return true;
	}, 5000)) << number << " stays in the store";
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.at(kStore)), {}), 2);

	// A confirmation that names no stored picture removes nothing.
	ASSERT_TRUE(emu->script("/confirmDeleteImage", R"([{"set":{"imageId":"0123456789-77"}}])"));
	ASSERT_EQ(_dwlBrokerImageDelete("app-token"), 1);
	ASSERT_TRUE(waitFor([&] { return count(emu->state(), "\"path\":\"/confirmDeleteImage\"") == 2; }, 10000));
	ASSERT_TRUE(waitFor([&] { return _dwlBrokerTaskNumGet() == 0; }, 5000));
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.at(kStore)), {}), 2);
	EXPECT_EQ(count(emu->state(), "\"form\":false"), 0) << "every body in the gateway's form";
}

} // namespace
