// Modules by name (an absent "avrt.dll" as the ASIO buffer thread meets it
// here) and the shell's execution call with and without xdg-open.
#include "Win32TestSupport.h"
#include "shellapi.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using koralintest::PrivateDirectories;

TEST(Modules, AnAbsentModuleIsNullWithTheWindowsErrorAndAPresentOneIsCounted) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"avrt.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("avrt"), nullptr);  // ".dll" is implied, as on Windows
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE m = LoadLibraryW(L"libm.so.6");
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_EQ(LoadLibraryW(L"libm.so.6"), m);  // the same module, one more reference
    using Cos = double (*)(double);
    auto cosine = reinterpret_cast<Cos>(GetProcAddress(m, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(GetProcAddress(m, "AvSetMmThreadCharacteristicsA"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinals name nothing here
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(L"libm.so.6"), m);
    EXPECT_FALSE(CloseHandle(m));  // a module is no kernel handle
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));  // both references gone
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

namespace {
// A directory standing in for PATH, with an "xdg-open" that writes its
// arguments to a file (or none at all).
class FakeDesktop {
public:
    explicit FakeDesktop(bool withOpener) {
        dir_ = PrivateDirectories::Base() + (withOpener ? "/desktop" : "/bare");
        std::filesystem::create_directories(dir_);
        if (withOpener) WriteScript("xdg-open");
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeDesktop() { ::setenv("PATH", oldPath_.c_str(), 1); }

    // A script that records its arguments in <name>.args.
    std::string WriteScript(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"" << path << ".args.tmp\"; /bin/mv \"" << path << ".args.tmp\" \""
                            << path << ".args\"\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // The arguments it was run with, once it has run (empty after 5 s).
    static std::string ArgumentsOf(const std::string& script) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(script + ".args");
            if (in) {
                std::stringstream s;
                s << in.rdbuf();
                return s.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_, oldPath_;
};

intptr_t Code(HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
}  // namespace

TEST(Shell, AUrlOpensWithXdgOpenWhenThereIsOne) {
    {
        FakeDesktop desktop(true);
        const auto r = ShellExecuteW(nullptr, L"open", L"https://koralin.invalid/support", nullptr, nullptr, SW_SHOWNORMAL);
        EXPECT_GT(Code(r), 32);
        EXPECT_EQ(FakeDesktop::ArgumentsOf(desktop.Dir() + "/xdg-open"), "https://koralin.invalid/support\n");
        EXPECT_EQ(Code(ShellExecuteW(nullptr, L"print", L"https://koralin.invalid", nullptr, nullptr, SW_SHOWNORMAL)),
                  SE_ERR_NOASSOC);
    }
    FakeDesktop bare(false);
    EXPECT_EQ(Code(ShellExecuteW(nullptr, nullptr, L"https://koralin.invalid", nullptr, nullptr, SW_SHOWNORMAL)),
              SE_ERR_NOASSOC);
}

TEST(Shell, AProgramStartsWithItsParametersAndAMissingOneIsNotFound) {
    FakeDesktop desktop(false);
    const std::string panel = desktop.WriteScript("koralinPan");
    // The ASIO driver's control panel: InstallationPath + "\koralinPan.exe".
    const std::wstring file = Wide(desktop.Dir()) + L"\\koralinPan.exe";
    EXPECT_GT(Code(ShellExecuteW(nullptr, nullptr, file.c_str(), L"/default \"two words\"", nullptr, SW_SHOWNORMAL)),
              32);
    EXPECT_EQ(FakeDesktop::ArgumentsOf(panel), "/default two words\n");
    EXPECT_EQ(Code(ShellExecuteW(nullptr, nullptr, (Wide(desktop.Dir()) + L"\\absent.exe").c_str(), L"", nullptr,
                                 SW_SHOWNORMAL)),
              SE_ERR_FNF);
    EXPECT_EQ(Code(ShellExecuteW(nullptr, nullptr, L"/no/such/folder/koralinPan.exe", L"", nullptr, SW_SHOWNORMAL)),
              SE_ERR_PNF);
}

TEST(Shell, MessageBoxAnswersWithItsDefaultButton) {
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"Koralin", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"Koralin", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"Koralin", MB_RETRYCANCEL | MB_ICONWARNING), IDRETRY);
}
