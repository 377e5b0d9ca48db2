// quorvel: install and look after a mail platform (the plan, its checks and
// dns-check); see docs/quorvel.md.
#include "quorvel/cli.hpp"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  mirvak::quorvel::cli::Io io{std::cin, std::cout, std::cerr, ::isatty(0) == 1};
  return mirvak::quorvel::cli::real_main(args, io);
}
