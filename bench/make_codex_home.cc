// Writes a synthetic Codex home for the benchmark: rollout files under
// sessions/YYYY/MM/DD/ and archived_sessions/, session_index.jsonl, a
// state_5.sqlite with a `threads` table, and bench-manifest.json (the words
// and threads the benchmark queries; rollbook does not read it).
//
// The output depends only on the seed and the size: every file has its own
// random stream, so the number of jobs changes the speed, never the bytes.
//
//   make_codex_home --out DIR [--size tiny|small|large] [--seed N]
//                   [--files N] [--mb N] [--jobs N] [--replace]
//
// --replace removes DIR first when it holds a home written by this program.
// Sizes: tiny (about 4 MB, for the CI smoke run), small (about 50 MB),
// large (5,000 files, about 4 GB, with a pasted log of 200 MB in one user
// message and a 120 MB line that is not valid JSON).
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;

// splitmix64: small, fast and good enough for text that only has to look
// varied; one stream per file keeps the output independent of scheduling.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // Each call adds a fixed odd step to the state and mixes the sum, so the stream depends only on
  // the seed: two Rngs with equal seeds give identical numbers.
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // A number in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) {
    // The range holds hi - lo + 1 values, so between(5, 3000) returns one of 2996 values; hi must
    // not be below lo.
    return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo + 1)));
  }
  // Keeps the top 53 bits of next() and scales them by 2^-53, giving a double in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Since unit() is below 1, chance(1.0) is always true and chance(0.0) never is.
  bool chance(double p) { return unit() < p; }

 private:
  uint64_t state_;
};

// Words made of two-letter syllables, numbered by frequency rank: rank 0 is
// the most common. The letters q, x, w and y never occur, so words built
// from them (the planted rare word) appear nowhere else.
class Vocabulary {
 public:
  // The 17 consonants and 5 vowels make 85 syllables, and each rank is written in base 85 with
  // those syllables as digits.
  Vocabulary(size_t size, double exponent) {
    static constexpr std::string_view kConsonants = "bcdfghjklmnprstvz";
    static constexpr std::string_view kVowels = "aeiou";
    std::vector<std::string> syllables;
    for (char c : kConsonants) {
      for (char v : kVowels) syllables.push_back(std::string{c, v});
    }
    words_.reserve(size);
    for (size_t rank = 0; rank < size; ++rank) {
      // Bijective numbering, so every rank has its own spelling.
      std::string word;
      size_t n = rank + 1;
      while (n > 0) {
        --n;
        // Trace: rank 0 gives n = 1, then 0, so "ba"; rank 84 gives "zu"; rank 85 gives n = 86,
        // digit 0 ("ba") and then n = 1, another "ba", so "baba".
        word.insert(0, syllables[n % syllables.size()]);
        n /= syllables.size();
      }
      words_.push_back(std::move(word));
    }
    build_alias_table(exponent);
  }

  const std::string& word(size_t rank) const { return words_[rank]; }

  // A rank drawn from the Zipf-like distribution (Vose's alias method).
  size_t draw(Rng& rng) const {
    // Two random numbers per draw whatever the vocabulary size: a uniform column, then a coin
    // weighted by that column's probability that decides between the column and its alias.
    size_t column = rng.below(words_.size());
    return rng.unit() < probability_[column] ? column : alias_[column];
  }

 private:
  // Weights are 1 / (rank + 1)^exponent. For two words and exponent 1 the weights are 1 and 0.5,
  // scaled to 1.333 and 0.667; rank 1 gets probability 0.667 with alias 0, and rank 0 ends at 1.0,
  // so rank 0 is drawn 0.5 + 0.5 * 0.333 = 2/3 of the time.
  void build_alias_table(double exponent) {
    const size_t n = words_.size();
    std::vector<double> weight(n);
    double total = 0;
    for (size_t i = 0; i < n; ++i)
      total += weight[i] = 1.0 / std::pow(static_cast<double>(i + 1), exponent);
    probability_.assign(n, 0);
    alias_.assign(n, 0);
    std::vector<size_t> small, large;
    std::vector<double> scaled(n);
    for (size_t i = 0; i < n; ++i) {
      // Scaled weights average exactly 1, so each column's share must be filled to 1 from its own
      // weight plus one alias.
      scaled[i] = weight[i] * static_cast<double>(n) / total;
      (scaled[i] < 1.0 ? small : large).push_back(i);
    }
    while (!small.empty() && !large.empty()) {
      size_t s = small.back(), l = large.back();
      small.pop_back();
      probability_[s] = scaled[s];
      alias_[s] = l;
      // The large column gives up the mass that fills the small one; once it drops below 1 it is
      // itself short and moves to the small list.
      scaled[l] -= 1.0 - scaled[s];
      if (scaled[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    // Whatever is left unpaired is 1 up to rounding error, so it keeps its own column every time.
    for (size_t i : large) probability_[i] = 1.0;
    for (size_t i : small) probability_[i] = 1.0;
  }

  std::vector<std::string> words_;
  std::vector<double> probability_;
  std::vector<size_t> alias_;
};

// Built from letters the syllables never use, so every occurrence in the output comes from a
// passage one_turn plants.
constexpr std::string_view kRareWord = "xyquorix";

// Set by parse_options: files and bytes come from the size preset unless --files or --mb override
// them, and bytes is the rollout total the planner divides among files.
struct Options {
  std::string out;
  std::string size = "small";
  uint64_t seed = 1;
  int files = 0;
  int64_t bytes = 0;
  int jobs = 4;
  bool replace = false;       // remove an earlier home of this generator first
  int64_t giant_valid = 0;    // a pasted log in one user message, valid JSON
  int64_t giant_invalid = 0;  // a line of the same kind cut short
};

// What one rollout file will hold, decided before any file is written.
struct FilePlan {
  // Plans are built on one thread before any file is written; the writer threads only read them.
  int index = 0;
  int64_t target_bytes = 0;
  int64_t start_ms = 0;
  std::string thread;
  std::string relative_path;
  bool archived = false;
  int parent = -1;  // index of the file whose history this thread inherits
  // Written as the fork's end_ordinal_exclusive; meaningful only when parent is set.
  int64_t cutoff = 0;
  int rare_passages = 0;  // passages that get the planted rare word
  int giant = 0;          // 1: valid pasted log line, 2: invalid one
  bool long_thread = false;
  std::string title;
};

// ---- dates ---------------------------------------------------------------

struct Civil {
  int year, month, day, hour, minute, second, milli;
};

// Howard Hinnant's days-to-civil conversion, on UTC milliseconds.
Civil civil_from_ms(int64_t ms) {
  // Expects a non-negative count: the divisions truncate toward zero, so the day and time-of-day
  // split holds only at or after the epoch.
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return {static_cast<int>(y),
          static_cast<int>(m),
          static_cast<int>(d),
          static_cast<int>(rest / 3600000),
          static_cast<int>(rest / 60000 % 60),
          static_cast<int>(rest / 1000 % 60),
          static_cast<int>(rest % 1000)};
}

// iso_stamp(0) gives "1970-01-01T00:00:00.000Z".
std::string iso_stamp(int64_t ms) {
  Civil c = civil_from_ms(ms);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.milli);
  return text;
}

// A version-7 style id: the first 48 bits are the milliseconds, so ids sort
// by time as Codex's do.
std::string uuid_v7(int64_t ms, Rng& rng) {
  // ms >> 16 fills the first 8 hex digits and ms & 0xffff the next 4, so those 48 bits are the
  // time; then comes the digit 7, 12 random bits, 0x8000 with 14 random bits, and 48 random bits.
  uint64_t a = rng.next(), b = rng.next();
  char text[64];
  std::snprintf(text, sizeof text,
                "%08" PRIx64 "-%04" PRIx64 "-7%03" PRIx64 "-%04" PRIx64 "-%012" PRIx64,
                static_cast<uint64_t>(ms) >> 16, static_cast<uint64_t>(ms) & 0xffff, a & 0xfff,
                static_cast<uint64_t>(0x8000 | ((a >> 12) & 0x3fff)),
                b & static_cast<uint64_t>(0xffffffffffff));
  return text;
}

// ---- output --------------------------------------------------------------

// Appends `text` to `out` as the inside of a JSON string.
void append_escaped(std::string& out, std::string_view text) {
  common::append_json_string_contents(out, text);
}

// A buffered file writer that counts what it wrote.
class Output {
 public:
  // A file that cannot be opened stops the whole program with status 1.
  explicit Output(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) {
      std::fprintf(stderr, "make_codex_home: cannot write %s\n", path.c_str());
      std::exit(1);
    }
    // Space for the flush mark plus 1 MiB, so a record appended past the mark seldom forces a
    // reallocation.
    buffer_.reserve(kFlushAt + (1 << 20));
  }
  ~Output() {
    flush();
    std::fclose(file_);
  }
  std::string& buffer() { return buffer_; }
  // Called between records, so the buffer may run past 4 MiB by up to one record before it is
  // written out.
  void maybe_flush() {
    if (buffer_.size() >= kFlushAt) flush();
  }
  // A short write ends the program; written_ grows only after a successful fwrite.
  void flush() {
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      std::fprintf(stderr, "make_codex_home: write failed\n");
      std::exit(1);
    }
    written_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
  }
  // Counts buffered bytes too, so size checks are exact without forcing a flush.
  int64_t bytes() const { return written_ + static_cast<int64_t>(buffer_.size()); }

 private:
  static constexpr size_t kFlushAt = 4 << 20;
  std::FILE* file_;
  std::string buffer_;
  int64_t written_ = 0;
};

// ---- text ----------------------------------------------------------------

class TextMaker {
 public:
  // Keeps references: the vocabulary and the Rng must outlive this object, and draws made here
  // advance the writer's own stream.
  TextMaker(const Vocabulary& vocabulary, Rng& rng) : vocabulary_(vocabulary), rng_(rng) {}

  const std::string& word() { return vocabulary_.word(vocabulary_.draw(rng_)); }

  // Plain prose of about `words` words, with sentences and line breaks.
  void prose(std::string& out, int words) {
    for (int i = 0; i < words; ++i) {
      // About one gap in 12 becomes a sentence break and one word in 90 is followed by a blank
      // line; the text always ends with a period.
      if (i > 0) out += (rng_.below(12) == 0) ? ". " : " ";
      out += word();
      if (rng_.below(90) == 0) out += "\n\n";
    }
    out += '.';
  }

  // Tool output of about `bytes` bytes: shell listings, logs or code.
  void tool_text(std::string& out, int64_t bytes, int64_t stamp_ms) {
    // The target is measured from the current end of out, so text can be appended to existing
    // content; the last line may run past it.
    const size_t end = out.size() + static_cast<size_t>(bytes);
    // A single style is chosen per call, so one tool output reads as all log, all code or all
    // search hits.
    int style = static_cast<int>(rng_.below(3));
    while (out.size() < end) {
      switch (style) {
        case 0:
          log_line(out, stamp_ms);
          // stamp_ms is a local copy: log timestamps advance 1 to 400 ms per line without moving
          // the writer's clock.
          stamp_ms += rng_.between(1, 400);
          break;
        case 1:
          code_line(out);
          break;
        default:
          out += "./src/";
          out += word();
          out += '/';
          out += word();
          out += ".rs:";
          out += std::to_string(rng_.between(1, 2000));
          out += ": ";
          prose_words(out, static_cast<int>(rng_.between(3, 12)));
          out += '\n';
      }
    }
  }

  void log_line(std::string& out, int64_t stamp_ms) {
    // Three of the six entries are info, so half the lines are info and debug, warn and error get
    // a sixth each.
    static constexpr const char* kLevels[] = {"info", "info", "info", "debug", "warn", "error"};
    out += iso_stamp(stamp_ms);
    out += ' ';
    out += kLevels[rng_.below(6)];
    out += " worker-";
    out += std::to_string(rng_.below(16));
    out += ": ";
    prose_words(out, static_cast<int>(rng_.between(4, 16)));
    out += '\n';
  }

  void code_line(std::string& out) {
    // Indent is 0, 4, 8 or 12 spaces.
    int indent = static_cast<int>(rng_.below(4)) * 4;
    out.append(static_cast<size_t>(indent), ' ');
    switch (rng_.below(4)) {
      case 0:
        out += "fn " + word() + "(" + word() + ": &" + word() + ") -> " + word() + " {";
        break;
      case 1:
        out += "let " + word() + " = " + word() + "." + word() + "(" +
               std::to_string(rng_.below(1000)) + ");";
        break;
      case 2:
        out += "// ";
        prose_words(out, static_cast<int>(rng_.between(3, 10)));
        break;
      default:
        out += "}";
    }
    out += '\n';
  }

  void prose_words(std::string& out, int words) {
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += word();
    }
  }

  // A long-tailed size for a tool output: most under 2 KiB, a few of
  // 100 KiB to 2 MiB.
  int64_t tool_output_size() {
    // About 80% of outputs fall in 40 to 2000 bytes, 17% up to 20000, 2.5% up to 100000 and 0.5%
    // in 100 KiB to 2 MiB.
    double u = rng_.unit();
    if (u < 0.80) return rng_.between(40, 2000);
    if (u < 0.97) return rng_.between(2000, 20000);
    if (u < 0.995) return rng_.between(20000, 100000);
    return rng_.between(100 * 1024, 2 * 1024 * 1024);
  }

 private:
  const Vocabulary& vocabulary_;
  Rng& rng_;
};

// ---- rollout records -----------------------------------------------------

class RolloutWriter {
 public:
  RolloutWriter(const FilePlan& plan, const std::vector<FilePlan>& plans, const Vocabulary& vocab,
                uint64_t seed, const fs::path& root)
      : plan_(plan),
        plans_(plans),
        rng_(seed),
        text_(vocab, rng_),
        out_(root / plan.relative_path),
        clock_ms_(plan.start_ms),
        cwd_("/home/dev/projects/" + vocab.word(plan.index % 500 + 40)) {}

  void write() {
    session_meta();
    int turn = 0;
    int rare_left = plan_.rare_passages;
    // The turn == 0 test makes every file hold at least one full turn even when its target is
    // already met or is 0.
    while (out_.bytes() < plan_.target_bytes || turn == 0) {
      one_turn(turn, rare_left);
      // The giant line follows the first turn only, so each file holds at most one.
      if (plan_.giant != 0 && turn == 0) giant_line(plan_.giant == 1);
      ++turn;
    }
    out_.flush();
  }

 private:
  std::string& buf() { return out_.buffer(); }

  // Starts a record line: {"timestamp":...,"type":TYPE,"payload":{
  void begin(std::string_view type) {
    // Each record moves the clock forward 5 to 3000 ms, so timestamps within a file strictly
    // increase.
    clock_ms_ += rng_.between(5, 3000);
    std::string& b = buf();
    b += "{\"timestamp\":\"";
    b += iso_stamp(clock_ms_);
    b += "\",\"type\":\"";
    b += type;
    b += "\",\"payload\":{";
  }
  // Closes the payload object and the record object.
  void end() {
    buf() += "}}\n";
    // A few lines in every thousand are cut short, as a crash leaves them.
    if (rng_.below(1500) == 0) {
      // The cut record goes through begin, so it advances the clock like any record and ends with
      // a newline, letting the next record start on a line of its own.
      begin("event_msg");
      buf() += "\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":";
      buf() += "\n";
    } else if (rng_.below(4000) == 0) {
      buf() += "\n";
    }
    out_.maybe_flush();
  }
  // Pass comma = false for the first key after begin, which leaves the payload object freshly
  // opened.
  void key_text(std::string_view key, std::string_view value, bool comma = true) {
    std::string& b = buf();
    if (comma) b += ',';
    b += '"';
    b += key;
    b += "\":\"";
    append_escaped(b, value);
    b += '"';
  }

  void session_meta() {
    begin("session_meta");
    std::string& b = buf();
    key_text("id", plan_.thread, false);
    key_text("timestamp", iso_stamp(plan_.start_ms));
    key_text("cwd", cwd_);
    key_text("originator", plan_.index % 7 == 0 ? "codex_vscode" : "codex_cli_rs");
    key_text("cli_version", plan_.index % 3 == 0 ? "0.63.0" : "0.58.2");
    key_text("source", plan_.index % 7 == 0 ? "vscode" : "cli");
    key_text("model_provider", "openai");
    // A fork carries the parent's thread id twice, as forked_from_id and inside history_base,
    // together with the planned cutoff.
    if (plan_.parent >= 0) {
      const std::string& parent = plans_[static_cast<size_t>(plan_.parent)].thread;
      key_text("forked_from_id", parent);
      b += ",\"history_base\":{\"end_ordinal_exclusive\":";
      b += std::to_string(plan_.cutoff);
      b += ",\"thread_id\":\"" + parent + "\"}";
    }
    b += ",\"git\":{\"branch\":\"main\",\"commit_hash\":\"";
    // A commit hash of 40 random hex digits.
    for (int i = 0; i < 40; ++i) b += "0123456789abcdef"[rng_.below(16)];
    b += "\",\"repository_url\":\"git@example.com:dev/project.git\"}";
    if (rng_.chance(0.3)) {
      b += ",\"base_instructions\":{\"text\":\"";
      std::string text;
      text_.prose(text, 400);
      append_escaped(b, text);
      b += "\"}";
    }
    end();
  }

  void turn_context(const std::string& turn_id) {
    begin("turn_context");
    key_text("turn_id", turn_id, false);
    key_text("cwd", cwd_);
    key_text("approval_policy", "on-request");
    buf() +=
        ",\"sandbox_policy\":{\"type\":\"workspace-write\",\"network_access\":false},"
        "\"model\":\"gpt-5-codex\",\"effort\":\"medium\",\"summary\":\"auto\"";
    end();
  }

  // extra is appended raw, so it must be JSON that starts with a comma.
  void event(std::string_view type, std::string_view extra) {
    begin("event_msg");
    key_text("type", type, false);
    buf() += extra;
    end();
  }

  void message(std::string_view role, std::string_view phase, std::string_view text) {
    begin("response_item");
    std::string& b = buf();
    key_text("type", "message", false);
    key_text("role", role);
    if (!phase.empty()) key_text("phase", phase);
    b += ",\"content\":[{\"type\":\"";
    // User content is tagged input_text and every other role output_text.
    b += role == "user" ? "input_text" : "output_text";
    b += "\",\"text\":\"";
    append_escaped(b, text);
    b += "\"}]";
    end();
  }

  std::string environment_context() {
    return "<environment_context>\n  <cwd>" + cwd_ +
           "</cwd>\n  <approval_policy>on-request</approval_policy>\n  "
           "<sandbox_mode>workspace-write</sandbox_mode>\n  "
           "<network_access>restricted</network_access>\n  <shell>bash</shell>\n"
           "</environment_context>";
  }

  void first_user_messages() {
    // Codex sends the project's instructions and the environment as user
    // messages of their own before the first request.
    std::string text = "# AGENTS.md instructions for " + cwd_ + "\n\n<INSTRUCTIONS>\n";
    text_.prose(text, static_cast<int>(rng_.between(60, 300)));
    text += "\n</INSTRUCTIONS>";
    message("user", "", text);
    message("user", "", environment_context());
  }

  std::string request_text(bool rare) {
    std::string text;
    // About 15% of requests start with the environment block, as if pasted ahead of the request.
    if (rng_.chance(0.15)) text = environment_context() + "\n\n## My request: ";
    text_.prose(text, static_cast<int>(rng_.between(6, 80)));
    if (rare) {
      text += ' ';
      text += kRareWord;
    }
    return text;
  }

  void tool_step() {
    // The id is shared by a call and its output, so the two records pair up.
    std::string call_id = "call_" + std::to_string(rng_.next() % 100000000000ULL);
    // Drawn before the branch in every case, so each branch starts from the same point in the
    // stream.
    const int64_t output_bytes = text_.tool_output_size();
    double u = rng_.unit();
    std::string scratch;
    // About 80% of steps are a shell call with its output, 13% a patch and 7% a completed command
    // event.
    if (u < 0.8) {
      begin("response_item");
      key_text("type", "function_call", false);
      key_text("name", "shell");
      scratch = "{\"command\":[\"bash\",\"-lc\",\"rg -n " + text_.word() + " src/" + text_.word() +
                "\"],\"workdir\":\"" + cwd_ + "\",\"timeout_ms\":120000}";
      key_text("arguments", scratch);
      key_text("call_id", call_id);
      end();
      // The output is a JSON text inside the JSON string, as Codex writes it.
      std::string body;
      text_.tool_text(body, output_bytes, clock_ms_);
      scratch = "{\"output\":\"";
      // The body is escaped here into a JSON text and escaped again when key_text writes that
      // text, so the output is a string inside a string.
      append_escaped(scratch, body);
      scratch += "\",\"metadata\":{\"exit_code\":" + std::to_string(rng_.below(8) == 0 ? 1 : 0) +
                 ",\"duration_seconds\":0." + std::to_string(rng_.below(1000)) + "}}";
      begin("response_item");
      key_text("type", "function_call_output", false);
      key_text("call_id", call_id);
      key_text("output", scratch);
      end();
      if (rng_.chance(0.3)) {
        event("exec_command_end", ",\"call_id\":\"" + call_id + "\",\"exit_code\":0");
      }
    } else if (u < 0.93) {
      begin("response_item");
      key_text("type", "custom_tool_call", false);
      key_text("name", "apply_patch");
      key_text("call_id", call_id);
      // A patch of 3 to 40 added or removed code lines.
      scratch = "*** Begin Patch\n*** Update File: src/" + text_.word() + ".rs\n@@\n";
      for (int i = 0, n = static_cast<int>(rng_.between(3, 40)); i < n; ++i) {
        scratch += rng_.below(2) ? "+" : "-";
        text_.code_line(scratch);
      }
      scratch += "*** End Patch\n";
      key_text("input", scratch);
      end();
      begin("response_item");
      key_text("type", "custom_tool_call_output", false);
      key_text("call_id", call_id);
      key_text("output",
               "{\"output\":\"Success. Updated the following files:\\nM src/lib.rs\\n\"}");
      end();
    } else {
      // A completed command item, as newer Codex builds report it.
      std::string body;
      text_.tool_text(body, output_bytes, clock_ms_);
      begin("event_msg");
      key_text("type", "item_completed", false);
      std::string& b = buf();
      b += ",\"item\":{\"type\":\"CommandExecution\",\"id\":\"item_" +
           std::to_string(rng_.below(1000000000)) + "\",\"command\":\"cargo test " + text_.word() +
           "\",\"aggregated_output\":\"";
      append_escaped(b, body);
      b += "\",\"exit_code\":0,\"status\":\"completed\"}";
      end();
    }
    // 70% of steps end with a token count event.
    if (rng_.chance(0.7)) token_count();
  }

  void token_count() {
    event(
        "token_count",
        ",\"info\":{\"total_token_usage\":{\"input_tokens\":" + std::to_string(rng_.below(200000)) +
            ",\"cached_input_tokens\":0,\"output_tokens\":" + std::to_string(rng_.below(20000)) +
            "},\"model_context_window\":272000},\"rate_limits\":null");
  }

  void reasoning() {
    begin("response_item");
    std::string& b = buf();
    key_text("type", "reasoning", false);
    // The summary is wrapped in ** markers inside the text field.
    b += ",\"summary\":[{\"type\":\"summary_text\",\"text\":\"**";
    std::string summary;
    text_.prose_words(summary, static_cast<int>(rng_.between(3, 8)));
    append_escaped(b, summary);
    b += "**\"}],\"encrypted_content\":\"gAAAA";
    // Random text of 200 to 1600 characters from a 64-character alphabet, after a fixed prefix.
    for (int64_t i = 0, n = rng_.between(200, 1600); i < n; ++i) {
      b += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[rng_.below(64)];
    }
    b += '"';
    end();
  }

  void one_turn(int turn, int& rare_left) {
    // The file index in the id keeps turn ids distinct across files.
    std::string turn_id = "turn-" + std::to_string(plan_.index) + "-" + std::to_string(turn);
    turn_context(turn_id);
    event("task_started", ",\"turn_id\":\"" + turn_id + "\",\"model_context_window\":272000");
    if (turn == 0) first_user_messages();
    // While passages are owed, each turn places exactly one: in the request half the time,
    // otherwise in the final answer. A plan of 3 passages whose file stops after 2 turns gets only
    // 2.
    bool rare = rare_left > 0 && rng_.chance(0.5);
    if (rare) --rare_left;
    std::string request = request_text(rare);
    message("user", "", request);
    event("user_message", ",\"message\":\"" + std::string("(see response item)") + "\"");
    // The long thread takes 4 to 14 tool steps per turn; other threads take 0 to 6.
    const int steps = plan_.long_thread ? static_cast<int>(rng_.between(4, 14))
                                        : static_cast<int>(rng_.between(0, 6));
    for (int step = 0; step < steps; ++step) {
      if (rng_.chance(0.6)) reasoning();
      if (rng_.chance(0.5)) {
        std::string text;
        text_.prose(text, static_cast<int>(rng_.between(5, 40)));
        message("assistant", "commentary", text);
      }
      tool_step();
    }
    std::string answer;
    text_.prose(answer, static_cast<int>(rng_.between(20, 250)));
    if (rare_left > 0 && !rare) {
      --rare_left;
      answer += ' ';
      answer += kRareWord;
    }
    message("assistant", "final_answer", answer);
    if (rng_.chance(0.05)) {
      begin("response_item");
      key_text("type", "agent_message", false);
      std::string text;
      text_.prose(text, static_cast<int>(rng_.between(5, 30)));
      key_text("message", text);
      end();
    }
    std::string short_answer;
    text_.prose_words(short_answer, 12);
    // Inserted unescaped, which holds because prose_words yields only vocabulary letters and
    // spaces.
    event("agent_message", ",\"message\":\"" + short_answer + "\"");
    event("task_complete", ",\"turn_id\":\"" + turn_id + "\"");
  }

  // A user message holding a pasted log of many MB, written in pieces so the
  // generator never holds it whole. Cut before its end it is not valid JSON.
  void giant_line(bool valid) {
    // giant_valid_ and giant_invalid_ must be set before write(), or the target is 0.
    const int64_t target = valid ? giant_valid_ : giant_invalid_;
    begin("response_item");
    std::string& b = buf();
    // First key without a comma, since begin has just opened the payload object.
    b += "\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"";
    b += "here is the whole log, find why the ";
    b += text_.word();
    b += " job fails:\\n";
    // The stop mark is taken after the preamble, so target counts only the escaped log text.
    const int64_t stop = out_.bytes() + target;
    std::string line;
    int64_t stamp = clock_ms_;
    // Flushing after every log line keeps memory near the 4 MiB mark plus one line, however large
    // target is.
    while (out_.bytes() < stop) {
      line.clear();
      text_.log_line(line, stamp);
      stamp += rng_.between(1, 50);
      append_escaped(buf(), line);
      out_.maybe_flush();
    }
    // Closes the string, the content item and array, the payload and the record.
    if (valid) {
      buf() += "\"}]}}\n";
    } else {
      // The invalid line only gets a newline, leaving its string unterminated; end() is skipped,
      // so no random cut or blank line follows it.
      buf() += "\n";
    }
    out_.maybe_flush();
  }

 public:
  int64_t giant_valid_ = 0;
  int64_t giant_invalid_ = 0;

 private:
  const FilePlan& plan_;
  const std::vector<FilePlan>& plans_;
  // rng_ is declared before text_, so it already exists when text_ takes a reference to it.
  Rng rng_;
  TextMaker text_;
  // Destroyed before rng_ and text_; its destructor writes out whatever the buffer still holds.
  Output out_;
  int64_t clock_ms_;
  std::string cwd_;
};

// ---- the home --------------------------------------------------------------

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "make_codex_home: %s\nusage: make_codex_home --out DIR [--size tiny|small|large] "
               "[--seed N] [--files N] [--mb N] [--jobs N] [--replace]\n",
               message);
  // Exit status 2 for bad arguments, 1 for failures while writing.
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  int files = 0;
  int64_t mb = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // --replace is the only flag without a value; every other flag takes the next argument.
    if (arg == "--replace") {
      options.replace = true;
      continue;
    }
    if (i + 1 >= argc) usage("every option takes a value");
    const char* value = argv[++i];
    if (arg == "--out") {
      options.out = value;
    } else if (arg == "--size") {
      options.size = value;
    } else if (arg == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--files") {
      files = std::atoi(value);
    } else if (arg == "--mb") {
      mb = std::atoll(value);
    } else if (arg == "--jobs") {
      // At least one worker, whatever number is given.
      options.jobs = std::max(1, std::atoi(value));
    } else {
      usage("unknown option");
    }
  }
  if (options.out.empty()) usage("--out is required");
  constexpr int64_t kMb = 1 << 20;
  // Presets are applied after all flags are read, so --files and --mb override them whatever their
  // position.
  if (options.size == "tiny") {
    options.files = 30;
    options.bytes = 3 * kMb;
    options.giant_valid = kMb / 2;
    options.giant_invalid = kMb / 4;
  } else if (options.size == "small") {
    options.files = 300;
    options.bytes = 36 * kMb;
    options.giant_valid = 6 * kMb;
    options.giant_invalid = 3 * kMb;
  } else if (options.size == "large") {
    options.files = 5000;
    options.bytes = 4000 * kMb;
    options.giant_valid = 200 * kMb;
    options.giant_invalid = 120 * kMb;
  } else {
    usage("--size is tiny, small or large");
  }
  if (files > 0) options.files = files;
  if (mb > 0) options.bytes = mb * kMb;
  // Fewer than 4 files is refused.
  if (options.files < 4) usage("--files must be at least 4");
  return options;
}

uint64_t file_seed(uint64_t seed, int index) {
  // The index enters as index + 1, so -1 adds 0, -2 wraps to the largest value, and file i adds i
  // + 1: for one seed, no two streams start alike.
  Rng mix(seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(index) + 1);
  mix.next();
  return mix.next();
}

std::vector<FilePlan> plan_files(const Options& options, const Vocabulary& vocab) {
  // Planning draws from stream -1, apart from every file's stream, so changing one file's text
  // never moves the plans.
  Rng rng(file_seed(options.seed, -1));
  const int n = options.files;
  std::vector<FilePlan> plans(static_cast<size_t>(n));
  // Sizes follow a Pareto tail: many short sessions, a few very long ones.
  std::vector<double> weight(static_cast<size_t>(n));
  double total = 0;
  for (int i = 0; i < n; ++i) {
    // With u in [0, 1), each weight lies between 1 and about 139, so one file can get up to about
    // 139 times another's share.
    double w = 1.0 / std::pow(1.0 - rng.unit() * 0.999, 1.0 / 1.4);
    weight[static_cast<size_t>(i)] = std::min(w, 200.0);
    total += weight[static_cast<size_t>(i)];
  }
  // For 300 files: the long thread is file 150 and the giant lines go to files 100 and 200.
  const int long_index = n / 2;
  const int giant_valid_index = n / 3;
  const int giant_invalid_index = (2 * n) / 3;
  const int64_t long_bytes = options.bytes / 60;
  // For the small preset: 37748736 bytes minus 629145 for the long thread and 9437184 for the two
  // giant lines leaves 27682407 bytes to share out.
  const int64_t spread = options.bytes - long_bytes - options.giant_valid - options.giant_invalid;
  int64_t ms = 1740787200000;  // 2025-03-01T00:00:00Z
  // 300 days spread over the files, at least one minute apart: about 1 day per start for 300
  // files, 86.4 minutes for 5000.
  const int64_t gap_ms = std::max<int64_t>(60000, 300LL * 86400000 / n);
  for (int i = 0; i < n; ++i) {
    FilePlan& plan = plans[static_cast<size_t>(i)];
    plan.index = i;
    // Gaps range from a quarter to 1.75 times gap_ms, so starts strictly increase and average
    // gap_ms apart.
    ms += rng.between(gap_ms / 4, gap_ms * 7 / 4);
    plan.start_ms = ms;
    // The id carries the start time, so ids sort by start.
    plan.thread = uuid_v7(ms, rng);
    // A file always ends its last turn, which overshoots its share by about
    // a quarter on average; the factor keeps the home near its size.
    plan.target_bytes = static_cast<int64_t>(0.75 * static_cast<double>(spread) *
                                             weight[static_cast<size_t>(i)] / total);
    plan.long_thread = i == long_index;
    if (plan.long_thread) plan.target_bytes = long_bytes;
    if (i == giant_valid_index) plan.giant = 1;
    if (i == giant_invalid_index) plan.giant = 2;
    // Forks (about 3%) inherit from an earlier thread up to a cutoff.
    if (i > 10 && (rng.chance(0.03) || i == long_index + 1)) {
      plan.parent =
          i == long_index + 1 ? long_index : static_cast<int>(rng.below(static_cast<uint64_t>(i)));
      plan.cutoff = rng.between(5, 120);
    }
    // File 1 always gets 1 to 3 rare passages, so the rare word appears at least once; other files
    // have a 0.4% chance.
    plan.rare_passages = rng.chance(0.004) || i == 1 ? static_cast<int>(rng.between(1, 3)) : 0;
    // Files 5, 17, 29 and so on are archived unless they are the long thread or a fork.
    plan.archived = i % 12 == 5 && !plan.long_thread && plan.parent < 0;
    Civil c = civil_from_ms(ms);
    char name[160];
    std::snprintf(name, sizeof name, "rollout-%04d-%02d-%02dT%02d-%02d-%02d-%s.jsonl", c.year,
                  c.month, c.day, c.hour, c.minute, c.second, plan.thread.c_str());
    char folder[64];
    std::snprintf(folder, sizeof folder, "sessions/%04d/%02d/%02d/", c.year, c.month, c.day);
    plan.relative_path =
        plan.archived ? std::string("archived_sessions/") + name : std::string(folder) + name;
    // Title words come from ranks below 400, 4000 and 40000, from common to rarer.
    plan.title = vocab.word(rng.below(400)) + " " + vocab.word(rng.below(4000)) + " " +
                 vocab.word(rng.below(40000));
  }
  return plans;
}

void write_session_index(const fs::path& root, const std::vector<FilePlan>& plans, Rng& rng) {
  Output out(root / "session_index.jsonl");
  std::string& b = out.buffer();
  for (const FilePlan& plan : plans) {
    // About 60% of threads get an entry at all.
    if (!rng.chance(0.6)) continue;
    // One named thread in ten gets two lines: a draft name first, then the final title one minute
    // later.
    for (int naming = 0, n = rng.chance(0.1) ? 2 : 1; naming < n; ++naming) {
      b += "{\"id\":\"" + plan.thread + "\",\"thread_name\":\"";
      append_escaped(b, naming == n - 1 ? plan.title : plan.title + " (draft)");
      b += "\",\"updated_at\":\"" + iso_stamp(plan.start_ms + 60000 * (naming + 1)) + "\"}\n";
    }
  }
}

// Shares rng with write_session_index, so the two must run in this order for the output to depend
// only on the seed.
void write_thread_table(const fs::path& root, const std::vector<FilePlan>& plans, Rng& rng) {
  auto db = common::Database::open((root / "state_5.sqlite").string());
  auto check = [](const common::Status& status) {
    if (!status.ok()) {
      std::fprintf(stderr, "make_codex_home: state_5.sqlite: %s\n", status.error().c_str());
      std::exit(1);
    }
  };
  if (!db.ok()) {
    std::fprintf(stderr, "make_codex_home: %s\n", db.error().c_str());
    std::exit(1);
  }
  // The table and the opening of one transaction that covers every insert go in one batch.
  check(db->execute_batch(
      "CREATE TABLE threads(id TEXT PRIMARY KEY,rollout_path TEXT NOT NULL,created_at INTEGER,"
      "updated_at INTEGER,source TEXT,model_provider TEXT,cwd TEXT,title TEXT NOT NULL,"
      "sandbox_policy TEXT,approval_mode TEXT,tokens_used INTEGER DEFAULT 0,"
      "has_user_event INTEGER DEFAULT 0,archived INTEGER NOT NULL DEFAULT 0,archived_at INTEGER,"
      "git_sha TEXT,git_branch TEXT,git_origin_url TEXT,cli_version TEXT,first_user_message TEXT);"
      "BEGIN;"));
  // Columns not bound here are filled with fixed values in the SQL.
  auto insert = db->prepare(
      "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,model_provider,cwd,title,"
      "sandbox_policy,approval_mode,tokens_used,has_user_event,archived,archived_at,git_branch,"
      "cli_version) VALUES(?1,?2,?3,?4,'cli','openai','/home/dev',?5,'workspace-write',"
      "'on-request',?6,1,?7,?8,'main','0.63.0')");
  if (!insert.ok()) {
    std::fprintf(stderr, "make_codex_home: %s\n", insert.error().c_str());
    std::exit(1);
  }
  // rollout_path holds absolute paths below root.
  const std::string prefix = root.string() + "/";
  for (const FilePlan& plan : plans) {
    // About 85% of threads get a row.
    if (!rng.chance(0.85)) continue;
    // Reset before each reuse of the prepared statement.
    insert->reset();
    check(insert->bind_text(1, plan.thread));
    check(insert->bind_text(2, prefix + plan.relative_path));
    // Times are stored in whole seconds: updated 600 s after creation, archived one day after it.
    check(insert->bind_int64(3, plan.start_ms / 1000));
    check(insert->bind_int64(4, plan.start_ms / 1000 + 600));
    check(insert->bind_text(5, plan.title));
    check(insert->bind_int64(6, static_cast<int64_t>(rng.below(2000000))));
    check(insert->bind_int64(7, plan.archived ? 1 : 0));
    if (plan.archived) {
      check(insert->bind_int64(8, plan.start_ms / 1000 + 86400));
    } else {
      check(insert->bind_null(8));
    }
    auto done = insert->step();
    if (!done.ok()) check(common::fail(std::move(done).error()));
  }
  // Resets the statement so none of its steps is still in progress when the transaction commits.
  insert->reset();
  check(db->execute_batch("COMMIT;"));
}

// The words and threads the benchmark asks for, with their intended
// frequency (rank 0 is the most common word).
void write_manifest(const fs::path& root, const Options& options,
                    const std::vector<FilePlan>& plans, const Vocabulary& vocab,
                    int64_t rollout_bytes) {
  // Prefers a fork whose parent is the long thread; otherwise the first fork in plan order; with
  // no fork at all both fork fields are empty strings.
  const FilePlan* fork = nullptr;
  const FilePlan* long_plan = nullptr;
  std::vector<const FilePlan*> giants;
  for (const FilePlan& plan : plans) {
    if (plan.long_thread) long_plan = &plan;
    if (plan.parent >= 0 && fork == nullptr) fork = &plan;
    if (plan.parent >= 0 && plans[static_cast<size_t>(plan.parent)].long_thread) fork = &plan;
    if (plan.giant != 0) giants.push_back(&plan);
  }
  Output out(root / "bench-manifest.json");
  std::string& b = out.buffer();
  // Written by hand with no escaping, which holds because words, ids and paths contain only
  // letters, digits, '-', '_', '.' and '/'.
  b += "{\n  \"seed\": " + std::to_string(options.seed) + ",\n  \"size\": \"" + options.size +
       "\",\n  \"files\": " + std::to_string(plans.size()) +
       ",\n  \"rollout_bytes\": " + std::to_string(rollout_bytes) + ",\n  \"words\": {";
  // Ranks 0, 1, 2, 3 and 150 of the vocabulary.
  const std::pair<const char*, size_t> kWords[] = {
      {"most_common", 0}, {"common", 3}, {"second", 1}, {"third", 2}, {"middling", 150}};
  for (const auto& [name, rank] : kWords) {
    b += std::string("\"") + name + "\": \"" + vocab.word(rank) + "\", ";
  }
  b += "\"rare\": \"" + std::string(kRareWord) + "\"},\n";
  b += "  \"long_thread\": \"" + long_plan->thread + "\",\n";
  b += "  \"forked_thread\": \"" + (fork ? fork->thread : std::string()) + "\",\n";
  b += "  \"forked_parent\": \"" +
       (fork ? plans[static_cast<size_t>(fork->parent)].thread : std::string()) + "\",\n";
  b += "  \"giant_line_files\": [";
  // Lists every planned giant file, and there are at most two.
  for (size_t i = 0; i < giants.size(); ++i) {
    b += (i ? ", \"" : "\"") + giants[i]->relative_path + "\"";
  }
  b += "]\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Absolute and normalized, so the paths in the thread table and the messages stay the same
  // wherever the program was started.
  const fs::path root = fs::absolute(options.out).lexically_normal();
  std::error_code error;
  // The manifest is written last, so a run stopped early leaves no manifest and its directory
  // cannot be replaced.
  if (fs::exists(root, error) && !fs::is_empty(root, error)) {
    // Only a home this program wrote may be replaced.
    if (!options.replace || !fs::exists(root / "bench-manifest.json", error)) {
      std::fprintf(stderr, "make_codex_home: %s exists and is not empty\n", root.c_str());
      return 1;
    }
    fs::remove_all(root);
  }
  // 300000 words with exponent 1.0, built once and shared read-only by every worker.
  const Vocabulary vocab(300000, 1.0);
  const std::vector<FilePlan> plans = plan_files(options, vocab);
  // Every directory is created before the workers start, so they never create one at the same
  // moment.
  for (const FilePlan& plan : plans) {
    fs::create_directories((root / plan.relative_path).parent_path());
  }

  std::atomic<size_t> next{0};
  std::atomic<int64_t> written{0};
  auto work = [&] {
    // Each worker takes the next unclaimed index, so every file is written by exactly one thread,
    // in whatever order the threads run.
    for (size_t i; (i = next.fetch_add(1)) < plans.size();) {
      {  // the writer closes its file when it goes out of scope
        // The seed depends only on the file index, so a file's bytes do not depend on which worker
        // writes it.
        RolloutWriter writer(plans[i], plans, vocab, file_seed(options.seed, static_cast<int>(i)),
                             root);
        writer.giant_valid_ = options.giant_valid;
        writer.giant_invalid_ = options.giant_invalid;
        writer.write();
      }
      // The writer has been destroyed by now, so the file is closed and its size counts every
      // buffered byte.
      written += static_cast<int64_t>(fs::file_size(root / plans[i].relative_path));
    }
  };
  std::vector<std::thread> workers;
  for (int j = 0; j < options.jobs; ++j) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  // Stream -2 drives the index and the table after the workers have joined, apart from the
  // planning and file streams.
  Rng rng(file_seed(options.seed, -2));
  write_session_index(root, plans, rng);
  write_thread_table(root, plans, rng);
  write_manifest(root, options, plans, vocab, written.load());
  std::printf("%zu rollout files, %.1f MB, in %s\n", plans.size(),
              static_cast<double>(written.load()) / (1 << 20), root.c_str());
  return 0;
}
