#include "Disinfect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace std::string_literals;

#include "PatternMatcher.h"

namespace {

// An object in memory that records whether it was changed.
class MemoryObject : public qmxi::WritableObject {
public:
    explicit MemoryObject(std::string data) : data_(std::move(data)) {}
    uint64_t Size() const override { return data_.size(); }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override {
        *got = offset >= data_.size() ? 0 : std::min(length, data_.size() - size_t(offset));
        if (*got) std::memcpy(buffer, data_.data() + offset, *got);
        return true;
    }
    bool Write(uint64_t offset, const void* data, size_t length) override {
        data_.replace(size_t(offset), length, static_cast<const char*>(data), length);
        return true;
    }
    bool Truncate(uint64_t length) override {
        data_.resize(size_t(length));
        return true;
    }
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

qmxi::Threat ThreatWith(const std::string& recipeLines) {
    const std::string source = "threat \"T\"\n pattern \"VIRUS\"\n" + recipeLines + "end\n";
    qmxi::Definitions defs;
    std::string error;
    EXPECT_TRUE(qmxi::ParseDefinitions(source.data(), source.size(), defs, error)) << error;
    return defs.threats.empty() ? qmxi::Threat() : defs.threats[0];
}

TEST(Disinfect, RecipesRestoreTheHost) {
    // A host "JMPhost-body" whose first three bytes were replaced by a jump to an appended body
    // "VIRUS" that keeps the original bytes and the host's length.
    const std::string infected = std::string("JMPhost-body") + "VIRUS" + "ORG" + "\x0c\0\0\0"s;
    struct Case {
        const char* recipe;
        std::string before;
        qmxi::Code code;
        std::string after;
    } cases[] = {
        {" disinfect truncate-at-match\n", "host-bodyVIRUSxyz", qmxi::kOk, "host-body"},
        {" disinfect restore-from 0 5 3\n disinfect truncate-stored 8\n", infected, qmxi::kOk,
         "ORGhost-body"},
        {" disinfect restore 0 \"ab\"\n", "xxVIRUS", qmxi::kOk, "abVIRUS"},
        {"", "xxVIRUS", qmxi::kCannotDisinfect, "xxVIRUS"},
        // The stored length lies beyond the body: nothing is changed.
        {" disinfect restore 0 \"ab\"\n disinfect truncate-stored 5\n", "xxVIRUS\xff\0\0\0"s,
         qmxi::kDisinfectFailed, "xxVIRUS\xff\0\0\0"s},
        // The kept bytes would be read past the end of the object.
        {" disinfect restore-from 0 5 30\n", "xxVIRUS", qmxi::kDisinfectFailed, "xxVIRUS"},
        // A write past the final length.
        {" disinfect restore 5 \"abc\"\n disinfect truncate-at-match\n", "xxVIRUS",
         qmxi::kDisinfectFailed, "xxVIRUS"},
    };
    for (const Case& c : cases) {
        MemoryObject object(c.before);
        const uint64_t match = c.before.find("VIRUS");
        EXPECT_EQ(qmxi::Disinfect(ThreatWith(c.recipe), match, object), c.code) << c.recipe;
        EXPECT_EQ(object.data(), c.after) << c.recipe;
    }
}

TEST(Disinfect, StepsFromTheMatchNeedAMatch) {
    MemoryObject object("abc");
    EXPECT_EQ(qmxi::Disinfect(ThreatWith(" disinfect truncate-at-match\n"),
                              qmxi::MatchSession::kNoMatch, object),
              qmxi::kCannotDisinfect);
    EXPECT_EQ(object.data(), "abc");
}

}  // namespace
