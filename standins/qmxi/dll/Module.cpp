// The library's entry points: the class factory of the engine class, and the module handle that
// tells the engine where its data lies.
#include <windows.h>

#include <atomic>

#include "ComObject.h"
#include "Engine.h"
#include "ModuleFolder.h"
#include "ScopedHandles.h"

namespace {

// Set once, at process attach. EngineFolder derives the engine's data folder from it, so that
// folder cannot be found before DllMain has run.
HMODULE module = nullptr;
using qmxi::liveObjects;

// Counts among the live objects while it exists.
class EngineFactory : public veltrin::ComObject<IClassFactory> {
public:
    EngineFactory() : ComObject({&IID_IClassFactory}) { ++liveObjects; }
    ~EngineFactory() override { --liveObjects; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // The reference the caller ends up with is the one QueryInterface adds. For an interface
        // the engine does not answer, *object stays null and the query's error is returned.
        const veltrin::ComPtr<qmxi::Engine> engine(new (std::nothrow) qmxi::Engine());
        if (!engine) return E_OUTOFMEMORY;
        return engine->QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Server locks share the count that DllCanUnloadNow reads, so a lock keeps the module
        // loaded even while no object is alive.
        liveObjects += lock ? 1 : -1;
        return S_OK;
    }
};

}  // namespace

namespace qmxi {
std::atomic<long> liveObjects{0};

std::wstring EngineFolder() { return veltrin::ModuleFolder(module); }
}  // namespace qmxi

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
        // DllMain only records the handle, so the thread attach and detach notifications are of no
        // use and are turned off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Only the engine's class is served; any other class id is refused before a factory is made.
    if (!IsEqualCLSID(clsid, CLSID_QmxiEngine)) return CLASS_E_CLASSNOTAVAILABLE;
    const veltrin::ComPtr<EngineFactory> factory(new (std::nothrow) EngineFactory());
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(iid, object);
}

// Answers S_FALSE while any factory, other counted object or server lock remains.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return liveObjects == 0 ? S_OK : S_FALSE; }
