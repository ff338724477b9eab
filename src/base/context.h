// The context handed from the entry point down to every collection step.
// It carries no deadline and is never cancelled; it exists so that every
// operation that may one day need cancellation already takes it.
#pragma once

namespace meshgather {

struct Context {};

}  // namespace meshgather
