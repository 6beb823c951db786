// The pattern matcher against a plain search, on pattern sets, objects and piece sizes drawn
// from the input: any disagreement is a crash.
#include <cstdio>
#include <cstdlib>

#include "TestPatterns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmxi::testing::Draw draw(data, size);
    const qmxi::testing::MatchCase matchCase = qmxi::testing::MakeMatchCase(draw);
    const qmxi::PatternSet set(matchCase.definitions);
    const std::vector<uint64_t> expected =
        qmxi::testing::PlainSearchOffsets(matchCase.definitions, matchCase.object);
    const std::vector<uint64_t> found = qmxi::testing::MatcherOffsets(set, matchCase);
    for (size_t t = 0; t < expected.size(); ++t) {
        if (found[t] != expected[t]) {
            std::fprintf(stderr, "threat %zu: matcher %llu, plain search %llu\n", t,
                         (unsigned long long)found[t], (unsigned long long)expected[t]);
            std::abort();
        }
    }
    return 0;
}
