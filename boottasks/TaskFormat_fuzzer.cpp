// Feeds arbitrary bytes to the decoders of the task store: block splitting, task items, status
// texts and registry paths. Any crash, leak or sanitizer report is a fault.
#include "Base64Text.h"
#include "RegistryPath.h"
#include "TaskSerialization.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BTCXOREncrypt encrypt;
    const auto task = DeserializeTask(encrypt, data, size, L"0");
    if (task) {
        // What was read must be writable again (a record that could not be is not read at all)
        // and read back the same.
        const ByteVector again = SerializeTask(encrypt, *task);
        const auto reread = DeserializeTask(encrypt, again.data(), again.size(), L"0");
        if (!reread || reread->GetThreatName() != task->GetThreatName() ||
            reread->GetLocation() != task->GetLocation() ||
            reread->GetCommand() != task->GetCommand() ||
            reread->GetStatus() != task->GetStatus() ||
            reread->GetParameters() != task->GetParameters()) {
            __builtin_trap();
        }
    }
    const std::wstring text = Utf16BytesToText(data, size);
    ParseTaskStatus(text);
    std::wstring decoded;
    DecodeBase64Text(text, decoded);
    try {
        ToNtRegistryValue(text);
    } catch (const std::runtime_error&) {
    }
    try {
        ToNtRegistryKey(text);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
