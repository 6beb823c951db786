#include "ArchiveRewrite.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "Archive.h"
#include "ArchiveGuard.h"

namespace qmxi {
namespace {

constexpr size_t kCopyBytes = 64 * 1024;

// libarchive's writer over a sink, every call guarded against libarchive's fatal exit.
class Writer {
public:
    explicit Writer(ArchiveSink& out) : out_(out) {}
    ~Writer() {
        if (archive_ != nullptr) Call(ARCHIVE_FATAL, archive_write_free, archive_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The format and the compression as libarchive's codes (ArchiveReader::WriterFor).
    Code Open(int format, int filter) {
        archive_ = Call(static_cast<struct archive*>(nullptr), archive_write_new);
        if (archive_ == nullptr) return kOutOfMemory;
        if (Call(ARCHIVE_FATAL, archive_write_set_format, archive_, format) != ARCHIVE_OK)
            return Failure();
        if (filter != ARCHIVE_FILTER_NONE &&
            Call(ARCHIVE_FATAL, archive_write_add_filter, archive_, filter) != ARCHIVE_OK) {
            return Failure();
        }
        // No padding after the last block: the file ends where the archive does.
        archive_write_set_bytes_in_last_block(archive_, 1);
        if (Call(ARCHIVE_FATAL, archive_write_open, archive_, static_cast<void*>(this),
                 static_cast<archive_open_callback*>(nullptr), &WriterBlock,
                 static_cast<archive_close_callback*>(nullptr)) != ARCHIVE_OK) {
            return Failure();
        }
        return kOk;
    }

    Code Header(struct archive_entry* entry) {
        return Call(ARCHIVE_FATAL, archive_write_header, archive_, entry) < ARCHIVE_WARN ? Failure()
                                                                                         : kOk;
    }

    Code Data(const uint8_t* data, size_t length) {
        while (length > 0) {
            const la_ssize_t written = Call(la_ssize_t(ARCHIVE_FATAL), archive_write_data, archive_,
                                            static_cast<const void*>(data), length);
            if (written <= 0) return Failure();
            data += written;
            length -= size_t(written);
        }
        return kOk;
    }

    // Writes what the format keeps to the end (a directory, a 7z's headers, the compression's
    // trailer).
    Code Finish() {
        return Call(ARCHIVE_FATAL, archive_write_close, archive_) != ARCHIVE_OK ? Failure() : kOk;
    }

private:
    template <typename Result, typename... Params, typename... Args>
    Result Call(Result failed, Result (*call)(Params...), Args... args) {
        return detail::Guarded(fatal_, failed, call, args...);
    }

    static la_ssize_t WriterBlock(struct archive* a, void* self, const void* buffer,
                                  size_t length) {
        Writer& w = *static_cast<Writer*>(self);
        const Code code = w.out_.Append(static_cast<const uint8_t*>(buffer), length);
        if (code == kOk) return la_ssize_t(length);
        w.sinkFailure_ = code;
        archive_set_error(a, EIO, "the rewritten archive could not be kept");
        return -1;
    }

    // What a failed call means: the sink's failure, no memory, or an entry or a setting the
    // writer does not take.
    Code Failure() const {
        if (sinkFailure_ != kOk) return sinkFailure_;
        if (fatal_ || archive_ == nullptr || archive_errno(archive_) == ENOMEM) return kOutOfMemory;
        return kFormatNotSupported;
    }

    ArchiveSink& out_;
    struct archive* archive_ = nullptr;
    bool fatal_ = false;
    Code sinkFailure_ = kOk;
};

// A nested archive's bytes, as read or as written again: in memory up to the settings' bound,
// past it in a temporary file of the settings' store.
class Copy : public ArchiveSink {
public:
    explicit Copy(const ScanSettings& settings) : settings_(settings) {}

    Code Append(const uint8_t* data, size_t length) override {
        if (file_) return file_->Append(data, length);
        if (memory_.size() + length <= settings_.maxNestedInMemory) {
            memory_.insert(memory_.end(), data, data + length);
            return kOk;
        }
        Code why = kBadTempFolder;
        if (settings_.spill != nullptr) file_ = settings_.spill->Create(why);
        if (!file_) return why;
        const Code moved = file_->Append(memory_.data(), memory_.size());
        std::vector<uint8_t>().swap(memory_);
        return moved != kOk ? moved : file_->Append(data, length);
    }

    ByteReader& Reader() {
        if (file_) return *file_;
        memoryReader_.emplace(memory_.data(), memory_.size());
        return *memoryReader_;
    }

private:
    const ScanSettings& settings_;
    std::vector<uint8_t> memory_;
    std::unique_ptr<SpillFile> file_;
    std::optional<MemoryReader> memoryReader_;
};

struct Rewrite {
    const MembersToDrop& drop;
    const ScanSettings& settings;
    const std::function<bool()>& keepGoing;
    RewriteResult& result;
    uint64_t budget;  // unpacked bytes left, nested archives included, as for a scan
};

// Whether a member named so is an archive that holds a member to leave out.
bool HoldsDropped(const MembersToDrop& drop, const std::string& name) {
    const std::string prefix = name + "->";
    const auto next = drop.lower_bound(prefix);
    return next != drop.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

Code RewriteLevel(Rewrite& r, ByteReader& object, const std::string& name, uint32_t depth,
                  ArchiveSink& out);

// A member that is an archive holding members to leave out: read whole, written again without
// them, and that copy written in its place under the member's own header with its new size.
Code RewriteNested(Rewrite& r, ArchiveReader& reader, const ArchiveMember& member,
                   const std::string& name, uint32_t depth, Writer& writer) {
    if (depth + 1 >= r.settings.maxDepth) return kNestedTooDeep;
    Copy original(r.settings);
    Code kept = kOk;
    const Code read = reader.ReadMember(member, [&](const uint8_t* data, size_t length) {
        kept = original.Append(data, length);
        return kept == kOk;
    });
    if (kept != kOk) return kept;
    if (read != kOk) return read;
    Copy rewritten(r.settings);
    if (Code code = RewriteLevel(r, original.Reader(), name, depth + 1, rewritten); code != kOk)
        return code;

    ByteReader& bytes = rewritten.Reader();
    bool fatal = false;
    struct archive_entry* header = detail::Guarded(
        fatal, static_cast<struct archive_entry*>(nullptr), archive_entry_clone, reader.Entry());
    if (header == nullptr) return kOutOfMemory;
    archive_entry_set_size(header, la_int64_t(bytes.Size()));
    const Code written = writer.Header(header);
    archive_entry_free(header);
    if (written != kOk) return written;
    std::vector<uint8_t> chunk(kCopyBytes);
    for (uint64_t offset = 0; offset < bytes.Size();) {
        size_t got = 0;
        if (!bytes.Read(offset, chunk.data(), chunk.size(), &got) || got == 0) return kScanFailed;
        if (Code code = writer.Data(chunk.data(), got); code != kOk) return code;
        offset += got;
    }
    return kOk;
}

Code RewriteLevel(Rewrite& r, ByteReader& object, const std::string& name, uint32_t depth,
                  ArchiveSink& out) {
    ArchiveReader reader(object, name, r.settings.archives, r.settings.archiveLimits, r.budget,
                         r.keepGoing);
    Writer writer(out);
    bool opened = false;
    for (;;) {
        ArchiveMember member;
        bool atEnd = false;
        if (Code code = reader.Next(member, atEnd); code != kOk) return code;
        if (atEnd) break;
        if (reader.EntriesRead() > r.settings.archiveLimits.maxEntries) return kZipBomb;
        if (!opened) {
            int format = 0, filter = 0;
            if (!reader.WriterFor(format, filter)) return kFormatNotSupported;
            if (Code code = writer.Open(format, filter); code != kOk) return code;
            opened = true;
        }
        const std::string memberName = name + "->" + member.name;
        if (member.hasData && r.drop.count(memberName) != 0) {
            r.result.removed.push_back(memberName);
            continue;
        }
        if (member.encrypted) return kPasswordProtected;
        if (member.hasData && depth == 0) ++r.result.kept;
        if (member.hasData && HoldsDropped(r.drop, memberName)) {
            if (Code code = RewriteNested(r, reader, member, memberName, depth, writer);
                code != kOk) {
                return code;
            }
            continue;
        }
        if (Code code = writer.Header(reader.Entry()); code != kOk) return code;
        if (!member.hasData) continue;
        Code written = kOk;
        const Code read = reader.ReadMember(member, [&](const uint8_t* data, size_t length) {
            written = writer.Data(data, length);
            return written == kOk;
        });
        if (written != kOk) return written;
        if (read != kOk) return read;
    }
    // An archive without entries holds nothing to leave out.
    if (!opened) return kFormatNotSupported;
    return writer.Finish();
}

}  // namespace

Code RewriteArchive(ByteReader& object, const std::string& name, const MembersToDrop& drop,
                    const ScanSettings& settings, ArchiveSink& out,
                    const std::function<bool()>& keepGoing, RewriteResult& result) {
    result = RewriteResult();
    Rewrite r{drop, settings, keepGoing, result, settings.archiveLimits.maxTotalBytes};
    const Code code = RewriteLevel(r, object, name, 0, out);
    if (code != kOk) return code;
    // Every member to leave out was met: otherwise the archive is not the one that was scanned.
    for (const auto& member : drop) {
        bool met = false;
        for (const std::string& gone : result.removed) met = met || gone == member.first;
        if (!met) return kCorrupt;
    }
    return kOk;
}

std::string MemberPart(const std::string& location, const std::string& archiveName) {
    const std::string prefix = archiveName + "->";
    return location.compare(0, prefix.size(), prefix) == 0 ? location.substr(prefix.size())
                                                           : location;
}

}  // namespace qmxi
