// The cost of a long log text, measured side by side in one run and printed
// as one table: the daemon's own work for "support logwrite" and
// "log write --ctld" (the request frame parsed, its payload logged at TRACE,
// the command bound and carried out, its text logged, the reply rendered
// and, at DEBUG, logged; the log redacts every text it takes), and the
// redaction alone on the shapes that once cost quadratic time. Each
// figure is the time per KiB of a 1 MiB text set against the time per KiB of
// a 128 KiB one (1.0 is linear; quadratic work gives 8), and the 1 MiB
// request's time against its goal (but for a text made of nothing but secret
// pairs); and each redaction of 1 MiB texts made of what its rules look for
// (key markers, secret markup, quoted fields, empty pairs) against plain
// text of the same size; and a request of 1 MiB of distinct words declared
// secret (each after "password", with a tab; with DEL bytes) against one of
// as many plain words: its time, and the peak of memory it takes in a
// process of its own.
// The machine's load (/proc/loadavg) is printed before and after.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "BasicLog.h"
#include "CommandCore.h"
#include "HipControl.h"
#include "Secrets.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "jsParse.h"
#include "jsRender.h"
#include "support/BenchFigures.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

using bench::load_average;

constexpr size_t kShort = 128 * 1024;
constexpr size_t kLong = 1024 * 1024;
constexpr int kRuns = 7;
// The per-KiB cost of the long text may exceed the short one's by this much
// (caches, allocation) and still count as linear.
constexpr double kLinearRatio = 2.0;
constexpr double kRequestGoalMs = 50.0;
// A hostile shape of 1 MiB may cost this many times plain text of the same
// size (a plain text's cost taken as at least 1 ms).
constexpr double kHostileRatio = 10.0;

// The shortest of kRuns timed runs of work (after one untimed run), in ms;
// after each run, the log entries the work queued are let go.
double best_ms(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i <= kRuns; ++i) {
    const long long start = get_monotonic_time();
    work();
    const double ms = static_cast<double>(get_monotonic_time() - start) / 1000.0;
    BasicLog::logger_dump();
    if (i > 0) best = std::min(best, ms);
  }
  return best;
}

// A text of size bytes made of unit repeated.
std::string text_of(const std::string& unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// What the daemon does for one "flatCLI" request carrying words and text as
// the last word's value: parse the frame, log it at TRACE (redacted), bind,
// carry out, render the reply and its frame.
void handle_request(const std::string& frame) {
  jsNode* node = jsTools::parse(frame.data(), static_cast<int>(frame.size()));
  const jsObject* message = node != nullptr ? node->as_object() : nullptr;
  const jsNode* data = message != nullptr ? message->cased_value("data") : nullptr;
  const jsNode* argsNode = data != nullptr && data->as_object() != nullptr
                               ? data->as_object()->cased_value("command_args")
                               : nullptr;
  if (argsNode == nullptr || argsNode->as_array() == nullptr) {
    fprintf(stderr, "secrets_bench: the request frame does not parse\n");
    jsNode::release(node);
    return;
  }
  // Rendered for the log only at the levels that log it, as the daemon does;
  // the log redacts it.
  if (BasicLog::source_admits(LOG(), KVX_LOGLEVEL_TRACE)) {
    std::string shown;
    jsTools::render_object(shown, *message);
    KVX_LOG_TRACE("hipcontrol_dispatch").add("payload", shown);
  }

  const jsArray& args = *argsNode->as_array();
  StringVector words;
  jsTools::render_vector(words, args);
  // The words after secret names are the request's secret words.
  ScopedSecretWords hidden(ScopedSecretWords::ValuesIn{words});
  int consumed = -1;
  ScopedPtr<HarbixCommandInstance> command(HarbixCommandInstance::make_instance(words, consumed, nullptr));
  if (command.get() != nullptr && bind_flat_args(*command.get(), args, consumed).is_success()) {
    command->impl_exec(command->status.result);
    ScopedJson reply(jsObject::alloc());
    JsonObjectValueBinder fields(reply.get());
    command->render_response(fields);
    std::string out;
    jsTools::render_object(out, *reply.get());
    KVX_LOG_DEBUG("HipControlSender::sendMessageResponse sending message").add("payload", out);
  }
  jsNode::release(node);
}

std::string request_frame(const std::vector<std::string>& words, const std::string& text) {
  ScopedJson data(jsObject::alloc());
  jsArray* args = jsArray::alloc();
  for (const std::string& w : words) args->appendString(w);
  args->appendString("text=" + text);
  data->set_field("command_args", args);
  std::string frame = "{ \"protocol\":\"x\", \"control\":\"message.request\", \"session\":\"1\", "
                      "\"interface\":\"harbix_CLI\", \"method\":\"flatCLI\", \"request\":\"CLI-1\", \"data\":";
  jsTools::render_object(frame, *data.get());
  return frame + " }";
}

// "settings read" and words of about bytes: each distinct value after
// "password" (kind "tab": with a tab, "del": with DEL bytes) or, kind
// "plain", after "plain".
std::string words_frame(const std::string& kind, size_t bytes) {
  ScopedJson data(jsObject::alloc());
  jsArray* args = jsArray::alloc();
  args->appendString("settings");
  args->appendString("read");
  size_t size = 0;
  for (unsigned i = 0; size < bytes; ++i) {
    std::string value;
    for (unsigned n = i, k = 0; k < 5; ++k, n /= 26) value += static_cast<char>('a' + n % 26);
    value += kind == "del" ? std::string(200, '\x7f') : "QRSTUVWXYZK\t";
    args->appendString(kind == "plain" ? "plain" : "password");
    args->appendString(value);
    size += value.size() + 14;
  }
  data->set_field("command_args", args);
  std::string frame = "{ \"protocol\":\"x\", \"control\":\"message.request\", \"session\":\"1\", "
                      "\"interface\":\"harbix_CLI\", \"method\":\"flatCLI\", \"request\":\"CLI-1\", \"data\":";
  jsTools::render_object(frame, *data.get());
  return frame + " }";
}

long long status_kib(const char* field) {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, field, strlen(field)) == 0) kib = atoll(line + strlen(field));
  }
  fclose(f);
  return kib;
}

// In a process of its own, with the daemon's heap settings: the memory one
// request of kind takes at its peak, KiB above what the process held before.
int print_request_peak(const std::string& kind) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::string frame = words_frame(kind, kLong);
  FILE* reset = fopen("/proc/self/clear_refs", "we");
  if (reset != nullptr) {
    fputs("5", reset);
    fclose(reset);
  }
  const long long before = status_kib("VmRSS:");
  handle_request(frame);
  BasicLog::logger_dump();
  printf("%lld\n", status_kib("VmHWM:") - before);
  return 0;
}

// print_request_peak of kind run by this program again; -1 on failure.
double request_peak_mib(const char* kind) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command = std::string("'") + self + "' --request-peak " + kind;
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long long kib = -1;
  if (fscanf(child, "%lld", &kib) != 1) kib = -1;
  pclose(child);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

struct Row {
  std::string figure;
  double shortMs;
  double longMs;
};

void report(const Row& row, bool request) {
  const double shortPerKiB = row.shortMs / (kShort / 1024.0);
  const double longPerKiB = row.longMs / (kLong / 1024.0);
  const double ratio = longPerKiB / std::max(shortPerKiB, 1e-9);
  char value[96];
  snprintf(value, sizeof value, "%.2f ms (%.1f us/KiB, x%.2f)", row.longMs, longPerKiB * 1000.0, ratio);
  bool met = ratio <= kLinearRatio;
  std::string goal = "ratio <= 2.0";
  if (request) {
    met = met && row.longMs < kRequestGoalMs;
    goal += ", < 50 ms";
  }
  printf("  %-52s %-34s %-20s %s\n", row.figure.c_str(), value, goal.c_str(), met ? "met" : "MISSED");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--request-peak") == 0) return print_request_peak(argv[2]);
  // Freed memory stays with the process, so that a run measures the work
  // and not the first touch of new pages (costly on a virtual machine).
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  printf("long log texts (load before: %s)\n", load_average().c_str());
  printf("  %-52s %-34s %-20s\n", "figure (1 MiB against 128 KiB)", "1 MiB: time (per KiB, ratio)", "goal");
  // A text of words, one long word (a token without blanks), and one made
  // of secret pairs.
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"words", "a plain word "}, {"one word", "x"}, {"pairs", "invitation=ABC code: Y "}};

  // One round untimed first: the heap grows to its size for 1 MiB texts.
  for (const auto& shape : shapes) handle_request(request_frame({"support", "logwrite"}, text_of(shape.second, kLong)));
  BasicLog::logger_dump();

  for (const char* level : {"INFO", "TRACE"}) {
    set_default_loglevel(parse_loglevel(level));
    for (const auto& command : std::vector<std::vector<std::string>>{{"support", "logwrite"}, {"log", "write", "--ctld"}}) {
      for (const auto& shape : shapes) {
        std::string name;
        for (const std::string& w : command) name += (name.empty() ? "" : " ") + w;
        Row row{name + " at " + level + ", " + shape.first, 0, 0};
        const std::string shortFrame = request_frame(command, text_of(shape.second, kShort));
        const std::string longFrame = request_frame(command, text_of(shape.second, kLong));
        row.shortMs = best_ms([&] { handle_request(shortFrame); });
        row.longMs = best_ms([&] { handle_request(longFrame); });
        // Dense secret pairs cost more per byte: for them only the ratio
        // counts.
        report(row, shape.first != std::string("pairs"));
      }
    }
  }
  set_default_loglevel(KVX_LOGLEVEL_INFO);

  // The redaction alone, on the shapes that cost quadratic time before.
  const std::vector<std::pair<const char*, std::string>> redactions = {
      {"redaction: one word", "x"},
      {"redaction: a token", "authToken:F"},
      {"redaction: query pairs", "?code=A&"},
      {"redaction: JSON fields", "{ \"invitation\":\"A\", \"n\":[ 1 ] }, "},
      {"redaction: rendered lines", "\"invitation: INVITE7Q3ZK9\", "},
      {"redaction: URLs with a password", "https://u:p@h/ "},
      {"redaction: key headers", "-----BEGIN X-----"},
  };
  for (const auto& shape : redactions) {
    const std::string shortText = text_of(shape.second, kShort);
    const std::string longText = text_of(shape.second, kLong);
    Row row{shape.first, 0, 0};
    row.shortMs = best_ms([&] {
      std::string t = shortText;
      secret_redact(t);
    });
    row.longMs = best_ms([&] {
      std::string t = longText;
      secret_redact(t);
    });
    report(row, false);
  }

  // Texts made of what the rules look for, against plain text of the same
  // size, through each redaction: every rule moves on past what it looked
  // at, so these cost a constant factor more, not a factor of their size.
  printf("  %-52s %-34s %-20s\n", "figure (1 MiB: hostile shape against plain text)", "time (plain, ratio)", "goal");
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> kinds = {
      {"text", [](std::string& t) { secret_redact(t); }},
      {"JSON", [](std::string& t) { secret_redact_json(t); }},
      {"lines", [](std::string& t) {
         bool keyBody = false;
         secret_redact_lines(t, keyBody);
       }},
      {"word", [](std::string& t) {
         std::string out;
         secret_redact_word(out, t);
         t.swap(out);
       }},
  };
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"key markers", "-----BEGIN PRIVATE KEY----- "},
      {"glued key markers and key words", "-----BEGIN RSA PRIVATE KEY-----MIIEvQIBADANBgkqhkiG9w0BAQEFAASC "},
      {"key markers in a JSON string", "{\"a\":\"" + text_of("-----BEGIN PRIVATE KEY----- ", kLong - 8)},
      {"lines of secret markup", "<pin>\n"},
      {"quoted secret fields", "\"pin\":\"x\" "},
      {"empty secret pairs", "auth= "},
  };
  for (const auto& kind : kinds) {
    const std::string plain = text_of("a plain word ", kLong);
    const double plainMs = best_ms([&] {
      std::string t = plain;
      kind.second(t);
    });
    for (const auto& shape : hostile) {
      const std::string text = text_of(shape.second, kLong);
      const double ms = best_ms([&] {
        std::string t = text;
        kind.second(t);
      });
      char value[96];
      snprintf(value, sizeof value, "%.2f ms (%.2f ms, x%.1f)", ms, plainMs, ms / std::max(plainMs, 1e-9));
      const std::string figure = std::string("redaction as ") + kind.first + ": " + shape.first;
      const bool met = ms <= kHostileRatio * std::max(plainMs, 1.0);
      printf("  %-52s %-34s %-20s %s\n", figure.c_str(), value, "ratio <= 10", met ? "met" : "MISSED");
      fflush(stdout);
    }
  }
  // The words a request knows to be secret, in every line of that request:
  // one word that the text is full of, and 65 536 distinct ones.
  {
    const std::string plain = text_of("a plain word ", kLong);
    const double plainMs = best_ms([&] {
      std::string t = plain;
      secret_redact(t);
    });
    StringVector one, many;
    one.append("x");
    std::string manyText;
    for (int i = 0; i < 65536; ++i) {
      many.append("K" + std::to_string(i));
      manyText += "K" + std::to_string(i) + " ";
    }
    const std::vector<std::tuple<const char*, const StringVector*, std::string>> known = {
        {"known secret words: one, the text full of it", &one, text_of("x ", kLong)},
        {"known secret words: 65536, the text full of them", &many, text_of(manyText, kLong)},
    };
    for (const auto& k : known) {
      ScopedSecretWords hidden(*std::get<1>(k));
      const std::string& text = std::get<2>(k);
      const double ms = best_ms([&] {
        std::string t = text;
        secret_redact(t);
      });
      char value[96];
      snprintf(value, sizeof value, "%.2f ms (%.2f ms, x%.1f)", ms, plainMs, ms / std::max(plainMs, 1e-9));
      const bool met = ms <= kHostileRatio * std::max(plainMs, 1.0);
      printf("  %-52s %-34s %-20s %s\n", std::get<0>(k), value, "ratio <= 10", met ? "met" : "MISSED");
      fflush(stdout);
    }
  }
  // A request's words declared secret, from the request's frame to its
  // refusal logged: 1 MiB of distinct ones against as many plain words.
  {
    constexpr double kTimeRatio = 3.0, kTimeFloorMs = 500.0;
    constexpr double kPeakRatio = 2.0, kPeakFloorMiB = 32.0;
    const std::string plainFrame = words_frame("plain", kLong);
    const double plainMs = best_ms([&] { handle_request(plainFrame); });
    const double plainPeak = request_peak_mib("plain");
    for (const char* kind : {"tab", "del"}) {
      const std::string frame = words_frame(kind, kLong);
      const double ms = best_ms([&] { handle_request(frame); });
      const double peak = request_peak_mib(kind);
      char value[96];
      snprintf(value, sizeof value, "%.2f ms (%.2f ms, x%.1f)", ms, plainMs, ms / std::max(plainMs, 1e-9));
      std::string figure = std::string("1 MiB of distinct secret words (") + (kind[0] == 't' ? "tab" : "DEL") + "): time";
      printf("  %-52s %-34s %-20s %s\n", figure.c_str(), value, "<= max(500 ms, 3x)",
             ms <= std::max(kTimeFloorMs, kTimeRatio * plainMs) ? "met" : "MISSED");
      snprintf(value, sizeof value, "%.1f MiB (%.1f MiB, x%.1f)", peak, plainPeak, peak / std::max(plainPeak, 1e-9));
      figure.replace(figure.size() - 4, 4, "peak memory");
      printf("  %-52s %-34s %-20s %s\n", figure.c_str(), value, "<= max(32 MiB, 2x)",
             peak >= 0 && plainPeak >= 0 && peak <= std::max(kPeakFloorMiB, kPeakRatio * plainPeak) ? "met" : "MISSED");
      fflush(stdout);
    }
  }
  printf("long log texts (load after: %s)\n", load_average().c_str());
  return 0;
}
