// Delivery under stress, through the built binary: many senders at once, a poll that is killed with
// SIGKILL and started again while they send, and the tool-call hook draining the same perch at the same
// time. Every message that a send reported as sent comes out: once, or, when a poll was killed between
// printing it and recording that it did, once more from the next reader, and never otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "support/reliability_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::BackgroundProcess;

// A message body names its sender and number and ends in a marker, so that a body cut short by the
// hook's size limit is never counted.
std::string token(int sender, int n) { return "msg:s" + std::to_string(sender) + ":n" + std::to_string(n) + ":end"; }

// Every whole token in `text`, in order. A message counts as shown only with its closing tag right
// behind it: the hook's size limit may cut a block between a body's marker and that tag, and then
// shows the message again, whole, at the next tool call.
std::vector<std::string> tokens_in(const std::string& text) {
  static const std::regex pattern(R"(msg:s\d+:n\d+:end(?=</(zelk_message|EVENT)>))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// One output as it arrived: a line of the poll started `generation`-th, or one hook run (generation 0).
struct Output {
  int generation;
  std::vector<std::string> tokens;
};

// The one repeat a kill can cause: a poll that dies after printing a message but before recording it
// leaves the message waiting, and the next poll (or the hook) shows it again. So a message may appear
// twice only when its first copy lies in the tail of a killed poll's output: everything that poll printed
// from there on was repeated too, and the second copy came from somewhere else later. Anything else, a
// third copy, a repeat within one output or a repeat of a message a poll printed before others it kept
// is a fault; those are described. `repeated` counts the explained repeats.
std::string unexplained_repeats(const std::vector<Output>& outputs, int last_generation, std::size_t& repeated) {
  struct Place {
    std::size_t output;
    std::size_t index;
  };
  std::map<std::string, std::vector<Place>> places;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (std::size_t i = 0; i < outputs[o].tokens.size(); ++i) places[outputs[o].tokens[i]].push_back({o, i});
  }
  // The tokens of each poll generation in the order it printed them.
  std::map<int, std::vector<std::string>> printed_by;
  for (const Output& o : outputs) {
    if (o.generation > 0) printed_by[o.generation].insert(printed_by[o.generation].end(), o.tokens.begin(), o.tokens.end());
  }
  std::string faults;
  repeated = 0;
  for (const auto& [t, at] : places) {
    if (at.size() == 1) continue;
    const Output& first = outputs[at[0].output];
    const Output& second = outputs[at[1].output];
    if (at.size() > 2) {
      faults += " " + t + " shown " + std::to_string(at.size()) + " times;";
      continue;
    }
    if (first.generation == 0 || first.generation == last_generation || at[1].output == at[0].output ||
        (second.generation == first.generation && second.generation != 0)) {
      faults += " " + t + " repeated without a kill between;";
      continue;
    }
    const auto& order = printed_by[first.generation];
    const auto from = std::find(order.begin(), order.end(), t);
    for (auto it = from; it != order.end(); ++it) {
      if (places[*it].size() != 2) {
        faults += " " + t + " repeated though " + *it + ", printed after it by the same poll, was not;";
        break;
      }
    }
    ++repeated;
  }
  return faults;
}

// What a sender process reports on stdout: the number of each message whose send exited 0.
std::vector<int> sent_numbers(const std::string& out) {
  std::vector<int> numbers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) numbers.push_back(std::stoi(line));
  }
  return numbers;
}

class Stress : public ::testing::Test {
 protected:
  // A test that ended early still ends its poll, and with it the thread that reads the poll.
  ~Stress() override { stop_poll(9); }

  // Starts a poll of the perch and a thread that collects its output until the process is gone.
  void start_poll() {
    poll_ = box_.start_zelk({"poll", "target", "--session-id", kSession});
    const int generation = ++generation_;
    reader_ = std::thread([this, generation, p = poll_.get()] {
      while (auto line = p->next_line(std::chrono::seconds(120))) {
        std::lock_guard lock(mutex_);
        outputs_.push_back({generation, tokens_in(*line)});
      }
    });
  }

  void stop_poll(int signal) {
    if (!poll_) return;
    poll_->kill(signal);
    poll_->wait(std::chrono::seconds(30));
    reader_.join();
    {
      std::lock_guard lock(mutex_);
      poll_errors_ += poll_->stderr_text();
    }
    poll_.reset();
  }

  // One run of the tool-call hook for the session; its output joins the others.
  void run_hook_check() {
    auto r = box_.zelk({"hook-check"}, R"({"session_id":")" + std::string(kSession) +
                                           R"(","hook_event_name":"PreToolUse","tool_name":"Bash"})");
    std::lock_guard lock(mutex_);
    outputs_.push_back({0, tokens_in(r.out)});
    if (r.exit_code != 0) hook_errors_ += "exit " + std::to_string(r.exit_code) + ": " + r.err;
  }

  // Runs the tool-call hook every 50 ms, as a session's tool calls would, until the thread is stopped
  // (at the latest when it goes).
  std::jthread run_hook_check_until_stopped() {
    return std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        run_hook_check();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  std::map<std::string, int> seen() {
    std::map<std::string, int> counts;
    std::lock_guard lock(mutex_);
    for (const Output& o : outputs_) {
      for (const std::string& t : o.tokens) ++counts[t];
    }
    return counts;
  }

  struct Sent {
    std::map<std::string, int> tokens;  // the messages whose send exited 0
    std::string errors;                 // what the failed sends said
  };
  // Runs `senders` sender processes of `messages` each while the tool-call hook drains the perch, as
  // tool calls would, and waits for them all.
  Sent send_while_the_hook_drains(int senders, int messages, int seconds);

  // Every message sent came out, none more than once, and the hooks never failed; the counts go into
  // the test's record.
  void expect_each_once(const Sent& sent) {
    std::string lost;
    int duplicates = 0;
    const auto counts = seen();
    for (const auto& [token, n] : counts) duplicates += n - 1;
    for (const auto& [token, n] : sent.tokens) {
      if (!counts.contains(token)) lost += " " + token;
    }
    EXPECT_EQ(lost, "");
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(hook_errors_, "");
    RecordProperty("messages", static_cast<int>(sent.tokens.size()));
    RecordProperty("duplicates", duplicates);
  }

  static constexpr const char* kSession = "stress-session";
  test_support::ZelkSandbox box_;
  std::unique_ptr<BackgroundProcess> poll_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Output> outputs_;
  int generation_ = 0;
  std::string poll_errors_;
  std::string hook_errors_;
};

// A sender process: a shell loop that sends `count` numbered messages one `zelk send` at a time and
// prints the number of each send that succeeded; it stops early when its time is up.
std::unique_ptr<BackgroundProcess> start_sender(test_support::ZelkSandbox& box, int sender, int count, int seconds) {
  const std::string script =
      R"(z="$1"; s="$2"; n="$3"; limit="$4"
for i in $(seq 1 "$n"); do
  [ "$SECONDS" -ge "$limit" ] && break
  if printf 'msg:s%s:n%s:end' "$s" "$i" | "$z" send target "s$s"; then echo "$i"; else echo "send $i failed" >&2; fi
done)";
  return std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"bash", "--noprofile", "--norc", "-c", script, "_", test_support::zelk_binary(),
                               std::to_string(sender), std::to_string(count), std::to_string(seconds)},
      box.env());
}

// Where every send must have been made, only a machine that cannot make them at all may end the sending:
// a loaded one takes a few minutes for what an idle one does in seconds.
constexpr int kSendBound = 600;

Stress::Sent Stress::send_while_the_hook_drains(int senders, int messages, int seconds) {
  std::vector<std::unique_ptr<BackgroundProcess>> running;
  for (int s = 0; s < senders; ++s) running.push_back(start_sender(box_, s, messages, seconds));
  auto hooks = run_hook_check_until_stopped();
  Sent sent;
  for (int s = 0; s < senders; ++s) {
    EXPECT_TRUE(running[s]->wait(std::chrono::seconds(seconds + 60))) << "sender " << s << " never finished";
    std::string out;
    while (auto line = running[s]->next_line(std::chrono::milliseconds(100))) out += *line + "\n";
    sent.errors += running[s]->stderr_text();
    for (int n : sent_numbers(out)) ++sent.tokens[token(s, n)];
  }
  hooks.request_stop();
  hooks.join();
  return sent;
}

TEST_F(Stress, KilledPollLosesNothingAndRepeatsOnlyWhatItPrintedAsItDied) {
  constexpr int kSenders = 16;
  constexpr int kMessages = 500;
  constexpr int kSendSeconds = 30;  // bound on the sending phase; the count sent is what is checked

  start_poll();
  // The perch exists before anything is sent to it (a send to a perch that does not exist says so).
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(box_.home() / "zelkery" / "target" / "info.json"); }));
  std::vector<std::unique_ptr<BackgroundProcess>> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(start_sender(box_, s, kMessages, kSendSeconds));

  // The hook drains whatever waits in the spool, as tool calls would, while the poll comes and goes.
  auto hooks = run_hook_check_until_stopped();

  // Kill the poll at random moments, a few hundred milliseconds apart, until every sender is done.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(100, 400);
  int kills = 0;
  const auto all_done = [&] {
    for (auto& sender : senders) {
      if (!sender->wait(std::chrono::milliseconds(1))) return false;
    }
    return true;
  };
  while (!all_done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    stop_poll(9);
    ++kills;
    start_poll();
  }
  hooks.request_stop();
  hooks.join();

  std::map<std::string, int> sent;
  std::string sender_err;
  int total = 0;
  for (int s = 0; s < kSenders; ++s) {
    std::string out;
    while (auto line = senders[s]->next_line(std::chrono::milliseconds(100))) out += *line + "\n";
    sender_err += senders[s]->stderr_text();
    for (int n : sent_numbers(out)) {
      ++sent[token(s, n)];
      ++total;
    }
  }
  EXPECT_EQ(sender_err, "") << "sends failed";
  EXPECT_GT(kills, 0);

  // The last poll stays up until everything sent has come out somewhere; one more hook run takes what
  // the release of the last listener spooled.
  test_support::eventually(
      [&] {
        run_hook_check();
        return seen().size() >= sent.size();
      },
      std::chrono::seconds(30));
  stop_poll(15);
  run_hook_check();

  const auto counts = seen();
  std::string lost, unknown;
  for (const auto& [t, n] : sent) {
    if (!counts.contains(t)) lost += " " + t;
  }
  for (const auto& [t, n] : counts) {
    if (!sent.contains(t)) unknown += " " + t;
  }
  EXPECT_EQ(lost, "") << total << " sent, " << kills << " kills";
  std::size_t repeated = 0;
  EXPECT_EQ(unexplained_repeats(outputs_, generation_, repeated), "") << total << " sent, " << kills << " kills";
  EXPECT_EQ(unknown, "") << "delivered though the send failed";
  EXPECT_EQ(hook_errors_, "");
  RecordProperty("messages", total);
  RecordProperty("kills", kills);
  RecordProperty("repeated_after_kill", static_cast<int>(repeated));
}

// Without any kill nothing comes twice: 500 sends from many senders to a listening poll, while the
// tool-call hook drains the same perch, each come out exactly once.
TEST_F(Stress, WithoutKillsEveryMessageComesOutExactlyOnce) {
  constexpr int kSenders = 20;
  constexpr int kMessages = 25;  // 500 sends in all
  start_poll();
  ASSERT_TRUE(test_support::eventually([&] { return box_.zelk({"list"}).out.find("target") != std::string::npos; }));
  const Sent sent = send_while_the_hook_drains(kSenders, kMessages, kSendBound);
  EXPECT_EQ(sent.errors, "") << "sends failed";
  EXPECT_EQ(sent.tokens.size(), static_cast<std::size_t>(kSenders * kMessages));
  test_support::eventually(
      [&] {
        run_hook_check();
        return seen().size() >= sent.tokens.size();
      },
      std::chrono::seconds(30));
  stop_poll(15);
  run_hook_check();

  expect_each_once(sent);
}

// A poll whose reader has stopped reading, stuck in the middle of a long message: every send still
// succeeds at once (stored for later), the hook shows what waits behind the message in hand, and once
// the reader reads again each message has come out exactly once, by the hook or by the poll.
TEST_F(Stress, AReaderThatStopsReadingHoldsUpNoSender) {
  constexpr int kSenders = 16;
  constexpr int kMessages = 25;
  constexpr std::size_t kLong = 300000;
  ASSERT_EQ(box_.zelk({"send", "target", "s99"}, "msg:big:" + std::string(kLong, 'x') + ":end").exit_code, 0);
  auto stuck = box_.start_zelk({"poll", "target", "--session-id", kSession});
  // Unregistered before it listens too: the poll has stalled once it also holds the long message claimed.
  const auto long_message_claimed = [&] {
    auto db = common::Db::open(box_.home() / "zelkery" / "target" / "spool.db", 5000);
    if (!db) return false;
    auto oldest = db->prepare("SELECT delivered FROM messages ORDER BY id LIMIT 1");
    return oldest && oldest->step().value_or(false) &&
           oldest->column_int(0) == std::optional<std::int64_t>(-stuck->pid());
  };
  ASSERT_TRUE(test_support::eventually([&] {
    const auto record = test_support::read_file(box_.home() / "zelkery" / "target" / "info.json");
    return record.find("\"pid\":" + std::to_string(stuck->pid()) + ",") != std::string::npos &&
           long_message_claimed() && !common::registry_lookup_pid("target", box_.home() / "zelkery");
  }, std::chrono::seconds(30))) << "the poll never stalled on its output";

  const Sent sent = send_while_the_hook_drains(kSenders, kMessages, kSendBound);
  EXPECT_EQ(sent.errors, "") << "sends failed while the reader was stuck";
  EXPECT_EQ(sent.tokens.size(), static_cast<std::size_t>(kSenders * kMessages));

  // The reader reads again: the long message comes out whole, then whatever the hook left.
  std::size_t long_message_bytes = 0;
  while (auto line = stuck->next_line(std::chrono::seconds(10))) {
    long_message_bytes += static_cast<std::size_t>(std::count(line->begin(), line->end(), 'x'));
    {
      std::lock_guard lock(mutex_);
      outputs_.push_back({1, tokens_in(*line)});
    }
    if (seen().size() >= sent.tokens.size() && long_message_bytes >= kLong) break;
  }
  EXPECT_EQ(long_message_bytes, kLong);
  stuck->kill(15);
  stuck->wait();
  run_hook_check();

  expect_each_once(sent);
}

// A hundred sends at the same moment to one listening poll: each arrives once, on the poll's output.
TEST_F(Stress, HundredParallelSendsToOneListeningPoll) {
  constexpr int kSends = 100;
  start_poll();
  // The poll is listening once its address is registered: a send then takes the wake road.
  ASSERT_TRUE(test_support::eventually([&] {
    auto r = box_.zelk({"list"});
    return r.out.find("target") != std::string::npos;
  }));

  std::vector<std::jthread> threads;
  std::vector<test_support::RunResult> results(kSends);
  for (int i = 0; i < kSends; ++i) {
    threads.emplace_back([&, i] { results[i] = box_.zelk({"send", "target", "s0"}, token(0, i)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(results[i].exit_code, 0) << i << ": " << results[i].err;

  ASSERT_TRUE(test_support::eventually([&] { return seen().size() >= static_cast<std::size_t>(kSends); },
                                       std::chrono::seconds(30)))
      << seen().size() << " of " << kSends;
  stop_poll(15);
  const auto counts = seen();
  for (int i = 0; i < kSends; ++i) {
    auto it = counts.find(token(0, i));
    EXPECT_TRUE(it != counts.end() && it->second == 1) << token(0, i);
  }
}

// Self's commune drops against every consumer at once: the live agent's wrapper (its psyche answers at
// once), the context download's fold, amendments that rewrite the agent's context, and the wrapper
// stopped and revived at random. Every drop's text ends up exactly once either in a psyche run or in the
// agent's live context, and every amendment is still there.
class DropStress : public ::testing::Test {
 protected:
  DropStress() {
    fs::create_directories(bin_);
    fs::create_directories(runs_);
    // Each run keeps its input, and marks it done once it has all of it; a stop does not cut the run
    // short (the wrapper holds off the stop until it has used the drop up or given it back). Shell
    // built-ins only: the runs are many.
    test_support::write_script(bin_ / "claude", "#!/bin/sh\ntrap '' TERM INT HUP\nrun=\"" + runs_.string() +
                                                    "/run.$$\"\n"
                                                    "while IFS= read -r line || [ -n \"$line\" ]; do\n"
                                                    "  printf '%s\\n' \"$line\"\ndone > \"$run\"\n"
                                                    ": > \"$run.done\"\necho noted\nexit 0\n");
    box_.env()["PATH"] = bin_.string() + ":/usr/local/bin:/usr/bin:/bin";
    box_.env()["COMPUTERNAME"] = "host1";
    test_support::init_git_project(repo_);
    fs::create_directories(repo_ / ".claude");
    repo_ = fs::canonical(repo_);
  }

  ~DropStress() override { zelk({"live", "stop", "--all"}); }

  test_support::RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return test_support::run_process(box_.argv(args), input, box_.env(), repo_);
  }

  fs::path drop() const { return repo_ / ".claude" / "alpha-commune.md"; }
  fs::path live_context() const { return box_.home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md"; }

  // Writes the drop as Self does, but only under a free name: a drop still waiting would be overwritten.
  // A drop announced to a running wrapper is given the time to be fed; otherwise, or after that, the
  // fold takes what waits there.
  void write_drop(const std::string& text, bool wrapper_may_take_it) {
    const fs::path staged = repo_ / ".claude" / ".staged";
    if (wrapper_may_take_it) test_support::eventually([&] { return !fs::exists(drop()); }, std::chrono::seconds(5));
    for (;;) {
      test_support::write_file(staged, text);
      if (platform::rename_no_replace(staged, drop())) return;
      fold();
    }
  }
  void announce() {
    zelk({"send", "alpha-psyche", "alpha"},
         R"(<EVENT type="file_drop" kind="commune" path=")" + common::to_forward_slash(drop()) +
             R"(" from="alpha"></EVENT>)");
  }
  void fold() {
    const auto r = zelk({"live", "psyche-download", "alpha"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // What the psyche runs were given, one text per finished run.
  std::vector<std::string> psyche_inputs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(runs_)) {
      if (e.path().extension() != ".done") continue;
      out.push_back(test_support::read_file(fs::path(e.path()).replace_extension()));
    }
    return out;
  }

  test_support::ZelkSandbox box_;
  fs::path bin_ = box_.root() / "bin";
  fs::path runs_ = box_.root() / "runs";
  fs::path repo_ = box_.root() / "proj";
};

std::string drop_marker(int n) { return "DROP-" + std::to_string(n) + "-END"; }
std::string amend_marker(int n) { return "AMEND-" + std::to_string(n) + "-END"; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(DropStress, EveryCommuneDropReachesTheContextExactlyOnceThroughStopsRevivesAndAmendments) {
  constexpr int kDrops = 200;
  constexpr int kAmendments = 20;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // A stored context to amend, then the agent. A download folds only for an agent that exists: its
  // perch comes first.
  ASSERT_EQ(zelk({"setup", "alpha"}).exit_code, 0);
  write_drop("the agent's first context\n", false);
  fold();
  ASSERT_TRUE(fs::exists(live_context()));
  const auto started = zelk({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;

  std::jthread amender([&, amend_seed = rng()] {
    std::mt19937 pause(amend_seed);
    for (int n = 0; n < kAmendments; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause() % 400));
      const auto r = zelk({"live", "amend-signoff", "alpha", amend_marker(n)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  });

  bool running = true;
  bool announced = false;
  for (int n = 0; n < kDrops; ++n) {
    write_drop("commune " + drop_marker(n) + "\n", running && announced);
    announced = false;
    switch (rng() % 10) {
      case 0:
        fold();  // Self's session started anew before the psyche heard of it
        break;
      case 1:
        announce();  // both consumers at once
        fold();
        break;
      case 2:
        break;  // left waiting: the next write finds the name taken
      default:
        announce();
        announced = true;
        break;
    }
    if (running && rng() % 20 == 0) {
      EXPECT_EQ(zelk({"live", "stop", "alpha"}).exit_code, 0);
      running = false;
    } else if (!running && rng() % 3 == 0) {
      const auto revived = zelk({"live", "revive", "alpha"});
      EXPECT_EQ(revived.exit_code, 0) << revived.err;
      running = true;
    }
  }
  amender.join();
  zelk({"live", "stop", "alpha"});
  fold();  // whatever still waits, and anything a stopped consumer left claimed

  const std::string context = test_support::read_file(live_context());
  const auto inputs = psyche_inputs();
  std::string wrong;
  for (int n = 0; n < kDrops; ++n) {
    std::size_t fed = 0;
    for (const auto& input : inputs) fed += occurrences(input, drop_marker(n));
    const std::size_t folded = occurrences(context, drop_marker(n));
    if (fed + folded != 1) {
      wrong += " drop " + std::to_string(n) + ": fed " + std::to_string(fed) + ", folded " + std::to_string(folded) + ";";
    }
  }
  EXPECT_EQ(wrong, "");
  for (int n = 0; n < kAmendments; ++n) EXPECT_EQ(occurrences(context, amend_marker(n)), 1u) << n;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(repo_ / ".claude")) {
    const std::string name = e.path().filename().string();
    if (name.find("commune") != std::string::npos) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << left.front();
  const auto fsck = test_support::run_git({"fsck", "--strict"}, box_.home() / "psyches" / "tracked" / "seed");
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

}  // namespace
