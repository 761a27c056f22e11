// How the compositing and window benchmarks report: wall time in
// milliseconds with the CPU time of all the process's threads beside it (on
// a busy machine, CPU time divided by the cores used estimates the idle wall
// time). Use as BENCHMARK(...)->Apply(velmora::WallAndCpu).
#pragma once

#include <benchmark/benchmark.h>

namespace velmora {

inline void WallAndCpu(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

}  // namespace velmora
