// Shared machinery of the container's objects: reference count, last error and QueryInterface
// for the object's own interface id and IKelvoUnknown. Internal to the container library.
//
// An object is made with one reference, its maker's, which a RefPtr takes over (the holder without
// the Windows headers, which this code builds without); a caller is given its own reference by
// QueryInterface, and the object goes with its last reference.
#pragma once

#include <cstring>
#include <new>

#include "Kelvotainer.h"
#include "RefPtr.h"

namespace kelvo {

template <class Interface>
class Object : public Interface {
public:
    explicit Object(const KelvoGuid& ownId) : ownId_(ownId) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    uint16_t WINAPI QueryInterface(const KelvoGuid* iid, void** object) override {
        if (!object || !iid) return Fail(KelvoBadArgument);
        *object = nullptr;
        if (!(*iid == ownId_) && !(*iid == IKelvoUnknown)) return Fail(KelvoNoInterface);
        AddRef();
        *object = static_cast<Interface*>(this);
        return KelvoOk;
    }
    int32_t WINAPI AddRef() override { return ++references_; }
    int32_t WINAPI Release() override {
        if (references_ <= 0) {
            lastError_ = KelvoNoReference;
            return -1;
        }
        const int32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }
    uint16_t WINAPI LastError() override {
        const uint16_t code = lastError_;
        lastError_ = KelvoOk;
        return code;
    }

    // Records a failure code as the last error and answers it.
    uint16_t Fail(uint16_t code) {
        if (code != KelvoOk) lastError_ = code;
        return code;
    }

protected:
    virtual ~Object() = default;

private:
    const KelvoGuid& ownId_;
    int32_t references_ = 1;
    uint16_t lastError_ = KelvoOk;
};

using veltrin::RefPtr;

// Section names are 8 bytes, zero-padded. A caller's name ends at its first zero byte, so a short
// literal is never read past its end.
inline void CopySectionName(char (&target)[8], const char* name) {
    std::memset(target, 0, 8);
    for (int i = 0; i < 8 && name[i]; ++i) target[i] = name[i];
}

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace kelvo
