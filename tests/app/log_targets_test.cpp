// The modules whose log lines carry the system's own service paths: each case makes the real
// module write one line and finds it under its target, with every other target off.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <functional>
#include <sstream>

#include "app/single_instance.hpp"
#include "fakes/api_state_fixture.hpp"
#include "fakes/fake_agent_scripts.hpp"
#include "lan/message_pipeline.hpp"
#include "log/log.hpp"
#include "presence/mdns_broadcast.hpp"
#include "support/loopback_interface.hpp"
#include "support/temp_dir.hpp"

namespace quilltap {
namespace {

// The loop gives each case a log filter and a text sink of its own, runs its action, then searches
// the captured text for the target followed by the line.
TEST(LogTargets, ServiceModulesLogUnderTheirServicePaths) {
  struct Case {
    const char* target;
    std::function<void()> act;
    const char* line;  // what follows "<target>] "
  };
  testing_support::TempDir dir;
  // Shared by the acquisition below and the second case, which must meet a lock already held on
  // the same folder.
  const auto lock_folder = dir / "instance";
  std::filesystem::create_directories(lock_folder);
  const bool first_instance =
      app::single_instance::acquire_single_instance(lock_folder, std::nullopt).outcome ==
      app::single_instance::Guard::Outcome::first;
  const Case cases[] = {
      {"quilltap_lib::services::http_server",
       [] {
         fakes::ApiStateFixture f;
#ifdef _WIN32
         // The agent a Windows machine finds: a batch file that answers at once.
         const auto agent = f.dir / "bin" / "opencode.cmd";
         testing_support::write_text(agent, "@echo reply to: [%~3]\r\n");
#else
         const auto agent = fakes::write_replying_agent(f.dir / "bin");
#endif
         // The message sent below is "hello", which is where "5 chars" in the expected line comes
         // from.
         f.state.agents.set({{"opencode", "OpenCode", agent.string(), "1.0", true, true}});
         (void)lan::message_pipeline::process_message(f.state, "hello", std::nullopt, std::nullopt,
                                                      std::nullopt);
       },
       "Message received: 5 chars"},
      {"quilltap_lib::services::single_instance::imp",
       [&] { (void)app::single_instance::acquire_single_instance(lock_folder, std::nullopt); },
       "single-instance: 已有实例在运行"},
      {"quilltap_lib::services::single_instance",
       [&] {
         (void)app::single_instance::raise_existing_window(dir / "nobody.sock",
                                                           [](std::chrono::milliseconds) {});
       },
       "single-instance: 没找到已有实例的窗口"},
      {"quilltap_lib::services::mdns_broadcast",
       [] {
         platform::MulticastOptions transport;
         transport.port = 0;
         transport.interface_name = testing_support::loopback_interface();
         // Local to the action, so the slot is gone before the log text is examined.
         presence::mdns_broadcast::MdnsSlot slot;
         (void)presence::mdns_broadcast::broadcast_mdns(slot, 8787, "qt_win_0123abcd", "PC",
                                                        "127.0.0.1", "opencode", transport);
       },
       "mDNS broadcasting: PC on 127.0.0.1:8787"},
  };
  // Without a first acquisition the second case would take the lock itself and log no running
  // instance, so the loop would prove nothing.
  ASSERT_TRUE(first_instance);
  for (const auto& c : cases) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Gives for example "off,quilltap_lib::services::mdns_broadcast=info". A line logged under an
    // unrelated target is dropped, so it cannot satisfy the search.
    log::init(log::Filter::parse(std::string("off,") + c.target + "=info"), sink);
    c.act();
    // The sink writes into `out`, which dies at the end of this pass, so the logger must let go of
    // it first. Restoring standard error before the check also keeps later records out of the
    // text.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The "] " closes the target name, so a line of "single_instance::imp" cannot pass for one of
    // "single_instance".
    EXPECT_NE(out.str().find(std::string(c.target) + "] " + c.line), std::string::npos)
        << c.target << ":\n"
        << out.str();
  }
}

}  // namespace
}  // namespace quilltap
