#pragma once

#include "environment/setup_host.hpp"
#include "json/value.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

namespace quilltap::environment {

// Task "nvm": installs NVM for Windows. Where it cannot run (host.nvm_for_windows false) ends
// at once with kNvmWindowsOnly. With nvm already findable answers
// {"alreadyInstalled": true, "root": P} without a progress line; else tries winget (a failure
// only logged), then downloads the installer from the host's address (180 s for the whole
// request, 30 s to connect, at most 5 redirects, https only but for loopback test servers) into
// the temporary folder as quilltap-nvm-setup.exe, runs it with "/S" and answers
// {"installed": true, "root": P} once nvm is findable. P is the nvm executable's path. Blocking;
// may run for minutes. Follows the set-up job contract.
Result<json::Value> nvm_install_job(const SetupHost& host, const shell::EventSink& sink);

}  // namespace quilltap::environment
