// Keeping the process's open descriptors out of programs that libraries start for it.
#pragma once

namespace tarvellon::platform {

// Marks every open descriptor above standard error close-on-exec, so a child started later by a
// library that lets children inherit descriptors does not keep our sockets (and their ports)
// open. Never fails (a descriptor that cannot be marked is left as it is).
void close_on_exec_all();

// Marks `fd` close-on-exec, for sockets opened by a library that does not. Never fails (an
// invalid descriptor is left alone).
void set_close_on_exec(int fd);

}  // namespace tarvellon::platform
