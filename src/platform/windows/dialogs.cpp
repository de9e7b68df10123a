// The desktop's own dialogs on Windows: MessageBoxW for a failed start, the shell's folder chooser
// (IFileOpenDialog with folders only) and the default browser through ShellExecuteW.
#include "platform/windows/win.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cerrno>

#include "platform/dialogs.hpp"

namespace tarvo::platform {

namespace {

FolderChooser& chooser_override() {
  static FolderChooser chooser;
  return chooser;
}

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
};

}  // namespace

void show_error_box(std::string_view caption, std::string_view text) {
  const std::wstring c = win::to_wide_nul(caption);
  const std::wstring t = win::to_wide_nul(text);
  ::MessageBoxW(nullptr, t.c_str(), c.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::optional<fs::path> choose_folder(std::string_view title, const std::optional<fs::path>& start) {
  if (chooser_override()) return chooser_override()(title, start);
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::optional<fs::path> chosen;
  {
    Com<IFileOpenDialog> dialog;
    if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                     reinterpret_cast<void**>(&dialog.p)))) {
      FILEOPENDIALOGOPTIONS options = 0;
      dialog.p->GetOptions(&options);
      dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
      const std::wstring t = win::to_wide_nul(title);
      dialog.p->SetTitle(t.c_str());
      if (start) {
        Com<IShellItem> folder;
        const std::wstring s = win::wide_path(*start);
        if (SUCCEEDED(::SHCreateItemFromParsingName(s.c_str(), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(&folder.p))))
          dialog.p->SetFolder(folder.p);
      }
      if (SUCCEEDED(dialog.p->Show(nullptr))) {
        Com<IShellItem> item;
        if (SUCCEEDED(dialog.p->GetResult(&item.p))) {
          PWSTR name = nullptr;
          if (SUCCEEDED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name) {
            chosen = fs::path(std::wstring(name));
            ::CoTaskMemFree(name);
          }
        }
      }
    }
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  return chosen;
}

SysStatus open_in_browser(const std::string& address) {
  if (int e = injected_fault("browser", fs::path(address))) return std::unexpected(SysError{e, "browser"});
  // The shell hands the address to the default browser as one string; no command line is built, so no
  // character of the address can change what runs.
  const std::wstring a = win::to_wide_nul(address);
  const HINSTANCE r = ::ShellExecuteW(nullptr, L"open", a.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const auto code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32) {
    // ShellExecuteW's own small codes: no program for the address, or the system refused.
    const int err = code == SE_ERR_NOASSOC || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                        ? ENOENT
                    : code == SE_ERR_ACCESSDENIED ? EACCES
                                                  : EIO;
    return std::unexpected(SysError{err, "browser"});
  }
  return {};
}

void set_folder_chooser_for_test(FolderChooser chooser) {
  chooser_override() = std::move(chooser);
}

}  // namespace tarvo::platform
