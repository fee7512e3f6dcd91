#pragma once
// The low-level runner of outside programs. Every deadline and time-out of the
// system is measured on the clock below.
#include <cstdint>

// The monotonic clock in milliseconds (never jumps with the wall clock).
int64_t lm_now_ms();
