// The model proxy on 127.0.0.1 for bench/proxy.sh: the production holder, router, forwarding
// and outbound client over a provider store file given on the command line. Prints the bound
// port, then serves until standard input closes.
// Usage: proxy_bench_server <model_providers.json> [io threads (default: the production count)]

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "providers/model_provider_store.hpp"
#include "proxy/model_provider_directory.hpp"
#include "proxy/model_proxy_lifecycle.hpp"
#include "util/clock.hpp"

using namespace quilltap;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: proxy_bench_server <model_providers.json> [io threads]\n";
    return 2;
  }
  auto store = std::make_shared<providers::model_provider_store::ModelProviderStore>(
      argv[1], util::system_clock());
  proxy::ModelProxyOptions options;
  if (argc > 2) {
    options.io_threads = std::strtoul(argv[2], nullptr, 10);
  }
  proxy::ModelProxy proxy(std::make_shared<proxy::StoreProviderDirectory>(store),
                          std::move(options));
  const proxy::ProxyStatus status = proxy.start_model_proxy(true, 0);
  if (!status.running || !status.port) {
    std::cerr << status.error.value_or("the proxy did not start") << "\n";
    return 1;
  }
  std::cout << *status.port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
