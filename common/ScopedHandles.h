// Scoped holders for the Windows handles the system uses: each closes its handle exactly once,
// when it goes out of scope or is reset. Logic code never calls the close functions itself.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "RefPtr.h"

namespace veltrin {

namespace detail {
// Puts the thread's last error back as it was when the object goes: a close between a failed call
// and its GetLastError() must not change the answer.
class LastErrorKept {
public:
    LastErrorKept() noexcept : error_(::GetLastError()) {}
    ~LastErrorKept() { ::SetLastError(error_); }
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;

private:
    DWORD error_;
};
}  // namespace detail

// Owns one value of a handle-like type; Traits gives the empty value and the close function.
template <typename Traits>
class UniqueAny {
public:
    using pointer = typename Traits::pointer;

    UniqueAny() noexcept = default;
    explicit UniqueAny(pointer value) noexcept : value_(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueAny() { reset(); }

    pointer get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return Traits::valid(value_); }

    // Closes the held value (keeping the caller's last error) and takes `value`.
    void reset(pointer value = Traits::invalid()) noexcept {
        pointer old = std::exchange(value_, value);
        if (Traits::valid(old)) {
            detail::LastErrorKept kept;
            Traits::close(old);
        }
    }
    pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
    // For out-parameters of creating calls: the held value is closed first.
    pointer* put() noexcept {
        reset();
        return &value_;
    }

private:
    pointer value_ = Traits::invalid();
};

namespace traits {
// Kernel handles: both null and INVALID_HANDLE_VALUE mean "none", as the creating calls differ.
struct Handle {
    using pointer = HANDLE;
    static pointer invalid() { return nullptr; }
    static bool valid(pointer h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(pointer h) { ::CloseHandle(h); }
};
struct RegKey {
    using pointer = HKEY;
    static pointer invalid() { return nullptr; }
    static bool valid(pointer k) { return k != nullptr; }
    static void close(pointer k) { ::RegCloseKey(k); }
};
struct FindHandle {
    using pointer = HANDLE;
    static pointer invalid() { return INVALID_HANDLE_VALUE; }
    static bool valid(pointer h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static void close(pointer h) { ::FindClose(h); }
};
struct Library {
    using pointer = HMODULE;
    static pointer invalid() { return nullptr; }
    static bool valid(pointer m) { return m != nullptr; }
    static void close(pointer m) { ::FreeLibrary(m); }
};
// Memory the system allocated for the caller with LocalAlloc (security descriptors, ACLs, SIDs
// from string form).
struct LocalMemory {
    using pointer = HLOCAL;
    static pointer invalid() { return nullptr; }
    static bool valid(pointer m) { return m != nullptr; }
    static void close(pointer m) { ::LocalFree(m); }
};
struct Stream {
    using pointer = FILE*;
    static pointer invalid() { return nullptr; }
    static bool valid(pointer f) { return f != nullptr; }
    static void close(pointer f) { std::fclose(f); }
};
}  // namespace traits

using UniqueHandle = UniqueAny<traits::Handle>;
using UniqueRegKey = UniqueAny<traits::RegKey>;
using UniqueFindHandle = UniqueAny<traits::FindHandle>;
using UniqueLibrary = UniqueAny<traits::Library>;
using UniqueStream = UniqueAny<traits::Stream>;
using UniqueLocalMemory = UniqueAny<traits::LocalMemory>;

// A stream that several owners share (copies of one object writing to one log), closed when the
// last one lets go; empty for an empty holder.
inline std::shared_ptr<FILE> ShareStream(UniqueStream stream) {
    if (!stream) return nullptr;
    return std::shared_ptr<FILE>(stream.release(), traits::Stream::close);
}

// One reference to a COM-style interface (the engine's objects), released when the holder goes,
// keeping the caller's last error. Move-only: a second owner of the same reference takes its own
// with ComPtr<T>::Copy.
template <typename T>
using ComPtr = RefPtr<T, detail::LastErrorKept>;

// Asks `source` for the interface `iid` into `out` (empty on failure); the answer of
// QueryInterface.
template <typename U>
[[nodiscard]] HRESULT QueryTo(IUnknown* source, REFIID iid, ComPtr<U>& out) noexcept {
    return source->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
}
template <typename T, typename U>
[[nodiscard]] HRESULT QueryTo(const ComPtr<T>& source, REFIID iid, ComPtr<U>& out) noexcept {
    return QueryTo(static_cast<IUnknown*>(source.get()), iid, out);
}

// Ownership of a mutex that a wait granted, given back when the guard goes unless release() gave
// it back before (the path that checks the answer).
class MutexOwnership {
public:
    explicit MutexOwnership(HANDLE mutex) noexcept : mutex_(mutex) {}
    MutexOwnership(const MutexOwnership&) = delete;
    MutexOwnership& operator=(const MutexOwnership&) = delete;
    ~MutexOwnership() {
        if (mutex_ == nullptr) return;
        detail::LastErrorKept kept;
        ::ReleaseMutex(mutex_);
    }
    // False when the mutex could not be given back; GetLastError() says why.
    bool release() noexcept { return ::ReleaseMutex(std::exchange(mutex_, nullptr)) != FALSE; }

private:
    HANDLE mutex_;
};

// A service control manager or service handle. A service created for the length of one task
// (the temporary scan service) is marked for deletion and deleted when the holder lets go.
class UniqueServiceHandle {
public:
    UniqueServiceHandle() noexcept = default;
    explicit UniqueServiceHandle(SC_HANDLE handle, bool deleteOnRelease = false) noexcept
        : handle_(handle), deleteOnRelease_(deleteOnRelease) {}
    UniqueServiceHandle(const UniqueServiceHandle&) = delete;
    UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;
    UniqueServiceHandle(UniqueServiceHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          deleteOnRelease_(std::exchange(other.deleteOnRelease_, false)) {}
    UniqueServiceHandle& operator=(UniqueServiceHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
            deleteOnRelease_ = std::exchange(other.deleteOnRelease_, false);
        }
        return *this;
    }
    ~UniqueServiceHandle() { reset(); }

    SC_HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    void setDeleteOnRelease(bool value) noexcept { deleteOnRelease_ = value; }

    // Closes the handle (keeping the caller's last error), deleting the service first if marked.
    void reset() noexcept {
        if (handle_ == nullptr) return;
        detail::LastErrorKept kept;
        if (deleteOnRelease_) ::DeleteService(handle_);
        ::CloseServiceHandle(handle_);
        handle_ = nullptr;
        deleteOnRelease_ = false;
    }

private:
    SC_HANDLE handle_ = nullptr;
    bool deleteOnRelease_ = false;
};

}  // namespace veltrin
