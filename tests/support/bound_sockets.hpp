// Whether this kernel's socket diagnostics list TCP sockets that are bound but neither listening
// nor connected (newer kernels do, when asked for them by their own state), so a test knows
// whether such a socket's owner can be named here.
#pragma once

namespace tarvellon::test {

// Asks the kernel directly, for a socket of this process bound to 127.0.0.1 for the purpose.
bool kernel_lists_bound_sockets();

}  // namespace tarvellon::test
