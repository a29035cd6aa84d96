// Holds one descriptor broker per argument and prints each broker's
// directory, then "ready". Ends normally when standard input says "exit" or
// ends. Arguments: "cleanup" (signal clean-up), "plain" (none), "twice"
// (registered for clean-up a second time, then unregistered once).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "mapping/descriptor_broker.h"
#include "mapping/private_broker_cleanup.h"
#include "platform/signal_dispatcher.h"

int main(int argc, char** argv) {
  if (auto started = vez::platform::start_signal_dispatcher(); !started) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
    return 1;
  }
  std::vector<vez::mapping::DescriptorBroker> brokers;
  for (int i = 1; i < argc; ++i) {
    const std::string mode = argv[i];
    auto broker = vez::mapping::start_descriptor_broker({.signal_cleanup = mode != "plain"});
    if (!broker) {
      std::fprintf(stderr, "%s\n", broker.error().to_string().c_str());
      return 1;
    }
    const std::string& directory = broker->broker.directory_path();
    if (mode == "twice") {
      if (!vez::mapping::register_private_broker_cleanup(directory)) return 1;
      vez::mapping::unregister_private_broker_cleanup(directory);
    }
    std::cout << directory << "\n";
    brokers.push_back(std::move(*broker));
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "exit") {
  }
  return 0;
}
