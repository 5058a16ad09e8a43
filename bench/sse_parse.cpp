// The chat stream's server-sent-event decoding, against a copy-only floor on the same
// bytes in the same run:
//
//   stream     about 4 MiB of ordinary delta events in 16 KiB network chunks (libcurl's
//              largest write): the reader (UTF-8 across chunks, CR LF, blocks) and the
//              reader with each block's handling (JSON, answer text, think tags, a
//              chunk event to a sink that drops it), against copying each chunk into a
//              buffer and scanning it for line ends with memchr;
//   big event  one 1 MiB event fed in 1-byte chunks against the same event fed whole:
//              a reader that searched its pending text again on every chunk would be
//              quadratic here, and the ratio would be in the thousands.
//
// Each benchmark runs five times; the ratios use the fastest repetition of each.

#include "ai/chat_stream.h"
#include "ai/sse_text.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using halvane::ai::SseTextReader;

constexpr std::size_t kNetworkChunk = 16 * 1024;

class DroppingSink : public halvane::core::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) noexcept override { benchmark::DoNotOptimize(&payload); }
};

// Answer text as models send it: Korean, English, commands, an emoji now and then.
std::string piece(std::size_t i) {
  static const char* words[] = {"서버의 ", "디스크 ", "사용량은 ", "85%입니다. ", "`df -h` ", "shows ",
                                "/var/log ", "가 ",   "큽니다 ",   "😀 ",         "memory ", "usage "};
  return std::string(words[i % 12]) + words[(i * 7 + 3) % 12];
}

struct Inputs {
  std::string stream;
  std::vector<std::string> stream_chunks;
  std::string big_event;

  Inputs() {
    for (std::size_t i = 0; stream.size() < 4 * 1024 * 1024; ++i) {
      nlohmann::json event = {{"id", "chatcmpl-bench"},
                              {"object", "chat.completion.chunk"},
                              {"created", 1767225600},
                              {"model", "gpt-5.5"},
                              {"choices", nlohmann::json::array({{{"index", 0},
                                                                  {"delta", {{"content", piece(i)}}},
                                                                  {"finish_reason", nullptr}}})}};
      stream += "data: " + event.dump() + "\n\n";
    }
    stream += "data: [DONE]\n\n";
    for (std::size_t at = 0; at < stream.size(); at += kNetworkChunk) stream_chunks.push_back(stream.substr(at, kNetworkChunk));

    std::string text;
    for (std::size_t i = 0; text.size() < 1024 * 1024 - 64; ++i) text += piece(i);
    nlohmann::json choice = {{"delta", {{"content", text}}}};
    nlohmann::json event = {{"choices", nlohmann::json::array({choice})}};
    big_event = "data: " + event.dump() + "\n\n";
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// The least any reader does: take each chunk into its buffer and find its line ends.
std::size_t copy_and_scan(const std::vector<std::string_view>& chunks) {
  std::string buffer;
  std::size_t line_ends = 0;
  for (std::string_view c : chunks) {
    buffer.assign(c.data(), c.size());
    const char* p = buffer.data();
    const char* end = p + buffer.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++line_ends;
      ++p;
    }
  }
  return line_ends;
}

std::size_t read_blocks(const std::vector<std::string_view>& chunks) {
  SseTextReader reader;
  std::size_t blocks = 0;
  for (std::string_view c : chunks) {
    reader.append(c);
    while (auto b = reader.next_block()) {
      benchmark::DoNotOptimize(b->data());
      ++blocks;
    }
  }
  return blocks + (reader.finish().empty() ? 0 : 1);
}

std::size_t handle_blocks(const std::vector<std::string_view>& chunks) {
  DroppingSink sink;
  halvane::ai::ChatStreamState state;
  std::size_t blocks = 0;
  for (std::string_view c : chunks) {
    state.pending.append(c);
    while (auto b = state.pending.next_block()) {
      ++blocks;
      if (halvane::ai::handle_sse_data_line(sink, "bench", *b, state)) return blocks;
    }
  }
  return blocks;
}

std::vector<std::string_view> views(const std::vector<std::string>& chunks) {
  return {chunks.begin(), chunks.end()};
}

std::vector<std::string_view> bytewise(const std::string& text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.emplace_back(text.data() + i, 1);
  return out;
}

// range(0): 0 the stream in network chunks, 1 the big event whole, 2 the big event a
// byte at a time.
std::vector<std::string_view> chunks_of(std::int64_t form) {
  if (form == 0) return views(inputs().stream_chunks);
  if (form == 1) return {std::string_view(inputs().big_event)};
  return bytewise(inputs().big_event);
}

std::size_t bytes_of(std::int64_t form) { return form == 0 ? inputs().stream.size() : inputs().big_event.size(); }

template <std::size_t (*F)(const std::vector<std::string_view>&)>
void run(benchmark::State& state) {
  const auto chunks = chunks_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(F(chunks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(state.range(0))));
}

void Floor(benchmark::State& state) { run<copy_and_scan>(state); }
void Reader(benchmark::State& state) { run<read_blocks>(state); }
void ReaderAndEvents(benchmark::State& state) { run<handle_blocks>(state); }

BENCHMARK(Floor)->ArgName("form")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(Reader)->ArgName("form")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(ReaderAndEvents)->ArgName("form")->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The fastest repetition: interference on a shared machine only adds time.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        double s = r.GetAdjustedRealTime() / 1e3;  // unit: ms
        auto [it, inserted] = seconds_.emplace(r.run_name.function_name + "/" + r.run_name.args, s);
        if (!inserted && s < it->second) it->second = s;
      }
    }
  }
  double at(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("input: stream %.2f MiB in %zu chunks of 16 KiB; one event of %.2f MiB\n",
              static_cast<double>(inputs().stream.size()) / (1 << 20), inputs().stream_chunks.size(),
              static_cast<double>(inputs().big_event.size()) / (1 << 20));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const char* bench, int form) { return reporter.at(std::string(bench) + "/form:" + std::to_string(form)); };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  auto rate = [](std::size_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / s / (1 << 20) : 0.0; };
  std::printf("\nratios (time over time, fastest of five)\n");
  std::printf("stream   : reader %.2f x floor, reader with events %.2f x floor; reader %.0f MiB/s, with events %.0f MiB/s\n",
              ratio(t("Reader", 0), t("Floor", 0)), ratio(t("ReaderAndEvents", 0), t("Floor", 0)),
              rate(inputs().stream.size(), t("Reader", 0)), rate(inputs().stream.size(), t("ReaderAndEvents", 0)));
  const double big = static_cast<double>(inputs().big_event.size());
  std::printf("big event: whole %.2f x floor; byte by byte %.2f x whole, %.2f x floor byte by byte, %.1f ns/byte\n",
              ratio(t("Reader", 1), t("Floor", 1)), ratio(t("Reader", 2), t("Reader", 1)),
              ratio(t("Reader", 2), t("Floor", 2)), t("Reader", 2) > 0 ? t("Reader", 2) * 1e9 / big : 0.0);
  std::printf("           (the floor's own byte-by-byte cost: %.2f x its whole pass)\n", ratio(t("Floor", 2), t("Floor", 1)));
  benchmark::Shutdown();
  return 0;
}
