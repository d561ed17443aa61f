#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "zelk/dispatch.hpp"

int main(int argc, char** argv) {
  auto cli = cli::parse_cli(std::vector<std::string>(argv, argv + argc));
  if (!cli) {
    std::fputs(cli::render_outcome(cli.error()).c_str(), cli.error().failure ? stderr : stdout);
    return cli.error().failure ? 1 : 0;
  }
  return zelk::dispatch(*cli);
}
