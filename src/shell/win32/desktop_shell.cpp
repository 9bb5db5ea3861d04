#include "shell/desktop.hpp"

namespace quilltap::shell {

// No window is built on Windows: the program runs headless there.
std::unique_ptr<Shell> open_desktop_shell(DesktopShellOptions) { return nullptr; }

}  // namespace quilltap::shell
