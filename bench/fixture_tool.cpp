// zelk_bench_fixture: builds and restores the fixture homes that scripts/bench runs zelk against.
//
//   zelk_bench_fixture perches HOME COUNT PID          COUNT perches (a fifth nested), records naming PID
//   zelk_bench_fixture self HOME ID SESSION PID PPID   a live self perch and its psyche perch (PPID 0: none)
//   zelk_bench_fixture spool HOME ID COUNT BYTES       COUNT waiting messages of BYTES bytes for ID
//   zelk_bench_fixture rows HOME ID COUNT BYTES STATE  the same in one transaction, delivered or waiting
//   zelk_bench_fixture rewait HOME ID COUNT            the newest COUNT messages of ID wait again
//   zelk_bench_fixture registry HOME                   the listener registry, empty
//   zelk_bench_fixture wait-listener HOME ID           waits (up to 10 s) until ID's listener is registered
//   zelk_bench_fixture copy FROM TO                    TO becomes an exact copy of the folder FROM
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/registry.hpp"

namespace {

namespace fs = std::filesystem;

template <class T>
T number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) throw std::runtime_error("not a number: " + std::string(text));
  return value;
}

int usage() {
  std::fputs(
      "usage: zelk_bench_fixture perches HOME COUNT PID\n"
      "       zelk_bench_fixture self HOME ID SESSION PID PPID\n"
      "       zelk_bench_fixture spool HOME ID COUNT BYTES\n"
      "       zelk_bench_fixture rows HOME ID COUNT BYTES delivered|waiting\n"
      "       zelk_bench_fixture rewait HOME ID COUNT\n"
      "       zelk_bench_fixture registry HOME\n"
      "       zelk_bench_fixture wait-listener HOME ID\n"
      "       zelk_bench_fixture copy FROM TO\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "perches") {
      bench_support::write_perches(args[1], number<int>(args[2]), number<std::uint32_t>(args[3]));
    } else if (args.size() == 6 && args[0] == "self") {
      bench_support::write_self_perch(args[1], args[2], args[3], number<std::uint32_t>(args[4]),
                                      number<std::uint32_t>(args[5]));
    } else if (args.size() == 5 && args[0] == "spool") {
      bench_support::spool_messages(args[1], args[2], number<int>(args[3]), number<std::size_t>(args[4]));
    } else if (args.size() == 6 && args[0] == "rows" && (args[5] == "delivered" || args[5] == "waiting")) {
      bench_support::add_rows(args[1], args[2], number<int>(args[3]), number<std::size_t>(args[4]),
                              args[5] == "delivered");
    } else if (args.size() == 4 && args[0] == "rewait") {
      bench_support::rewait(args[1], args[2], number<int>(args[3]));
    } else if (args.size() == 2 && args[0] == "registry") {
      fs::create_directories(fs::path(args[1]) / "zelkery");
      if (auto db = common::open_registry(fs::path(args[1]) / "zelkery"); !db) throw std::runtime_error(db.error().message);
    } else if (args.size() == 3 && args[0] == "wait-listener") {
      const auto zelkery = fs::path(args[1]) / "zelkery";
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!common::registry_lookup_address(args[2], zelkery)) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no listener registered for " + args[2]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (args.size() == 3 && args[0] == "copy") {
      // A restore between timed runs: whatever the last run created or drained is undone.
      fs::remove_all(args[2]);
      fs::copy(args[1], args[2], fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelk_bench_fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
