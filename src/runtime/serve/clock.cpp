/*
 * Adds a span to an instant, holding positive overflow at Instant::max; a negative span is added
 * unchecked.
 */
#include "runtime/serve/clock.hpp"

namespace tarv::serve {

Instant later_by(Instant t, Span d) {
  if (d <= Span::zero()) return t + d;
  if (t.time_since_epoch() > Span::max() - d) return Instant::max();
  return t + d;
}

}  // namespace tarv::serve
