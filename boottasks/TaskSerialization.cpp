/*
 * Turns a boot task into a stored block of encoded items and back. Each text is made UTF-16 bytes,
 * scrambled by the given BTCEncrypt and written as Base64. The items go in a fixed order (threat
 * name, location, status, command, then parameters), which DeserializeTask reads back by position.
 */
#include "TaskSerialization.h"

#include "StringConvert.h"

#include <sstream>

namespace veltrin {

// A Base64 or locale conversion that throws yields an empty item rather than an exception.
std::wstring EncodeTaskItem(BTCEncrypt& encrypt, const std::wstring& text) {
    ByteVector scrambled;
    encrypt.Encrypt(TextToUtf16Bytes(text), scrambled);
    try {
        return LocaleToWide(EncodeBase64(scrambled.data(), scrambled.size()));
    } catch (const std::exception&) {
        return std::wstring();
    }
}

// Reverses EncodeTaskItem; an item that cannot be converted to the locale code page decodes to an
// empty text without being decrypted.
std::wstring DecodeTaskItem(BTCEncrypt& encrypt, const std::wstring& item) {
    std::string narrow;
    try {
        narrow = WideToLocale(item);
    } catch (const std::exception&) {
        return std::wstring();
    }
    ByteVector plain;
    encrypt.Decrypt(DecodeBase64(narrow), plain);
    return Utf16BytesToText(plain.data(), plain.size());
}

// Text that does not start with a number, such as "" or "x", gives 1; leading blanks are skipped
// and reading stops at the first non-digit, so " 12x" gives 12.
std::int32_t ParseTaskStatus(const std::wstring& text) {
    std::wistringstream stream(text);
    std::int32_t status = 0;
    if (!(stream >> status)) return 1;
    return status;
}

ByteVector SerializeTask(BTCEncrypt& encrypt, const BootTaskComponent& task) {
    // The registry store writes this block as a RegistryBinary value, so it reports like one.
    StringBlock items("RegistryBinary");
    items << EncodeTaskItem(encrypt, task.GetThreatName())
          << EncodeTaskItem(encrypt, task.GetLocation())
          << EncodeTaskItem(encrypt, IntToText(task.GetStatus()))
          << EncodeTaskItem(encrypt, task.GetCommand());
    for (const std::wstring& parameter : task.GetParameters()) {
        // An empty parameter is written as kBlankMarker, and DeserializeTask turns the marker back
        // into an empty string.
        items << EncodeTaskItem(encrypt, parameter.empty() ? kBlankMarker : parameter);
    }
    return items.Bytes();
}

std::optional<BootTaskComponent> DeserializeTask(BTCEncrypt& encrypt, const std::uint8_t* block,
                                                 std::size_t size, const std::wstring& id) {
    StringBlock items("RegistryBinary");
    items.AssignBytes(block, size);
    return DeserializeTask(encrypt, items.Strings(), id);
}

std::optional<BootTaskComponent> DeserializeTask(BTCEncrypt& encrypt,
                                                 const std::vector<std::wstring>& texts,
                                                 const std::wstring& id) {
    // Fewer than the four fixed items is no task; items from the fifth on are parameters, decoded
    // in their stored order.
    if (texts.size() < 4) return std::nullopt;
    BootTaskParameters parameters;
    for (size_t i = 4; i < texts.size(); ++i) {
        std::wstring parameter = DecodeTaskItem(encrypt, texts[i]);
        if (parameter == kBlankMarker) parameter.clear();
        parameters.push_back(std::move(parameter));
    }
    std::wstring threatName = DecodeTaskItem(encrypt, texts[0]);
    std::wstring location = DecodeTaskItem(encrypt, texts[1]);
    std::wstring command = DecodeTaskItem(encrypt, texts[3]);
    // A damaged record whose threat name, location or command decodes to nothing could never be
    // stored again, and every later save of the list would fail on it: it is passed over.
    if (threatName.empty() || location.empty() || command.empty()) return std::nullopt;
    return BootTaskComponent(id, std::move(threatName), std::move(command), std::move(location),
                             ParseTaskStatus(DecodeTaskItem(encrypt, texts[2])),
                             std::move(parameters));
}

}  // namespace veltrin
