#pragma once
// Cost tests bound whole-operation times loosely, to catch work that grows with the
// square of the input rather than to measure speed. Sanitizer builds run several
// times slower, so their bound is widened instead of the test being skipped.
namespace lmtest {

inline double timeBudgetMs(double release_ms) { return LUMAREN_SANITIZED ? release_ms * 10 : release_ms; }

}  // namespace lmtest
