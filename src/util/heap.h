// The process's heap settings.
#pragma once

namespace dravik {

/// Keeps memory the program frees for its next allocations instead of
/// handing it back to the kernel: buffers of up to 32 MiB (answers, request
/// bodies, inflated objects) come from the heap rather than from a mapping
/// of their own, and the heap's top is not trimmed below 512 MiB. The
/// program then reuses pages it has already faulted in, batch after batch;
/// its resident memory stays at its peak, which the documented bounds
/// already allow for. Call once at start, before other threads run.
void keep_freed_memory_for_reuse();

}  // namespace dravik
