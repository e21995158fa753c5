// The /events leg of kernel_bench: the built serve with the fake kernel
// streaming chunks, one /events client.
#ifndef TULM_BENCH_KERNEL_EVENTS_BENCH_H_
#define TULM_BENCH_KERNEL_EVENTS_BENCH_H_

namespace tulm::bench {

// A paced turn of rate*seconds chunks, then an unpaced one of
// `unpaced_count`; 0 when every chunk arrived and no overflow frame came.
int RunEventsBench(double rate, double seconds, int unpaced_count);

}  // namespace tulm::bench

#endif  // TULM_BENCH_KERNEL_EVENTS_BENCH_H_
