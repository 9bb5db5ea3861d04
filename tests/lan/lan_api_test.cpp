#include "lan/lan_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "fakes/api_state_fixture.hpp"

namespace quilltap::lan::lan_api {
namespace {

// Every route of the table is served, and no module brings a handler that no route calls: a
// route without its handler would answer like an unknown path, a handler without its route
// would never run.
TEST(LanApi, TheRouteTableAndTheHandlersNameTheSameHandlers) {
  fakes::ApiStateFixture f;
  boost::asio::thread_pool pool(1);
  const LanRouterContext context{
      pool.get_executor(), native_folder_browser(), [] { return std::string("desk"); },
      [] { return std::vector<agents::agent_discovery::AgentEntry>{}; },
      providers::agent_config::ConfigFolders{f.dir.path(), std::nullopt}};
  const LanHandlers handlers = lan_handlers(f.state, context);

  std::vector<std::string> routed;
  for (const auto& route : http_server::kLanRoutes) {
    routed.emplace_back(route.handler);
  }
  std::sort(routed.begin(), routed.end());
  std::vector<std::string> supplied;
  for (const auto& [name, handler] : handlers) {
    supplied.push_back(name);
    EXPECT_TRUE(handler) << name;
  }
  // Sorted with repeats kept, so a name the table holds twice shows as well.
  EXPECT_EQ(routed, supplied);
  pool.join();
}

}  // namespace
}  // namespace quilltap::lan::lan_api
