// Descriptors of the database file that this process keeps open for its
// whole life.
//
// Closing any descriptor of a file drops every POSIX lock the process holds
// on that file, the engine's among them, while the engine still takes them
// for held. Another process opening the file (a second start in the same
// folder, a backup, the sqlcipher shell) could then take it whole,
// checkpoint its write-ahead log and delete the log under the open
// connections, which would go on committing to a log no one reads again:
// answered receipts lost at the next start, their numbers given again. So
// what the service reads or flushes of the database file itself goes
// through a descriptor that is never closed.
#ifndef BREVANTO_FOUNDATION_KEPT_DESCRIPTOR_H_
#define BREVANTO_FOUNDATION_KEPT_DESCRIPTOR_H_

#include <string>

namespace brevanto {

// A read-only descriptor of the file now at `path`, opened the first time
// that file is asked for. -1 (errno set) when it cannot be opened. A file
// replaced at the same path gets a descriptor of its own; the old one stays
// open too, since its file may still be in use.
int KeptFileDescriptor(const std::string& path);

}  // namespace brevanto

#endif  // BREVANTO_FOUNDATION_KEPT_DESCRIPTOR_H_
