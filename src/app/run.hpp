#pragma once

namespace quilltap::app {

// The program: logging from the environment, the single-instance guard, then the shell with the
// setup step until the process ends. Returns the exit code on the second-instance path (0) and
// for an unusable test bridge configuration (2, the reason on standard error); every other path
// ends the process itself (0 on quit, 101 on a fatal start-up error).
// "--headless" (or a session without a display) runs without window and tray.
int run(int argc, char** argv);

}  // namespace quilltap::app
