// The serialised task, the same in the task store file and in the registry store: the block
// (StringBlock.h) of the scrambled, Base64-encoded items threat name, location, status as decimal
// text, command, then the parameters (an empty one stored as the blank marker). The id is not part
// of it: each store gives it. Pure code: no Windows calls, so it also builds natively.
#pragma once

#include "BTCEncrypt.h"
#include "BootTaskComponent.h"
#include "StringBlock.h"

#include <optional>
#include <string>

namespace veltrin {

// The text's UTF-16 bytes, scrambled, as Base64 in wide characters. Empty for an empty text.
std::wstring EncodeTaskItem(BTCEncrypt& encrypt, const std::wstring& text);
// The reverse; characters outside the Base64 alphabet are skipped, and an item that cannot be
// decoded gives an empty text.
std::wstring DecodeTaskItem(BTCEncrypt& encrypt, const std::wstring& item);

// A status text read the way a wide input string stream reads an int: leading white space
// skipped, reading stops at the first character that cannot continue the number ("12abc" is 12).
// A text without a readable number, or one out of range, gives 1.
std::int32_t ParseTaskStatus(const std::wstring& text);

// The block of a task. An empty threat name, location or command throws std::runtime_error
// "RegistryBinary::operator << - Cannot store an empty string".
ByteVector SerializeTask(BTCEncrypt& encrypt, const BootTaskComponent& task);

// The task of a list of items, with the given id; nothing for fewer than four items, or when the
// threat name, location or command decodes to an empty text (a task that could not be stored).
std::optional<BootTaskComponent> DeserializeTask(BTCEncrypt& encrypt,
                                                 const std::vector<std::wstring>& items,
                                                 const std::wstring& id);
// The task of a block, with the given id; nothing where the list form above gives nothing.
std::optional<BootTaskComponent> DeserializeTask(BTCEncrypt& encrypt, const std::uint8_t* block,
                                                 std::size_t size, const std::wstring& id);

}  // namespace veltrin
