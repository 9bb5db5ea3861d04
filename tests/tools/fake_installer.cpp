// A stand-in for a downloaded Windows installer, which is started as an executable (a batch
// script cannot be). Run with /S it prints "installing silently" and writes the nvm that the
// variable QUILLTAP_FAKE_INSTALLER_WRITES names (a batch file printing its version) when that is
// set, and ends with the exit code QUILLTAP_FAKE_INSTALLER_EXIT gives (0 when unset). Run any other
// way it ends with 9. Bytes appended to the file (a test's padding) do not change what it does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "/S") != 0) {
    return 9;
  }
  if (const char* nvm = std::getenv("QUILLTAP_FAKE_INSTALLER_WRITES")) {
    std::puts("installing silently");
    std::fflush(stdout);
    std::ofstream out(nvm, std::ios::binary);
    out << "@echo 1.1.12\r\n";
    if (!out.flush()) {
      return 8;
    }
  }
  const char* code = std::getenv("QUILLTAP_FAKE_INSTALLER_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
