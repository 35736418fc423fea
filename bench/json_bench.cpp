// JSON parse and render throughput on the shapes the system handles: a
// typical control message, a large array and an object with many fields.
#include <benchmark/benchmark.h>

#include <string>

#include "jsCore.h"
#include "jsParse.h"
#include "jsRender.h"

namespace {

// A command reply of about 1 KB, shaped like the daemon's responses.
std::string control_message() {
  std::string text =
      "{ \"protocol\":\"com.example.control.protocol\", \"control\":\"message.response\", "
      "\"session\":\"17\", \"requestID\":\"CLI-42\", \"data\":{ \"method\":\"profile details\", "
      "\"profile_name\":\"B\xC3\xBCro\", \"status\":\"connected\", \"peers\":[ ";
  // Peer i gets address 2001:db8::(i + 10) and a time of 12.5 + i. std::to_string prints a double
  // with six decimals, so peer 0 has "rtt_ms":12.500000.
  for (int i = 0; i < 8; ++i) {
    if (i > 0) text += ", ";
    text += "{ \"name\":\"peer" + std::to_string(i) + "\", \"address\":\"2001:db8::" +
            std::to_string(i + 10) + "\", \"rtt_ms\":" + std::to_string(12.5 + i) +
            ", \"active\":true }";
  }
  text +=
      " ], \"rendering\":[ \"Profile: B\xC3\xBCro\", \"State:   connected\", "
      "\"Orvex:   orvex.example.net:443\", \"Peers:   8 connected\\tok\" ], "
      "\"keepalive\":true, \"autostart\":false, \"port\":10500, \"mtu\":1400 } }";
  return text;
}

// About 1 MB: an array of small objects, strings and numbers.
std::string large_array() {
  std::string text = "[ ";
  int i = 0;
  // The size is checked before each append, so the text passes 1,000,000 bytes by at most part of
  // one element, plus the closing bracket.
  while (text.size() < 1000000) {
    if (i > 0) text += ", ";
    // The shapes take turns: i = 0 adds an object, 1 a string, 2 the number 0.500000, 3 an object
    // again.
    switch (i % 3) {
      case 0:
        text += "{ \"id\":" + std::to_string(i) + ", \"name\":\"entry " + std::to_string(i) +
                "\", \"ok\":true }";
        break;
      case 1:
        // After the C++ escapes are resolved, the text still holds \" and \n as two-character JSON
        // escapes, which gives the parser escapes to decode.
        text += "\"a text with an \\\"escape\\\" and \\n line " + std::to_string(i) + "\"";
        break;
      default:
        text += std::to_string(i * 0.25);
        break;
    }
    ++i;
  }
  return text + " ]";
}

// An object with 10 000 fields.
std::string wide_object() {
  std::string text = "{ ";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) text += ", ";
    // Every name is distinct, so no field replaces another. The whole text comes to 177,782 bytes.
    text += "\"field" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + " }";
}

// The caller builds text before the loop, so its cost is not timed. Releasing the tree is inside
// the loop: the figure covers parsing and freeing together, and no trees pile up over the
// iterations.
void parse_bench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    jsNode* node = jsTools::parse(text.data(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(node);
    jsNode::release(node);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The tree is parsed once, before timing starts, and every iteration renders that same tree.
void render_bench(benchmark::State& state, const std::string& text) {
  jsNode* node = jsTools::parse(text.data(), static_cast<int>(text.size()));
  if (node == nullptr) {
    state.SkipWithError("input does not parse");
    return;
  }
  size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    // Emptied each round so that out.size() counts one rendering only. The string is reused, so
    // its buffer normally need not grow again after the first round.
    out.clear();
    jsTools::render(out, node);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  jsNode::release(node);
  // Throughput counts the bytes rendered, not the length of the input text, whose spacing may
  // differ.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ParseControlMessage(benchmark::State& state) { parse_bench(state, control_message()); }
void BM_RenderControlMessage(benchmark::State& state) { render_bench(state, control_message()); }
void BM_ParseLargeArray(benchmark::State& state) { parse_bench(state, large_array()); }
void BM_RenderLargeArray(benchmark::State& state) { render_bench(state, large_array()); }
void BM_ParseWideObject(benchmark::State& state) { parse_bench(state, wide_object()); }
void BM_RenderWideObject(benchmark::State& state) { render_bench(state, wide_object()); }

// Building the 10 000-field object through set_field, as a command result is
// built; reported against the size of its rendered text.
void BM_BuildWideObject(benchmark::State& state) {
  // Names are formatted ahead of the loop, so that only building and releasing the object is
  // timed.
  std::string names[10000];
  for (int i = 0; i < 10000; ++i) names[i] = "field" + std::to_string(i);
  // The same byte count per iteration as in BM_ParseWideObject, so the two throughputs can be
  // compared directly.
  const int64_t text_size = static_cast<int64_t>(wide_object().size());
  for (auto _ : state) {
    jsObject* obj = new jsObject();
    for (int i = 0; i < 10000; ++i) obj->set_field(names[i].c_str(), jsNumber::alloc(i));
    benchmark::DoNotOptimize(obj);
    // The numbers passed to set_field are not released one by one; only the object is.
    jsNode::release(obj);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text_size);
}

// With no Unit given, Google Benchmark reports nanoseconds, which suits the small message; the
// larger inputs use coarser units.
BENCHMARK(BM_ParseControlMessage);
BENCHMARK(BM_RenderControlMessage);
BENCHMARK(BM_ParseLargeArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderLargeArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderWideObject)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildWideObject)->Unit(benchmark::kMicrosecond);

}  // namespace
