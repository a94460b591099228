// Large buffers are mapped on their own (see main.cpp), so every first write
// to one of their pages is a page fault. A buffer about to be filled whole
// is given its pages in one system call instead: on a virtual machine each
// fault costs an exit to the hypervisor, and a batch's body and its gzip
// form took thousands of them.
#pragma once

#include <cstddef>

namespace dravik {

/// Asks the kernel to map the pages of [data, data + size) for writing now.
/// Only buffers of a megabyte or more are worth the call; smaller ones are
/// left alone. A kernel that cannot do it leaves the faults to come.
void prefault_for_writing(char* data, std::size_t size) noexcept;

}  // namespace dravik
