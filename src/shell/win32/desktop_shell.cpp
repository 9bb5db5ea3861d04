// The Windows desktop shell: no window of its own (no web view can be built here), the page shown
// by the default browser, and a notification-area icon with the tray menu.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "shell/app_icon.hpp"
#include "shell/browser_shell.hpp"
#include "shell/desktop.hpp"

namespace quilltap::shell {
namespace {

constexpr log::Target kLog("quilltap_lib::shell::win32");

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
// Menu item i has the command kFirstCommand + i; 0 means nothing was chosen.
constexpr UINT kFirstCommand = 100;
constexpr wchar_t kWindowClass[] = L"QuillTapTray";
constexpr wchar_t kTitle[] = L"QuillTap";

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// A menu text shows '&' as itself, not as the mark of a keyboard shortcut.
std::wstring menu_text(std::string_view utf8) {
  std::wstring out;
  for (const wchar_t c : wide(utf8)) {
    out += c;
    if (c == L'&') {
      out += L'&';
    }
  }
  return out;
}

// Hands an address to the system's handler for its scheme (the default browser for http) as
// the item to open, never as a command line. The address may hold the page's token: it is never
// logged. Any thread.
bool open_address(const std::string& address) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) {
    CoUninitialize();
  }
  if (result <= 32) {
    kLog.warn("the default browser could not be started (ShellExecuteW answered {})", result);
    return false;
  }
  return true;
}

// The program's picture as an icon with its alpha channel; null when the system refused it.
HICON make_app_icon() {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = kAppIconSize;
  header.bV5Height = -kAppIconSize;  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                    DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    return nullptr;
  }
  const auto rgba = app_icon_rgba();
  auto* bgra = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    bgra[i] = rgba[i + 2];
    bgra[i + 1] = rgba[i + 1];
    bgra[i + 2] = rgba[i];
    bgra[i + 3] = rgba[i + 3];
  }
  const std::vector<BYTE> mask_bits(kAppIconSize * kAppIconSize / 8, 0);
  HBITMAP mask = CreateBitmap(kAppIconSize, kAppIconSize, 1, 1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  if (mask != nullptr) {
    DeleteObject(mask);
  }
  DeleteObject(colour);
  return icon;
}

// The notification-area icon, served by a hidden window on a thread of its own. Its menu is
// built from the tray's current entries each time it opens; a chosen item goes to the menu's
// select.
class TrayIcon final : public SystemTray {
 public:
  explicit TrayIcon(SystemTrayMenu menu) : menu_(std::move(menu)) {}
  ~TrayIcon() override { stop(); }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Starts the thread and waits for its window; false when the window could not be made. An
  // icon the notification area does not take yet is added when the taskbar (re)starts.
  bool start() {
    std::promise<bool> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] { loop(made); });
    if (ready.get()) {
      return true;
    }
    thread_.join();
    return false;
  }

  // Removes the icon and ends the thread. Any thread but the icon's own.
  void stop() {
    if (thread_.joinable()) {
      PostMessageW(window_, WM_CLOSE, 0, 0);
      thread_.join();
    }
  }

 private:
  void loop(std::promise<bool>& made) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &TrayIcon::procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);
    // A hidden top-level window rather than a message-only one: only top-level windows hear
    // the taskbar's "TaskbarCreated" broadcast, after which the icon must be added again.
    window_ = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              instance, this);
    if (window_ == nullptr) {
      kLog.warn("the tray icon's window could not be made (error {})", GetLastError());
      made.set_value(false);
      return;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = make_app_icon();
    if (!add_icon()) {
      kLog.warn(
          "the notification area did not take the tray icon; it is added when the taskbar "
          "starts");
    }
    made.set_value(true);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
    }
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayIconId;
    return data;
  }

  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayMessage;
    // IDI_APPLICATION in its wide form: the system's own application icon.
    data.hIcon = icon_ != nullptr ? icon_ : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    std::wcsncpy(data.szTip, kTitle, std::size(data.szTip) - 1);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      return false;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    version_4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    return true;
  }

  void show_menu() {
    const std::vector<TrayEntry> entries = menu_.entries();
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
      return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TrayEntry& entry = entries[i];
      if (entry.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (entry.enabled ? 0u : MF_GRAYED),
                    kFirstCommand + static_cast<UINT>(i), menu_text(entry.text).c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes on a click elsewhere only when its window is in the foreground.
    SetForegroundWindow(window_);
    const auto chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= kFirstCommand && chosen - kFirstCommand < entries.size()) {
      menu_.select(entries[chosen - kFirstCommand].id);
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTrayMessage) {
      const UINT event = version_4_ ? LOWORD(lparam) : static_cast<UINT>(lparam);
      const bool opens_menu =
          version_4_ ? (event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT)
                     : (event == WM_RBUTTONUP || event == WM_LBUTTONUP);
      if (opens_menu) {
        show_menu();
      }
      return 0;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      (void)add_icon();
      return 0;
    }
    if (message == WM_CLOSE) {
      DestroyWindow(window_);
      return 0;
    }
    if (message == WM_DESTROY) {
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || self->window_ == nullptr) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
  }

  SystemTrayMenu menu_;
  std::thread thread_;
  // Set before the thread's loop runs; then touched only on that thread.
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool version_4_ = false;
};

}  // namespace

bool display_available(const platform::Environment&) { return true; }

void prepare_desktop_environment() {}

std::unique_ptr<Shell> open_desktop_shell(DesktopShellOptions) {
  BrowserShellParts parts;
  parts.open = &open_address;
  parts.tray = [](SystemTrayMenu menu) -> std::unique_ptr<SystemTray> {
    auto tray = std::make_unique<TrayIcon>(std::move(menu));
    if (!tray->start()) {
      return nullptr;
    }
    return tray;
  };
  return std::make_unique<BrowserShell>(std::move(parts));
}

}  // namespace quilltap::shell
