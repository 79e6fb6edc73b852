// An empty function in a shared library of its own: the yardstick for what a
// call into a shared library costs by itself (through the PLT, as the calls
// into either threads backend go).
#pragma once

extern "C" void loomkit_bench_empty(void* arg);
