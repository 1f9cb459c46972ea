// Test switches for the locks held across a fork (fork_locks.h). Only code
// linked with the library reaches them: no shared object exports them and
// no installed header declares them.
#pragma once

#include "zarnel/fork_locks.h"

namespace zarnel::fork_locks_testing {

// Takes or releases one lock held across a fork, as a call holding it
// would; the lock must have been registered.
void lock(ForkLock which);
void unlock(ForkLock which);

}  // namespace zarnel::fork_locks_testing
