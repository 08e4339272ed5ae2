// Black-box tests of keepsake: the real program on real pipes, each with a
// fresh data home, driven the way an MCP host drives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "tests/support/child_process.h"

namespace {

using common::JsonValue;
using test_support::ChildProcess;
using test_support::EnvChanges;
using test_support::keepsake_bin;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

// The refusal of a save whose expectedUpdatedAt no longer matches the stored version.
constexpr char kStale[] = "Profile field changed since it was read; read it again before updating";
// The archive and restore form of the same refusal, without the words about updating.
constexpr char kStaleArchive[] = "Profile field changed since it was read; read it again";
// The refusal for a label the sensitive-data guard matches.
constexpr char kSensitive[] =
    "Do not store passwords, security codes, government IDs, payment cards, or insurance member "
    "IDs in Keepsake";

// Parses a reply line; on failure the test records the line and goes on with a null value.
JsonValue parse(const std::string& line) {
  common::Result<JsonValue> value = common::parse_json(line);
  EXPECT_TRUE(value.ok()) << "not JSON: " << line;
  return value.ok() ? *value : JsonValue();
}

// Wall-clock milliseconds since the epoch, the unit updatedAt is compared in when a save is
// bracketed between two readings.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins `times` copies of `piece`; zero or fewer gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A keepsake started on a data home, with helpers for tool calls.
class Keepsake {
 public:
  // Each instance is its own process; the data home is the only setting passed to it.
  explicit Keepsake(const std::string& data_home)
      : child_(keepsake_bin(), EnvChanges{{"KEEPSAKE_DATA_HOME", data_home}}) {}

  // Raw access for tests that send hand-written lines or compare reply text byte for byte.
  ChildProcess& child() { return child_; }

  // The `result` of a tools/call; `arguments` is left out when nullopt.
  JsonValue call(std::string_view tool, const std::optional<JsonValue>& arguments) {
    // "name" is always set and "arguments" only when given, so nullopt exercises the missing key
    // rather than a JSON null.
    JsonValue params = JsonValue::object();
    params["name"] = tool;
    if (arguments) params["arguments"] = *arguments;
    JsonValue request = JsonValue::object();
    request["jsonrpc"] = "2.0";
    // Pre-increment, so ids start at 1 and are unique per instance. The check below ties each
    // reply to the request just sent.
    request["id"] = ++last_id_;
    request["method"] = "tools/call";
    request["params"] = std::move(params);
    JsonValue reply = parse(child_.request(common::write_json(request)));
    EXPECT_EQ(reply["id"], last_id_);
    return reply["result"];
  }

  // The value of a call that must succeed; its text item must be the same
  // value as compact JSON.
  JsonValue ok(std::string_view tool, const std::optional<JsonValue>& arguments) {
    // On success the text item must be the compact JSON of structuredContent, so the two forms
    // cannot drift apart.
    JsonValue result = call(tool, arguments);
    EXPECT_EQ(result["isError"], false) << common::write_json(result);
    EXPECT_EQ(result["content"][0]["text"], common::write_json(result["structuredContent"]));
    return result["structuredContent"];
  }

  // The message of a call that must fail.
  std::string error(std::string_view tool, const std::optional<JsonValue>& arguments) {
    // A failing call must also carry no structuredContent.
    JsonValue result = call(tool, arguments);
    EXPECT_EQ(result["isError"], true) << common::write_json(result);
    EXPECT_FALSE(result.contains("structuredContent"));
    // A missing or non-string text yields an empty string, which the caller's comparison then
    // fails on.
    return result["content"][0]["text"].is_string()
               ? result["content"][0]["text"].get<std::string>()
               : std::string();
  }

  // Sends no id, so every call creates a new field. context is always sent (empty by default) and
  // source never is.
  JsonValue create(std::string_view category, std::string_view label, std::string_view value,
                   std::string_view context = "") {
    return ok(
        "save_profile_field",
        JsonValue{
            {"category", category}, {"label", label}, {"value", value}, {"context", context}});
  }

  // The id goes out as given, whatever its JSON type.
  JsonValue get(const JsonValue& id) { return ok("get_profile_field", JsonValue{{"id", id}}); }

  JsonValue search(const JsonValue& arguments) { return ok("search_profile_fields", arguments); }

 private:
  ChildProcess child_;
  int64_t last_id_ = 0;
};

// Every test gets a fresh temporary directory and a keepsake running on its "home" subfolder.
class KeepsakeTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_.sub("home"); }
  // The database inside the data home; stamp_in_future writes to it directly while the program
  // runs.
  std::string database_path() const { return dir_.sub("home/profile.sqlite"); }

  // dir_ is declared before card_, so it exists when card_'s initialiser calls dir_.sub. On the
  // way out it is destroyed after card_.
  TempDir dir_;
  Keepsake card_{dir_.sub("home")};
};

// Labels in the order the search returned them, so ordering can be compared as a list.
std::vector<std::string> labels_of(const JsonValue& search_result) {
  std::vector<std::string> labels;
  for (const JsonValue& field : search_result["fields"]) labels.push_back(field["label"]);
  return labels;
}

// ---- The MCP server ------------------------------------------------------

TEST_F(KeepsakeTest, InitializeAnswersWithKeepsakesIdentity) {
  // The client's requested protocol version is not echoed. The reply names the version the server
  // speaks, along with its identity, instructions and a tools capability.
  EXPECT_EQ(
      card_.child().request(
          R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"),
      R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"This is the user's local, editable Keepsake card for the AI. Use narrow lookup. Save only details the user asks to record; preserve their context and source. Do not store credentials or sensitive identifiers. Rollbook search is a separate source of past statements, not this saved card.","protocolVersion":"2025-06-18","serverInfo":{"name":"Helmora Keepsake","version":"0.3.0"}}})");
}

// The five tools come in a fixed order. Only archive is destructive and only the two lookups are
// read-only. save requires no key because it serves both creating and updating.
TEST_F(KeepsakeTest, ToolListHasFiveToolsWithTheirHints) {
  JsonValue reply =
      parse(card_.child().request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const JsonValue& tools = reply["result"]["tools"];
  ASSERT_EQ(tools.size(), 5u) << common::write_json(reply);

  struct Expected {
    const char* name;
    bool read_only;
    bool destructive;
    const char* required;
  };
  const Expected expected[] = {
      {"search_profile_fields", true, false, R"(["query"])"},
      {"get_profile_field", true, false, R"(["id"])"},
      {"save_profile_field", false, false, "[]"},
      {"archive_profile_field", false, true, R"(["id","expectedUpdatedAt"])"},
      {"restore_profile_field", false, false, R"(["id","expectedUpdatedAt"])"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(tools[i]["name"], expected[i].name);
    EXPECT_EQ(tools[i]["annotations"]["readOnlyHint"], expected[i].read_only);
    EXPECT_EQ(tools[i]["annotations"]["destructiveHint"], expected[i].destructive);
    EXPECT_EQ(tools[i]["annotations"]["openWorldHint"], false);
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(common::write_json(tools[i]["inputSchema"]["required"]), expected[i].required);
  }
  // One whole descriptor byte for byte, keys in alphabetical order.
  EXPECT_EQ(
      common::write_json(tools[1]),
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Read one specific local Keepsake field by its ID.","inputSchema":{"additionalProperties":false,"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},"name":"get_profile_field"})");
  // The 1 to 50 range here matches the "limit must be 1–50" refusal in SearchFailures.
  EXPECT_EQ(common::write_json(tools[0]["inputSchema"]["properties"]["limit"]),
            R"({"maximum":50,"minimum":1,"type":"integer"})");
  // The same eight categories, in the same order, that the save refusal lists.
  EXPECT_EQ(common::write_json(tools[2]["inputSchema"]["properties"]["category"]["enum"]),
            R"(["name","email","phone","address","birthday","account","preference","other"])");
}

TEST_F(KeepsakeTest, DispatcherAnswersByTheSharedDesign) {
  ChildProcess& child = card_.child();
  // A null id is still a request and is answered with that null id.
  EXPECT_EQ(child.request(R"({"id":null,"method":"ping"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  // Method names are matched case-sensitively.
  EXPECT_EQ(child.request(R"({"id":2,"method":"Ping"})"),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})");
  // An unknown tool name yields a tool result with isError set, not a JSON-RPC error.
  EXPECT_EQ(
      child.request(R"({"id":3,"method":"tools/call","params":{"name":"search"}})"),
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})");
  // A tool call without id is a notification: it runs no tool.
  child.write(
      R"({"method":"tools/call","params":{"name":"save_profile_field","arguments":{"category":"name","label":"Nick","value":"Al"}}})"
      "\n");
  // Neither an empty object nor an array is answered; the next line is.
  child.write("{}\n[]\n\r\n \t\n");
  // A parse failure is answered with code -32700 and a null id, since no id could be read.
  EXPECT_EQ(child.request("{"),
            R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})");
  // A count of 0 shows the notification above saved nothing.
  EXPECT_EQ(card_.search(nullptr)["count"], 0);
}

TEST_F(KeepsakeTest, ArgumentsReachTheHandlersUnchecked) {
  // Arrays and unknown keys are no dispatcher error: each handler reads what it wants.
  EXPECT_EQ(card_.search(JsonValue::array())["count"], 0);
  EXPECT_EQ(card_.search(JsonValue{{"query", ""}, {"colour", "red"}})["count"], 0);
  // Absent arguments reach get_profile_field as no id at all and fail its ID check.
  EXPECT_EQ(card_.error("get_profile_field", std::nullopt), "Invalid profile field ID");
}

// ---- The stdio loop and how keepsake ends -----------------------------------

TEST(KeepsakeLoop, AnswersCrLfLinesAndALastLineWithoutLineFeed) {
  // A CRLF line is answered and empty or whitespace-only lines are skipped. A final line with no
  // line feed is still answered, and end of input then ends the program with status 0 and nothing
  // on stderr.
  TempDir dir;
  test_support::RunResult run = run_program(
      keepsake_bin(), "{\"id\":1,\"method\":\"ping\"}\r\n\n   \n{\"id\":2,\"method\":\"ping\"}",
      {{"KEEPSAKE_DATA_HOME", dir.sub("home")}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
            "\"result\":{}}\n");
  EXPECT_EQ(run.err, "");
}

// Empty input ends the program at once with status 0 and no output on either stream.
TEST(KeepsakeLoop, StreamFailuresEndSilentlyWithStatusZero) {
  TempDir dir;
  const EnvChanges env{{"KEEPSAKE_DATA_HOME", dir.sub("home")}};

  test_support::RunResult empty = run_program(keepsake_bin(), "", env);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // The third line holds a byte that is never UTF-8, so reading stops there. The fourth ping is
  // never answered, yet the exit is silent with status 0. A line that is merely invalid JSON, by
  // contrast, gets an error reply and the loop goes on.
  test_support::RunResult bad_utf8 = run_program(
      keepsake_bin(),
      "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"x\":\"\xff\"}\n"
      "{\"id\":4,\"method\":\"ping\"}\n",
      env);
  EXPECT_EQ(bad_utf8.status, 0);
  EXPECT_EQ(bad_utf8.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
            "\"result\":{}}\n");
  EXPECT_EQ(bad_utf8.err, "");

  // The host closed our output: the failed write ends the loop, silently.
  ChildProcess child(keepsake_bin(), env);
  child.close_stdout();
  child.write("{\"id\":1,\"method\":\"ping\"}\n");
  // Closing input gives the program end of input in case it is still reading after the failed
  // write.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");
}

// ---- Start-up ---------------------------------------------------------------

mode_t mode_of(const std::string& path) {
  // Returns only the permission bits, since 07777 masks off the file type. It gives 0 when stat
  // fails, so a missing file fails a 0600 or 0700 comparison.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Precedence: a set KEEPSAKE_DATA_HOME wins even when empty, which means the working folder, and
// its missing parents are created. Otherwise LOCALAPPDATA wins over HOME, even when empty. Each of
// those two gets a fixed two-level subfolder, and with nothing set that subfolder sits in the
// working folder.
TEST(KeepsakeStartup, DataHomeFollowsTheEnvironment) {
  struct Case {
    const char* name;
    // under() maps nullopt to nullopt and an empty name to an empty value, so the empty cases
    // reach the program as empty variables rather than as temp-dir paths.
    std::optional<std::string> keepsake_home, local_app_data, home;  // relative to the temp dir
    std::string database;  // relative to the working folder (the temp dir)
  };
  const Case cases[] = {
      {"KeepsakeHomeWithMissingParents", "a/b/card", "local", "h", "a/b/card/profile.sqlite"},
      {"EmptyKeepsakeHomeIsTheWorkingFolder", "", "local", "h", "profile.sqlite"},
      {"LocalAppData", std::nullopt, "local", "h", "local/Helmora/Keepsake/profile.sqlite"},
      {"EmptyLocalAppDataWinsOverHome", std::nullopt, "", "h", "Helmora/Keepsake/profile.sqlite"},
      {"Home", std::nullopt, std::nullopt, "h", "h/Helmora/Keepsake/profile.sqlite"},
      {"NothingSet", std::nullopt, std::nullopt, std::nullopt, "Helmora/Keepsake/profile.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto under = [&](const std::optional<std::string>& relative) -> std::optional<std::string> {
      if (!relative) return std::nullopt;
      return relative->empty() ? std::string() : dir.sub(*relative);
    };
    // The working folder is the temp dir, so relative and empty data homes resolve inside it.
    test_support::RunResult run = run_program(keepsake_bin(), "{\"id\":1,\"method\":\"ping\"}\n",
                                              {{"KEEPSAKE_DATA_HOME", under(c.keepsake_home)},
                                               {"LOCALAPPDATA", under(c.local_app_data)},
                                               {"HOME", under(c.home)}},
                                              dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // In every case the database appears at the expected place with mode 0600.
    EXPECT_EQ(mode_of(dir.sub(c.database)), 0600u);
  }
}

// The missing parent and the data home both come out 0700. The save first makes the database and
// its WAL and shared-memory files exist so their modes can be checked.
TEST(KeepsakeStartup, CreatesTheDataHomeForTheUserAlone) {
  TempDir dir;
  Keepsake card(dir.sub("outer/home"));
  card.create("name", "Nickname", "Al");
  EXPECT_EQ(mode_of(dir.sub("outer")), 0700u);
  EXPECT_EQ(mode_of(dir.sub("outer/home")), 0700u);
  // SQLite gives its log files the mode of the database file.
  for (const char* file : {"profile.sqlite", "profile.sqlite-wal", "profile.sqlite-shm"}) {
    EXPECT_EQ(mode_of(dir.sub(std::string("outer/home/") + file)), 0600u) << file;
  }
}

// A failed start exits 1, writes nothing to stdout and exactly one line to stderr, and the queued
// ping goes unanswered.
TEST(KeepsakeStartup, FailureWritesOneLineAndReadsNoInput) {
  struct Case {
    const char* name;
    std::string file;  // written before the start, relative to the temp dir
    std::string contents;
    std::string data_home;  // relative to the temp dir
    std::string line;
  };
  const Case cases[] = {
      {"FileWhereTheFolderBelongs", "home", "x", "home",
       "Keepsake database: File exists (os error 17)\n"},
      {"FileAboveTheFolder", "home", "x", "home/sub",
       "Keepsake database: Not a directory (os error 20)\n"},
      {"NotADatabase", "home/profile.sqlite", repeat("not a database, ", 64), "home",
       "Keepsake database: file is not a database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file is written before the start, so it either blocks the folder path or stands where
    // the database belongs. The third case's 1024 bytes of text are not an SQLite file.
    write_file(dir.sub(c.file), c.contents);
    test_support::RunResult run = run_program(keepsake_bin(), "{\"id\":1,\"method\":\"ping\"}\n",
                                              {{"KEEPSAKE_DATA_HOME", dir.sub(c.data_home)}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line);
  }
}

// Each of the two bad sequences becomes one replacement character in the reported path, so the
// stderr line stays valid UTF-8.
TEST(KeepsakeStartup, FailureLineIsValidUtf8ForAPathThatIsNot) {
  TempDir dir;
  test_support::RunResult run = run_program(keepsake_bin(), "{\"id\":1,\"method\":\"ping\"}\n",
                                            {{"KEEPSAKE_DATA_HOME", dir.sub("h\xff\xe2\x82")}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Keepsake database: Invalid path: " + dir.sub("h\xef\xbf\xbd\xef\xbf\xbd") +
                         "/profile.sqlite\n");
}

// The first process is ended by closing its input and must exit 0 before the second starts on the
// same home. The field then reads back unchanged, and the database file reports WAL journal mode.
TEST(KeepsakeStartup, ARestartKeepsTheCard) {
  TempDir dir;
  JsonValue saved;
  {
    Keepsake card(dir.sub("home"));
    saved = card.create("email", "Work email", "al@example.org");
    card.child().close_stdin();
    EXPECT_EQ(card.child().wait(), 0);
  }
  Keepsake card(dir.sub("home"));
  EXPECT_EQ(card.get(saved["id"]), saved);
  // Opened directly, beside the running second process, to read the journal mode stored in the
  // file.
  common::Result<common::Database> db = common::Database::open(dir.sub("home/profile.sqlite"));
  ASSERT_TRUE(db.ok()) << db.error();
  common::Result<common::Statement> mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok()) << mode.error();
  ASSERT_TRUE(mode->step_row().ok());
  EXPECT_EQ(*mode->column_text(0), "wal");
}

// ---- Reading a field --------------------------------------------------------

TEST_F(KeepsakeTest, ReadsAFieldByItsExactIdentifier) {
  // The id has the lowercase random UUID layout: version digit 4, variant digit 8 to b.
  JsonValue saved = card_.create("phone", "Mobile", "+44 7700 900123", "evenings");
  const std::string id = saved["id"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  JsonValue read = card_.get(id);
  EXPECT_EQ(read, saved);
  // The serialised field starts with archivedAt, category, context and id in alphabetical key
  // order, with archivedAt null for a live field.
  EXPECT_EQ(common::write_json(read).rfind(
                "{\"archivedAt\":null,\"category\":\"phone\",\"context\":\"evenings\",\"id\":", 0),
            0u);

  // An upper-case copy has a valid shape but matches no row, which shows ids are compared exactly.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::optional<JsonValue> arguments;
    const char* message;
  };
  // Before the lookup, only length and character set are checked. 36 dashes, 36 hex letters and
  // the upper-case id all pass and are then not found. A leading space, a two-byte character that
  // makes 36 bytes, or a length of 35 or 37 fails the ID check first.
  const Case cases[] = {
      {"NoArguments", std::nullopt, "Invalid profile field ID"},
      {"NoId", JsonValue::object(), "Invalid profile field ID"},
      {"NullId", JsonValue{{"id", nullptr}}, "Invalid profile field ID"},
      {"NumberId", JsonValue{{"id", 5}}, "Invalid profile field ID"},
      {"35Chars", JsonValue{{"id", id.substr(1)}}, "Invalid profile field ID"},
      {"37Chars", JsonValue{{"id", id + "0"}}, "Invalid profile field ID"},
      {"SpaceBefore", JsonValue{{"id", " " + id.substr(1)}}, "Invalid profile field ID"},
      {"NonAscii36Bytes", JsonValue{{"id", "\xc3\xa9" + id.substr(2)}}, "Invalid profile field ID"},
      {"Dashes", JsonValue{{"id", std::string(36, '-')}}, "Profile field not found"},
      {"HexWithoutDashes", JsonValue{{"id", std::string(36, 'a')}}, "Profile field not found"},
      {"UpperCase", JsonValue{{"id", upper}}, "Profile field not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_.error("get_profile_field", c.arguments), c.message);
  }
}

// ---- Saving a field ---------------------------------------------------------

TEST_F(KeepsakeTest, CreatesAFieldWithTrimmedTextsAndTheClock) {
  // The category is trimmed and lowercased and the label trimmed of spaces and the tab. An
  // expectedUpdatedAt on a create is accepted and does not set the version.
  const int64_t before = now_ms();
  JsonValue field = card_.ok("save_profile_field", JsonValue{{"category", "  Email "},
                                                             {"label", " Work email\t"},
                                                             {"value", "al@example.org"},
                                                             {"expectedUpdatedAt", 5}});
  const int64_t after = now_ms();
  EXPECT_EQ(field["category"], "email");
  EXPECT_EQ(field["label"], "Work email");
  EXPECT_EQ(field["context"], "");
  EXPECT_EQ(field["source"], "");
  EXPECT_TRUE(field["archivedAt"].is_null());
  // updatedAt comes from the clock at save time, so it falls between the two readings around the
  // call.
  EXPECT_GE(field["updatedAt"].get<int64_t>(), before);
  EXPECT_LE(field["updatedAt"].get<int64_t>(), after);
  // Eight keys: id, category, label, value, context, source, updatedAt and archivedAt.
  EXPECT_EQ(field.size(), 8u);
}

// Labels are refused whatever their case, even where the match lies inside an unrelated word.
// Value and context are not guarded, as the save below with sensitive-sounding value and context
// succeeds.
TEST_F(KeepsakeTest, SensitiveLabelGuardTestsTheLowercasedLabel) {
  for (const char* label :
       {"Bank Password", "SSN", "Secretary's phone", "Hotpot recipe", "Token ring size"}) {
    EXPECT_EQ(card_.error("save_profile_field",
                          JsonValue{{"category", "other"}, {"label", label}, {"value", "x"}}),
              kSensitive)
        << label;
  }
  card_.ok("save_profile_field", JsonValue{{"category", "preference"},
                                           {"label", "Favourite colour"},
                                           {"value", "my password is green"},
                                           {"context", "secret token"}});
  // Only that last save wrote a field.
  EXPECT_EQ(card_.search(nullptr)["count"], 1);
}

// Limits count characters after trimming. 120 two-byte characters (240 bytes) with spaces around
// them are kept, trimmed, and 121 are refused.
TEST_F(KeepsakeTest, LimitsCountCharactersOfTheTrimmedText) {
  JsonValue field = card_.create("name", "  " + repeat("\xc3\xa9", 120) + "  ", "x");
  EXPECT_EQ(field["label"], repeat("\xc3\xa9", 120));
  EXPECT_EQ(card_.error("save_profile_field", JsonValue{{"category", "name"},
                                                        {"label", repeat("\xc3\xa9", 121)},
                                                        {"value", "x"}}),
            "label must be nonempty text up to 120 characters");
}

TEST_F(KeepsakeTest, SaveFailuresComeInTheOrderOfTheChecks) {
  // An archived field is needed for the check that refuses edits to archived fields.
  JsonValue archived = card_.create("name", "Old name", "Bob");
  card_.ok("archive_profile_field",
           JsonValue{{"id", archived["id"]}, {"expectedUpdatedAt", archived["updatedAt"]}});
  JsonValue active = card_.create("name", "Nickname", "Al");
  const JsonValue id = active["id"];
  const JsonValue good = {{"category", "name"}, {"label", "Nickname"}, {"value", "Al"}};
  // Overlays `patch` on the valid baseline, so each case changes only the keys it names.
  auto with = [&](JsonValue patch) {
    JsonValue arguments = good;
    arguments.update(patch);
    return arguments;
  };
  struct Case {
    const char* name;
    std::optional<JsonValue> arguments;
    std::string message;
  };
  // Check order: object, id type, id lookup, then archived state, so the archived case's bad
  // category is never reached. Next come category type, length up to 32 and listed value, then
  // label, then value up to 2000, context up to 500 (empty allowed) and source up to 300. On an
  // update every field check runs before expectedUpdatedAt is demanded, and the version must be an
  // integer. A null label on update is refused, unlike a null context.
  const Case cases[] = {
      {"NoArguments", std::nullopt, "Profile field must be an object"},
      {"Array", JsonValue::array({good}), "Profile field must be an object"},
      {"NullId", with({{"id", nullptr}}), "Invalid profile field ID"},
      {"NumberId", with({{"id", 7}}), "Invalid profile field ID"},
      {"EmptyId", with({{"id", ""}}), "Invalid profile field ID"},
      {"UnknownId", with({{"id", std::string(36, '-')}}), "Profile field not found"},
      {"ArchivedWhateverElse", JsonValue{{"id", archived["id"]}, {"category", 5}},
       "Restore this archived field before editing it"},
      {"CategoryNumber", with({{"category", 5}}), "category must be text"},
      {"CategoryEmpty", with({{"category", " "}}),
       "category must be nonempty text up to 32 characters"},
      {"Category33", with({{"category", std::string(33, 'a')}}),
       "category must be nonempty text up to 32 characters"},
      {"CategoryNotListed", with({{"category", "E-mail"}}),
       "category must be name, email, phone, address, birthday, account, preference, or other"},
      {"LabelBool", with({{"label", true}}), "label must be text"},
      {"ValueBlank", with({{"value", " \t "}}),
       "value must be nonempty text up to 2000 characters"},
      {"ValueArray", with({{"value", JsonValue::array()}}), "value must be text"},
      {"Value2001", with({{"value", std::string(2001, 'v')}}),
       "value must be nonempty text up to 2000 characters"},
      {"ContextObject", with({{"context", JsonValue::object()}}), "context must be text"},
      {"Context501", with({{"context", std::string(501, 'c')}}),
       "context must be text up to 500 characters"},
      {"SourceNumber", with({{"source", 1}}), "source must be text"},
      {"Source301", with({{"source", std::string(301, 's')}}),
       "source must be text up to 300 characters"},
      {"BadCategoryBeforeMissingVersion", JsonValue{{"id", id}, {"category", "E-mail"}},
       "category must be name, email, phone, address, birthday, account, preference, or other"},
      {"UpdateWithoutVersion", JsonValue{{"id", id}, {"value", "Alan"}},
       "expectedUpdatedAt is required for an update"},
      {"UpdateWithFractionVersion", JsonValue{{"id", id}, {"expectedUpdatedAt", 5.0}},
       "expectedUpdatedAt is required for an update"},
      {"UpdateWithTextVersion", JsonValue{{"id", id}, {"expectedUpdatedAt", "1"}},
       "expectedUpdatedAt is required for an update"},
      {"UpdateWithNullLabel", JsonValue{{"id", id}, {"label", nullptr}},
       "label must be nonempty text up to 120 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_.error("save_profile_field", c.arguments), c.message);
  }
  // None of them wrote anything.
  EXPECT_EQ(card_.get(id), active);
  // includeArchived brings in the archived field, so 2 means no case added a field.
  EXPECT_EQ(card_.search(JsonValue{{"includeArchived", true}})["count"], 2);
}

// Keys absent from an update keep their stored values. A null context clears it to empty while
// source stays.
TEST_F(KeepsakeTest, UpdateKeepsAbsentKeysAndClearsNullContext) {
  JsonValue first = card_.ok("save_profile_field", JsonValue{{"category", "address"},
                                                             {"label", "Home"},
                                                             {"value", "1 Main St"},
                                                             {"context", "deliveries"},
                                                             {"source", "user"}});
  JsonValue second =
      card_.ok("save_profile_field", JsonValue{{"id", first["id"]},
                                               {"expectedUpdatedAt", first["updatedAt"]},
                                               {"value", "2 High St"}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["value"], "2 High St");
  for (const char* key : {"category", "label", "context", "source"})
    EXPECT_EQ(second[key], first[key]) << key;
  // Each write advances the version by at least one millisecond.
  EXPECT_GE(second["updatedAt"].get<int64_t>(), first["updatedAt"].get<int64_t>() + 1);

  JsonValue third =
      card_.ok("save_profile_field", JsonValue{{"id", first["id"]},
                                               {"expectedUpdatedAt", second["updatedAt"]},
                                               {"context", nullptr}});
  EXPECT_EQ(third["context"], "");
  EXPECT_EQ(third["source"], "user");
  EXPECT_EQ(card_.get(first["id"]), third);
}

// One less than the stored version counts as stale, and the refusal leaves the row untouched.
TEST_F(KeepsakeTest, StaleVersionIsRefusedAndTheRowStaysAsItWas) {
  JsonValue field = card_.create("birthday", "Birthday", "1 April");
  EXPECT_EQ(card_.error("save_profile_field",
                        JsonValue{{"id", field["id"]},
                                  {"expectedUpdatedAt", field["updatedAt"].get<int64_t>() - 1},
                                  {"value", "2 April"}}),
            kStale);
  EXPECT_EQ(card_.get(field["id"]), field);
}

// Stamps the row of `id` far in the future, as a clock set back would see it.
int64_t stamp_in_future(const std::string& database, const JsonValue& id) {
  // Writes updated_at straight into the database one 365-day year ahead of now, bypassing the
  // program. The value is returned so the next call can pass it as expectedUpdatedAt.
  const int64_t future = now_ms() + 1000LL * 3600 * 24 * 365;
  common::Result<common::Database> db = common::Database::open(database);
  EXPECT_TRUE(db.ok()) << db.error();
  common::Result<common::Statement> update =
      db->prepare("UPDATE profile_fields SET updated_at=?1 WHERE id=?2");
  EXPECT_TRUE(update.ok()) << update.error();
  EXPECT_TRUE(update->bind_int64(1, future).ok());
  EXPECT_TRUE(update->bind_text(2, id.get<std::string>()).ok());
  EXPECT_TRUE(update->step().ok());
  return future;
}

// A save with only id and version still counts as a write.
TEST_F(KeepsakeTest, EveryWriteAdvancesTheVersionEvenWithinOneMillisecond) {
  JsonValue field = card_.create("account", "Library card", "12");
  // A stored time ahead of the clock stands for a second write within the
  // same millisecond: the new version is exactly one more.
  int64_t stored = stamp_in_future(database_path(), field["id"]);
  JsonValue saved =
      card_.ok("save_profile_field", JsonValue{{"id", field["id"]}, {"expectedUpdatedAt", stored}});
  // The clock is behind the stored version, so the new version is the stored one plus exactly 1.
  EXPECT_EQ(saved["updatedAt"], stored + 1);
  JsonValue archived = card_.ok("archive_profile_field",
                                JsonValue{{"id", field["id"]}, {"expectedUpdatedAt", stored + 1}});
  EXPECT_EQ(archived["updatedAt"], stored + 2);
  // Archiving sets archivedAt to that same new version, stored + 2.
  EXPECT_EQ(archived["archivedAt"], stored + 2);

  // Back to back, without any help from the clock.
  JsonValue other = card_.create("other", "Shoe size", "42");
  int64_t version = other["updatedAt"];
  // Five back-to-back saves each raise the version, even when several land in one millisecond.
  for (int i = 0; i < 5; ++i) {
    JsonValue next = card_.ok("save_profile_field",
                              JsonValue{{"id", other["id"]}, {"expectedUpdatedAt", version}});
    EXPECT_GT(next["updatedAt"].get<int64_t>(), version);
    version = next["updatedAt"];
  }
}

// ---- Searching --------------------------------------------------------------

TEST_F(KeepsakeTest, SearchWithoutArgumentsOnAnEmptyCard) {
  // An empty card gives count 0, an empty list and both flags true, with keys in alphabetical
  // order.
  EXPECT_EQ(common::write_json(card_.search(nullptr)),
            R"({"count":0,"fields":[],"localOnly":true,"valuesOmitted":true})");
}

// The query is trimmed and case-folded and matched against category, label and context. The field
// whose value and source hold the word is not found, and neither is a fragment of a value.
TEST_F(KeepsakeTest, SearchMatchesCategoryLabelAndContextInOrder) {
  card_.create("phone", "Work phone", "1", "see email signature");
  card_.create("email", "work", "a@b.c");
  card_.create("email", "Personal", "d@e.f");
  card_.create("other", "EMAIL footer", "x");
  card_.ok(
      "save_profile_field",
      JsonValue{
          {"category", "other"}, {"label", "Hidden"}, {"value", "email"}, {"source", "email"}});

  JsonValue found = card_.search(JsonValue{{"query", "  EMAIL "}});
  // Four of the five fields, leaving out the one that matches only through value and source.
  EXPECT_EQ(found["count"], 4);
  // By category, then label byte for byte: upper-case letters first.
  EXPECT_EQ(labels_of(found),
            (std::vector<std::string>{"Personal", "work", "EMAIL footer", "Work phone"}));
  for (const JsonValue& field : found["fields"]) {
    EXPECT_FALSE(field.contains("value"));
    // Seven keys: every key but value.
    EXPECT_EQ(field.size(), 7u);
  }
  EXPECT_EQ(card_.search(JsonValue{{"query", "d@e"}})["count"], 0);
  // With no arguments all five fields are listed.
  EXPECT_EQ(card_.search(nullptr)["count"], 5);
}

// Stored texts are lowercased with the same full Unicode mapping as the
// query, so a non-ASCII label is found by its own text in either case.
TEST_F(KeepsakeTest, SearchLowercasesStoredColumnsLikeTheQuery) {
  card_.create("address",
               "\xc3\x89"
               "cole",
               "x");  // École
  card_.create("address", "100% cotton", "y");
  card_.create("other", "Club", "z",
               "\xc3\x9c"
               "ber uns");  // context "Über uns"
  struct Case {
    const char* query;
    int count;
  };
  // Each query finds its field whether its non-ASCII letter is upper or lower case, and "cole"
  // finds the label by its ASCII tail.
  const Case cases[] = {{"\xc3\xa9"
                         "cole",
                         1},  // école
                        {"\xc3\x89"
                         "cole",
                         1},  // École
                        {"\xc3\x89"
                         "COLE",
                         1},  // ÉCOLE
                        {"cole", 1},
                        {"\xc3\xbc"
                         "ber",
                         1},  // über, in the context
                        {"\xc3\x9c"
                         "BER",
                         1},  // ÜBER
                        {"%", 1},
                        {"_", 0}};
  // "%" finds only the label containing it and "_" finds nothing, so both are matched literally
  // rather than as pattern wildcards.
  for (const Case& c : cases) {
    EXPECT_EQ(card_.search(JsonValue{{"query", c.query}})["count"], c.count) << c.query;
  }
}

// Twenty-one live fields and one archived, one more than the default limit of 20.
TEST_F(KeepsakeTest, SearchLimitAndArchivedFlag) {
  for (int i = 0; i < 21; ++i) card_.create("other", "Item " + std::to_string(100 + i), "v");
  JsonValue archived = card_.create("other", "Item 200", "v");
  card_.ok("archive_profile_field",
           JsonValue{{"id", archived["id"]}, {"expectedUpdatedAt", archived["updatedAt"]}});

  struct Case {
    const char* name;
    JsonValue arguments;
    int count;
  };
  // A limit of the wrong JSON type (text, fraction, bool, null) or an unsigned value above the
  // signed 64-bit range reads as absent and gives the default 20, not an error. includeArchived
  // counts only as JSON true.
  const Case cases[] = {
      {"Default", JsonValue::object(), 20},
      {"One", JsonValue{{"limit", 1}}, 1},
      {"Fifty", JsonValue{{"limit", 50}}, 21},
      {"Text", JsonValue{{"limit", "10"}}, 20},
      {"Fraction", JsonValue{{"limit", 10.0}}, 20},
      {"Bool", JsonValue{{"limit", true}}, 20},
      {"Null", JsonValue{{"limit", nullptr}}, 20},
      {"HugeUnsigned", JsonValue{{"limit", 9223372036854775808ULL}}, 20},
      {"IncludeArchived", JsonValue{{"limit", 50}, {"includeArchived", true}}, 22},
      {"IncludeArchivedText", JsonValue{{"limit", 50}, {"includeArchived", "true"}}, 21},
      {"IncludeArchivedOne", JsonValue{{"limit", 50}, {"includeArchived", 1}}, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_.search(c.arguments)["count"], c.count);
  }
  // The archived field is found only with includeArchived, and its archivedAt is the one get
  // returns.
  JsonValue with_archived =
      card_.search(JsonValue{{"query", "item 200"}, {"includeArchived", true}});
  ASSERT_EQ(with_archived["count"], 1);
  EXPECT_FALSE(with_archived["fields"][0]["archivedAt"].is_null());
  EXPECT_EQ(with_archived["fields"][0]["archivedAt"], card_.get(archived["id"])["archivedAt"]);
}

TEST_F(KeepsakeTest, SearchFailures) {
  struct Case {
    const char* name;
    JsonValue arguments;
    const char* message;
  };
  // The query check comes before the limit check. The query may be up to 120 characters, and the
  // limit must be an integer from 1 to 50.
  const Case cases[] = {
      {"QueryNumberBeforeLimit", JsonValue{{"query", 7}, {"limit", 0}}, "query must be text"},
      {"QueryTooLong", JsonValue{{"query", std::string(121, 'q')}},
       "query must be text up to 120 characters"},
      {"LimitZero", JsonValue{{"limit", 0}}, "limit must be 1\u201350"},
      {"LimitNegative", JsonValue{{"limit", -1}}, "limit must be 1\u201350"},
      {"Limit51", JsonValue{{"limit", 51}}, "limit must be 1\u201350"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_.error("search_profile_fields", c.arguments), c.message);
  }
}

// ---- Archiving and restoring ------------------------------------------------

TEST_F(KeepsakeTest, ArchiveAndRestoreRoundTrip) {
  JsonValue field = card_.create("preference", "Seat", "aisle");
  const JsonValue id = field["id"];
  const int64_t created = field["updatedAt"];

  // Restoring a live field is refused.
  EXPECT_EQ(
      card_.error("restore_profile_field", JsonValue{{"id", id}, {"expectedUpdatedAt", created}}),
      "Profile field is not archived");
  JsonValue archived =
      card_.ok("archive_profile_field", JsonValue{{"id", id}, {"expectedUpdatedAt", created}});
  // Archiving stamps archivedAt with the new version and keeps the value. get still returns the
  // archived field, but a search without includeArchived no longer lists it.
  EXPECT_EQ(archived["archivedAt"], archived["updatedAt"]);
  EXPECT_GE(archived["updatedAt"].get<int64_t>(), created + 1);
  EXPECT_EQ(archived["value"], "aisle");
  EXPECT_EQ(card_.get(id), archived);
  EXPECT_EQ(card_.search(nullptr)["count"], 0);

  EXPECT_EQ(card_.error("archive_profile_field",
                        JsonValue{{"id", id}, {"expectedUpdatedAt", archived["updatedAt"]}}),
            "Profile field is already archived");
  // The version test comes before the state test.
  EXPECT_EQ(
      card_.error("archive_profile_field", JsonValue{{"id", id}, {"expectedUpdatedAt", created}}),
      kStaleArchive);
  // An archived field cannot be edited, even with the current version.
  EXPECT_EQ(
      card_.error(
          "save_profile_field",
          JsonValue{{"id", id}, {"expectedUpdatedAt", archived["updatedAt"]}, {"value", "window"}}),
      "Restore this archived field before editing it");

  // Restoring clears archivedAt and advances the version; the field is then listed and editable
  // again.
  JsonValue restored = card_.ok(
      "restore_profile_field", JsonValue{{"id", id}, {"expectedUpdatedAt", archived["updatedAt"]}});
  EXPECT_TRUE(restored["archivedAt"].is_null());
  EXPECT_GE(restored["updatedAt"].get<int64_t>(), archived["updatedAt"].get<int64_t>() + 1);
  EXPECT_EQ(card_.search(nullptr)["count"], 1);
  JsonValue saved = card_.ok(
      "save_profile_field",
      JsonValue{{"id", id}, {"expectedUpdatedAt", restored["updatedAt"]}, {"value", "window"}});
  EXPECT_EQ(saved["value"], "window");
}

// The id must first be a string, and an empty one fails the ID check. An unknown id is reported as
// not found before the missing version is noticed. A missing or fractional version comes next,
// then a stale one.
TEST_F(KeepsakeTest, ArchiveFailuresComeInTheOrderOfTheChecks) {
  JsonValue field = card_.create("name", "Nickname", "Al");
  struct Case {
    const char* name;
    std::optional<JsonValue> arguments;
    const char* message;
  };
  const Case cases[] = {
      {"NoArguments", std::nullopt, "id is required"},
      {"NoId", JsonValue{{"expectedUpdatedAt", 1}}, "id is required"},
      {"NumberId", JsonValue{{"id", 1}}, "id is required"},
      {"EmptyId", JsonValue{{"id", ""}}, "Invalid profile field ID"},
      {"UnknownIdWithoutVersion", JsonValue{{"id", std::string(36, '0')}},
       "Profile field not found"},
      {"NoVersion", JsonValue{{"id", field["id"]}}, "expectedUpdatedAt is required"},
      {"FractionVersion", JsonValue{{"id", field["id"]}, {"expectedUpdatedAt", 5.0}},
       "expectedUpdatedAt is required"},
      {"StaleVersion",
       JsonValue{{"id", field["id"]}, {"expectedUpdatedAt", field["updatedAt"].get<int64_t>() - 1}},
       kStaleArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_.error("archive_profile_field", c.arguments), c.message);
  }
  // None of the refusals changed the field.
  EXPECT_EQ(card_.get(field["id"]), field);
}

}  // namespace
