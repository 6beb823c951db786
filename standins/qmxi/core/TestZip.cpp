#include "TestZip.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qmxi::testing {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

namespace {
void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data, int windowBits) {
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
}  // namespace

std::vector<uint8_t> BuildZip(const std::vector<TestMember>& members) {
    std::vector<uint8_t> zip, directory;
    for (const TestMember& m : members) {
        const std::vector<uint8_t> body = m.deflate ? Deflate(m.data, -MAX_WBITS) : m.data;
        uint32_t crc = uint32_t(crc32(0, m.data.data(), uInt(m.data.size())));
        if (m.wrongCrc) crc ^= 1;
        const uint16_t method = m.method != 0xFFFF ? m.method : (m.deflate ? 8 : 0);
        const uint32_t size =
            m.declaredSize >= 0 ? uint32_t(m.declaredSize) : uint32_t(m.data.size());
        const uint32_t offset = uint32_t(zip.size());

        Put32(zip, 0x04034b50);
        Put16(zip, 20);
        Put16(zip, m.extraFlags);
        Put16(zip, method);
        Put32(zip, 0);
        Put32(zip, crc);
        Put32(zip, uint32_t(body.size()));
        Put32(zip, size);
        Put16(zip, uint16_t(m.name.size()));
        Put16(zip, 0);
        zip.insert(zip.end(), m.name.begin(), m.name.end());
        zip.insert(zip.end(), body.begin(), body.end());

        Put32(directory, 0x02014b50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, m.extraFlags);
        Put16(directory, method);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, uint32_t(body.size()));
        Put32(directory, size);
        Put16(directory, uint16_t(m.name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, offset);
        directory.insert(directory.end(), m.name.begin(), m.name.end());
    }
    const uint32_t directoryOffset = uint32_t(zip.size());
    zip.insert(zip.end(), directory.begin(), directory.end());
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, uint16_t(members.size()));
    Put16(zip, uint16_t(members.size()));
    Put32(zip, uint32_t(directory.size()));
    Put32(zip, directoryOffset);
    Put16(zip, 0);
    return zip;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data) {
    return Deflate(data, MAX_WBITS + 16);
}

std::vector<uint8_t> Sample(const std::string& name) {
    std::ifstream file("../archive-samples/" + name, std::ios::binary);
    if (!file) throw std::runtime_error("missing archive sample " + name);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace qmxi::testing
