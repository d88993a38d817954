// Modules: LoadLibraryW and the rest over dlopen. A module loaded twice is
// the same module with one more reference, as on Windows.
#include "win32/HandleTable.h"
#include "win32/Utf8.h"

#include <cctype>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>

namespace win32 {
namespace {
const HandleKind kModuleKind("module");

// As with windows: table handle plus 2, so CloseHandle refuses a module.
constexpr uintptr_t kModuleTag = 2;

class ModuleObject final : public HandleObject {
public:
    ModuleObject(void* l, std::string f) : HandleObject(kModuleKind), library(l), file(std::move(f)) {}
    void* const library;
    const std::string file;
    int references = 1;  // under g_mutex
};

std::mutex g_mutex;
std::map<void*, HMODULE>& ByLibrary() {
    static auto* m = new std::map<void*, HMODULE>();
    return *m;
}

HANDLE TableHandleOf(HMODULE m) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(m) - kModuleTag); }

std::shared_ptr<ModuleObject> ModuleOf(HMODULE m) { return LookupHandle<ModuleObject>(TableHandleOf(m), kModuleKind); }

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
    return true;
}

// The file dlopen is given. A Windows name ("avrt", "avrt.dll") is looked
// for by the system's library search under its Windows file name; a path or
// a shared object's name is taken as it stands.
std::string LibraryFileOf(const std::wstring& name) {
    std::string file = Utf8(name);
    for (char& c : file)
        if (c == '\\') c = '/';
    if (file.find('/') != std::string::npos || EndsWithNoCase(file, ".so") || file.find(".so.") != std::string::npos)
        return file;
    if (!file.empty() && file.back() == '.') file.pop_back();  // a trailing dot: no extension, as Windows reads it
    else if (file.find('.') == std::string::npos) file += ".dll";
    return file;
}

HMODULE Insert(void* library, const std::string& file) {
    auto module = std::make_shared<ModuleObject>(library, file);
    const auto h = reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(InsertHandle(module)) + kModuleTag);
    ByLibrary()[library] = h;
    return h;
}

// The program itself: one module, loaded before anything asks and never freed.
HMODULE Program() {
    static HMODULE program = [] {
        std::lock_guard<std::mutex> g(g_mutex);
        return Insert(::dlopen(nullptr, RTLD_NOW), "");
    }();
    return program;
}
}  // namespace
}  // namespace win32

using namespace win32;

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string file = LibraryFileOf(fileName);
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        struct stat st {};
        // A file that is there but no library for this program: a bad image.
        SetLastError(file.find('/') != std::string::npos && ::stat(file.c_str(), &st) == 0 ? ERROR_BAD_EXE_FORMAT
                                                                                         : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Program();
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = ByLibrary().find(library);
    if (it != ByLibrary().end()) {
        if (auto m = ModuleOf(it->second)) m->references++;
        return it->second;
    }
    return Insert(library, file);
}

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
    if (!fileName) return LoadLibraryW(nullptr);
    std::wstring wide;
    for (const char* p = fileName; *p; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return LoadLibraryW(wide.c_str());
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    auto m = ModuleOf(module ? module : Program());
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An ordinal (the low word only) names no export here.
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = ::dlsym(m->library, procName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    auto m = ModuleOf(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (module == Program()) return TRUE;
    std::lock_guard<std::mutex> g(g_mutex);
    ::dlclose(m->library);
    if (--m->references == 0) {
        ByLibrary().erase(m->library);
        RemoveHandle(TableHandleOf(module));
    }
    return TRUE;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) return Program();
    const std::string file = LibraryFileOf(moduleName);
    std::lock_guard<std::mutex> g(g_mutex);
    for (const auto& [library, h] : ByLibrary()) {
        auto m = ModuleOf(h);
        if (m && !m->file.empty() && m->file == file) return h;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
