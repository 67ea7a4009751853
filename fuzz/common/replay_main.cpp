// Replays inputs through a fuzz target where libFuzzer is not there (the
// GCC host build): every file named, or found in a directory named, is fed
// once to LLVMFuzzerTestOneInput. A crashing input ends the run as it would
// end the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	std::vector<std::string> files;
	for (int i = 1; i < argc; i++) {
		std::filesystem::path p(argv[i]);
		if (std::filesystem::is_directory(p)) {
			std::vector<std::string> in_dir;
			for (auto &e : std::filesystem::directory_iterator(p))
				if (e.is_regular_file())
					in_dir.push_back(e.path().string());
			std::sort(in_dir.begin(), in_dir.end());
			files.insert(files.end(), in_dir.begin(), in_dir.end());
		} else if (std::filesystem::exists(p)) {
			files.push_back(p.string());
		}
	}
	/* an empty input always runs: a target with no corpus yet still
	 * gets its set-up checked */
	LLVMFuzzerTestOneInput(nullptr, 0);
	for (auto &f : files) {
		std::ifstream in(f, std::ios::binary);
		std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), data.size());
		LLVMFuzzerTestOneInput(data.data(), data.size());
	}
	fprintf(stderr, "replayed %zu input(s)\n", files.size());
	return 0;
}
