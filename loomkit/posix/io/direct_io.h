// Which descriptors bypass the page cache (O_DIRECT on a regular file or a
// block device). Their RWF_NOWAIT attempt is no test of readiness: the
// kernel may make the device transfer inside it, blocking the process, so
// their transfers go to the ring at once.
#pragma once

namespace loomkit {

// Whether `fd` reads and writes past the page cache. A descriptor found not
// to is remembered by number until loomkit sees the number reused or its
// flags changed (forget_direct_io), so the ordinary path costs a bit test.
bool direct_io(int fd);
void forget_direct_io(int fd);
// What open was asked for is what the new descriptor has.
void note_opened(int fd, int flags);
void forget_all_direct_io();

}  // namespace loomkit
