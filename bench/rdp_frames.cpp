// What one full 1920x1080 RGBA frame costs the session thread between FreeRDP's paint
// and the window's event, side by side with the floor in the same run:
//
//   Coalesce240  the 240 tiles a server repaints the screen in (a 16x15 grid of
//                120x72), through UpdateCoalescer as end_paint hands them in, then
//                taken as a flush takes them;
//   EmitFull     the build: emit_graphics_update of the whole frame into a sink that
//                drops the event, which gets the payload as finished JSON text;
//   EmitDumped   the dump: the same, with the text kept as a window host keeps it
//                until the page has it (the frame's text is the serialised payload,
//                so nothing is serialised again), the previous frame's text let go;
//   ViaJsonValue for scale, the way any other event goes: the same payload built as a
//                JSON value (the pixels base64 in a string) and serialised;
//   CopyFloor    one memcpy of the frame's rows into a buffer allocated beforehand,
//                what any way of getting the pixels out costs at least.
//
// Before timing, the emitted payload is decoded and compared with the frame, and the
// coalesced rectangles are checked to hold every tile: a run that got either wrong
// exits with an error instead of printing figures. Each benchmark runs five times;
// the fastest repetition counts (interference only ever adds time). At the end it
// prints ns per frame and each one's ratio to the copy floor.

#include "core/base64.h"
#include "core/events.h"
#include "rdp/frame_events.h"
#include "rdp/update_coalescer.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace halvane;
using rdp::PendingUpdateRect;

constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kTileW = 120, kTileH = 72;  // 16 x 15 tiles
constexpr std::size_t kFrameBytes = kWidth * kHeight * 4;

// A desktop-like picture: the bytes vary, so base64 and memcpy see no runs of one
// value; the content does not change either one's speed.
const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(kFrameBytes);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < p.size(); i += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p[i] = static_cast<std::uint8_t>(x);
      p[i + 1] = static_cast<std::uint8_t>(x >> 8);
      p[i + 2] = static_cast<std::uint8_t>(x >> 16);
      p[i + 3] = 0xFF;
    }
    return p;
  }();
  return pixels;
}

rdp::DesktopImageView image() {
  return {frame().data(), frame().size(), static_cast<std::uint16_t>(kWidth), static_cast<std::uint16_t>(kHeight)};
}

// Row-major, the order the server sends a repaint in.
const std::vector<PendingUpdateRect>& tiles() {
  static const std::vector<PendingUpdateRect> t = [] {
    std::vector<PendingUpdateRect> v;
    for (std::size_t y = 0; y < kHeight; y += kTileH)
      for (std::size_t x = 0; x < kWidth; x += kTileW) v.push_back({x, y, x + kTileW - 1, y + kTileH - 1});
    return v;
  }();
  return t;
}

const PendingUpdateRect kWhole{0, 0, kWidth - 1, kHeight - 1};

struct DiscardSink final : core::EventSink {
  void emit(std::string_view, const nlohmann::ordered_json& payload) noexcept override {
    benchmark::DoNotOptimize(&payload);
  }
  void emit_text(std::string_view, core::EventText text) noexcept override { benchmark::DoNotOptimize(text->data()); }
};

struct DumpSink final : core::EventSink {
  core::EventText text;
  void emit(std::string_view, const nlohmann::ordered_json& payload) noexcept override {
    text = std::make_shared<const std::string>(core::event_payload_text(payload));
  }
  void emit_text(std::string_view, core::EventText t) noexcept override {
    text = std::move(t);
    benchmark::DoNotOptimize(text->data());
  }
};

// Values parsed from the text, as every sink that does not take text sees them.
struct KeepSink final : core::EventSink {
  std::vector<nlohmann::ordered_json> payloads;
  std::vector<std::string> texts;
  void emit(std::string_view, const nlohmann::ordered_json& payload) noexcept override { payloads.push_back(payload); }
  void emit_text(std::string_view name, core::EventText text) noexcept override {
    texts.push_back(*text);
    EventSink::emit_text(name, std::move(text));
  }
};

// The session's flush path: add each tile, take the rectangles whenever add() says a
// flush is due, and take the rest at the end of the frame (the next tick).
std::vector<std::vector<PendingUpdateRect>> coalesce_frame(rdp::UpdateCoalescer& c) {
  std::vector<std::vector<PendingUpdateRect>> flushes;
  for (const auto& t : tiles())
    if (c.add(t)) flushes.push_back(c.take());
  if (!c.empty()) flushes.push_back(c.take());
  return flushes;
}

bool contains(const PendingUpdateRect& outer, const PendingUpdateRect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

// Empty when the coalesced frame and the emitted payload are right, else what is wrong.
std::string check() {
  rdp::UpdateCoalescer c;
  const auto flushes = coalesce_frame(c);
  std::size_t rects = 0;
  for (const auto& f : flushes) rects += f.size();
  for (const auto& t : tiles()) {
    bool held = false;
    for (const auto& f : flushes)
      for (const auto& r : f) held = held || contains(r, t);
    if (!held) return "a tile is in no coalesced rectangle";
  }
  std::printf("240 tiles coalesced into %zu rectangle(s) in %zu flush(es)\n", rects, flushes.size());

  KeepSink keep;
  rdp::emit_graphics_update(keep, rdp::frame_event_name("bench"), image(), std::span(&kWhole, 1), 3, true);
  if (keep.payloads.size() != 1 || keep.texts.size() != 1) return "the full frame was not emitted once as text";
  const auto& p = keep.payloads[0];
  if (keep.texts[0] != p.dump()) return "the frame's text is not the payload's JSON in its key order";
  if (p.at("generation") != 3 || p.at("full") != true || p.at("frames").size() != 1) return "wrong payload fields";
  const auto& r = p.at("frames").at(0);
  if (r.at("x") != 0 || r.at("y") != 0 || r.at("width") != kWidth || r.at("height") != kHeight)
    return "wrong rectangle in the payload";
  auto bytes = core::base64_decode(r.at("data").get<std::string>());
  if (!bytes) return "the payload's data is not base64: " + bytes.error();
  if (*bytes != frame()) return "the payload's pixels are not the frame's";
  return {};
}

void CopyFloor(benchmark::State& state) {
  std::vector<std::uint8_t> out(kFrameBytes);
  const auto& in = frame();
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kFrameBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void Coalesce240(benchmark::State& state) {
  rdp::UpdateCoalescer c;
  for (auto _ : state) {
    auto flushes = coalesce_frame(c);
    benchmark::DoNotOptimize(flushes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tiles().size()));
}

void EmitFull(benchmark::State& state) {
  DiscardSink sink;
  const std::string name = rdp::frame_event_name("bench");
  for (auto _ : state) rdp::emit_graphics_update(sink, name, image(), std::span(&kWhole, 1), 1, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void ViaJsonValue(benchmark::State& state) {
  const auto& px = frame();
  for (auto _ : state) {
    nlohmann::ordered_json element;
    element["x"] = 0;
    element["y"] = 0;
    element["width"] = kWidth;
    element["height"] = kHeight;
    element["data"] = core::base64_encode(px);
    nlohmann::ordered_json payload;
    payload["generation"] = 1;
    payload["full"] = false;
    payload["frames"] = nlohmann::ordered_json::array({std::move(element)});
    std::string text = core::event_payload_text(payload);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void EmitDumped(benchmark::State& state) {
  DumpSink sink;
  const std::string name = rdp::frame_event_name("bench");
  for (auto _ : state) rdp::emit_graphics_update(sink, name, image(), std::span(&kWhole, 1), 1, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

BENCHMARK(CopyFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Coalesce240)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(EmitFull)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(EmitDumped)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(ViaJsonValue)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Keeps each benchmark's fastest repetition, in ns per iteration (one frame).
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: CI keeps the output as a log.
  FastestReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double ns = r.GetAdjustedRealTime() * 1e3;  // unit: us
      auto [it, inserted] = ns_.emplace(r.run_name.function_name, ns);
      if (!inserted && ns < it->second) it->second = ns;
    }
  }
  double at(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (const std::string fault = check(); !fault.empty()) {
    std::fprintf(stderr, "bench_rdp_frames: %s\n", fault.c_str());
    return 1;
  }
  FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.at("CopyFloor");
  std::printf("\none 1920x1080 RGBA frame (%.1f MB), fastest of 5; ratio = time / copy floor\n", kFrameBytes / 1e6);
  std::printf("  copy floor          %12.0f ns  %.2f GB/s\n", floor, floor > 0 ? kFrameBytes / floor : 0.0);
  const std::pair<const char*, const char*> rows[] = {{"Coalesce240", "coalesce 240 tiles"},
                                                      {"EmitFull", "build (EmitFull)"},
                                                      {"EmitDumped", "dump (EmitDumped)"},
                                                      {"ViaJsonValue", "as a JSON value"}};
  for (const auto& [name, label] : rows) {
    const double ns = reporter.at(name);
    if (ns <= 0) continue;  // filtered out
    std::printf("  %-18s  %12.0f ns  %8.4f x copy floor\n", label, ns, floor > 0 ? ns / floor : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
