// The boot task record: one clean-up step carried out early in the next start of Windows, as the
// scan recorded it and as the task store keeps it. Pure code: no Windows calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrin {

using BootTaskParameters = std::vector<std::wstring>;

// The seven commands, exactly as stored.
inline constexpr wchar_t kCommandDeleteFile[] = L"DeleteFile";
inline constexpr wchar_t kCommandDeleteDir[] = L"DeleteDir";
inline constexpr wchar_t kCommandRenameFile[] = L"RenameFile";
inline constexpr wchar_t kCommandDriverDeleteDriverKey[] = L"DriverDeleteDriverKey";
inline constexpr wchar_t kCommandDeleteKey[] = L"DeleteKey";
inline constexpr wchar_t kCommandDeleteKeyValue[] = L"DeleteKeyValue";
inline constexpr wchar_t kCommandSetKeyValueString[] = L"SetKeyValueString";

// Stands in the store for an empty parameter, which the block form cannot hold.
inline constexpr wchar_t kBlankMarker[] = L"[blank]{53616683-B877-447b-B73B-40DC0670C58A}[blank]";

// Status of a task that has not been carried out yet; 0 is success, anything else the error code
// of the failed attempt.
inline constexpr std::int32_t kTaskPending = -1;
// The id of a task built by a factory; stored tasks get theirs from their place in the store.
inline constexpr wchar_t kNewTaskId[] = L"-1";

class BootTaskComponent {
public:
    BootTaskComponent(std::wstring id, std::wstring threatName, std::wstring command,
                      std::wstring location, std::int32_t status, BootTaskParameters parameters);
    BootTaskComponent(const BootTaskComponent&) = default;
    BootTaskComponent& operator=(const BootTaskComponent&) = default;
    virtual ~BootTaskComponent();

    // Copies all fields of another record through its own accessors, so a result record can be
    // filled from a task and the reverse.
    virtual void AssignFrom(const BootTaskComponent& other);
    virtual std::wstring GetId() const;
    virtual std::wstring GetThreatName() const;
    virtual std::wstring GetCommand() const;
    virtual std::wstring GetLocation() const;
    virtual std::int32_t GetStatus() const;
    virtual void SetStatus(std::int32_t value);
    virtual BootTaskParameters GetParameters() const;

private:
    std::wstring id_;
    std::wstring threatName_;
    std::wstring command_;
    std::wstring location_;
    std::int32_t status_;
    BootTaskParameters parameters_;
};

// A record read back after a restart to report its outcome.
class BootTaskComponentResult : public BootTaskComponent {
public:
    using BootTaskComponent::BootTaskComponent;
    explicit BootTaskComponentResult(const BootTaskComponent& task) : BootTaskComponent(task) {}
};

using BootTaskList = std::vector<BootTaskComponent>;

// True when the task's location or one of its parameters holds a U+0000 character. The stored
// texts keep it, but every Windows call that takes a text ends it there, so such a task would act
// on another item than it names: no task of this kind is built or carried out.
bool HasEmbeddedNul(const BootTaskComponent& task);
using BootTaskResultList = std::vector<BootTaskComponentResult>;

}  // namespace veltrin
