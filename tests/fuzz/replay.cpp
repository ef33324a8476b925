// SPDX-License-Identifier: Apache-2.0
// The lookup fuzzer's inputs without libFuzzer, where there is none (a cross
// build, run under qemu-user): each file given, and each file in each folder
// given, goes once through LLVMFuzzerTestOneInput, which aborts on a wrong
// lookup. Says how many ran; none at all is a failure.
// usage: lookup_fuzz_replay FILE|FOLDER...
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* bytes)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bytes->clear();
    int c;
    while ((c = getc(f)) != EOF)
        bytes->push_back(static_cast<uint8_t>(c));
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// The files of folder, in name order.
std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> files;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return files;
    while (dirent* e = readdir(d)) {
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "lookup_fuzz_replay: no such file or folder: %s\n", argv[i]);
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> files = files_in(argv[i]);
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(argv[i]);
        }
    }
    std::vector<uint8_t> bytes;
    for (const std::string& path : inputs) {
        if (!read_file(path, &bytes)) {
            fprintf(stderr, "lookup_fuzz_replay: cannot read %s\n", path.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("lookup_fuzz_replay: %zu inputs, every lookup as the name service's replies say\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
