/*
 * Gets NVM for Windows onto the machine by trying the cheapest way first and moving on only while
 * nvm cannot be found. The job looks for nvm, then runs winget, looks again, and only then
 * downloads the installer, runs it and looks a last time. What counts as success is that
 * find_nvm_exe finds the program, not that a command exited with 0. The body returns from many
 * places, and each of those results passes through the one finish_job call at the end.
 */
#include "environment/nvm_install.hpp"

#include "environment/node_versions.hpp"
#include "environment/setup_runner.hpp"
#include "http/download.hpp"
#include "platform/download_file.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows/setup_commands.hpp"

namespace quilltap::environment {
namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadTimeLimit = 180s;
constexpr auto kDownloadConnectLimit = 30s;
constexpr int kDownloadRedirects = 5;
// The installer is a few MiB; a server that sends more than this is not sending the installer.
constexpr std::size_t kInstallerByteLimit = std::size_t{64} << 20;

// The path is that of the nvm executable, although its key is "root": nvm_result("installed", p)
// gives {"installed": true, "root": p}.
json::Value nvm_result(std::string_view key, const std::string& path) {
  json::Value out = json::Value::object();
  out[std::string(key)] = true;
  out["root"] = path;
  return out;
}

// Fetches the installer into `target`, at most kInstallerByteLimit bytes. The file is made only
// once the server has answered, and removed again when the download fails.
Result<void> download_installer(const SetupHost& host, const std::filesystem::path& target) {
  http::DownloadLimits limits;
  limits.overall = kDownloadTimeLimit;
  limits.connect = kDownloadConnectLimit;
  limits.max_redirects = kDownloadRedirects;
  limits.ca_file = host.ca_file;
  // Stays empty until the server has answered, so a request that fails earlier leaves nothing to
  // close or remove below.
  std::optional<platform::DownloadFile> file;
  auto fetched = http::download(
      host.nvm_installer_url, limits,
      [&](unsigned) -> Result<void> {
        auto created = platform::DownloadFile::create(target);
        if (!created) {
          return make_error("create", "无法创建临时文件 " + platform::path_to_utf8(target) + "：" +
                                          created.error().message);
        }
        file.emplace(std::move(created).value());
        return {};
      },
      [&, received = std::size_t{0}](std::string_view piece) mutable -> Result<void> {
        // The piece is counted before it is written, so the one that crosses the limit does not
        // reach the disk. Exactly 67,108,864 bytes (64 << 20) still pass; one more ends the
        // download.
        received += piece.size();
        if (received > kInstallerByteLimit) {
          return make_error("size", "下载中断：安装包超过 64 MiB 的大小上限");
        }
        if (auto written = file->write(piece); !written) {
          return make_error("write", "下载中断：" + written.error().message);
        }
        return {};
      });
  // The file is closed before it is removed or run, because Windows can refuse both while a handle
  // is open for writing. A failed close after a good download counts as a failed download, since
  // the last bytes may be missing.
  if (file) {
    auto closed = file->close();
    if (fetched && !closed) {
      platform::remove_download(target);
      return setup_error("下载中断：" + closed.error().message);
    }
    if (!fetched) {
      // A partial installer is never run; it does not stay behind either.
      platform::remove_download(target);
    }
  }
  if (!fetched) {
    const auto& error = fetched.error();
    // The two download codes get a prefix telling whether the request or the body failed. Errors
    // made in the callbacks above already carry their full text and only change their code to
    // "setup".
    if (error.code == http::kDownloadRequestFailed) {
      return setup_error("下载失败：" + error.message);
    }
    if (error.code == http::kDownloadBodyFailed) {
      return setup_error("下载中断：" + error.message);
    }
    return setup_error(error.message);
  }
  return {};
}

}  // namespace

Result<json::Value> nvm_install_job(const SetupHost& host, const shell::EventSink& sink) {
  const auto body = [&]() -> Result<json::Value> {
    if (!host.nvm_for_windows) {
      return setup_error(std::string(kNvmWindowsOnly));
    }
    if (auto nvm = find_nvm_exe(host)) {
      return nvm_result("alreadyInstalled", *nvm);
    }
    if (auto winget = host.discovery.find_executable("winget")) {
      emit_setup_log(sink, kNvmTask,
                     "尝试通过 winget 安装 NVM（" + std::string(kNvmWingetId) + "）…");
      // A failure here is logged and the job goes on, as the official installer is still to be
      // tried.
      auto ran = run_setup_command(
          host.discovery, kNvmTask,
          {{*winget, platform::windows::winget_install_args(kNvmWingetId)}}, sink);
      if (!ran) {
        emit_setup_log(sink, kNvmTask,
                       "winget 安装失败（" + ran.error().message + "），改用官方安装包…");
      }
    } else {
      emit_setup_log(sink, kNvmTask, "未找到 winget，改用官方安装包…");
    }
    // Asked whatever winget reported: an nvm that is there after a failed winget run ends the job
    // with success, and a winget run that succeeded without leaving a findable nvm leads on to the
    // download.
    if (auto nvm = find_nvm_exe(host)) {
      return nvm_result("installed", *nvm);
    }

    const std::filesystem::path target = host.temp_folder() / std::string(kNvmInstallerFile);
    emit_setup_log(sink, kNvmTask, "下载 NVM 安装包：" + host.nvm_installer_url);
    if (auto downloaded = download_installer(host, target); !downloaded) {
      return downloaded.error();
    }
    // make_setup_host sets nvm_for_windows equal to windows(), so this branch is reached only when
    // a caller has set the flag itself on another system.
    if (!host.windows()) {
      // A downloaded file is not runnable here until its owner may execute it.
      if (auto runnable = platform::make_owner_executable(target); !runnable) {
        return setup_error("无法启动 " + platform::path_to_utf8(target) + "：" +
                           runnable.error().message);
      }
    }
    emit_setup_log(sink, kNvmTask, "静默安装 NVM（Windows 可能弹出 UAC 授权窗口，请允许）…");
    if (auto ran = run_setup_command(host.discovery, kNvmTask,
                                     {{platform::path_to_utf8(target), {"/S"}}}, sink);
        !ran) {
      return ran.error();
    }
    if (auto nvm = find_nvm_exe(host)) {
      return nvm_result("installed", *nvm);
    }
    return setup_error(
        "NVM 安装程序已执行，但未检测到 NVM_HOME。可能需要重启 QuillTap 让 PATH "
        "生效；也可以手动安装：" +
        std::string(kNvmProjectPage));
  };
  return finish_job(sink, kNvmTask, body());
}

}  // namespace quilltap::environment
