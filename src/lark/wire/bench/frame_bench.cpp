// One event frame's round trip through the hand-written codec and through
// Google's protobuf runtime, on the same bytes: decode it, encode it again,
// build its acknowledgement and encode that. Prints the throughput ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

#include "frame.pb.h"
#include "lark/wire/frame.h"

namespace {

// A typical event frame: six headers and a JSON payload of about 1 KiB.
std::string event_frame() {
  lark::Frame f;
  f.seq_id = 1432;
  f.log_id = 7251939394283412;
  f.service = 33554678;
  f.method = lark::Frame::kData;
  f.headers = {{"type", "event"},
               {"message_id", "4f1c2a9e-5b7d-4c1e-9a3b-0d2e6f8a1b3c"},
               {"sum", "1"},
               {"seq", "0"},
               {"trace_id", "9c6e0d3f7a2b4e18a1c5"},
               {"handler_time", "1700000000123"}};
  // The text mirrors the shape of a received message event, with nested objects, empty members and
  // an escaped JSON string inside "content".
  std::string payload =
      R"({"schema":"2.0","header":{"event_id":"5e3702a84e847582be8db7fb73283c02",)"
      R"("event_type":"im.message.receive_v1","create_time":"1700000000123",)"
      R"("token":"rvaYgkR1V6kbZd2Dn7ORrfb1iEkgvMbt","app_id":"cli_a1b2c3d4e5f6a7b8",)"
      R"("tenant_key":"2ca1d211f64f6438"},"event":{"sender":{"sender_id":{)"
      R"("union_id":"on_8ed6aa67826108097d9ee143816345","user_id":"e33ggbyz",)"
      R"("open_id":"ou_84aad35d084aa403a838cf73ee18467"},"sender_type":"user",)"
      R"("tenant_key":"2ca1d211f64f6438"},"message":{"message_id":"om_5ce6d572455d361153b7cb51da133945",)"
      R"("root_id":"","parent_id":"","create_time":"1700000000123","update_time":"1700000000123",)"
      R"("chat_id":"oc_5ce6d572455d361153b7xx51da133945","chat_type":"group",)"
      R"("message_type":"text","content":"{\"text\":\"@_user_1 please look at the failing )"
      R"(build on the release branch and tell me which test broke first\"}",)"
      R"("mentions":[{"key":"@_user_1","id":{"union_id":"on_8ed6aa67826108097d9ee143816345",)"
      R"("user_id":"e33ggbyz","open_id":"ou_84aad35d084aa403a838cf73ee18467"},"name":"Build Bot",)"
      R"("tenant_key":"2ca1d211f64f6438"}],"user_agent":"Mozilla/5.0 (Macintosh; Intel Mac OS X )"
      R"(10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Lark/7.1.0"}}})";
  // Sets the payload to exactly 1024 bytes, cutting longer text and filling shorter text with
  // spaces, so that editing the sample leaves the measured payload size unchanged.
  payload.resize(1024, ' ');
  f.payload = std::move(payload);
  return f.encode();
}

// The frame is encoded once, on the first call, and later calls return the same string. main makes
// that first call before the benchmarks run, which keeps the encoding out of the timed loops.
const std::string& frame_bytes() {
  static const std::string bytes = event_frame();
  return bytes;
}

// The 200 and the 3 given to the acknowledgement are the same values the protobuf loops write as
// "code" and "biz_rt", so that both sides build it from equal input.
void handwritten(benchmark::State& state) {
  const std::string& in = frame_bytes();
  for (auto _ : state) {
    auto frame = lark::Frame::decode(in);
    std::string again = frame->encode();
    const lark::Frame ack = lark::Frame::ack(*frame, 200, 3);
    std::string reply = ack.encode();
    // Nothing else reads the two encoded strings, so without these calls the compiler could drop
    // the work that produces them.
    benchmark::DoNotOptimize(again.data());
    benchmark::DoNotOptimize(reply.data());
  }
  // Counts the input frame once per round trip, although two further frames are written in it:
  // 1,000 iterations over a 1,300-byte frame would count as 1,300,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
// The benchmark is registered under the function's name, and main looks the time up by that
// string, so a renamed function needs the same change there.
BENCHMARK(handwritten);

void protobuf(benchmark::State& state) {
  const std::string& in = frame_bytes();
  for (auto _ : state) {
    // Declared inside the loop, so building and destroying the message is part of the measured
    // time.
    lark::pb::Frame frame;
    // A run marked with an error is left out by Collector. With no time recorded for "protobuf",
    // main ends without printing a ratio.
    if (!frame.ParseFromString(in)) state.SkipWithError("protobuf could not parse the frame");
    std::string again = frame.SerializeAsString();
    // The acknowledgement starts as a full copy, so it keeps the received ids and headers. One
    // header is then appended and the copied payload replaced.
    lark::pb::Frame ack = frame;
    lark::pb::Header* biz_rt = ack.add_headers();
    biz_rt->set_key("biz_rt");
    biz_rt->set_value(std::to_string(3));
    ack.set_payload(R"({"code":200})");
    std::string reply = ack.SerializeAsString();
    benchmark::DoNotOptimize(again.data());
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(protobuf);

// The same with protobuf's arena allocation, protobuf's own answer to
// allocation costs; shown for information, the ratio is taken against the
// plain runtime above.
void protobuf_arena(benchmark::State& state) {
  const std::string& in = frame_bytes();
  for (auto _ : state) {
    // One arena per iteration: both messages live in it and are released together when it goes out
    // of scope, so they must not be deleted singly and the release is timed too.
    google::protobuf::Arena arena;
    auto* frame = google::protobuf::Arena::CreateMessage<lark::pb::Frame>(&arena);
    if (!frame->ParseFromString(in)) state.SkipWithError("protobuf could not parse the frame");
    std::string again = frame->SerializeAsString();
    auto* ack = google::protobuf::Arena::CreateMessage<lark::pb::Frame>(&arena);
    *ack = *frame;
    lark::pb::Header* biz_rt = ack->add_headers();
    biz_rt->set_key("biz_rt");
    biz_rt->set_value(std::to_string(3));
    ack->set_payload(R"({"code":200})");
    std::string reply = ack->SerializeAsString();
    benchmark::DoNotOptimize(again.data());
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(protobuf_arena);

// Keeps each benchmark's time per round trip for the closing ratio: the
// median when repetitions were asked for, else the single run.
class Collector : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Stores the times before handing the same runs to the base class, which still prints its usual
  // table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // A median overwrites whatever single run was stored before it, and the name in medians_
      // stops later single runs from replacing it. Other aggregates, such as the mean, match
      // neither branch.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The time comes in the run's own unit, nanoseconds by default, and main prints it as
        // nanoseconds.
        ns_[run.run_name.function_name] = run.GetAdjustedRealTime();
        medians_.insert(run.run_name.function_name);
      } else if (run.run_type == Run::RT_Iteration &&
                 !medians_.contains(run.run_name.function_name)) {
        ns_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by the bare function name, and read by main after the run.
  std::map<std::string, double> ns_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so it has to come before the check that
  // rejects what is left.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("event frame: %zu bytes\n", frame_bytes().size());
  // Colour and column layout are used only on a terminal, which keeps escape codes out of
  // redirected output.
  Collector collector(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto ours = collector.ns_.find("handwritten");
  const auto theirs = collector.ns_.find("protobuf");
  // A benchmark filter can leave out either side. There is then nothing to compare, which does not
  // count as a failure.
  if (ours == collector.ns_.end() || theirs == collector.ns_.end()) return 0;
  std::printf("hand-written codec: %.0f ns per round trip; protobuf: %.0f ns\n", ours->second,
              theirs->second);
  // Throughput is the inverse of time, so protobuf's time is the one on top: 3000 ns against 1500
  // ns gives 2.00x.
  std::printf("throughput ratio (hand-written / protobuf): %.2fx (target: at least 1.50x)\n",
              theirs->second / ours->second);
  // The target is only printed; a ratio below it does not change the exit status.
  return 0;
}
