#include "ScopedHandles.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

// A close that sets the thread's last error, as a close that fails does.
int g_closes = 0;
struct CloseSettingError {
    using pointer = int;
    static pointer invalid() { return 0; }
    static bool valid(pointer v) { return v != 0; }
    static void close(pointer) {
        ++g_closes;
        ::SetLastError(ERROR_INVALID_HANDLE);
    }
};
using UniqueTestValue = UniqueAny<CloseSettingError>;

// The pattern every caller relies on: a failed creating call, its result moved into a holder that
// held something, then GetLastError().
TEST(HolderReset, KeepsTheLastErrorOfTheFailedCall) {
    g_closes = 0;
    UniqueTestValue held(7);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    held = UniqueTestValue();
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), ::GetLastError());
    EXPECT_EQ(1, g_closes);

    held = UniqueTestValue(8);
    ::SetLastError(ERROR_ACCESS_DENIED);
    held.reset();
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), ::GetLastError());
    EXPECT_EQ(2, g_closes);
}

// The native driver loop: the first service of a pair created and held, the second one's
// CreateServiceA failing because it exists, the failed result moved into the same holder.
TEST(HolderReset, ServiceHandleKeepsTheErrorOfAFailedCreate) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    // Names of this process alone: a deleted service can outlive the test for a moment.
    const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
    const auto create = [&](const wchar_t* stem) {
        const std::wstring name = stem + suffix;
        return ::CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_IGNORE, L"C:\\windows\\system32\\notepad.exe",
                                nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    UniqueServiceHandle existing(create(L"VeltrinHolderTestExisting"), true);
    ASSERT_TRUE(existing);
    // Marked for deletion twice: the second DeleteService at the reset fails with an error of
    // its own.
    UniqueServiceHandle held(create(L"VeltrinHolderTestFirst"), true);
    ASSERT_TRUE(held);
    ASSERT_TRUE(::DeleteService(held.get()));

    held = UniqueServiceHandle(create(L"VeltrinHolderTestExisting"));
    EXPECT_FALSE(held);
    EXPECT_EQ(DWORD(ERROR_SERVICE_EXISTS), ::GetLastError());
}

// A COM-style object that counts its references and answers for one further interface.
struct ITestOther : public IUnknown {};
const IID kTestOther = {
    0x6f1d2a7e, 0x3c4b, 0x4e59, {0x9a, 0x10, 0x2b, 0x7c, 0x8d, 0x9e, 0x0f, 0x11}};

class Counted : public ITestOther {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (id == IID_IUnknown || id == kTestOther) {
            *object = static_cast<ITestOther*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return --references;
    }
    ULONG references = 1;  // the one the test adopts
};

TEST(ComPtr, OwnsExactlyOneReferenceThroughMovesResetsAndDetach) {
    Counted a, b;
    {
        ComPtr<IUnknown> first(&a);
        ComPtr<IUnknown> second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(&a, second.get());
        ComPtr<IUnknown> third(&b);
        third = std::move(second);  // b's reference goes, a's moves over
        EXPECT_EQ(0u, b.references);
        EXPECT_EQ(1u, a.references);
        EXPECT_EQ(&a, third.get());
    }
    EXPECT_EQ(0u, a.references);

    a.references = 1;
    ComPtr<IUnknown> held(&a);
    IUnknown* detached = held.detach();
    EXPECT_FALSE(held);
    held.reset();
    EXPECT_EQ(1u, a.references);
    EXPECT_EQ(&a, detached);

    // put() hands out an empty slot, releasing what the holder had.
    held.reset(&a);
    b.references = 1;
    *held.put() = &b;
    EXPECT_EQ(0u, a.references);
    EXPECT_EQ(&b, held.get());

    ::SetLastError(ERROR_FILE_NOT_FOUND);
    held.reset();
    EXPECT_EQ(0u, b.references);
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), ::GetLastError());

    // Copy takes a reference of its own: the caller's stays the caller's.
    b.references = 1;
    {
        const ComPtr<IUnknown> copied = ComPtr<IUnknown>::Copy(&b);
        EXPECT_EQ(&b, copied.get());
        EXPECT_EQ(2u, b.references);
    }
    EXPECT_EQ(1u, b.references);
    EXPECT_FALSE(ComPtr<IUnknown>::Copy(nullptr));
}

TEST(ComPtr, QueryToGivesAReferenceOrAnEmptyHolder) {
    Counted object;
    ComPtr<IUnknown> source(&object);
    ComPtr<ITestOther> other;
    EXPECT_EQ(S_OK, QueryTo(source, kTestOther, other));
    EXPECT_EQ(static_cast<ITestOther*>(&object), other.get());
    EXPECT_EQ(2u, object.references);

    // A failed query leaves the holder empty; the reference it held is released.
    const IID unknownInterface = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 4}};
    EXPECT_EQ(E_NOINTERFACE, QueryTo(source.get(), unknownInterface, other));
    EXPECT_FALSE(other);
    EXPECT_EQ(1u, object.references);
}

}  // namespace
}  // namespace veltrin
