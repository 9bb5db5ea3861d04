#pragma once

namespace quilltap {

// The program: starts logging and the application. Returns the process exit code on the paths
// that end without taking over the main thread.
int run();

}  // namespace quilltap
