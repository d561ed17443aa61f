/*
 * Tests the record types that are written as compact JSON and read back: InfoJson (a perch
 * record), TrackedAgentInfo and ProjectHistoryEntry, plus the PerchState names. Most tests are
 * tables of named cases, and each case's name is streamed into the failure message so a broken row
 * can be found. Writer tests compare exact bytes, so key order, spacing and escaping all matter.
 * Reader tests either rewrite what they read and compare it with the canonical form, or check that
 * the text is refused. The glance test ties InfoJson::glance to from_json, so that a quick scan
 * and the full reader never disagree.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using common::InfoJson;
using common::PerchState;
using common::PidValue;
using common::ProjectHistoryEntry;
using common::TrackedAgentInfo;

namespace {

// A full record that includes a history entry. It serves as both reader input and expected writer
// output, so it must already be in the writer's exact form: compact, with keys in written order.
const std::string EXAMPLE_RECORD =
    R"({"zelk_id":"modern_perch","started":"2026-05-20 11:00:00 PDT","mode":"listen","pid":12345,)"
    R"("session_id":"sid","state":"live","project_history":[{"name":"modern_proj","branch":"main",)"
    R"("first_seen":"2026-05-20T11:00:00Z","last_seen":"2026-05-20T11:00:00Z"}]})";

// The six always-written keys, with the given pid and state texts.
std::string six(const std::string& pid = "7", const std::string& state = R"("listener")") {
  // Returns the record without its closing brace, so callers can append optional members and then
  // "}". The pid and state are spliced in as raw JSON, so text values must carry their own quotes.
  // For example, six("-1") + "}" gives "pid":-1 with state "listener".
  return R"({"zelk_id":"p","started":"s","mode":"listen","pid":)" + pid + R"(,"session_id":"","state":)" + state;
}

// Builds the record whose to_json equals six() + "}". started is overwritten because make stamps a
// clock time, which would make the output differ from run to run.
InfoJson six_record() {
  auto info = InfoJson::make("p", "listen", 7, "", PerchState::Listener, std::nullopt, std::nullopt);
  info.started = std::string("s");  // not a literal: g++ 12 -O3 warns falsely (-Wrestrict)
  return info;
}

// One project history entry in the writer's object form, with keys in the order name, branch,
// first_seen, last_seen. It is reused wherever an entry is expected in the output.
const std::string ENTRY = R"({"name":"n","branch":"b","first_seen":"f","last_seen":"l"})";

}  // namespace

// Reading then writing must reproduce the input exactly, so any change to key order or number
// formatting in the writer breaks this test.
TEST(InfoJson, ExampleRecordRoundTripsByteForByte) {
  const auto info = InfoJson::from_json(EXAMPLE_RECORD);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->zelk_id, "modern_perch");
  EXPECT_EQ(info->pid, PidValue::number(12345));
  EXPECT_EQ(info->state, PerchState::Live);
  // Checked with ASSERT first so that the index below can never go out of range.
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].branch, "main");
  EXPECT_EQ(info->to_json(), EXAMPLE_RECORD);
}

TEST(InfoJson, MakeWritesExactlyTheSixAlwaysWrittenKeys) {
  const auto info = InfoJson::make("perch", "listen", 4242, "", PerchState::Listener, std::nullopt, std::nullopt);
  // make fills started with a local time "YYYY-MM-DD HH:MM:SS" and a Pacific zone tag. It also
  // leaves every optional unset and the history empty, so exactly six keys appear.
  const std::regex shape(
      R"re(\{"zelk_id":"perch","started":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT)","mode":"listen",)re"
      R"re("pid":4242,"session_id":"","state":"listener"\})re");
  EXPECT_TRUE(std::regex_match(info.to_json(), shape)) << info.to_json();
  EXPECT_FALSE(info.parent_id);
  EXPECT_FALSE(info.agent_id);
  EXPECT_TRUE(info.project_history.empty());
}

TEST(InfoJson, MakeKeepsParentPidAndCwd) {
  // parent_pid and cwd passed to make come out after state. started is pinned to "t" so the whole
  // string can be compared.
  auto info = InfoJson::make("a", "listen", 1, "sid", PerchState::Live, 99u, "/repo/foo");
  info.started = "t";
  EXPECT_EQ(info.to_json(),
            R"({"zelk_id":"a","started":"t","mode":"listen","pid":1,"session_id":"sid","state":"live",)"
            R"("parent_pid":99,"cwd":"/repo/foo"})");
}

// Whether an optional is written depends on its presence, not its value: parent_pid 0 and an empty
// cwd still appear. Each case also reads the wanted text back and requires a record equal to the
// edited one.
TEST(InfoJson, WritesPresentOptionalsEvenWhenEmptyOrZero) {
  struct Case {
    const char* name;
    // A plain function pointer, so the case lambdas below must capture nothing.
    void (*edit)(InfoJson&);
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing optional", [](InfoJson&) {}, six() + "}"},
           {"parent_pid 0", [](InfoJson& i) { i.parent_pid = 0; }, six() + R"(,"parent_pid":0})"},
           {"empty cwd", [](InfoJson& i) { i.cwd = ""; }, six() + R"(,"cwd":""})"},
           {"every optional",
            [](InfoJson& i) {
              // Whatever order the fields are assigned in, the writer emits parent_pid, parent_id,
              // agent_id, cwd, project_history after the six keys.
              i.parent_pid = 3;
              i.parent_id = "up";
              i.agent_id = "ag";
              i.cwd = "c";
              // Entries are built positionally as name, branch, first_seen, last_seen.
              i.project_history = {{"n", "b", "f", "l"}};
            },
            six() + R"(,"parent_pid":3,"parent_id":"up","agent_id":"ag","cwd":"c","project_history":[)" + ENTRY + "]}"},
           {"BUSY pid", [](InfoJson& i) { i.pid = PidValue::text("BUSY"); }, six(R"("BUSY")") + "}"},
           {"capsule", [](InfoJson& i) { i.state = PerchState::Capsule; }, six("7", R"("capsule")") + "}"},
           {"escaped texts",
            [](InfoJson& i) { i.cwd = "C:\\x/\"q\"\n\x01é"; },
            six() + R"(,"cwd":"C:\\x/\"q\"\n\u0001é"})"},
       }) {
    // A fresh record for each case, so one case's edits cannot leak into the next.
    InfoJson info = six_record();
    c.edit(info);
    EXPECT_EQ(info.to_json(), c.want) << c.name;
    // Reading the wanted text must invert the writer, escapes included.
    const auto back = InfoJson::from_json(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, info) << c.name;
  }
}

// Each accepted text is read and then written again. The expected form shows what the reader
// normalises: key order, whitespace, unknown keys, null optionals, the state object form and the
// array forms.
TEST(InfoJson, ReaderAccepts) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // what the record read writes back
  };
  // The canonical six-key record that most normalised cases should collapse to.
  const std::string plain = six() + "}";
  // Notable rules here: unknown members are skipped at any depth, even with repeated keys inside
  // them. A pid in quotes stays text, even "1234". 4294967295 is the largest pid accepted.
  // {"psyche":null} is read as the state psyche. An empty history is dropped. The top-level array
  // form is positional: zelk_id, started, mode, pid, session_id, state, parent_pid, parent_id,
  // agent_id, cwd, and an optional eleventh value for history.
  for (const auto& c : std::vector<Case>{
           {"six keys", plain, plain},
           {"keys in another order",
            R"({"state":"listener","session_id":"","pid":7,"mode":"listen","started":"s","zelk_id":"p"})", plain},
           {"trailing newline", plain + "\n", plain},
           {"whitespace around", " \r\n\t" + plain + " \r\n\t", plain},
           {"pretty-printed", "{\n  \"zelk_id\": \"p\",\n  \"started\": \"s\",\n  \"mode\": \"listen\",\n  \"pid\": 7,\n"
                              "  \"session_id\": \"\",\n  \"state\": \"listener\"\n}\n",
            plain},
           {"unknown keys of any kind",
            six() + R"(,"extra":{"deep":[1,{"x":null}]},"n":1.5,"Zelk_id":"case differs","list":[]})", plain},
           {"a key repeated inside an unknown member",
            six() + R"(,"extra":{"k":1,"k":2,"deep":[{"j":0,"j":1}]}})", plain},
           {"pid as digit text stays text", six(R"("1234")") + "}", six(R"("1234")") + "}"},
           {"pid BUSY", six(R"("BUSY")") + "}", six(R"("BUSY")") + "}"},
           {"pid empty text", six(R"("")") + "}", six(R"("")") + "}"},
           {"largest pid", six("4294967295") + "}", six("4294967295") + "}"},
           {"capsule", six("7", R"("capsule")") + "}", six("7", R"("capsule")") + "}"},
           {"state object form", six("7", R"({"psyche":null})") + "}", six("7", R"("psyche")") + "}"},
           {"null optionals are absent",
            six() + R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null})", plain},
           {"present optionals", six() + R"(,"parent_pid":0,"agent_id":"","cwd":"/repo/foo"})",
            six() + R"(,"parent_pid":0,"agent_id":"","cwd":"/repo/foo"})"},
           {"empty project history is left out", six() + R"(,"project_history":[]})", plain},
           {"history entry with extra keys, in array form too",
            six() + R"(,"project_history":[{"last_seen":"l","x":1,"first_seen":"f","branch":"b","name":"n"},)"
                    R"(["n","b","f","l"]]})",
            six() + R"(,"project_history":[)" + ENTRY + "," + ENTRY + "]}"},
           {"history entry written without a branch reads with an empty one",
            six() + R"(,"project_history":[{"name":"n","first_seen":"f","last_seen":"l"}]})",
            six() + R"(,"project_history":[{"name":"n","branch":"","first_seen":"f","last_seen":"l"}]})"},
           {"array form, ten values", R"(["p","s","listen",7,"",{"listener":null},null,null,"ag",null])",
            six() + R"(,"agent_id":"ag"})"},
           {"array form, eleven values",
            R"(["p","s","listen",7,"","listener",5,"up",null,"c",[["n","b","f","l"]]])",
            six() + R"(,"parent_pid":5,"parent_id":"up","cwd":"c","project_history":[)" + ENTRY + "]}"},
       }) {
    // Streaming info.error() is only evaluated when the assertion fails, which is when info holds
    // an error.
    const auto info = InfoJson::from_json(c.text);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message;
    EXPECT_EQ(info->to_json(), c.written) << c.name;
  }
}

// The reader refuses duplicate keys at the record, history-entry and state-object levels (though
// not inside unknown members). It also refuses a pid that is not a plain integer from 0 to
// 4294967295 or a string, state names in the wrong case, history that is not an array of entries,
// null for required fields or history, and anything after the closing brace except whitespace.
TEST(InfoJson, ReaderRefuses) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string plain = six() + "}";
  // Kept as a mutable vector so the loop below can append one missing-key case for each required
  // key.
  std::vector<Case> cases{
      {"byte-order mark", "\xEF\xBB\xBF" + plain},
      {"duplicate key", six() + R"(,"zelk_id":"again"})"},
      {"duplicate optional key", six() + R"(,"cwd":"a","cwd":"b"})"},
      {"duplicate key inside a history entry",
       six() + R"(,"project_history":[{"name":"n","name":"m","branch":"b","first_seen":"f","last_seen":"l"}]})"},
      {"duplicate unknown key of the record itself", six() + R"(,"extra":1,"extra":2})"},
      {"duplicate key inside the state object", six("7", R"({"psyche":null,"psyche":null})") + "}"},
      {"pid -1", six("-1") + "}"},
      {"pid 12.0", six("12.0") + "}"},
      {"pid 1e3", six("1e3") + "}"},
      {"pid 4294967296", six("4294967296") + "}"},
      {"pid null", six("null") + "}"},
      {"pid true", six("true") + "}"},
      {"pid array", six("[7]") + "}"},
      {"pid object", six("{}") + "}"},
      {"unknown state", six("7", R"("sleeping")") + "}"},
      {"capitalised state", six("7", R"("Live")") + "}"},
      {"state number", six("7", "1") + "}"},
      {"state null", six("7", "null") + "}"},
      {"state object with a value", six("7", R"({"live":1})") + "}"},
      {"state object with two names", six("7", R"({"live":null,"psyche":null})") + "}"},
      {"state object with an unknown name", six("7", R"({"Live":null})") + "}"},
      {"state empty object", six("7", "{}") + "}"},
      {"bare-string history", six() + R"(,"project_history":["proj"]})"},
      {"mixed history", six() + R"(,"project_history":[)" + ENTRY + R"(,"proj"]})"},
      {"null history", six() + R"(,"project_history":null})"},
      {"history as object", six() + R"(,"project_history":{}})"},
      {"history entry with a null branch",
       six() + R"(,"project_history":[{"name":"n","branch":null,"first_seen":"f","last_seen":"l"}]})"},
      {"history entry without first_seen", six() + R"(,"project_history":[{"name":"n","branch":"b","last_seen":"l"}]})"},
      {"history entry array of three", six() + R"(,"project_history":[["n","b","f"]]})"},
      {"parent_pid -1", six() + R"(,"parent_pid":-1})"},
      {"parent_pid text", six() + R"(,"parent_pid":"5"})"},
      {"parent_pid 4294967296", six() + R"(,"parent_pid":4294967296})"},
      {"parent_pid 1.5", six() + R"(,"parent_pid":1.5})"},
      {"cwd number", six() + R"(,"cwd":5})"},
      {"agent_id false", six() + R"(,"agent_id":false})"},
      {"zelk_id null", R"({"zelk_id":null,"started":"s","mode":"listen","pid":7,"session_id":"","state":"listener"})"},
      {"session_id number", R"({"zelk_id":"p","started":"s","mode":"l","pid":7,"session_id":1,"state":"listener"})"},
      {"trailing junk", plain + "x"},
      {"trailing junk after a newline", plain + "\n}"},
      {"a second object", plain + "{}"},
      {"a trailing comma", plain + ","},
      {"cut short", plain.substr(0, plain.size() - 1)},
      {"empty text", ""},
      {"a string", R"("p")"},
      {"null", "null"},
      {"array form, nine values", R"(["p","s","listen",7,"","listener",null,null,null])"},
      {"array form, twelve values", R"(["p","s","listen",7,"","listener",null,null,null,null,[],1])"},
      {"array form, null history", R"(["p","s","listen",7,"","listener",null,null,null,null,null])"},
  };
  // Each required key is removed from a parsed copy of plain, which is then written back
  // compactly. Each of these texts therefore differs from the accepted record by exactly that one
  // key, and the key name doubles as the case name.
  for (const char* key : {"zelk_id", "started", "mode", "pid", "session_id", "state"}) {
    auto record = common::parse_json_strict(plain).value();
    record.erase(key);
    cases.push_back({key, common::to_compact_json(record)});
  }
  for (const auto& c : cases) {
    // Only refusal is checked here; the wording of the messages is tested elsewhere.
    EXPECT_FALSE(InfoJson::from_json(c.text)) << c.name << ": " << c.text;
  }
}

// A scan drops records on their glance without parsing them: wherever the full reader reads a record,
// a glance must give the same session id and parent pid, and whatever a glance cannot read plainly
// (escapes, repeats, other shapes) it must refuse, leaving the record to the full reader.
TEST(InfoJson, GlanceAgreesWithTheFullReader) {
  // Each case holds the glance expected from the text, or nothing if the glance should refuse it.
  struct Case {
    const char* name;
    std::string text;
    std::optional<common::InfoJsonGlance> glance;  // nothing: the glance refuses
  };
  using G = common::InfoJsonGlance;
  // The program's own output, with parent_id and a history array added, so the glance must step
  // over strings and nested arrays of objects to find its two members.
  auto written = InfoJson::make("p", "listen", 7, "s-1", PerchState::Live, 4242, "/repo");
  written.parent_id = "up";
  written.project_history = {ProjectHistoryEntry{"n", "b", "f", "l"}};
  const std::string plain = six() + "}";
  // The glance reads only the top-level session_id and parent_pid. Matching names nested in
  // objects or arrays, or inside strings, are ignored; escaped quotes and a trailing escaped
  // backslash must not end a string early. It refuses escapes in the session id or in any member
  // name, the array form, repeated members, a parent that is not a plain integer within 32 bits, a
  // missing or non-string session id, and cut-off text.
  const std::vector<Case> cases{
      {"as the program writes it", written.to_json(), G{"s-1", 4242}},
      {"six keys", plain, G{"", std::nullopt}},
      {"null parent", six() + R"(,"parent_pid":null})", G{"", std::nullopt}},
      {"parent 0", six() + R"(,"parent_pid":0})", G{"", 0}},
      {"largest parent", six() + R"(,"parent_pid":4294967295})", G{"", 4294967295U}},
      {"pretty-printed",
       "{\n  \"zelk_id\": \"p\",\n  \"started\": \"s\",\n  \"mode\": \"listen\",\n  \"pid\": 7,\n"
       "  \"session_id\" : \"s-2\",\n  \"state\": \"listener\",\n  \"parent_pid\" :\t12\n}\n",
       G{"s-2", 12}},
      {"the members first", R"({"parent_pid":9,"session_id":"s-3","zelk_id":"p","started":"s","mode":"listen","pid":7,"state":"live"})",
       G{"s-3", 9}},
      {"look-alike members deeper down",
       six() + R"(,"extra":{"session_id":"x","parent_pid":1},"list":[{"parent_pid":2}]})", G{"", std::nullopt}},
      {"look-alike members inside a text", six() + R"(,"cwd":"a\",\"parent_pid\":4242,\"session_id\":\"x"})",
       G{"", std::nullopt}},
      {"a text that ends in a backslash", six() + R"(,"cwd":"C:\\","parent_pid":5})", G{"", 5}},
      {"escaped session id", R"({"zelk_id":"p","started":"s","mode":"l","pid":7,"session_id":"s\u002d1","state":"live"})",
       std::nullopt},
      {"escaped quote in the session id", R"({"zelk_id":"p","started":"s","mode":"l","pid":7,"session_id":"a\"b","state":"live"})",
       std::nullopt},
      {"escaped member name", six() + R"(,"parent\u005fpid":5})", std::nullopt},
      {"escaped name of the session id", R"({"zelk_id":"p","started":"s","mode":"l","pid":7,"session\u005fid":"x","state":"live"})",
       std::nullopt},
      {"array form", R"(["p","s","listen",7,"s-1","listener",5,"up",null,"c"])", std::nullopt},
      {"session id given twice", six() + R"(,"session_id":"x"})", std::nullopt},
      {"parent given twice", six() + R"(,"parent_pid":1,"parent_pid":2})", std::nullopt},
      {"parent -1", six() + R"(,"parent_pid":-1})", std::nullopt},
      {"parent 1e3", six() + R"(,"parent_pid":1e3})", std::nullopt},
      {"parent 1.5", six() + R"(,"parent_pid":1.5})", std::nullopt},
      {"parent beyond u32", six() + R"(,"parent_pid":4294967296})", std::nullopt},
      {"parent as text", six() + R"(,"parent_pid":"5"})", std::nullopt},
      {"session id a number", R"({"zelk_id":"p","started":"s","mode":"l","pid":7,"session_id":1,"state":"live"})",
       std::nullopt},
      {"no session id", R"({"zelk_id":"p","started":"s","mode":"l","pid":7,"state":"live"})", std::nullopt},
      {"cut short", six() + R"(,"parent_pid":5)", std::nullopt},
      {"cut inside a text", six() + R"(,"cwd":"abc)", std::nullopt},
      {"not JSON", "session_id", std::nullopt},
      {"empty", "", std::nullopt},
      {"null", "null", std::nullopt},
  };
  // First the glance is checked against the expected value.
  for (const auto& c : cases) {
    const auto glance = InfoJson::glance(c.text);
    ASSERT_EQ(glance.has_value(), c.glance.has_value()) << c.name;
    if (glance) {
      EXPECT_EQ(glance->session_id, c.glance->session_id) << c.name;
      EXPECT_EQ(glance->parent_pid, c.glance->parent_pid) << c.name;
    }
    const auto info = InfoJson::from_json(c.text);
    // It is compared only where both succeed; where the glance refuses, the full reader alone
    // decides.
    if (info && glance) {
      EXPECT_EQ(glance->session_id, info->session_id) << c.name;
      EXPECT_EQ(glance->parent_pid, info->parent_pid) << c.name;
    }
  }
}

// started and state are both missing, but the error names started because required keys are
// checked in declared order: zelk_id, started, mode, pid, session_id, state.
TEST(InfoJson, FirstMissingKeyInDeclaredOrderIsNamed) {
  const auto info = InfoJson::from_json(R"({"zelk_id":"p","mode":"listen","pid":7,"session_id":""})");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().message.find("missing field `started`"), std::string::npos) << info.error().message;
}

// A pid replaced by the busy text must come back as text: as_number is empty and as_text points at
// "BUSY", so the writer must quote it.
TEST(InfoJson, RewrittenPidSurvivesRoundTrip) {
  auto info = InfoJson::from_json(EXAMPLE_RECORD).value();
  info.pid = PidValue::text(std::string(common::BUSY_PID));
  const auto back = InfoJson::from_json(info.to_json()).value();
  EXPECT_EQ(back.pid.as_number(), std::nullopt);
  ASSERT_NE(back.pid.as_text(), nullptr);
  EXPECT_EQ(*back.pid.as_text(), "BUSY");
}

// Covers all seven states. Names are exact lowercase, so "LISTENER" is not found.
TEST(PerchState, NamesRoundTrip) {
  for (auto state : {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Psyche,
                     PerchState::Spine, PerchState::Touch, PerchState::Working}) {
    EXPECT_EQ(common::perch_state_from_name(common::perch_state_name(state)), state);
  }
  EXPECT_EQ(common::perch_state_name(PerchState::Working), "working");
  EXPECT_EQ(common::perch_state_from_name("LISTENER"), std::nullopt);
}

// With only agent_id set, the two string fields are written empty and both history lists as [].
// last_project_name is left out rather than written as null. Machine entries have three fields
// (name, first_seen, last_seen), while project entries keep branch.
TEST(TrackedAgentInfo, WritesEveryListAndNoNullName) {
  TrackedAgentInfo info;
  info.agent_id = "ag";
  EXPECT_EQ(info.to_json(),
            R"({"agent_id":"ag","last_started":"","last_machine_name":"","machine_history":[],"project_history":[]})");

  info.last_started = "2026-05-20T08:00:00Z";
  info.last_machine_name = "box";
  info.last_project_name = "proj";
  info.machine_history = {{"box", "2026-05-19T08:00:00Z", "2026-05-20T08:00:00Z"}};
  info.project_history = {{"proj", "", "2026-05-19T08:00:00Z", "2026-05-20T08:00:00Z"}};
  const std::string text =
      R"({"agent_id":"ag","last_started":"2026-05-20T08:00:00Z","last_machine_name":"box","last_project_name":"proj",)"
      R"("machine_history":[{"name":"box","first_seen":"2026-05-19T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],)"
      R"("project_history":[{"name":"proj","branch":"","first_seen":"2026-05-19T08:00:00Z",)"
      R"("last_seen":"2026-05-20T08:00:00Z"}]})";
  EXPECT_EQ(info.to_json(), text);
  const auto back = TrackedAgentInfo::from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, info);
  EXPECT_EQ(back->to_json(), text);
}

// On read, a null last_project_name means absent and missing lists read as empty, yet both lists
// are always written back. A branch on a machine entry is dropped. The array form takes four or
// six values in the order agent_id, last_started, last_machine_name, last_project_name,
// machine_history, project_history.
TEST(TrackedAgentInfo, ReaderAccepts) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const std::string bare =
      R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[],"project_history":[]})";
  const std::string machine = R"({"name":"m","first_seen":"f","last_seen":"l"})";
  for (const auto& c : std::vector<Case>{
           {"null project name, no lists",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","last_project_name":null})", bare},
           {"keys in another order, trailing newline",
            R"({"project_history":[],"last_machine_name":"m","machine_history":[],"last_started":"t","agent_id":"a"})"
            "\n",
            bare},
           {"unknown keys skipped",
            R"({"agent_id":"a","x":{"y":[1,2]},"last_started":"t","n":3,"last_machine_name":"m"})", bare},
           {"a key repeated inside an unknown member",
            R"({"agent_id":"a","x":{"y":1,"y":2},"last_started":"t","last_machine_name":"m"})", bare},
           {"machine entry carrying a branch",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[)"
            R"({"name":"m","branch":"b","first_seen":"f","last_seen":"l"}]})",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[)" + machine +
                R"(],"project_history":[]})"},
           {"project entry as array",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","project_history":[["n","b","f","l"]]})",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[],"project_history":[)" +
                ENTRY + "]}"},
           {"project entry without branch",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","project_history":[)"
            R"({"name":"n","first_seen":"f","last_seen":"l"}]})",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[],"project_history":[)"
            R"({"name":"n","branch":"","first_seen":"f","last_seen":"l"}]})"},
           {"array form, four values", R"(["a","t","m",null])", bare},
           {"array form, six values", R"(["a","t","m","p",[["m","f","l"]],[]])",
            R"({"agent_id":"a","last_started":"t","last_machine_name":"m","last_project_name":"p","machine_history":[)" +
                machine + R"(],"project_history":[]})"},
       }) {
    const auto info = TrackedAgentInfo::from_json(c.text);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message;
    EXPECT_EQ(info->to_json(), c.written) << c.name;
  }
}

// The required keys are agent_id, last_started and last_machine_name. When several are missing,
// the first in that order is named.
TEST(TrackedAgentInfo, ReaderRefuses) {
  struct Case {
    const char* name;
    std::string text;
    // An empty fragment always matches, since find("") returns 0, so those cases check refusal
    // only.
    const char* names;  // a fragment the failure names, or empty
  };
  const std::string head = R"({"agent_id":"a","last_started":"t","last_machine_name":"m")";
  for (const auto& c : std::vector<Case>{
           {"byte-order mark", "\xEF\xBB\xBF" + head + "}", ""},
           {"duplicate agent_id", R"({"agent_id":"a","agent_id":"b","last_started":"t","last_machine_name":"m"})",
            "duplicate field `agent_id`"},
           {"missing last_machine_name", R"({"agent_id":"a","last_started":"t"})", "missing field `last_machine_name`"},
           {"missing agent_id and last_started", R"({"last_machine_name":"m"})", "missing field `agent_id`"},
           {"bare-string project history", head + R"(,"project_history":["proj"]})", ""},
           {"bare-string machine history", head + R"(,"machine_history":["box"]})", ""},
           {"project entry with a numeric branch",
            head + R"(,"project_history":[{"name":"n","branch":1,"first_seen":"f","last_seen":"l"}]})", "branch"},
           {"null machine history", head + R"(,"machine_history":null})", ""},
           {"project name number", head + R"(,"last_project_name":5})", ""},
           {"last_started null", R"({"agent_id":"a","last_started":null,"last_machine_name":"m"})", ""},
           {"project entry array of three", head + R"(,"project_history":[["n","b","f"]]})",
            "invalid length 3, expected struct ProjectHistoryEntry with 4 elements"},
           {"array form, three values", R"(["a","t","m"])",
            "invalid length 3, expected struct TrackedAgentInfo with 6 elements"},
           {"array form, seven values", R"(["a","t","m",null,[],[],1])", ""},
           {"trailing junk", head + "}x", ""},
           {"a number", "5", ""},
       }) {
    const auto info = TrackedAgentInfo::from_json(c.text);
    ASSERT_FALSE(info) << c.name;
    EXPECT_NE(info.error().message.find(c.names), std::string::npos) << c.name << ": " << info.error().message;
  }
}

// from_value works on already parsed JSON. Extra keys in the object form are ignored and fields
// are read by name, not by position.
TEST(ProjectHistoryEntry, ValueReader) {
  const auto entry = ProjectHistoryEntry::from_value(
      common::Json::parse(R"({"extra":[1],"name":"n","branch":"b","first_seen":"f","last_seen":"l","x":null})"));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(*entry, (ProjectHistoryEntry{"n", "b", "f", "l"}));

  struct Case {
    const char* json;
    const char* names;
  };
  // The array form needs exactly four strings: five values are reported as too many and three as
  // too few, with the count. A bare string or null is refused as not being an entry at all.
  for (const auto& c : std::vector<Case>{
           {R"(["n","b","f","l","x"])", "invalid length 5, expected fewer elements in array"},
           {R"(["n","b","f"])", "invalid length 3, expected struct ProjectHistoryEntry with 4 elements"},
           {R"(["n","b","f",1])", "expected a string"},
           {R"("proj")", "expected struct ProjectHistoryEntry"},
           {"null", "expected struct ProjectHistoryEntry"},
           {R"({"name":"n","branch":null,"first_seen":"f","last_seen":"l"})", "expected a string"},
       }) {
    const auto refused = ProjectHistoryEntry::from_value(common::Json::parse(c.json));
    ASSERT_FALSE(refused) << c.json;
    EXPECT_NE(refused.error().message.find(c.names), std::string::npos) << c.json << ": " << refused.error().message;
  }
}
