// SPDX-License-Identifier: Apache-2.0
// The lookup fuzzer's inputs without libFuzzer, where there is none (a cross
// build, run under qemu-user): each FILE goes once through
// LLVMFuzzerTestOneInput, which aborts on a wrong lookup. Says how many ran;
// none at all is a failure.
// usage: lookup_fuzz_replay FILE...
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    std::vector<uint8_t> bytes;
    for (int i = 1; i < argc; i++) {
        FILE* f = fopen(argv[i], "rb");
        if (f == nullptr) {
            perror(argv[i]);
            return 1;
        }
        bytes.clear();
        int c;
        while ((c = getc(f)) != EOF)
            bytes.push_back(static_cast<uint8_t>(c));
        bool failed = ferror(f) != 0;
        fclose(f);
        if (failed) {
            fprintf(stderr, "lookup_fuzz_replay: cannot read %s\n", argv[i]);
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("lookup_fuzz_replay: %d inputs, every lookup as the name service's replies say\n", argc - 1);
    return argc > 1 ? 0 : 1;
}
