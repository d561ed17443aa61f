#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "platform/fs.hpp"
#include "platform/startup.hpp"
#include "zelk/dispatch.hpp"

int main(int argc, char** argv) {
  // The code first (it opens nothing), so that what runs next does not fault its pages in one by one.
  platform::map_program_image();
  // Then, before any file is opened: a descriptor left closed by whoever started us would be taken by
  // the first file we open.
  platform::fill_closed_standard_streams();
  platform::keep_new_files_private();
  platform::keep_large_blocks_on_heap();
  platform::use_binary_standard_streams();
  // Our own file name, taken before an upgrade can replace or remove the file: hand-offs and the
  // commands we run ourselves go by it.
  (void)platform::self_executable_path();
  auto cli = cli::parse_cli(platform::program_arguments(argc, argv));
  if (!cli) {
    std::fputs(cli::render_outcome(cli.error()).c_str(), cli.error().failure ? stderr : stdout);
    return cli.error().failure ? 1 : 0;
  }
  return zelk::dispatch(*cli);
}
