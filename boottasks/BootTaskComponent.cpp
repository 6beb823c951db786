/*
 * Implements the boot task record. The constructor takes every field by value and moves it in, the
 * virtual getters return copies, and SetStatus is the only mutator after construction. AssignFrom
 * reads its source only through the virtual getters, so a derived record's overrides decide what
 * gets copied. The free HasEmbeddedNul checks the location and each parameter with the text
 * overload from StringConvert.
 */
#include "BootTaskComponent.h"

#include "StringConvert.h"

#include <utility>

namespace veltrin {

BootTaskComponent::BootTaskComponent(std::wstring id, std::wstring threatName, std::wstring command,
                                     std::wstring location, std::int32_t status,
                                     BootTaskParameters parameters)
    : id_(std::move(id)),
      threatName_(std::move(threatName)),
      command_(std::move(command)),
      location_(std::move(location)),
      status_(status),
      parameters_(std::move(parameters)) {}

BootTaskComponent::~BootTaskComponent() = default;

void BootTaskComponent::AssignFrom(const BootTaskComponent& other) {
    id_ = other.GetId();
    threatName_ = other.GetThreatName();
    command_ = other.GetCommand();
    location_ = other.GetLocation();
    status_ = other.GetStatus();
    // GetParameters returns a copy, which is then copy-assigned here.
    parameters_ = other.GetParameters();
}

std::wstring BootTaskComponent::GetId() const { return id_; }
std::wstring BootTaskComponent::GetThreatName() const { return threatName_; }
std::wstring BootTaskComponent::GetCommand() const { return command_; }
std::wstring BootTaskComponent::GetLocation() const { return location_; }
std::int32_t BootTaskComponent::GetStatus() const { return status_; }
void BootTaskComponent::SetStatus(std::int32_t value) { status_ = value; }
BootTaskParameters BootTaskComponent::GetParameters() const { return parameters_; }

bool HasEmbeddedNul(const BootTaskComponent& task) {
    if (HasEmbeddedNul(task.GetLocation())) return true;
    // The range-for keeps alive the temporary copy that GetParameters returns, for the whole loop.
    // The id, threat name and command are not checked.
    for (const std::wstring& parameter : task.GetParameters()) {
        if (HasEmbeddedNul(parameter)) return true;
    }
    return false;
}

}  // namespace veltrin
