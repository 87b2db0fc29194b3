// The public API's per-frame costs: raising an event to component delegates, reading a matrix
// through its ABI entry, and converting names across the boundary. Peers: the same handlers
// as a vector of std::function (the floor of a raise), and glibc's iconv for the text.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/component/delegate.h"
#include "api/component/event_source.h"
#include "api/component/module.h"
#include "api/component/runtime_string.h"
#include "api/matrix_interface.h"

namespace {

using namespace zentavio::component;
using zentavio::sdk::api::IMatrixPublicNonVirtuals;
using zentavio::sdk::api::kMatrixClassName;
using zentavio::sdk::api::MatrixValues;

using TargetHandler = TypedDelegate<"zentavio.bench.TargetHandler", IInspectable*, int32_t>;

// Each handler adds the raised value to the sum, so with 8 handlers the first raise adds 8 and the
// second 16. The sum is captured by reference and is declared before the handlers that write to
// it.
void BM_RaiseEvent(benchmark::State& state) {
  EventSource<TargetHandler> event;
  int64_t sum = 0;
  std::vector<Ref<TargetHandler>> handlers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    handlers.push_back(makeDelegate<TargetHandler>([&sum](IInspectable*, int32_t v) { sum += v; }));
    event.add(handlers.back().get());
  }
  // The value changes with every raise, so no two calls carry the same arguments.
  int32_t frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(event.raise(nullptr, ++frame));
  benchmark::DoNotOptimize(sum);
}
// One handler against eight separates the fixed cost of a raise from the cost of each further
// delegate.
BENCHMARK(BM_RaiseEvent)->Arg(1)->Arg(8);

// The same raise while another thread adds and removes a handler in a loop.
void BM_RaiseEventWithChurn(benchmark::State& state) {
  EventSource<TargetHandler> event;
  std::atomic<int64_t> sum{0};
  std::vector<Ref<TargetHandler>> handlers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    handlers.push_back(makeDelegate<TargetHandler>(
        [&sum](IInspectable*, int32_t v) { sum.fetch_add(v, std::memory_order_relaxed); }));
    event.add(handlers.back().get());
  }
  // This delegate does nothing, so it leaves the sum alone. A raise may find it in the list or
  // not, depending on timing, and so calls either the counted handlers alone or one more.
  Ref<TargetHandler> churn = makeDelegate<TargetHandler>([](IInspectable*, int32_t) {});
  std::atomic<bool> stop{false};
  // What add returns is what remove takes, so each pass undoes its own change and the list doesn't
  // grow over the run.
  std::thread changer([&] {
    while (!stop.load(std::memory_order_relaxed)) event.remove(event.add(churn.get()));
  });
  int32_t frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(event.raise(nullptr, ++frame));
  // The flag has to be set before the join, or the loop in the thread would never end. The join in
  // turn must come before the function returns, because the thread uses the event, the delegate
  // and the flag by reference.
  stop.store(true);
  changer.join();
}
// Wall time is measured because a raise held up by the other thread would use little CPU time
// while waiting.
BENCHMARK(BM_RaiseEventWithChurn)->Arg(1)->Arg(8)->UseRealTime();

// Calls the functions straight from the vector, with no event source, delegate object or result
// code in between.
void BM_Peer_RaiseFunctions(benchmark::State& state) {
  int64_t sum = 0;
  std::vector<std::function<void(IInspectable*, int32_t)>> handlers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    handlers.emplace_back([&sum](IInspectable*, int32_t v) { sum += v; });
  }
  int32_t frame = 0;
  for (auto _ : state) {
    ++frame;
    for (auto& handler : handlers) handler(nullptr, frame);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Peer_RaiseFunctions)->Arg(1)->Arg(8);

// The factory and the activation run once, before the loop, so only the get_Values call on one
// matrix object is timed.
void BM_MatrixValues(benchmark::State& state) {
  Ref<IActivationFactory> factory;
  check(Module::getActivationFactory(kMatrixClassName, factory.put()));
  Ref<IInspectable> instance;
  check(factory->ActivateInstance(instance.put()));
  Ref<IMatrixPublicNonVirtuals> matrix = instance.as<IMatrixPublicNonVirtuals>();
  MatrixValues values;
  for (auto _ : state) {
    benchmark::DoNotOptimize(matrix->get_Values(&values));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MatrixValues);

// 32-character names: ASCII, and non-ASCII (two- and three-byte characters mixed).
const std::string kAsciiName = "zentavio_target_collection_0042";
// These 32 characters take 45 bytes in UTF-8: 22 of one byte, 7 of two and 3 of three. The literal
// is split before the digits because a hex escape takes in every hex digit that follows it, and
// would otherwise swallow them.
const std::string kNonAsciiName =
    "\xC3\xA9t\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC_caf\xC3\xA9_\xC3\xBC\xC3\xB6\xC3\xA4_na\xC3\xAFve_"
    "\xE2\x82\xAC"
    "123456789";

// Returns a reference to one of the constants above, so callers may keep it for the whole run.
const std::string& nameFor(const benchmark::State& state) {
  return state.range(0) == 0 ? kAsciiName : kNonAsciiName;
}

// The temporary string is destroyed within each pass, so its release is timed along with the
// conversion.
void BM_TextToRuntime(benchmark::State& state) {
  const std::string& name = nameFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(toRuntimeString(name));
}
BENCHMARK(BM_TextToRuntime)->ArgName("nonAscii")->Arg(0)->Arg(1);

// The string is made once outside the loop, which leaves only the way back to UTF-8 in the timing.
void BM_TextToCore(benchmark::State& state) {
  const String text = toRuntimeString(nameFor(state));
  for (auto _ : state) benchmark::DoNotOptimize(toStdString(text));
}
BENCHMARK(BM_TextToCore)->ArgName("nonAscii")->Arg(0)->Arg(1);

// The converter is opened once and writes to a stack buffer, so opening it is not part of the
// time.
void BM_Peer_IconvToUtf16(benchmark::State& state) {
  const std::string& name = nameFor(state);
  iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  char16_t out[64];
  for (auto _ : state) {
    // iconv advances both pointers and lowers both counts as it converts. They are set again for
    // each pass, since otherwise the second pass would find no input left.
    char* in = const_cast<char*>(name.data());
    std::size_t inLeft = name.size();
    char* outPointer = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof(out);
    benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &outPointer, &outLeft));
    benchmark::ClobberMemory();
  }
  iconv_close(converter);
}
BENCHMARK(BM_Peer_IconvToUtf16)->ArgName("nonAscii")->Arg(0)->Arg(1);

void BM_Peer_IconvToUtf8(benchmark::State& state) {
  const std::u16string text = utf8ToUtf16(nameFor(state));
  iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
  char out[128];
  for (auto _ : state) {
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    // iconv counts bytes, not characters: the 32 UTF-16 units of the non-ASCII name are 64 bytes.
    std::size_t inLeft = text.size() * sizeof(char16_t);
    char* outPointer = out;
    std::size_t outLeft = sizeof(out);
    benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &outPointer, &outLeft));
    benchmark::ClobberMemory();
  }
  iconv_close(converter);
}
BENCHMARK(BM_Peer_IconvToUtf8)->ArgName("nonAscii")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
