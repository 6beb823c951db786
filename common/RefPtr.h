// One counted reference to an object that keeps its own count (AddRef and Release, COM style),
// released when the holder goes. Free of the Windows headers, so that the container code, which
// also builds natively, holds its objects with it too; ComPtr (ScopedHandles.h) is this holder
// with the thread's last error kept across each release.
#pragma once

#include <utility>

namespace veltrin {

namespace detail {
// Nothing to keep around a release.
struct NothingKept {};
}  // namespace detail

// Move-only. A second owner of the same object takes its own reference with Copy; `Kept` is
// made before each release and goes after it.
template <typename T, typename Kept = detail::NothingKept>
class RefPtr {
public:
    RefPtr() noexcept = default;
    // Takes over a reference the caller already holds (no AddRef).
    explicit RefPtr(T* adopted) noexcept : p_(adopted) {}
    // Takes a reference of its own to `shared` (AddRef): the caller's stays the caller's.
    static RefPtr Copy(T* shared) noexcept {
        if (shared != nullptr) shared->AddRef();
        return RefPtr(shared);
    }
    RefPtr(const RefPtr&) = delete;
    RefPtr& operator=(const RefPtr&) = delete;
    RefPtr(RefPtr&& other) noexcept : p_(other.detach()) {}
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }
    ~RefPtr() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Releases the held reference and takes over `adopted`.
    void reset(T* adopted = nullptr) noexcept {
        T* old = std::exchange(p_, adopted);
        if (old != nullptr) {
            [[maybe_unused]] Kept kept;
            old->Release();
        }
    }
    // Gives the reference to the caller, who releases it.
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    // For out-parameters of calls that hand out a reference: the held one is released first.
    T** put() noexcept {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

}  // namespace veltrin
