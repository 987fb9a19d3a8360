// Taking a device for one program alone, as serial libraries elsewhere do:
// an advisory lock on the whole file (flock), which every exclusive link of
// this library and pyserial's exclusive mode respect, and on a terminal its
// exclusive mode (TIOCEXCL), with which the kernel itself refuses any other
// open. The kernel lets root (CAP_SYS_ADMIN) past exclusive mode, so against
// a program running as root only the lock holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentha_schema::transport {

// Locks the descriptor's device (flock, exclusive, never waiting) and, on a
// terminal, sets its exclusive mode. False, with errno EWOULDBLOCK, when
// another open of the device holds the lock; nothing is changed then. A file
// system that cannot lock at all leaves the device shared rather than unusable.
bool TakeDeviceExclusively(int fd);

// To be called just before the descriptor is closed: ends a terminal's
// exclusive mode, which would otherwise outlive the close while any other
// descriptor keeps the terminal open, and keep out even this process's next
// open. The lock itself ends with the close.
void ReleaseDevice(int fd);

// Keeping devices from forked children. A child forked without exec gets a
// copy of every descriptor, and a copy shares the open file description,
// which is what an flock belongs to: while the child lives, the device stays
// open and locked even after the parent closed its own descriptor, so the
// parent's next open finds the device busy. Descriptors opened through
// OpenKeptFromForks are therefore let go in every child at the fork (made to
// point at /dev/null, so that the number stays taken and nothing the child
// still holds closes something else later), while the parent's open and lock
// stay as they were: the child never unlocks (that would unlock the shared
// description for the parent too), it only drops its reference.
//
// Calls open_fd (which returns a descriptor, or -1 with errno set) with forks
// held off, so that no child can be made between the open and the
// registration, and registers what it returns. errno is kept from open_fd.
int OpenKeptFromForks(const std::function<int()>& open_fd);
// Closes a descriptor, forgetting it if OpenKeptFromForks registered it;
// with forks held off, so that no child is made between the two. errno is
// kept from the close.
int CloseKeptFromForks(int fd);

// A process holding a lock on a device, as /proc shows it.
struct DeviceHolder {
  pid_t pid = 0;
  std::string command;  // the process's name (/proc/PID/comm); empty when unreadable
};

// Who holds a lock on the file at `path` (symbolic links followed), read
// from /proc/locks; nullopt when nobody is shown: no lock, a holder in
// another PID namespace, or no /proc.
std::optional<DeviceHolder> FindDeviceHolder(const char* path);

// The pid holding a lock on the file whose file system is dev_major:dev_minor
// and whose inode is `inode`, read from the text of /proc/locks: a whole-file
// lock (FLOCK) first, else any other lock. 0 when none shows a pid.
pid_t LockHolderIn(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                   uint64_t inode);

}  // namespace zentha_schema::transport
