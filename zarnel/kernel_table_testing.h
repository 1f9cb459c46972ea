// Test switches for the first build of the kernel table (kernel_table.h).
// Only code linked with the library reaches them: no shared object exports
// them and no installed header declares them.
#pragma once

namespace zarnel::kernel_table_testing {

// Makes the next call of kernel_table() build the table again, as the first
// one of the process does; only while no other thread uses the table.
void forget_table();
// The next first build calls `pause` once, after building and before
// publishing the table, so that a test can fork while another thread is
// inside it. Null disarms it.
void pause_build(void (*pause)());

}  // namespace zarnel::kernel_table_testing
