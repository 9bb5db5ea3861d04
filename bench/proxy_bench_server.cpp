// The model proxy on 127.0.0.1 for bench/proxy.sh: the production holder, router, forwarding
// and outbound client over a provider store file given on the command line. Prints the bound
// port, then serves until standard input closes. Usage: proxy_bench_server <model_providers.json>

#include <iostream>
#include <memory>
#include <string>

#include "services/model_provider_directory.hpp"
#include "services/model_provider_store.hpp"
#include "services/model_proxy_lifecycle.hpp"
#include "util/clock.hpp"

using namespace quilltap;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: proxy_bench_server <model_providers.json>\n";
    return 2;
  }
  auto store = std::make_shared<services::model_provider_store::ModelProviderStore>(
      argv[1], util::system_clock());
  services::ModelProxy proxy(std::make_shared<services::StoreProviderDirectory>(store));
  const services::ProxyStatus status = proxy.start_model_proxy(true, 0);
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
